// `quor schema python`: a dataclass per request, reply and struct type, whose encode() and decode()
// go through quor.schema, the package's one encoder.
#include "gen/python.h"

#include <optional>
#include <set>
#include <sstream>

#include "gen/c_names.h"

namespace quor_tool::gen {

using schema::Field;
using schema::Kind;
using schema::Type;

namespace {

// Builds a Python module as text, with a dataclass for each request, reply and struct type that is
// a list of fields. generate_python walks the commands and passes every such layout to
// Module::dataclass, which asks hint for the field types; hint reaches struct_class, which writes
// nested classes through dataclass again. All classes gather in Module::out, and only at the end
// are the docstring, imports, embedded description and helpers put before them. The generated
// encode goes through to_json and SERVICE.encode, and decode through _decoded and from_json, so no
// byte layout is written out in Python.
std::string camel(const std::string &name) {
  std::string out;
  bool up = true;
  for (char c : c::word(name)) {
    if (c == '_') {
      up = true;
      continue;
    }
    // Only the first letter of each part is raised and the rest keep their case: "bss_list" gives
    // "BssList" and "rawIE" gives "RawIE".
    out += up && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    up = false;
  }
  // A Python class name cannot be empty or start with a digit, so "2g" becomes "T2g".
  return out.empty() || (out[0] >= '0' && out[0] <= '9') ? "T" + out : out;
}

// Control characters are escaped, so even a description of many lines fits in one ordinary string
// literal. Bytes from 0x80 up pass through unchanged, which keeps UTF-8 text readable in the
// module.
std::string py_quote(const std::string &s) {
  std::string q = "\"";
  for (unsigned char ch : s) {
    if (ch == '"' || ch == '\\') {
      q += '\\';
      q += static_cast<char>(ch);
    } else if (ch < 0x20) {
      const char *hex = "0123456789abcdef";
      // Python's \x takes exactly two digits, so both halves of the byte are written: a newline,
      // 10, gives "\x0a".
      q += std::string("\\x") + hex[ch >> 4] + hex[ch & 15];
    } else {
      q += static_cast<char>(ch);
    }
  }
  return q + "\"";
}

// Collects the dataclasses of one module in out, in an order Python can run: a class comes after
// the classes its fields name. One instance must serve the whole module, since done_ is what keeps
// a shared struct type from being written twice.
class Module {
 public:
  std::ostringstream out;

  // The class name of a struct type, its dataclass written first.
  std::string struct_class(const Type &t, const std::string &owner, const std::string &field) {
    // An unnamed struct is named after its place, so field bss of ScanReply gives "ScanReplyBss".
    const std::string name = t.name.empty() ? owner + camel(field) : camel(t.name);
    // The name is recorded before the class is written, and later calls only return it. from_json
    // relies on this when it asks for the name again. The codec is empty because only whole
    // requests and replies can be encoded on their own.
    if (done_.insert(name).second)
      dataclass(name, t.fields, t.name.empty() ? owner + "." + field : t.name, "");
    return name;
  }

