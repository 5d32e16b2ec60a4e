// Comparing described replies by field, and the field paths that name what to leave out.
#include "replay/fields.h"

#include <ctype.h>

#include <algorithm>
#include <functional>

#include "numbers.h"
#include "schema/codec.h"

namespace quor_tool::replay {

namespace {

using schema::Json;
using schema::Kind;

// Compares described replies as decoded values instead of raw bytes, and handles the paths that
// name their fields. diff_described and moved_fields both decode two payloads and walk them with
// diff_values, which gives concrete paths such as "bss[1].rssi". The first drops paths covered by
// a field mask and reports the rest; the second turns them into patterns such as "bss[].rssi" for
// the noise learner. parse_field_mask builds masks from text, and path_within decides whether a
// path falls under a pattern. Bytes past the decoded part are compared separately.
constexpr const char *kReplyWord = ".reply";
constexpr size_t kMaxValueText = 64;

// Why `path` names no field of `fields`, or empty when it does.
std::string check_path(const std::vector<schema::Field> &fields, const std::string &path) {
  const std::vector<schema::Field> *list = &fields;
  const schema::Type *type = nullptr;  // the type of what is named so far
  std::string done;
  for (size_t i = 0; i < path.size();) {
    if (path[i] == '[') {
      const size_t close = path.find(']', i);
      // type is still null at the very start, so a path that opens with '[' is refused: the reply
      // itself is no array.
      if (type == nullptr || type->kind != Kind::kArray)
        return (done.empty() ? std::string("the reply") : done) + " is not an array";
      if (close == std::string::npos) return "a '[' without its ']'";
      const std::string index = path.substr(i + 1, close - i - 1);
      // An empty index passes too, since all_of is true for no characters; that is how [] is
      // accepted.
      if (!std::all_of(index.begin(), index.end(),
                       [](char c) { return isdigit(static_cast<unsigned char>(c)); }))
        return "'[" + index + "]' is neither [] (any entry) nor an entry's number";
      type = type->items.get();
      list = type->kind == Kind::kStruct ? &type->fields : nullptr;
      done += path.substr(i, close + 1 - i);
      i = close + 1;
      continue;
    }
    if (type != nullptr) {
      // Only the first name goes without a dot. "bss[]rssi" stops here, while a trailing dot leads
      // to an empty name, which is refused below.
      if (path[i] != '.') return "'" + path.substr(i) + "' follows " + done + " without a '.'";
      ++i;
    }
    // Whichever comes first ends the name. With neither left, both searches give npos and the name
    // runs to the end of the path.
    const size_t end = std::min(path.find('.', i), path.find('[', i));
    const std::string name = path.substr(i, end == std::string::npos ? std::string::npos : end - i);
    if (list == nullptr) return done + " has no fields";
    auto f = std::find_if(list->begin(), list->end(), [&](const schema::Field &x) { return x.name == name; });
    if (name.empty() || f == list->end())
      return "no field '" + name + "'" + (done.empty() ? std::string() : " in " + done);
    type = f->type.get();
    list = type->kind == Kind::kStruct ? &type->fields : nullptr;
    done += (done.empty() ? "" : ".") + name;
    i = end == std::string::npos ? path.size() : end;
  }
  return "";
}

std::string join(const std::string &path, const std::string &key) {
  return path.empty() ? key : path + "." + key;
}

// Every place where `a` and `b` differ, a field absent on one side included;
// `skip` leaves a path (and all within it) out.
void diff_values(const Json *a, const Json *b, const std::string &path, std::vector<PayloadField> &out,
                 const std::function<bool(const std::string &)> &skip) {
  // Asked before going deeper, so one mask on "bss[]" drops everything inside each entry.
  if (skip(path)) return;
  if (a != nullptr && b != nullptr && a->is_object() && b->is_object()) {
    for (const auto &[key, value] : a->items()) {
      auto other = b->find(key);
      diff_values(&value, other == b->end() ? nullptr : &*other, join(path, key), out, skip);
    }
    for (const auto &[key, value] : b->items()) {
      // Members on both sides were handled by the first loop; this one adds only those the
      // recorded side lacks.
      if (!a->contains(key)) diff_values(nullptr, &value, join(path, key), out, skip);
    }
    return;
  }
  if (a != nullptr && b != nullptr && a->is_array() && b->is_array()) {
    // Entries are paired by position. With 2 recorded and 3 replayed, entry [2] is reported as
    // absent from the recording; an entry inserted at the front shifts all later pairs.
    for (size_t i = 0; i < std::max(a->size(), b->size()); ++i) {
      diff_values(i < a->size() ? &(*a)[i] : nullptr, i < b->size() ? &(*b)[i] : nullptr,
                  path + "[" + std::to_string(i) + "]", out, skip);
    }
    return;
  }
  if (a != nullptr && b != nullptr && *a == *b) return;
  PayloadField f;
  f.path = path;
  // A side that is absent leaves its optional empty, which field_value_text shows as "absent",
  // unlike a JSON null.
  if (a != nullptr) f.recorded = *a;
  if (b != nullptr) f.replayed = *b;
  out.push_back(std::move(f));
}

// "bss[1].rssi" as "bss[].rssi".
std::string any_entry(const std::string &path) {
  std::string s;
  for (size_t i = 0; i < path.size(); ++i) {
    s += path[i];
    if (path[i] != '[') continue;
    while (i + 1 < path.size() && path[i + 1] != ']') ++i;
  }
  return s;
}

std::vector<std::string> problem_texts(const schema::Decoded &d) {
  std::vector<std::string> v;
  for (const schema::DecodeProblem &p : d.problems) v.push_back(schema::decode_problem_text(p));
  return v;
}

}  // namespace

// Reads COMMAND.reply or COMMAND.reply.FIELD. For "wifi.scan.reply.bss[].rssi", the key is
// "wifi.scan" and the path "bss[].rssi"; without a field the path is empty and covers the whole
// payload. out may be filled in even when the result is false, so use it only on true; why is set
// only on false.
bool parse_field_mask(const schema::Catalog &catalog, const std::string &text, FieldMask *out,
                      std::string *why) {
  // A command's name has dots of its own: the name is what comes before ".reply".
  for (size_t at = text.find(kReplyWord); at != std::string::npos; at = text.find(kReplyWord, at + 1)) {
    const size_t end = at + strlen(kReplyWord);
    // The word must end the text or be followed by a dot, so ".replyx" doesn't count.
    if (end != text.size() && text[end] != '.') continue;
    const std::string key = text.substr(0, at);
    schema::Found found;
    uint64_t cmd;
    // A key that reads as a number is looked up as a command code, anything else as a name in
    // every service. If several services have the name, the last one is used.
    if (parse_number(key.c_str(), 0xFFFF, &cmd)) {
      found = catalog.find(static_cast<uint16_t>(cmd));
    } else {
      for (const auto &s : catalog.services()) {
        if (const schema::Command *c = s->find(key)) found = {s.get(), c};
      }
    }
    // An unknown command isn't an error yet: the name may itself contain ".reply", so the next
    // occurrence is tried.
    if (!found) continue;
    const schema::Layout &reply = found.command->reply;
    out->cmd = found.command->cmd;
    out->command = found.command->name;
    out->path = end == text.size() ? "" : text.substr(end + 1);
    if (out->path.empty()) return true;
    // There is no field list to check the path against, so a misspelled member is accepted here
    // and simply matches nothing later.
    if (reply.form == schema::Layout::kJson) return true;  // any member of a JSON reply
    if (reply.form != schema::Layout::kFields) {
      *why = "'" + text + "': the reply of " + out->command + " has no fields";
      return false;
    }
    const std::string problem = check_path(reply.fields, out->path);
    if (problem.empty()) return true;
    *why = "'" + text + "': " + problem;
    return false;
  }
  *why = "'" + text + "' is no COMMAND.reply.FIELD of a command in the descriptions";
  return false;
}

// Walks both strings together; "[]" in the pattern consumes one whole index of the path, while an
// index such as "[2]" matches only itself.
bool path_within(const std::string &path, const std::string &pattern) {
  size_t i = 0;
  for (size_t j = 0; j < pattern.size();) {
    if (i >= path.size()) return false;
    if (pattern.compare(j, 2, "[]") == 0) {
      const size_t close = path[i] == '[' ? path.find(']', i) : std::string::npos;
      if (close == std::string::npos) return false;
      i = close + 1;
      j += 2;
      continue;
    }
    if (pattern[j++] != path[i++]) return false;
  }
  // The pattern must end where a name or index of the path ends. "bss" covers "bss[1].rssi" but
  // not "bssid".
  return i == path.size() || path[i] == '.' || path[i] == '[';
}

// Null sends the caller to a comparison by bytes. That happens without a catalog, for a command it
// doesn't have, and when either status isn't 0.
const schema::Command *described_reply(const schema::Catalog *catalog, uint16_t cmd,
                                       const quor_message_header_t &a, const quor_message_header_t &b) {
  if (catalog == nullptr || a.status != 0 || b.status != 0) return nullptr;
  return catalog->find(cmd).command;
}

std::string status_text(const schema::Catalog *catalog, uint16_t cmd, uint8_t status) {
  std::string s = std::to_string(status);
  if (catalog == nullptr) return s;
  const schema::Found found = catalog->find(cmd);
  // A reply to a command no description has: named by the description given,
  // when there is only one; of several, none is more likely than another.
  const schema::Service *service = found                             ? found.service
                                   : catalog->services().size() == 1 ? catalog->services()[0].get()
                                                                     : nullptr;
  if (service == nullptr) return s;
  auto it = service->status.find(status);
  return it == service->status.end() ? s : s + " " + it->second;
}

DescribedDiff diff_described(const schema::Command &command, std::span<const uint8_t> want,
                             std::span<const uint8_t> got, const Rules &rules) {
  DescribedDiff d;
  d.command = command.name;
  // Masked bytes take the recorded value, so that what they hold decodes alike.
  Bytes replayed(got.begin(), got.end());
  // Stops at the shorter payload, so masks don't hide a difference in length here.
  for (size_t i = 0; i < std::min(want.size(), replayed.size()); ++i) {
    if (rules.masked(command.cmd, i)) replayed[i] = want[i];
  }
  // When nothing but masked bytes differs, the empty result comes back without decoding.
  if (std::equal(want.begin(), want.end(), replayed.begin(), replayed.end())) return d;
  const schema::Decoded a = schema::decode(command.reply, want), b = schema::decode(command.reply, replayed);
  auto skip = [&](const std::string &path) {
    return std::any_of(rules.field_masks.begin(), rules.field_masks.end(),
                       [&](const FieldMask &m) { return m.cmd == command.cmd && path_within(path, m.path); });
  };
  diff_values(&a.value, &b.value, "", d.fields, skip);
  // Problems are compared by their text. One found on both sides says nothing about the replay and
  // is left out; the rest are labelled with their side.
  const std::vector<std::string> pa = problem_texts(a), pb = problem_texts(b);
  for (const std::string &p : pa) {
    if (std::find(pb.begin(), pb.end(), p) == pb.end()) d.problems.push_back("recorded: " + p);
  }
  for (const std::string &p : pb) {
    if (std::find(pa.begin(), pa.end(), p) == pa.end()) d.problems.push_back("replayed: " + p);
  }
  // Each tail starts where its own decoding ended, so they may begin at different offsets when a
  // field changed length. replayed must outlive tb, which points into it.
  const std::span<const uint8_t> ta = want.subspan(a.end),
                                 tb = std::span<const uint8_t>(replayed).subspan(b.end);
  d.tail_differs = !std::equal(ta.begin(), ta.end(), tb.begin(), tb.end());
  return d;
}

// Adds to paths without clearing them, so the noise of many pairs builds up in one set. The result
// speaks only of the bytes past the decoded part: true when they agree, whether or not fields
// moved. No masks apply here.
bool moved_fields(const schema::Command &command, std::span<const uint8_t> a, std::span<const uint8_t> b,
                  std::set<std::string> *paths) {
  const schema::Decoded x = schema::decode(command.reply, a), y = schema::decode(command.reply, b);
  std::vector<PayloadField> moved;
  diff_values(&x.value, &y.value, "", moved, [](const std::string &) { return false; });
  for (const PayloadField &f : moved) paths->insert(any_entry(f.path));
  const std::span<const uint8_t> ta = a.subspan(x.end), tb = b.subspan(y.end);
  return std::equal(ta.begin(), ta.end(), tb.begin(), tb.end());
}

std::string field_value_text(const std::optional<schema::Json> &value) {
  if (!value) return "absent";
  // The replace handler substitutes invalid UTF-8 in a string; the default one would throw.
  std::string s = value->dump(-1, ' ', false, schema::Json::error_handler_t::replace);
  if (s.size() <= kMaxValueText) return s;
  // Leaves room for the dots, so the result is at most 64 bytes. If byte 61 continues a character
  // that began at 60, the cut moves back to 60 and drops that character whole.
  size_t cut = kMaxValueText - 3;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
  return s.substr(0, cut) + "...";
}

}  // namespace quor_tool::replay
