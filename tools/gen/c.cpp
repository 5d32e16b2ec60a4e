// `quor schema c`: the header and the source, the checks that refuse what C cannot hold, and the library
// helpers.
#include "gen/c.h"

#include <limits.h>

#include <algorithm>
#include <optional>

#include "gen/c_names.h"
#include "message.h"

namespace quor_tool::gen {

using c::Code;
using c::Direction;
using c::Names;
using c::num;
using schema::Extent;
using schema::Field;
using schema::Kind;
using schema::Type;

namespace {

constexpr Direction kDirections[] = {Direction::kRequest, Direction::kReply};

const schema::Layout &layout_of(const schema::Command &cmd, Direction d) {
  return d == Direction::kRequest ? cmd.request : cmd.reply;
}

// Why a field has no C form, or nothing: every variable length needs its max.
std::optional<std::string> refusal(const Type &t, const std::string &path, bool item) {
  const bool variable = t.extent != Extent::kFixed || t.kind == Kind::kCString;
  switch (t.kind) {
    case Kind::kBytes:
    case Kind::kString:
    case Kind::kCString:
      if (variable && item) return path + ": an array of items of varying length has no C form";
      if (variable && !t.max) return path + ": a variable length needs a \"max\" to have a C form";
      return std::nullopt;
    case Kind::kArray:
      if (variable && item) return path + ": an array of items of varying length has no C form";
      if (variable && !t.max) return path + ": an array of varying length needs a \"max\" to have a C form";
      return refusal(*t.items, path + "[]", t.items->kind != Kind::kStruct);
    case Kind::kStruct:
      for (const Field &f : t.fields)
        if (auto r = refusal(*f.type, f.name.empty() ? path : path + "." + f.name, false)) return r;
      return std::nullopt;
    default: return std::nullopt;
  }
}

// The header: constants, types, structs and prototypes, in the order C needs them.
class Header {
 public:
  Header(Names &names, Code &h, Code &asserts) : n_(names), h_(h), asserts_(asserts) {}

  void value_names(const Type &t, const std::string &base, const std::string &label) {
    if (t.kind == Kind::kEnum) {
      const bool fits = std::all_of(t.names.begin(), t.names.end(),
                                    [](const auto &v) { return v.second >= INT_MIN && v.second <= INT_MAX; });
      h_.line("/* " + label + ": the values of an enum (a field holds any number of its base type) */");
      if (fits) {
        h_.open("enum " + base);
        for (const auto &[name, value] : t.names)
          h_.line(c::upper_word(base + "_" + name) + " = " + std::to_string(value) + ",");
        h_.close("};");
      }
      for (const auto &[name, value] : t.names)
        if (!fits)
          h_.line("#define " + c::upper_word(base + "_" + name) + " " + c::int_literal(t.scalar, value));
    } else if (t.kind == Kind::kFlags) {
      h_.line("/* " + label + ": bit masks of a flag set */");
      const std::string one = t.scalar.size == 8 ? "UINT64_C(1)" : t.scalar.size == 4 ? "UINT32_C(1)" : "1u";
      for (const auto &[name, bit] : t.names)
        h_.line("#define " + c::upper_word(base + "_" + name) + " (" + one + " << " +
                num(static_cast<uint64_t>(bit)) + ")");
    }
    h_.line("");
  }

  // Declares the struct types a field's type holds, then nothing of its own.
  void nested(const Type &t, const std::string &owner, const std::string &field) {
    const Type *inner = &t;
    while (inner->kind == Kind::kArray) inner = inner->items.get();
    if (inner->kind == Kind::kStruct) {
      const std::string name = n_.struct_name(*inner, owner, field);
      if (declared_.insert(name).second) structure(inner->fields, name, inner->name);
    } else if ((inner->kind == Kind::kEnum || inner->kind == Kind::kFlags) && inner->name.empty()) {
      value_names(*inner, owner + "_" + c::word(field), owner + "." + field);
    }
  }

  void structure(const std::vector<Field> &fields, const std::string &name, const std::string &doc) {
    for (const Field &f : fields)
      if (f.type->kind != Kind::kPad) nested(*f.type, name, f.name);
    if (!doc.empty()) h_.line("/* " + doc + " */");
    h_.open("struct " + name);
    for (const Field &f : fields) member(fields, f, name);
    h_.close("};");
    h_.line("");
  }