  void dataclass(const std::string &name, const std::vector<Field> &fields, const std::string &doc,
                 const std::string &codec) {
    // Nested classes first.
    std::vector<std::string> hints;
    // This has to run before the class's own text is added to out, because hint may write nested
    // classes there and Python evaluates the annotations as the class is defined. Unnamed fields
    // get an empty entry so that hints and fields share an index.
    for (const Field &f : fields) hints.push_back(f.name.empty() ? "" : hint(*f.type, name, f.name));
    std::ostringstream body;
    body << "\n\n@dataclass\nclass " << name << ":\n    " << py_quote(doc) << "\n\n";
    // Fields with a default follow those without, as dataclasses need (to_json
    // keeps the payload's order); keywords are the way to make one.
    bool any = false;
    // With a = 3 declared before a plain b, the first pass writes b and the second writes a = 3.
    for (const bool defaulted : {false, true}) {
      for (size_t i = 0; i < fields.size(); ++i) {
        const Field &f = fields[i];
        if (f.name.empty()) continue;
        // Optional and counting fields start as None, so a default in the description is not used
        // for them.
        const std::optional<std::string> d = f.optional || f.counts ? std::nullopt : default_literal(f);
        if (defaulted != (f.optional || f.counts || d.has_value())) continue;
        any = true;
        body << "    " << f.name << ": ";
        if (f.optional || f.counts) {
          body << "Optional[" << hints[i] << "] = None\n";
        } else if (d) {
          body << hints[i] << " = " << *d << "\n";
        } else {
          body << hints[i] << "\n";
        }
      }
    }
    if (any) body << "\n";
    body << "    def to_json(self) -> Dict[str, Any]:\n        \"\"\"The JSON mapping of "
            "quor-schema(5).\"\"\"\n"
         << "        j: Dict[str, Any] = {}\n";
    for (const Field &f : fields) {
      if (f.name.empty()) continue;
      const std::string v = "self." + f.name;
      // The four spaces after the newline add to the eight of the assignment below, which puts it
      // inside the "if".
      if (f.optional || f.counts) { body << "        if " << v << " is not None:\n    "; }
      body << "        j[" << py_quote(f.name) << "] = " << to_json(*f.type, v, name, f.name, 0) << "\n";
    }
    body << "        return j\n\n    @classmethod\n    def from_json(cls, j: Dict[str, Any]) -> \"" << name
         << "\":\n        return cls(\n";
    for (const Field &f : fields) {
      if (f.name.empty()) continue;
      // A missing key takes the default when there is one; otherwise the generated j[...] raises
      // KeyError. The default passes through the same conversion as a value that was given.
      const std::optional<std::string> d = f.optional || f.counts ? std::nullopt : default_literal(f);
      const std::string v = d ? "j.get(" + py_quote(f.name) + ", " + *d + ")" : "j[" + py_quote(f.name) + "]";
      body << "            " << f.name << "=";
      // The conditional comes first in the expression, so j[...] is not evaluated when the key is
      // absent.
      if (f.optional || f.counts) body << "None if " << py_quote(f.name) << " not in j else ";
      body << from_json(*f.type, v, name, f.name, 0) << ",\n";
    }
    body << "        )\n" << codec;
    // The class is built in its own stream and added whole, so nested classes end up before it and
    // never in its middle.
    out << body.str();
  }

 private:
  // A field's default as a Python literal, when it has one of a plain type.
  static std::optional<std::string> default_literal(const Field &f) {
    // No result means the field becomes a required one. That covers a default whose JSON type does
    // not suit the field's kind, and kinds with no case here, such as flags and arrays, whose
    // lists a dataclass would refuse as plain defaults.
    if (!f.default_value) return std::nullopt;
    const schema::Json &v = *f.default_value;
    const Kind k = f.type->kind;
    if (k == Kind::kBool && v.is_boolean()) return std::string(v.get<bool>() ? "True" : "False");
    if ((k == Kind::kInt || k == Kind::kEnum) && v.is_number_integer()) return v.dump();
    if ((k == Kind::kEnum || k == Kind::kString || k == Kind::kCString) && v.is_string())
      return py_quote(v.get<std::string>());
    if (k == Kind::kFloat && v.is_number()) return v.dump();
    return std::nullopt;
  }

  std::string hint(const Type &t, const std::string &owner, const std::string &field) {
    switch (t.kind) {
      case Kind::kInt: return "int";
      case Kind::kFloat: return "float";
      case Kind::kBool: return "bool";
      case Kind::kEnum: return "Union[str, int]";
      case Kind::kFlags: return "List[Union[str, int]]";
      case Kind::kBytes: return "bytes";
      case Kind::kString:
      case Kind::kCString: return "str";
      // The owner and field pass through unchanged, so an unnamed struct inside an array is named
      // after the array's field.
      case Kind::kArray: return "List[" + hint(*t.items, owner, field) + "]";
      case Kind::kStruct: return struct_class(t, owner, field);
      case Kind::kPad: return "None";
    }
    return "Any";
  }

  std::string to_json(const Type &t, const std::string &v, const std::string &owner, const std::string &field,
                      int depth) {
    // Each array level needs its own loop variable: a nested array m gives "[[x1 for x1 in x0] for
    // x0 in self.m]".
    const std::string x = "x" + std::to_string(depth);
    switch (t.kind) {
      // Eight-byte integers travel as decimal strings, which stay exact beyond 2^53 even in
      // readers that hold numbers as doubles. from_json uses int(), which takes a string or a
      // number.
      case Kind::kInt: return t.scalar.size == 8 ? "str(" + v + ")" : v;
      case Kind::kFloat: return "_schema.float_json(" + v + ")";
      // Makes a new list, so changing the JSON value later leaves the object's own list alone.
      case Kind::kFlags: return "list(" + v + ")";
      case Kind::kBytes: return v + ".hex()";
      case Kind::kArray:
        return "[" + to_json(*t.items, x, owner, field, depth + 1) + " for " + x + " in " + v + "]";
      case Kind::kStruct: return v + ".to_json()";
      default: return v;
    }
  }

