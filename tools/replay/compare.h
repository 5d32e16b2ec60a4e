// What replay compares in a reply: the header fields, payload masks, the
// payload's hex diff, and the noise learned from runs that should agree.
#ifndef QUOR_TOOL_REPLAY_COMPARE_H
#define QUOR_TOOL_REPLAY_COMPARE_H

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "capture/capture_reader.h"
#include "quor.h"
#include "schema/catalog.h"

namespace quor_tool::replay {

enum Field { kCmd, kSrc, kDst, kDest, kStatus, kLen, kFlags, kApp, kPayload, kFieldCount };
inline constexpr const char *kFieldNames[kFieldCount] = {"cmd", "src",   "dst", "dest",   "status",
                                                         "len", "flags", "app", "payload"};
// The field of that name; kFieldCount when there is none.
Field field_named(const std::string &name);

// LEN payload bytes from OFFSET left out of replies with command CMD (or any).
struct Mask {
  bool any_cmd = false;
  uint16_t cmd = 0;
  uint32_t offset = 0;
  uint32_t length = 0;
  std::string text() const;  // as --mask takes it
};

// A field of a described reply left out: "wifi.scan.reply.bss[].rssi" as
// --mask and --ignore take it. In `path`, [] stands for any entry of an array.
struct FieldMask {
  uint16_t cmd = 0;
  std::string command;  // the command's name
  std::string path;     // "bss[].rssi"; empty for the whole payload
  std::string text() const { return command + ".reply" + (path.empty() ? "" : "." + path); }
};

struct Rules {
  bool ignored[kFieldCount] = {};
  std::vector<Mask> masks;
  std::vector<FieldMask> field_masks;
  // The descriptions (--schema): replies they describe are compared field by field.
  const schema::Catalog *schema = nullptr;
  std::set<std::pair<uint16_t, int>> ignored_for_cmd;  // learned: (cmd, field)

  bool skips(uint16_t cmd, Field f) const { return ignored[f] || ignored_for_cmd.count({cmd, f}) != 0; }
  bool masked(uint16_t cmd, size_t offset) const;
};

// Whether header field `f` (not the payload) is the same in both.
bool same_field(const quor_message_header_t &a, const quor_message_header_t &b, Field f);
// Field `f` as the diff lines show it.
std::string field_text(const quor_message_header_t &h, Field f);

struct FieldDiff {
  Field field;
  std::string recorded, replayed;
};

struct PayloadDiff {
  size_t differing = 0;  // bytes that differ and are not masked
  size_t first = 0;
  std::vector<std::string> rows;  // the hex diff, context included
};

// The recorded payload `want` against the replayed `got`: rows of 16 bytes,
// each differing row as recorded (-) and replayed (+) with carets under the
// differing bytes, the rows next to it as context, at most 8 differing rows
// and then how many more differ.
PayloadDiff diff_payload(uint16_t cmd, std::span<const uint8_t> want, std::span<const uint8_t> got,
                         const Rules &rules);

// Replies to the same request that differ between runs against one server
// differ by nature: per reply command, the fields and payload bytes that moved.
class NoiseLearner {
 public:
  // With descriptions, what moved in a described reply is found by field.
  explicit NoiseLearner(const schema::Catalog *schema = nullptr) : schema_(schema) {}
  // Two replies with command `cmd` that answered the same request in two runs.
  void compare(uint16_t cmd, const CapturedMessage &a, const CapturedMessage &b);
  // Adds what moved to `rules`: the fields per command, and a mask per run of
  // moved payload bytes, widened to the aligned 8-byte words around them, or
  // per described field that moved (any entry of an array where one did).
  void apply(Rules &rules) const;

 private:
  void compare_bytes(uint16_t cmd, std::span<const uint8_t> x, std::span<const uint8_t> y);

  const schema::Catalog *schema_;
  std::map<uint16_t, std::set<std::string>> moved_fields_;
  std::map<uint16_t, std::vector<bool>> moved_;
  std::set<std::pair<uint16_t, int>> fields_;
};

}  // namespace quor_tool::replay

#endif  // QUOR_TOOL_REPLAY_COMPARE_H
