// A message decoded for printing: the names of its header's values and its payload by the description.
#include "schema/show.h"

namespace quor_tool::schema {

namespace {

// The name of `value` in the service that describes the command, else in the
// first description that names it.
std::string value_name(const Catalog &catalog, const Found &found, ValueNames Service::*which,
                       uint8_t value) {
  if (found.service != nullptr) {
    const ValueNames &names = found.service->*which;
    if (auto it = names.find(value); it != names.end()) return it->second;
  }
  for (const auto &s : catalog.services()) {
    const ValueNames &names = s.get()->*which;
    if (auto it = names.find(value); it != names.end()) return it->second;
  }
  return "";
}

// Text from a payload is escaped valid UTF-8 already; replacing is only a guard.
std::string compact(const Json &value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

bool has_nested(const Json &list) {
  for (const Json &item : list)
    if (item.is_structured()) return true;
  return false;
}

void append_list(std::string &out, const Json &value, const std::string &indent);

// One member or array entry: "label: value", or "label:" and what it holds below.
void append_entry(std::string &out, const std::string &label, const Json &value, const std::string &indent) {
  const bool below = (value.is_object() && !value.empty()) || (value.is_array() && has_nested(value));
  out += indent + label + ":";
  if (!below) {
    out += " " + compact(value) + "\n";
    return;
  }
  out += "\n";
  append_list(out, value, indent + "  ");
}

void append_list(std::string &out, const Json &value, const std::string &indent) {
  if (value.is_object()) {
    for (const auto &[key, member] : value.items()) append_entry(out, key, member, indent);
  } else if (value.is_array()) {
    for (size_t i = 0; i < value.size(); ++i)
      append_entry(out, "[" + std::to_string(i) + "]", value[i], indent);
  } else {
    out += indent + compact(value) + "\n";
  }
}

}  // namespace

Shown show(const Catalog &catalog, const quor_message_header_t &hdr, std::span<const uint8_t> payload,
           Role role) {
  Shown s;
  s.found = catalog.find(hdr.cmd);
  s.src = value_name(catalog, s.found, &Service::src, hdr.src);
  s.dst = value_name(catalog, s.found, &Service::dst, hdr.dst);
  s.dest = value_name(catalog, s.found, &Service::dest, hdr.dest);
  // The status names are those of replies and notices: a request's status byte is no answer.
  if (role != Role::kRequest) s.status = value_name(catalog, s.found, &Service::status, hdr.status);
  if (!s.found || role == Role::kUnknown) return s;
  const Command &c = *s.found.command;
  if (role == Role::kRequest) {
    s.role = "request";
    s.payload = decode(c.request, payload);
    s.decoded = true;
    return s;
  }
  if (hdr.status != 0) {
    s.role = "error notice";
    return s;
  }
  s.role = c.reply.form == Layout::kOkNotice ? "OK notice" : "reply";
  s.payload = decode(c.reply, payload);
  s.decoded = true;
  return s;
}

std::string value_line(const Json &value) { return compact(value); }

std::string field_list(const Json &value, const std::string &indent) {
  std::string out;
  append_list(out, value, indent);
  return out;
}

std::vector<std::string> problem_lines(const Decoded &decoded) {
  std::vector<std::string> lines;
  for (const DecodeProblem &p : decoded.problems)
    lines.push_back("at " + std::to_string(p.offset) + ": " + decode_problem_text(p));
  return lines;
}

void add_json_members(JsonObject &line, const Shown &shown) {
  if (shown.found) line.text("command", shown.found.command->name);
  if (!shown.role.empty()) line.text("role", shown.role);
  const std::pair<const char *, const std::string *> names[] = {{"src_name", &shown.src},
                                                                {"dst_name", &shown.dst},
                                                                {"dest_name", &shown.dest},
                                                                {"status_name", &shown.status}};
  for (const auto &[key, name] : names)
    if (!name->empty()) line.text(key, *name);
  if (!shown.decoded) return;
  line.raw("decoded", compact(shown.payload.value));
  std::vector<std::string> problems;
  for (const std::string &p : problem_lines(shown.payload)) problems.push_back(json_string(p));
  line.raw("problems", json_array(problems));
}

}  // namespace quor_tool::schema