  std::string from_json(const Type &t, const std::string &v, const std::string &owner,
                        const std::string &field, int depth) {
    const std::string x = "x" + std::to_string(depth);
    switch (t.kind) {
      case Kind::kInt: return "int(" + v + ")";
      case Kind::kFloat: return "float(" + v + ")";
      case Kind::kBool: return "bool(" + v + ")";
      case Kind::kEnum: return "_enum_in(" + v + ")";
      case Kind::kFlags: return "_flags_in(" + v + ")";
      case Kind::kBytes: return "bytes.fromhex(" + v + ")";
      case Kind::kString:
      case Kind::kCString: return "str(" + v + ")";
      case Kind::kArray:
        return "[" + from_json(*t.items, x, owner, field, depth + 1) + " for " + x + " in " + v + "]";
      // The class was already written when hint ran for this field, so this call only yields its
      // name and adds nothing to out.
      case Kind::kStruct: return struct_class(t, owner, field) + ".from_json(" + v + ")";
      case Kind::kPad: return "None";
    }
    return v;
  }

  std::set<std::string> done_;
};

// Module-level Python that the generated classes call by name, so a rename here must be matched in
// from_json and generate_python. _decoded raises on any reported problem, so from_json is not run
// on a payload that only partly matched. _flags_in also takes a bare number and wraps it, so 5
// becomes [5].
constexpr const char *kHelpers = R"PY(

class DecodeError(ValueError):
    """A payload that does not match its description: ``problems`` as quor.schema reports them."""

    def __init__(self, what: str, problems: List[_schema.DecodeProblem]):
        self.problems = problems
        text = ("at %d: %s%s" % (p.offset, p.path + ": " if p.path else "", p.reason) for p in problems)
        super().__init__("%s: %s" % (what, "; ".join(text)))


def _decoded(command: str, direction: str, payload: bytes) -> Dict[str, Any]:
    d = SERVICE.decode(command, direction, payload)
    if d.problems:
        raise DecodeError("%s %s" % (command, direction), d.problems)
    value: Dict[str, Any] = d.value
    return value


def _enum_in(v: Any) -> Union[str, int]:
    return v if isinstance(v, str) else int(v)


def _flags_in(v: Any) -> List[Union[str, int]]:
    return [_enum_in(f) for f in v] if isinstance(v, list) else [int(v)]
)PY";

}  // namespace

void generate_python(const schema::Service &service, const std::string &name, const std::string &source,
                     const std::string &text, std::vector<GeneratedFile> *files) {
  Module m;
  c::Names names;
  // command_word reads nothing but the service, so the prefix and the other members can stay
  // empty.
  names.service = &service;
  for (const schema::Command &cmd : service.commands) {
    for (const bool reply : {false, true}) {
      const schema::Layout &layout = reply ? cmd.reply : cmd.request;
      // A layout that is not a list of fields gets no class; an empty list still gets one.
      if (layout.form != schema::Layout::kFields) continue;
      const std::string dir = reply ? "reply" : "request";
      // In service wifi, the reply of wifi.scan becomes "ScanReply"; the ending keeps a command's
      // two classes apart.
      const std::string cls = camel(names.command_word(cmd)) + (reply ? "Reply" : "Request");
      std::ostringstream codec;
      // These methods are indented to continue the class body, because dataclass appends them
      // right after from_json. They use the full command name, as SERVICE knows it, and not the
      // shortened one in the class name.
      codec << "\n    def encode(self) -> bytes:\n        return SERVICE.encode(" << py_quote(cmd.name)
            << ", \"" << dir
            << "\", self.to_json())\n\n    @classmethod\n    def decode(cls, payload: bytes) -> \"" << cls
            << "\":\n        \"\"\"Raises DecodeError for a payload that does not match.\"\"\"\n"
            << "        return cls.from_json(_decoded(" << py_quote(cmd.name) << ", \"" << dir
            << "\", payload))\n";
      m.dataclass(cls, layout.fields, cmd.name + " " + dir + (cmd.doc.empty() ? "" : ": " + cmd.doc),
                  codec.str());
    }
  }
  // SERVICE is created as the module is imported, so the embedded description is loaded once and
  // shared by all its classes.
  std::ostringstream out;
  out << "\"\"\"Generated by `quor schema python` from " << source << " (service " << service.name
      << "): change the description and generate again rather than editing this file.\"\"\"\n\n"
      << "from dataclasses import dataclass\nfrom typing import Any, Dict, List, Optional, "
         "Union\n\n"
      << "from quor import schema as _schema\n\n"
      << "# The description itself: the package's runtime encodes and decodes by it.\n"
      << "SERVICE = _schema.loads(" << py_quote(text) << ")\n"
      << kHelpers << m.out.str();
  // The output name is used as the path just as given, and the list gains exactly one file.
  files->push_back({name, out.str()});
}

}  // namespace quor_tool::gen
