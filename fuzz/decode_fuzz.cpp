// The tool's stream decoder (tools/frame.cpp, behind `quor decode`) on
// arbitrary streams: fed in pieces it must report exactly what it reports fed
// at once, every message it reports must lie where it says, and a stream it
// finds nothing wrong with must split into the messages a receiver reads.
//
// Input: one byte (bits 0-6: b, pieces of b * b bytes, at least 1; bit 7: the
// stream twice over, to pass the decoder's compaction point), then the stream.
#include <algorithm>
#include <string>

#include "frame.h"
#include "fuzz.h"

using namespace quor_fuzz;
using quor_tool::StreamDecoder;

namespace {

struct Event {
  char kind;  // 'a' acceptance, 'm' message, 'p' problem
  uint64_t offset;
  Bytes bytes;  // a message's header (host order) and payload; a problem's text
  bool operator==(const Event &) const = default;
};

struct Run {
  std::vector<Event> events;
  uint64_t messages = 0;
  uint64_t problems = 0;
};

Run decode(StreamDecoder::Acceptance acceptance, std::span<const uint8_t> stream, size_t piece) {
  Run run;
  StreamDecoder::Sink sink;
  sink.acceptance = [&](uint64_t offset, uint8_t byte) { run.events.push_back({'a', offset, {byte}}); };
  sink.message = [&](uint64_t offset, const quor_message_header_t &hdr, std::span<const uint8_t> payload) {
    Event e{'m', offset, Bytes(kHeaderSize)};
    memcpy(e.bytes.data(), &hdr, kHeaderSize);
    e.bytes.insert(e.bytes.end(), payload.begin(), payload.end());
    run.events.push_back(std::move(e));
  };
  sink.problem = [&](const std::string &text) {
    run.events.push_back({'p', 0, Bytes(text.begin(), text.end())});
  };
  StreamDecoder decoder(acceptance, std::move(sink));
  for (size_t at = 0; at < stream.size(); at += piece)
    decoder.feed(stream.data() + at, std::min(piece, stream.size() - at));
  decoder.finish();
  run.messages = decoder.messages();
  run.problems = decoder.problems();
  return run;
}

void check_messages_lie_in_the_stream(const Run &run, std::span<const uint8_t> stream) {
  uint64_t end_of_last = 0;
  uint64_t count = 0;
  for (const Event &e : run.events) {
    if (e.kind == 'p') continue;
    FUZZ_CHECK(e.offset >= end_of_last);
    if (e.kind == 'a') {
      FUZZ_CHECK(e.offset == 0 && stream[0] == 0x01);
      end_of_last = 1;
      continue;
    }
    ++count;
    FUZZ_CHECK(e.offset + e.bytes.size() <= stream.size());
    quor_message_header_t h = header_from_wire(stream.data() + e.offset);
    FUZZ_CHECK(h.magic == QUOR_MESSAGE_MAGIC && h.len <= kMaxPayload);
    FUZZ_CHECK(e.bytes.size() == kHeaderSize + h.len);
    FUZZ_CHECK(memcmp(e.bytes.data(), &h, kHeaderSize) == 0);
    FUZZ_CHECK(memcmp(e.bytes.data() + kHeaderSize, stream.data() + e.offset + kHeaderSize, h.len) == 0);
    end_of_last = e.offset + e.bytes.size();
  }
  FUZZ_CHECK(count == run.messages);
}

// A stream without problems is a sequence of whole messages, read as a receiver reads them.
void check_clean_stream_splits_like_a_receiver(const Run &run, std::span<const uint8_t> stream) {
  if (run.problems != 0) return;
  size_t pos = 0;
  for (const Event &e : run.events) {
    FUZZ_CHECK(e.kind == 'm');
    FUZZ_CHECK(e.offset == pos);
    Step s = next_step(stream, &pos, kRecvCodes);
    FUZZ_CHECK(s.rc == static_cast<int>(e.bytes.size()));
  }
  FUZZ_CHECK(pos == stream.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const size_t b = data[0] & 0x7F;
  const size_t piece = std::max<size_t>(b * b, 1);
  Bytes stream(data + 1, data + std::min(size, kMaxInput));
  if (data[0] & 0x80) stream.insert(stream.end(), stream.begin(), stream.end());

  for (auto acceptance : {StreamDecoder::Acceptance::kNone, StreamDecoder::Acceptance::kDetect}) {
    Run whole = decode(acceptance, stream, std::max<size_t>(stream.size(), 1));
    Run pieces = decode(acceptance, stream, piece);
    FUZZ_CHECK(whole.events == pieces.events);
    FUZZ_CHECK(whole.messages == pieces.messages && whole.problems == pieces.problems);
    check_messages_lie_in_the_stream(whole, stream);
    if (acceptance == StreamDecoder::Acceptance::kNone)
      check_clean_stream_splits_like_a_receiver(whole, stream);
  }
  return 0;
}
