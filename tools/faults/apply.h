// Fault rules applied to one direction of a connection: the messages in flight, cut, held or changed.
#ifndef QUOR_TOOL_FAULTS_APPLY_H
#define QUOR_TOOL_FAULTS_APPLY_H

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <string>
#include <vector>

#include "faults/rule.h"
#include "message.h"

namespace quor_tool::faults {

// A point in the bytes to forward where the forwarding does something: it waits
// (until `until`, or for `ms` from the moment it gets there), or ends the connection.
struct Marker {
  enum Kind { kHold, kClose, kReset };
  uint64_t at = 0;  // position in the direction's forwarded bytes, counted from its start
  Kind kind = kHold;
  Clock::time_point until{};
  uint64_t ms = 0;  // a hold that starts when the forwarding reaches it
  bool started = false;
};

// One fault applied, for the reports.
struct Applied {
  int rule = -1;
  uint16_t cmd = 0;
  uint32_t id = 0;
  size_t chunk_offset = 0;  // where in the bytes just fed the message began (0: before them)
  std::string what;         // the rule as written
};

// Splits the bytes one side sends into messages as they arrive, asks the rules
// about each header and forwards the messages the way the chosen rule says;
// everything else goes on byte for byte. A header is forwarded once it is
// whole; a payload as it arrives, except for a message to be duplicated.
class FaultStage {
 public:
  FaultStage(RuleSet &rules, int conn, bool client_to_server, bool acceptance_first)
      : rules_(rules), conn_(conn), client_to_server_(client_to_server), acceptance_(acceptance_first) {}
  // The bytes read from the side: what to forward is appended to `out` (whose
  // first byte is at position `out_position`), the points where forwarding
  // waits or ends to `markers`, and each fault to `applied`.
  void feed(const uint8_t *data, size_t size, uint64_t out_position, Bytes &out, std::deque<Marker> &markers,
            std::vector<Applied> &applied);
  // The side ended its sending: a header cut short is forwarded as it came.
  void finish(Bytes &out);

 private:
  enum class State { kHeader, kBody, kPlain, kEnded };
  void start_message(uint64_t out_position, Bytes &out, std::deque<Marker> &markers,
                     std::vector<Applied> &applied, size_t chunk_offset);
  // Bytes [message_pos_, message_pos_ + size) of the current message.
  void forward(const uint8_t *data, size_t size, uint64_t out_position, Bytes &out,
               std::deque<Marker> &markers);
  void end_message(Bytes &out);

  RuleSet &rules_;
  int conn_;
  bool client_to_server_;
  bool acceptance_;
  State state_ = State::kHeader;
  uint8_t header_[kHeaderSize];
  size_t have_ = 0;
  // The message being forwarded.
  uint64_t total_ = 0;
  uint64_t message_pos_ = 0;
  const Rule *rule_ = nullptr;
  bool cut_pending_ = false;  // a truncate or stall point still ahead in this message
  Bytes held_;                // a message to duplicate, once whole
};

}  // namespace quor_tool::faults

#endif  // QUOR_TOOL_FAULTS_APPLY_H