 private:
  std::string declarator(const Type &t, const std::string &d, const std::string &owner,
                         const std::string &field, std::string *note) {
    switch (t.kind) {
      case Kind::kInt:
      case Kind::kFloat: return c::scalar_ctype(t.scalar) + " " + d;
      case Kind::kBool: return "bool " + d;
      case Kind::kEnum:
      case Kind::kFlags:
        *note = (t.kind == Kind::kEnum ? "enum " : "flags ") +
                (t.name.empty() ? owner + "_" + c::word(field) : n_.prefix + "_" + c::word(t.name));
        return c::scalar_ctype(t.scalar) + " " + d;
      case Kind::kBytes: {
        const uint64_t n = t.extent == Extent::kFixed ? t.size : *t.max;
        return "uint8_t " + d + "[" + num(std::max<uint64_t>(n, 1)) + "]";
      }
      case Kind::kString:
      case Kind::kCString: {
        const uint64_t n = t.extent == Extent::kFixed && t.kind == Kind::kString ? t.size : *t.max;
        *note = "NUL-terminated";
        return "char " + d + "[" + num(n + 1) + "]";
      }
      case Kind::kArray: {
        const uint64_t n = t.extent == Extent::kFixed ? t.size : *t.max;
        return declarator(*t.items, d + "[" + num(std::max<uint64_t>(n, 1)) + "]", owner, field, note);
      }
      case Kind::kStruct: return "struct " + n_.struct_name(t, owner, field) + " " + d;
      case Kind::kPad: break;
    }
    return "";
  }

  void member(const std::vector<Field> &fields, const Field &f, const std::string &owner) {
    const Type &t = *f.type;
    if (t.kind == Kind::kPad) return;
    std::string note;
    std::string line = declarator(t, f.name, owner, f.name, &note) + ";";
    if (!f.doc.empty()) note += (note.empty() ? "" : "; ") + f.doc;
    if (f.counts) note += (note.empty() ? "" : "; ") + std::string("the length of ") + fields[*f.counts].name;
    h_.line(line + (note.empty() ? "" : " /* " + note + " */"));
    const bool fixed_run = (t.kind == Kind::kBytes || t.kind == Kind::kString || t.kind == Kind::kArray) &&
                           t.extent == Extent::kFixed;
    if (fixed_run && t.size > 0) {
      asserts_.line(
          "STATIC_ASSERT(sizeof(((struct " + owner + " *)0)->" + f.name +
          ") == " + num(t.kind == Kind::kString ? t.size + 1 : t.size) +
          (t.kind == Kind::kArray ? " * sizeof(((struct " + owner + " *)0)->" + f.name + "[0])" : "") + ", " +
          owner + "_" + f.name + ");");
    }
    if (t.extent == Extent::kPrefix || (t.extent == Extent::kRest && t.kind != Kind::kArray))
      h_.line("size_t " + f.name + "_len; /* bytes in " + f.name + " */");
    if (t.extent == Extent::kRest && t.kind == Kind::kArray)
      h_.line("size_t " + f.name + "_count; /* items in " + f.name + " */");
    if (f.optional) h_.line("bool has_" + f.name + "; /* whether " + f.name + " is there */");
  }

