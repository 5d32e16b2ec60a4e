// Recorded conversations: a pcapng or pcap file, or a raw capture directory, read
// into each connection's two byte streams and those into paired transactions.
#ifndef QUOR_TOOL_CAPTURE_CAPTURE_READER_H
#define QUOR_TOOL_CAPTURE_CAPTURE_READER_H

#include <stdint.h>

#include <span>
#include <string>
#include <vector>

#include "message.h"
#include "quor.h"

namespace quor_tool {

// Where a run of one direction's bytes was seen: its offset in the stream, its
// place in the capture's packet order (which orders both directions and all
// connections against each other), and its time in microseconds.
struct StreamChunk {
  uint64_t offset = 0;
  uint64_t order = 0;
  int64_t time_us = 0;
};

// Milliseconds from one capture time to another; in floating point, since the
// times of a damaged capture may be anything.
inline double ms_between(int64_t from_us, int64_t to_us) {
  return (static_cast<double>(to_us) - static_cast<double>(from_us)) / 1000.0;
}

struct CapturedStream {
  Bytes bytes;
  std::vector<StreamChunk> chunks;  // rising offsets; the first at 0 when there are bytes
  uint64_t lost = 0;                // bytes missing from the capture, filled with zeros
  // The chunk that holds byte `offset`.
  const StreamChunk &chunk_at(uint64_t offset) const;
};

struct CapturedMessage {
  uint64_t offset = 0;  // in its direction's stream
  quor_message_header_t hdr{};
  Bytes frame;  // header and payload as they went over the wire
  uint64_t first_order = 0, last_order = 0;
  int64_t first_us = 0, last_us = 0;
  std::span<const uint8_t> payload() const { return std::span<const uint8_t>(frame).subspan(kHeaderSize); }
};

struct CapturedConnection {
  int number = 0;  // 1, 2, ... in the order the connections opened
  std::string client, server;
  CapturedStream c2s, s2c;
  bool from_start = false;  // the capture saw the connection open
  uint64_t open_order = 0;
  int64_t open_us = 0;
  bool client_closed = false;  // the client's FIN or RST is in the capture
  uint64_t close_order = 0;
  int64_t close_us = 0;

  bool accepted = false;  // the server's first byte was the acceptance
  // Whether the capture tells the acceptance at all: it saw the connection open
  // (a raw directory always does) or holds the acceptance byte. A capture begun
  // on a connection already set up has none to compare a new one with.
  bool acceptance_captured = false;
  uint8_t acceptance = 0;
  uint64_t acceptance_order = 0;
  int64_t acceptance_us = 0;
  std::vector<CapturedMessage> requests;  // client to server
  std::vector<CapturedMessage> answers;   // server to client
  std::vector<int> reply_of;              // per request: index into answers, -1 for none
  std::vector<size_t> extras;             // answers that reply to no request
  std::vector<std::string> problems;      // what the decoder found wrong in either stream

  // Whether the client waited for request `i`'s reply before it sent anything else.
  bool waited(size_t i) const;
  // Recorded time from request `i` to its reply in ms; -1 without one or without times.
  double latency_ms(size_t i) const;
};

inline constexpr const char *kRawCaptureFormat = "raw capture directory";
// The most a capture file, or a raw directory's files together, may hold: it is
// read whole, and its streams and messages take about as much again each.
inline constexpr size_t kMaxCaptureBytes = size_t{512} << 20;

struct Capture {
  std::string format;  // "pcapng", "pcap" or kRawCaptureFormat
  bool timed = false;  // chunks carry real times and a packet order
  // The file is cut short, or a block's or record's length is wrong, so that
  // nothing after it could be read: the capture is not the whole recording.
  bool damaged = false;
  std::vector<CapturedConnection> connections;
  std::vector<std::string> problems;  // what could not be read, and where
};

// Reads PATH: a pcapng or pcap file, or a directory that `quor monitor --capture`
// wrote (conn-N.c2s, conn-N.s2c), of at most kMaxCaptureBytes. Each connection
// comes back decoded and paired.
// A raw directory has no times: its connections follow one another and each
// request waits for its reply. False with `why` when nothing could be read.
// `file`, when given, keeps a file's bytes (a directory leaves it empty).
bool read_capture(const std::string &path, Capture *out, std::string *why, Bytes *file = nullptr);
// The same for a raw capture directory only (quor pcap).
bool read_raw_capture(const std::string &dir, Capture *out, std::string *why);
// The same for the contents of a pcapng or pcap file; `name` names it in `why`.
bool read_capture_file(const Bytes &file, const std::string &name, Capture *out, std::string *why);

}  // namespace quor_tool

#endif  // QUOR_TOOL_CAPTURE_CAPTURE_READER_H
