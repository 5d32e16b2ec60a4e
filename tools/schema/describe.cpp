// Rendering a description: the command list and one command's layouts, as text or JSON.
#include "schema/describe.h"

#include <algorithm>

namespace quor_tool::schema {

namespace {

// Renders a loaded service as aligned text or as JSON, either as a list of its commands or as one
// command with its layouts. The text side first flattens a layout into rows, nested structs
// included, so that column widths are known before a line is written. The JSON side recurses
// through the types instead and gives no offsets. Both pass a field's siblings along with its
// type, because a length held by another field is stored as an index into that list.
std::string order_suffix(const Scalar &s) {
  return s.order == Order::kBig ? "be" : s.order == Order::kLittle ? "le" : "";
}

std::string scalar_text(const Scalar &s) { return scalar_label(s) + order_suffix(s); }

// The size of every value of the type, when that is one size.
std::optional<uint64_t> fixed_size(const Type &t) {
  switch (t.kind) {
    case Kind::kBytes:
    case Kind::kString:
      if (t.extent != Extent::kFixed) return std::nullopt;
      return t.size;
    case Kind::kCString: return std::nullopt;
    case Kind::kArray: {
      if (t.extent != Extent::kFixed) return std::nullopt;
      std::optional<uint64_t> item = fixed_size(*t.items);
      if (!item) return std::nullopt;
      // One item of varying size leaves the whole array without a size; three items of a u16 and a
      // u8 take 9 bytes.
      return *item * t.size;
    }
    case Kind::kStruct: {
      uint64_t total = 0;
      for (const Field &f : t.fields) {
        std::optional<uint64_t> n = fixed_size(*f.type);
        if (!n) return std::nullopt;
        total += *n;
      }
      return total;
    }
    // The kinds left here do not vary in length, so their smallest size is their only size.
    default: return min_size(t);
  }
}

// How a run or array knows its length, in brackets: "[6]", "[u8 length]", "[count]", "[rest]".
std::string extent_text(const Type &t, const std::vector<Field> &siblings) {
  switch (t.extent) {
    case Extent::kFixed: return "[" + std::to_string(t.size) + "]";
    // The index is only meaningful in the list that holds this field, so siblings must be that
    // same list.
    case Extent::kField: return "[" + siblings[t.extent_field].name + "]";
    case Extent::kPrefix: return "[" + scalar_text(t.prefix) + " length]";
    case Extent::kRest: return "[rest]";
  }
  return "";
}

std::string type_text(const Type &t, const std::vector<Field> &siblings) {
  switch (t.kind) {
    case Kind::kInt:
    case Kind::kFloat: return scalar_text(t.scalar);
    case Kind::kEnum:
    // A named type shows only its name here, and names_note adds the scalar it is stored in.
    case Kind::kFlags: return t.name.empty() ? type_label(t) + " " + scalar_text(t.scalar) : t.name;
    case Kind::kBytes:
    case Kind::kString:
    case Kind::kPad:
      return type_label(t) +
             (t.kind == Kind::kPad ? "[" + std::to_string(t.size) + "]" : extent_text(t, siblings));
    // An item has no sibling fields, so its own length must not be one that a field gives.
    case Kind::kArray: return type_text(*t.items, {}) + extent_text(t, siblings);
    default: return type_label(t);
  }
}

struct Row {
  std::string offset, name, type, note;
  int depth;
};

std::string join(const std::vector<std::string> &parts, const char *separator) {
  std::string s;
  for (const std::string &p : parts) s += (s.empty() ? "" : separator) + p;
  return s;
}

std::string names_note(const Type &t) {
  std::vector<std::string> parts;
  // A flag's number is a bit position and not a mask, which the text marks: "=bit3" for a flag,
  // "=3" for an enum value.
  for (const auto &[name, v] : t.names)
    parts.push_back(name + (t.kind == Kind::kFlags ? "=bit" : "=") + std::to_string(v));
  return (t.name.empty() ? "" : scalar_text(t.scalar) + ": ") + join(parts, " ");
}

// Appends a row for each field and, right after a struct or an array of structs, the rows of its
// inner fields one level deeper.
void field_rows(const std::vector<Field> &fields, int depth, std::vector<Row> &rows) {
  std::optional<uint64_t> offset = 0;
  for (const Field &f : fields) {
    const Type &t = *f.type;
    std::vector<std::string> notes;
    if (f.optional) notes.push_back("optional");
    if (f.default_value) notes.push_back("default " + f.default_value->dump());
    if (f.counts)
      notes.push_back((fields[*f.counts].type->kind == Kind::kArray ? "the count of " : "the length of ") +
                      fields[*f.counts].name);
    if (t.kind == Kind::kEnum || t.kind == Kind::kFlags) notes.push_back(names_note(t));
    if (t.max) notes.push_back("at most " + std::to_string(*t.max));
    if (!f.doc.empty()) notes.push_back(f.doc);
    // Inner offsets carry a "+" because they count from the start of the enclosing struct, or of
    // each item in an array.
    const std::string at = offset ? (depth == 0 ? "" : "+") + std::to_string(*offset) : "?";
    rows.push_back({at, f.name.empty() ? "-" : f.name, type_text(t, fields), join(notes, "; "), depth});
    const Type *inner = t.kind == Kind::kArray ? t.items.get() : &t;
    if (inner->kind == Kind::kStruct) field_rows(inner->fields, depth + 1, rows);
    std::optional<uint64_t> size = fixed_size(t);
    // A field that varies in size or may be absent makes the later offsets in this list unknown.
    // After a u8 and a u16, a string with a length prefix is still at 3, but the field behind it
    // shows "?".
    offset = offset && size && !f.optional ? std::optional<uint64_t>(*offset + *size) : std::nullopt;
  }
}

std::string plural_bytes(uint64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

std::string layout_text(const char *which, const Layout &layout) {
  switch (layout.form) {
    case Layout::kJson: return std::string(which) + ": a JSON value\n";
    case Layout::kText: return std::string(which) + ": text\n";
    case Layout::kOkNotice: return std::string(which) + ": an OK notice (status 0, no payload)\n";
    case Layout::kNoReply: return std::string(which) + ": none (the command is not answered)\n";
    case Layout::kFields: break;
  }
  if (layout.fields.empty()) return std::string(which) + ": no payload\n";
  // Wrapping the fields in a struct type lets fixed_size add them up.
  Type whole;
  whole.kind = Kind::kStruct;
  whole.fields = layout.fields;
  std::optional<uint64_t> size = fixed_size(whole);
  // One optional field is enough to leave no single size, since the payload may end before it. The
  // heading then gives the minimum.
  for (const Field &f : layout.fields) size = f.optional ? std::nullopt : size;
  std::string s = std::string(which) + ", " +
                  (size ? plural_bytes(*size) : "at least " + plural_bytes(min_size(layout.fields))) + ":\n";
  std::vector<Row> rows;
  field_rows(layout.fields, 0, rows);
  size_t widths[3] = {0, 0, 0};
  for (const Row &r : rows) {
    // The indent is applied to both the offset and the name, so both widths must include it.
    widths[0] = std::max(widths[0], r.offset.size() + 2 * r.depth);
    widths[1] = std::max(widths[1], r.name.size() + 2 * r.depth);
    widths[2] = std::max(widths[2], r.type.size());
  }
  for (const Row &r : rows) {
    std::string line = "  " + std::string(2 * r.depth, ' ') + r.offset;
    // Pads to where the next column starts. With widths 4 and 6, names start at column 8 and types
    // at 16; as the widths are maxima, resize never cuts text off.
    line.resize(2 + widths[0] + 2, ' ');
    line += std::string(2 * r.depth, ' ') + r.name;
    line.resize(2 + widths[0] + 2 + widths[1] + 2, ' ');
    line += r.type;
    if (!r.note.empty()) {
      line.resize(2 + widths[0] + 2 + widths[1] + 2 + widths[2] + 2, ' ');
      line += r.note;
    }
    s += line + "\n";
  }
  return s;
}

// Declared ahead because fields_json and type_json call each other for nested structs.
Json type_json(const Type &t, const std::vector<Field> &siblings);

Json fields_json(const std::vector<Field> &fields) {
  Json list = Json::array();
  for (const Field &f : fields) {
    Json j = Json::object();
    if (!f.name.empty()) j["name"] = f.name;
    // Merges the type's keys into the field's own object, so a key they shared would be
    // overwritten. The type's name goes under "type_name" and leaves the field's "name" alone.
    j.update(type_json(*f.type, fields));
    if (f.optional) j["optional"] = true;
    if (f.default_value) j["default"] = *f.default_value;
    if (!f.doc.empty()) j["doc"] = f.doc;
    list.push_back(std::move(j));
  }
  return list;
}

// The type in the description's own terms, named types written out.
Json type_json(const Type &t, const std::vector<Field> &siblings) {
  Json j = Json::object();
  if (!t.name.empty()) j["type_name"] = t.name;
  switch (t.kind) {
    case Kind::kInt:
    case Kind::kFloat: j["type"] = scalar_text(t.scalar); break;
    case Kind::kBool: j["type"] = "bool"; break;
    case Kind::kEnum:
    case Kind::kFlags: {
      j["type"] = t.kind == Kind::kEnum ? "enum" : "flags";
      j["base"] = scalar_text(t.scalar);
      Json names = Json::object();
      for (const auto &[name, v] : t.names) names[name] = v;
      j[t.kind == Kind::kEnum ? "values" : "bits"] = names;
      break;
    }
    case Kind::kCString: j["type"] = "cstring"; break;
    case Kind::kPad:
      j["type"] = "pad";
      j["size"] = t.size;
      break;
    case Kind::kBytes:
    case Kind::kString:
    case Kind::kArray: {
      j["type"] = t.kind == Kind::kArray ? "array" : t.kind == Kind::kBytes ? "bytes" : "string";
      if (t.kind == Kind::kArray) j["items"] = type_json(*t.items, {});
      // The value under this key is a number for a fixed length and a string for the name of the
      // field that gives it, so a reader must accept both.
      const char *count_key = t.kind == Kind::kArray ? "count" : "size";
      switch (t.extent) {
        case Extent::kFixed: j[count_key] = t.size; break;
        case Extent::kField: j[count_key] = siblings[t.extent_field].name; break;
        case Extent::kPrefix: j["length"] = scalar_text(t.prefix); break;
        case Extent::kRest: j["rest"] = true; break;
      }
      break;
    }
    case Kind::kStruct:
      j["type"] = "struct";
      j["fields"] = fields_json(t.fields);
      break;
  }
  if (t.max) j["max"] = *t.max;
  return j;
}

// A whole-payload form is a string and a field layout is an array, which is empty when the payload
// has no fields.
Json layout_json(const Layout &layout) {
  switch (layout.form) {
    case Layout::kJson: return "json";
    case Layout::kText: return "text";
    case Layout::kOkNotice: return "ok";
    case Layout::kNoReply: return "none";
    case Layout::kFields: break;
  }
  return fields_json(layout.fields);
}

std::string statuses_text(const Service &service, const std::vector<uint8_t> &statuses) {
  std::vector<std::string> parts;
  for (uint8_t s : statuses) {
    // A status the service does not name is shown as its bare number.
    auto it = service.status.find(s);
    parts.push_back(std::to_string(s) + (it == service.status.end() ? "" : " " + it->second));
  }
  return join(parts, ", ");
}

}  // namespace

std::string list_text(const Service &service) {
  std::string s = service.name + (service.doc.empty() ? "" : ": " + service.doc) + "\n";
  if (!service.address.empty()) s += "address " + service.address + "\n";
  size_t width = 0;
  for (const Command &c : service.commands) width = std::max(width, c.name.size());
  for (const Command &c : service.commands) {
    std::string line = cmd_text(c.cmd) + "  " + c.name;
    if (!c.doc.empty()) {
      // The column leaves 6 characters for the cmd text, then two spaces on either side of the
      // names: with a longest name of 9, the docs start at column 19.
      line.resize(6 + 2 + width + 2, ' ');
      line += c.doc;
    }
    s += line + "\n";
  }
  return s;
}

Json list_json(const Service &service) {
  // An empty doc or address stays in as an empty string, where list_text leaves it out.
  Json j = {{"service", service.name}, {"doc", service.doc}, {"address", service.address}};
  Json commands = Json::array();
  for (const Command &c : service.commands)
    commands.push_back({{"cmd", cmd_text(c.cmd)}, {"name", c.name}, {"doc", c.doc}});
  j["commands"] = commands;
  return j;
}

std::string command_text(const Service &service, const Command &c) {
  std::string s =
      cmd_text(c.cmd) + " " + service.name + " " + c.name + (c.doc.empty() ? "" : ": " + c.doc) + "\n";
  // Tests whether a timeout is given, not its value, so a given 0 is printed too.
  if (c.timeout_ms) s += "timeout " + std::to_string(*c.timeout_ms) + " ms\n";
  if (!c.statuses.empty()) s += "statuses " + statuses_text(service, c.statuses) + "\n";
  return s + layout_text("request", c.request) + layout_text("reply", c.reply);
}

Json command_json(const Service &service, const Command &c) {
  Json j = {{"service", service.name}, {"cmd", cmd_text(c.cmd)}, {"name", c.name}, {"doc", c.doc}};
  // The key is there even without a timeout, as null, so readers can tell that from a timeout of
  // 0.
  j["timeout_ms"] = c.timeout_ms ? Json(*c.timeout_ms) : Json();
  Json statuses = Json::array();
  for (uint8_t s : c.statuses) {
    auto it = service.status.find(s);
    // An unnamed status likewise keeps its "name" key, with null.
    statuses.push_back({{"status", s}, {"name", it == service.status.end() ? Json() : Json(it->second)}});
  }
  j["statuses"] = statuses;
  j["request"] = layout_json(c.request);
  j["reply"] = layout_json(c.reply);
  return j;
}

}  // namespace quor_tool::schema
