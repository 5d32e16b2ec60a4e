// Replies compared by their description: masks by field path, the payload's
// fields side by side, and the fields that moved between runs.
#ifndef QUOR_TOOL_REPLAY_FIELDS_H
#define QUOR_TOOL_REPLAY_FIELDS_H

#include <stdint.h>

#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "quor.h"
#include "replay/compare.h"
#include "schema/catalog.h"

namespace quor_tool::replay {

// The mask `text` names ("wifi.scan.reply.bss[].rssi", or with the cmd number
// in place of the name), checked against the description of that reply; false
// with `*why` when it names no field of a described reply.
bool parse_field_mask(const schema::Catalog &catalog, const std::string &text, FieldMask *out,
                      std::string *why);
// Whether the field at `path` ("bss[1].rssi") lies within `pattern` ("bss[].rssi", "bss").
bool path_within(const std::string &path, const std::string &pattern);

// The command whose reply layout two replies with command `cmd` are compared
// by: one that is described, and neither reply an error notice (whose payload
// is not the reply's). Null otherwise.
const schema::Command *described_reply(const schema::Catalog *catalog, uint16_t cmd,
                                       const quor_message_header_t &a, const quor_message_header_t &b);

// A status as a DIFF line shows it: "3 BUSY" when the description of `cmd` (or
// the only one given) names it, else "3".
std::string status_text(const schema::Catalog *catalog, uint16_t cmd, uint8_t status);

struct PayloadField {
  std::string path;                      // "bss[1].channel"; empty for the payload as a whole
  std::optional<schema::Json> recorded;  // nothing: absent
  std::optional<schema::Json> replayed;
};

struct DescribedDiff {
  std::string command;                // the command's name
  std::vector<PayloadField> fields;   // the fields that differ and are not masked
  std::vector<std::string> problems;  // what did not decode on one side only: "replayed: ..."
  bool tail_differs = false;          // the bytes past the decoded fields differ
  bool differs() const { return !fields.empty() || !problems.empty() || tail_differs; }
};

// The recorded reply payload `want` against the replayed `got`, decoded by
// `command`'s reply layout, with the rules' byte and field masks. Padding is
// not compared: it is ignored when decoded.
DescribedDiff diff_described(const schema::Command &command, std::span<const uint8_t> want,
                             std::span<const uint8_t> got, const Rules &rules);

// The fields that differ between two replies of `command`, each array entry
// written [], added to `*paths`; false when the bytes past the decoded fields differ too.
bool moved_fields(const schema::Command &command, std::span<const uint8_t> a, std::span<const uint8_t> b,
                  std::set<std::string> *paths);

// A decoded value as a DIFF line shows it: compact JSON, long ones cut short; "absent" for none.
std::string field_value_text(const std::optional<schema::Json> &value);

}  // namespace quor_tool::replay

#endif  // QUOR_TOOL_REPLAY_FIELDS_H