  Names &n_;
  Code &h_;
  Code &asserts_;
  std::set<std::string> declared_;
};

}  // namespace

namespace {

// The put and get helpers the codecs call, each from byte shifts alone.
void byte_helpers(const std::set<std::string> &used, Code &c) {
  std::set<std::string> all = used;
  for (const std::string &h : used) {
    // Floats go through the unsigned helpers, signed gets through unsigned ones.
    if (h[4] == 'f') all.insert(h.substr(0, 4) + "u" + h.substr(5));
    if (h.compare(0, 5, "get_i") == 0) all.insert("get_u" + h.substr(5));
  }
  // Unsigned helpers first: the others call them.
  std::vector<std::string> order;
  for (char kind : {'u', 'i', 'f'})
    for (const std::string &h : all)
      if (h != "text_length" && h[4] == kind) order.push_back(h);
  for (const std::string &h : order) {
    const bool put = h[0] == 'p';
    const char kind = h[4];
    const size_t digits = h.find_first_not_of("0123456789", 5);
    const int bits = std::stoi(h.substr(5, digits - 5));
    const bool little = h.size() > digits && h.substr(digits) == "le";
    const std::string u = "uint" + std::to_string(bits) + "_t";
    const std::string suffix = h.substr(5);
    if (kind == 'f') {
      const std::string f = bits == 32 ? "float" : "double";
      if (put) {
        c.line("static void " + h + "(uint8_t *p, " + f + " v)").open("");
        c.line(u + " u;").line("memcpy(&u, &v, sizeof u);").line("put_u" + suffix + "(p, u);").close();
      } else {
        c.line("static " + f + " " + h + "(const uint8_t *p)").open("");
        c.line(u + " u = get_u" + suffix + "(p);").line(f + " v;").line("memcpy(&v, &u, sizeof v);");
        c.line("return v;").close();
      }
    } else if (kind == 'i') {
      const std::string s = "int" + std::to_string(bits) + "_t";
      const std::string max = "INT" + std::to_string(bits) + "_MAX";
      c.line("static " + s + " " + h + "(const uint8_t *p)").open("");
      c.line(u + " u = get_u" + suffix + "(p);");
      c.line("return u <= " + max + " ? (" + s + ")u : (" + s + ")(-(" + s + ")(U" + max + " - u) - 1);")
          .close();
    } else if (put) {
      c.line("static void " + h + "(uint8_t *p, " + u + " v)").open("");
      for (int i = 0; i < bits / 8; ++i) {
        const int shift = little ? i * 8 : bits - 8 - i * 8;
        c.line("p[" + std::to_string(i) + "] = (uint8_t)(v" + (shift ? " >> " + std::to_string(shift) : "") +
               ");");
      }
      c.close();
    } else {
      c.line("static " + u + " " + h + "(const uint8_t *p)").open("");
      std::string expr;
      const std::string wide = bits == 64 ? "uint64_t" : "uint32_t";
      for (int i = 0; i < bits / 8; ++i) {
        const int shift = little ? i * 8 : bits - 8 - i * 8;
        expr += (i ? " | " : "") + std::string("(") + wide + ")p[" + std::to_string(i) + "]" +
                (shift ? " << " + std::to_string(shift) : "");
      }
      c.line("return (" + u + ")(" + expr + ");").close();
    }
    c.line("");
  }
  if (used.count("text_length")) {
    c.line("/* The length of a host string, at most max (strnlen is not C99). */");
    c.line("static size_t text_length(const char *s, size_t max)").open("");
    c.line("size_t n = 0;").line("while (n < max && s[n] != '\\0') ++n;").line("return n;").close().line("");
  }
}

struct Buffer {
  bool on_stack;
  std::string size;
};

Buffer buffer_for(const Names &n, const schema::Command &cmd, Direction d) {
  const uint64_t max = c::max_size(layout_of(cmd, d).fields);
  const std::string macro = c::upper_word(n.layout_name(cmd, d)) + "_MAX_SIZE";
  return {max <= c::kStackBufferMax, macro};
}

// The server's decode of a request it received, after a check of its command.
void request_read(Names &n, const schema::Command &cmd, const std::string &req, const std::string &cmd_macro,
                  Code &h, Code &c) {
  const std::string p = "int " + req + "_read(const quor_message_header_t *msg, struct " + req + " *req)";
  const int id = n.path_id(Names::layout_label(cmd, Direction::kRequest));
  h.line(p + ";");
  c.line(p).open("");
  c.line("if (msg->cmd != " + cmd_macro + ") return " + n.prefix + "_error(" + std::to_string(id) + ", " +
         n.macro + "_ERR_CMD);");
  c.line("return " + req + "_decode((const uint8_t *)(msg + 1), msg->len, req);").close().line("");
}

// The client call, and for a request and reply of fields the server's two helpers.
void call_helpers(Names &n, const schema::Command &cmd, Code &h, Code &c) {
  using schema::Layout;
  const std::string word = n.prefix + "_" + n.command_word(cmd);
  const std::string cmd_macro = n.macro + "_CMD_" + c::upper_word(n.command_word(cmd));
  const std::string req = n.layout_name(cmd, Direction::kRequest),
                    rep = n.layout_name(cmd, Direction::kReply);
  const bool req_struct = c::has_struct(cmd.request), rep_struct = c::has_struct(cmd.reply);
  const bool req_raw = cmd.request.form == Layout::kJson || cmd.request.form == Layout::kText;
  const bool rep_raw = cmd.reply.form == Layout::kJson || cmd.reply.form == Layout::kText;
  const Buffer req_buf = buffer_for(n, cmd, Direction::kRequest),
               rep_buf = buffer_for(n, cmd, Direction::kReply);
  std::string params = "int fd";
  if (req_struct) params += ", const struct " + req + " *req";
  if (req_struct && !req_buf.on_stack) params += ", uint8_t *buf, size_t cap";
  if (req_raw) params += ", const void *payload, size_t len";
  if (rep_struct) params += ", struct " + rep + " *rep";
  if (rep_raw) params += ", quor_message_header_t **reply_out";
  const std::string proto = "int " + word + "_call(" + params + ")";
  h.line(proto + ";");
  c.line(proto).open("");
  if (req_struct && req_buf.on_stack)
    c.line("uint8_t buf[" + req_buf.size + " > 0 ? " + req_buf.size + " : 1];");
  c.line("quor_message_header_t hdr;");
  if (cmd.reply.form != Layout::kNoReply) c.line("quor_message_header_t *reply = NULL;");
  if (req_struct || cmd.reply.form != Layout::kNoReply) c.line("int rc;");
  if (req_struct) {
    c.line(std::string("rc = ") + req + "_encode(req, buf, " + (req_buf.on_stack ? "sizeof buf" : "cap") +
           ");");
    c.line("if (rc < 0) return rc;");
  }
  c.line("memset(&hdr, 0, sizeof hdr);").line("hdr.cmd = " + cmd_macro + ";");
  c.line(std::string("hdr.len = ") + (req_struct ? "(uint32_t)rc" : req_raw ? "(uint32_t)len" : "0") + ";");
  const std::string payload = req_struct ? "buf" : req_raw ? "payload" : "NULL";
  if (cmd.reply.form == Layout::kNoReply) {
    c.line("return send_message_to_client(fd, &hdr, " + payload + ");").close().line("");
    if (req_struct) request_read(n, cmd, req, cmd_macro, h, c);
    return;
  }
  const std::string timeout = n.macro + "_" + c::upper_word(n.command_word(cmd)) + "_TIMEOUT_MS";
  c.line("rc = send_message_to_server(fd, &hdr, " + payload + ", &reply, " + timeout + ");");
  c.line("if (rc != 0) return rc;");
  if (rep_raw) {
    c.line("*reply_out = reply;").line("return reply->status;").close().line("");
  } else {
    c.line("if (reply->status != 0)").line("    rc = reply->status;");
    if (rep_struct) {
      c.line("else").line("    rc = " + rep + "_decode((const uint8_t *)(reply + 1), reply->len, rep);");
    } else {
      const int id = n.path_id(Names::layout_label(cmd, Direction::kReply));
      c.line("else if (reply->len != 0)");
      c.line("    rc = " + n.prefix + "_error(" + std::to_string(id) + ", " + n.macro + "_ERR_EXTRA);");
    }
    c.line("free(reply);").line("return rc;").close().line("");
  }
  if (req_struct) request_read(n, cmd, req, cmd_macro, h, c);
  if (rep_struct) {
    const std::string p = "int " + rep + "_send(int fd, const quor_message_header_t *request, const struct " +
                          rep + " *rep" + (rep_buf.on_stack ? "" : ", uint8_t *buf, size_t cap") + ")";
    h.line(p + ";");
    c.line(p).open("");
    if (rep_buf.on_stack) c.line("uint8_t buf[" + rep_buf.size + " > 0 ? " + rep_buf.size + " : 1];");
    c.line("quor_message_header_t hdr = *request;");
    c.line(std::string("int rc = ") + rep + "_encode(rep, buf, " + (rep_buf.on_stack ? "sizeof buf" : "cap") +
           ");");
    // A reply goes back the way its request came: from the request's dst to its src.
    c.line("if (rc < 0) return rc;").line("quor_swap_src_dst(&hdr);");
    c.line("hdr.len = (uint32_t)rc;").line("hdr.status = 0;");
    c.line("return send_message_to_client(fd, &hdr, buf);").close().line("");
  }
}

}  // namespace

namespace {

const char *const kErrorKinds[][3] = {
    {"SHORT", "1", "the payload ends inside the field"},
    {"RANGE", "2", "a value out of range: over its max, too long, or a bool other than 0 and 1"},
    {"EXTRA", "3", "bytes past the last field"},
    {"SPACE", "4", "the buffer is too small for the encoding"},
    {"GAP", "5", "an optional field left out before one that is given"},
    {"CMD", "6", "the message is another command's"},
};

void header_top(const Names &n, const std::string &source, const std::string &guard, Code &h) {
  const schema::Service &s = *n.service;
  h.line("/* Generated by `quor schema c` from " + source + " (service " + s.name +
         "): change the description and generate again rather than editing this file. */");
  h.line("#ifndef " + guard).line("#define " + guard).line("");
  h.line("#include <stdbool.h>").line("#include <stddef.h>").line("#include <stdint.h>").line("");
  h.line("#include <quor.h>").line("");
  h.line("#ifdef __cplusplus").line("extern \"C\" {").line("#endif").line("");
  h.line("/* Commands. */").open("enum " + n.prefix + "_cmd");
  for (const schema::Command &cmd : s.commands)
    h.line(n.macro + "_CMD_" + c::upper_word(n.command_word(cmd)) + " = " + schema::cmd_text(cmd.cmd) +
           ", /* " + cmd.name + (cmd.doc.empty() ? "" : ": " + cmd.doc) + " */");
  h.close("};").line("");
  if (!s.status.empty()) {
    h.line("/* Statuses. */").open("enum " + n.prefix + "_status");
    for (const auto &[value, name] : s.status)
      h.line(n.macro + "_STATUS_" + c::upper_word(name) + " = " + std::to_string(value) + ",");
    h.close("};").line("");
  }
  h.line("/* How long each command's client call waits for its reply. */");
  for (const schema::Command &cmd : s.commands)
    h.line("#define " + n.macro + "_" + c::upper_word(n.command_word(cmd)) + "_TIMEOUT_MS " +
           std::to_string(cmd.timeout_ms.value_or(kDefaultTimeoutMs)));
  h.line("");
  h.line("/* Results. Encoders return the payload's size, decoders 0, client calls 0 or");
  h.line("   the error status of the reply (1 to 255). A negative result from -1 to -255");
  h.line("   is the library's own (send_message_to_server(3)); from -256 down it says");
  h.line("   which field failed and how: " + n.prefix + "_error_field() and " + n.prefix +
         "_error_reason() name them. */");
  for (const auto &k : kErrorKinds)
    h.line("#define " + n.macro + "_ERR_" + k[0] + " " + k[1] + " /* " + k[2] + " */");
  h.line("#define " + n.macro + "_ERROR_KIND(rc) ((rc) <= -256 ? (-(rc) - 256) % 8 : 0)");
  h.line("/* \"wifi.scan reply: bss[].ssid\", the request or reply alone, or NULL for a");
  h.line("   result that names no field. */");
  h.line("const char *" + n.prefix + "_error_field(int rc);");
  h.line("/* What went wrong, for any negative result. */");
  h.line("const char *" + n.prefix + "_error_reason(int rc);").line("");
  h.line("/* Decoders write each field as they decode it, without clearing the struct");
  h.line("   first. After a successful decode every member is set but the items of an");
  h.line("   array past its count and the bytes of a string or byte run past its length");
  h.line("   (a string's NUL is written); an absent optional field has has_ false and is");
  h.line("   zero, or empty. A failed decode leaves every byte of the struct zero. */");
  h.line("");
}

void source_errors(const Names &n, Code &c) {
  c.line("static const char *const field_paths[" + std::to_string(std::max<size_t>(n.paths.size(), 1)) +
         "] = {");
  for (const std::string &p : n.paths) c.line("    \"" + p + "\",");
  c.line("};").line("");
  c.line("static int " + n.prefix + "_error(int field, int kind)").open("");
  c.line("return -(256 + field * 8 + kind);").close().line("");
  c.line("const char *" + n.prefix + "_error_field(int rc)").open("");
  c.line("int code;");
  c.line(
      "if (rc > -256 || rc < -(256 + (int)(sizeof field_paths / sizeof field_paths[0]) * 8)) return NULL;");
  c.line("code = -rc - 256;").line("return code % 8 == 0 ? NULL : field_paths[code / 8];").close().line("");
  c.line("const char *" + n.prefix + "_error_reason(int rc)").open("");
  c.line("if (rc >= 0) return \"no error\";");
  c.line("if (rc > -256) return \"the library's call failed (its result is on its manual page)\";");
  c.line("if (" + n.prefix + "_error_field(rc) == NULL) return \"not a result of this code\";");
  c.open("switch (" + n.macro + "_ERROR_KIND(rc))");
  for (const auto &k : kErrorKinds) c.line("case " + n.macro + "_ERR_" + k[0] + ": return \"" + k[2] + "\";");
  c.line("default: return \"not a result of this code\";").close().close().line("");
}

}  // namespace

bool generate_c(const schema::Service &service, const std::string &name, const std::string &prefix,
                const std::string &source, std::vector<GeneratedFile> *files, std::string *error) {
  Names n;
  n.service = &service;
  n.prefix = prefix;
  n.macro = c::upper_word(prefix);
  for (const schema::Command &cmd : service.commands)
    for (Direction d : kDirections)
      for (const Field &f : layout_of(cmd, d).fields)
        if (auto r = refusal(*f.type, Names::layout_label(cmd, d) + ": " + f.name, false)) {
          *error = *r;
          return false;
        }
  for (const schema::Command &cmd : service.commands)
    for (Direction d : kDirections) n.path_id(Names::layout_label(cmd, d));

  Code h, asserts, codecs, calls_h, calls_c;
  const std::string base =
      name.substr(name.find_last_of('/') == std::string::npos ? 0 : name.find_last_of('/') + 1);
  header_top(n, source, c::upper_word(base) + "_H", h);
  Header types(n, h, asserts);
  for (const auto &[type_name, t] : service.types)
    if (t->kind == Kind::kEnum || t->kind == Kind::kFlags)
      types.value_names(*t, n.prefix + "_" + c::word(type_name), type_name);
  for (const schema::Command &cmd : service.commands) {
    for (Direction d : kDirections) {
      const schema::Layout &layout = layout_of(cmd, d);
      if (!c::has_struct(layout)) continue;
      const std::string lname = n.layout_name(cmd, d), macro = c::upper_word(lname);
      types.structure(layout.fields, lname, Names::layout_label(cmd, d));
      const uint64_t max = std::min(c::max_size(layout.fields), c::kPayloadMax);
      h.line("#define " + macro + "_MIN_SIZE " + num(schema::min_size(layout.fields)));
      h.line("#define " + macro + "_MAX_SIZE " + num(max) +
             (max == c::kPayloadMax ? " /* a payload's most */" : ""));
      h.line("int " + lname + "_encode(const struct " + lname + " *v, uint8_t *buf, size_t cap);");
      h.line("int " + lname + "_decode(const uint8_t *payload, size_t len, struct " + lname + " *v);")
          .line("");
      asserts.line("STATIC_ASSERT(" + macro +
                   "_MAX_SIZE <= QUOR_MESSAGE_MAX_LEN - sizeof(quor_message_header_t), " + lname + "_fits);");
      c::emit_codec(n, cmd, d, codecs);
    }
  }
  h.line("/* Calls through the library. A client call encodes the request, waits the");
  h.line("   command's timeout for the reply and decodes it; _read decodes a request a");
  h.line("   server received, _send answers one with a reply. */");
  for (const schema::Command &cmd : service.commands) call_helpers(n, cmd, calls_h, calls_c);
  h.line(calls_h.str() + "\n#ifdef __cplusplus").line("}").line("#endif").line("").line("#endif");

  Code c;
  c.line("/* Generated by `quor schema c` from " + source + " (service " + service.name +
         "): change the description and generate again rather than editing this file. */");
  c.line("#include \"" + base + ".h\"").line("");
  c.line("#include <stdlib.h>").line("#include <string.h>").line("");
  c.line("#if defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L");
  c.line("#define STATIC_ASSERT(cond, name) _Static_assert(cond, #name)").line("#else");
  c.line("#define STATIC_ASSERT(cond, name) typedef char static_assert_##name[(cond) ? 1 : -1]")
      .line("#endif");
  c.line("STATIC_ASSERT(sizeof(float) == 4 && sizeof(double) == 8, ieee754_sizes);");
  c.line(asserts.str());
  byte_helpers(n.helpers, c);
  source_errors(n, c);
  c.line(codecs.str() + calls_c.str());
  std::string c_text = c.str();
  while (c_text.size() > 1 && c_text[c_text.size() - 2] == '\n') c_text.pop_back();
  files->push_back({name + ".h", h.str()});
  files->push_back({name + ".c", c_text});
  return true;
}

}  // namespace quor_tool::gen
