// The C generator's encoders and decoders: one function each per request and reply, every field inline.
#include <algorithm>
#include <optional>

#include "gen/c_names.h"

namespace quor_tool::gen::c {

using schema::Extent;
using schema::Field;
using schema::Kind;
using schema::Type;

namespace {

// A decoded byte run or string of at most this many bytes is copied whole.
constexpr uint64_t kWholeCopyMax = 64;

// "bss[].ssid": the path of a field of a struct at `prefix` (padding keeps its struct's).
std::string join(const std::string &prefix, const std::string &name) {
  return name.empty() ? prefix : prefix.empty() ? name : prefix + "." + name;
}

// One field of a run of fixed-size fields: where its bytes end, counted from
// the run's start, and whether it is a bool, whose byte has a range too.
struct Step {
  uint64_t end;
  std::string path;
  bool is_bool;
};

// The code of one direction of one request or reply. Encoders write at
// buf[at] with `cap` bytes in all; decoders read payload[at] of `len`.
class Emitter {
 public:
  Emitter(Names &names, Code &out, const schema::Command &cmd, Direction d, bool encode)
      : n_(names), o_(out), label_(Names::layout_label(cmd, d)), encode_(encode) {}

  void fields(const std::vector<Field> &fields, const std::string &own, const std::string &prefix, bool top) {
    for (size_t i = 0; i < fields.size(); ++i) {
      const Field &f = fields[i];
      const std::string path = join(prefix, f.name);
      hoist(fields, i, prefix, top);
      if (f.type->kind == Kind::kPad) {
        pad(*f.type, path);
      } else if (top && f.optional) {
        optional(fields, i, own, path);
      } else {
        value(*f.type, own + f.name, own, fields, f.name, path, 0);
      }
    }
  }

  std::string whole(const char *kind) { return fail("", kind); }

  // The optional fields from the first one on, for the decoder's stops: each
  // "absent_NAME" label clears that field and falls through to the next.
  void absent(const std::vector<Field> &fields, const std::string &own) {
    for (const Field &f : fields) {
      if (!f.optional || f.name.empty()) continue;
      const Type &t = *f.type;
      o_.line("absent_" + f.name + ":");
      o_.line(own + "has_" + f.name + " = false;");
      if (t.extent == Extent::kPrefix || (t.extent == Extent::kRest && t.kind != Kind::kArray)) {
        o_.line(own + f.name + "_len = 0;");
      } else if (t.extent == Extent::kRest) {
        o_.line(own + f.name + "_count = 0;");
      }
      if (t.kind == Kind::kCString || (t.kind == Kind::kString && t.extent != Extent::kFixed)) {
        o_.line(own + f.name + "[0] = '\\0';");
      } else if (t.extent == Extent::kFixed) {
        o_.line("memset(&" + own + f.name + ", 0, sizeof " + own + f.name + ");");
      }
    }
  }

 private:
  std::string fail(const std::string &path, const char *kind) {
    const int id = n_.path_id(path.empty() ? label_ : label_ + ": " + path);
    return "return " + n_.prefix + "_error(" + std::to_string(id) + ", " + n_.macro + "_ERR_" + kind + ");";
  }

  // The room check before `bytes` more bytes.
  void room(const std::string &bytes, const std::string &path) {
    if (encode_) {
      o_.line("if (cap - at < " + bytes + ") " + fail(path, "SPACE"));
    } else {
      o_.line("if (len - at < " + bytes + ") " + fail(path, "SHORT"));
    }
  }

  // The room check before a field of `bytes` fixed bytes, unless a check
  // ahead of its run already found them.
  void room(uint64_t bytes, const std::string &path) {
    if (covered_ >= bytes) {
      covered_ -= bytes;
      return;
    }
    room(num(bytes), path);
  }

  // The steps of the run of fixed-size fields from fields[from]; false where
  // a field of varying size (or a top-level optional one) ends it. A length
  // prefix ends the run too, as its last step. A field of no bytes is no
  // step: it cannot be cut short.
  static bool plan(const std::vector<Field> &fields, size_t from, const std::string &prefix, bool top,
                   std::vector<Step> &steps) {
    for (size_t j = from; j < fields.size(); ++j) {
      const Field &f = fields[j];
      const Type &t = *f.type;
      const std::string path = join(prefix, f.name);
      const auto step = [&](uint64_t size, bool is_bool) {
        const std::string where = path.empty() ? "(padding)" : path;
        if (size > 0) steps.push_back({(steps.empty() ? 0 : steps.back().end) + size, where, is_bool});
      };
      if (top && f.optional) return false;
      switch (t.kind) {
        case Kind::kPad: step(t.size, false); break;
        case Kind::kInt:
        case Kind::kFloat:
        case Kind::kEnum:
        case Kind::kFlags:
        case Kind::kBool: step(t.scalar.size, t.kind == Kind::kBool); break;
        case Kind::kBytes:
        case Kind::kString:
          if (t.extent == Extent::kFixed) {
            step(t.size, false);
            break;
          }
          if (t.extent == Extent::kPrefix) step(t.prefix.size, false);
          return false;
        case Kind::kStruct:
          if (!plan(t.fields, 0, path, false, steps)) return false;
          break;
        case Kind::kCString:
        case Kind::kArray: return false;
      }
    }
    return true;
  }

  // Whether the run from fields[from] is worth one check for all of it.
  static bool hoistable(const std::vector<Field> &fields, size_t from, const std::string &prefix, bool top,
                        std::vector<Step> &steps) {
    plan(fields, from, prefix, top, steps);
    return steps.size() > 1;
  }

  // The decoder checks a run of fixed-size fields once; only when the
  // payload is short does it find, in order, the field that caused it, or a
  // bool before it out of range, as the field-by-field checks would.
  void hoist(const std::vector<Field> &fields, size_t from, const std::string &prefix, bool top) {
    std::vector<Step> steps;
    if (encode_ || covered_ > 0 || !hoistable(fields, from, prefix, top, steps)) return;
    const uint64_t total = steps.back().end;
    o_.open("if (len - at < " + num(total) + ")");
    if (!empty_fail_.empty()) o_.line("if (at == len) " + empty_fail_);
    empty_fail_.clear();
    for (size_t k = 0; k + 1 < steps.size(); ++k) {
      o_.line("if (len - at < " + num(steps[k].end) + ") " + fail(steps[k].path, "SHORT"));
      if (steps[k].is_bool)
        o_.line("if (payload[at + " + num(steps[k].end - 1) + "] > 1) " + fail(steps[k].path, "RANGE"));
    }
    o_.line(fail(steps.back().path, "SHORT"));
    o_.close();
    covered_ = total;
  }

  void pad(const Type &t, const std::string &path) {
    room(t.size, path.empty() ? "(padding)" : path);
    if (encode_) o_.line("memset(buf + at, 0, " + num(t.size) + ");");
    o_.line("at += " + num(t.size) + ";");
  }

  // Every field from here on is optional: the encoder stops after the last
  // one given, and fills a gap before it with the default or refuses it; the
  // decoder stops where the payload does.
  void optional(const std::vector<Field> &fields, size_t i, const std::string &own, const std::string &path) {
    const Field &f = fields[i];
    if (!encode_) {
      o_.line("if (at == len) goto absent_" + f.name + ";");
      value(*f.type, own + f.name, own, fields, f.name, path, 0);
      o_.line(own + "has_" + f.name + " = true;");
      return;
    }
    std::string later;
    for (size_t j = i; j < fields.size(); ++j)
      if (!fields[j].name.empty()) later += (later.empty() ? "" : " || ") + own + "has_" + fields[j].name;
    o_.line("if (!(" + later + ")) return (int)at;");
    o_.open("if (" + own + "has_" + f.name + ")");
    value(*f.type, own + f.name, own, fields, f.name, path, 0);
    o_.middle("} else {");
    if (std::optional<std::string> d = default_literal(f)) {
      value(*f.type, *d, own, fields, f.name, path, 0);
    } else {
      o_.line(fail(path, "GAP"));
    }
    o_.close();
  }

  static std::optional<std::string> default_literal(const Field &f) {
    if (!f.default_value) return std::nullopt;
    const schema::Json &v = *f.default_value;
    const Type &t = *f.type;
    if (t.kind == Kind::kBool && v.is_boolean()) return v.get<bool>() ? "true" : "false";
    if (t.kind != Kind::kInt && t.kind != Kind::kEnum) return std::nullopt;
    if (v.is_number_integer()) return int_literal(t.scalar, v.get<int64_t>());
    if (v.is_string() && t.kind == Kind::kEnum)
      for (const auto &[name, value] : t.names)
        if (name == v.get<std::string>()) return int_literal(t.scalar, value);
    return std::nullopt;
  }

  void scalar(const schema::Scalar &s, bool is_bool, const std::string &lv, const std::string &path) {
    room(s.size, path);
    const std::string put = "put_" + std::string(s.is_float ? "f" : "u") + scalar_helper(s).substr(1);
    if (!is_bool) n_.helpers.insert(encode_ ? put : "get_" + scalar_helper(s));
    if (encode_) {
      if (is_bool) {
        o_.line("buf[at] = (uint8_t)((" + lv + ") ? 1 : 0);");
      } else if (s.is_float) {
        o_.line(put + "(buf + at, " + lv + ");");
      } else {
        o_.line(put + "(buf + at, (uint" + num(s.size * 8u) + "_t)(" + lv + "));");
      }
    } else if (is_bool) {
      o_.line("if (payload[at] > 1) " + fail(path, "RANGE"));
      o_.line(lv + " = payload[at] != 0;");
    } else {
      o_.line(lv + " = get_" + scalar_helper(s) + "(payload + at);");
    }
    o_.line("at += " + num(s.size) + ";");
  }

  // How many bytes or items a run holds, and where the host keeps that number.
  std::string count_of(const Type &t, const std::string &own, const std::vector<Field> &fields,
                       const std::string &name) {
    switch (t.extent) {
      case Extent::kFixed: return num(t.size);
      case Extent::kField: return own + fields[t.extent_field].name;
      case Extent::kPrefix:
      case Extent::kRest: return own + name + (t.kind == Kind::kArray ? "_count" : "_len");
    }
    return "0";
  }

  void run(const Type &t, const std::string &lv, const std::string &own, const std::vector<Field> &fields,
           const std::string &name, const std::string &path) {
    const bool text = t.kind == Kind::kString;
    if (t.extent == Extent::kFixed && text && encode_) {
      // Host strings end at their NUL; the payload's are padded with NULs.
      o_.open("");
      n_.helpers.insert("text_length");
      o_.line("size_t n = text_length(" + lv + ", " + num(t.size + 1) + ");");
      o_.line("if (n > " + num(t.size) + ") " + fail(path, "RANGE"));
      room(num(t.size), path);
      o_.line("memcpy(buf + at, " + lv + ", n);");
      o_.line("memset(buf + at + n, 0, " + num(t.size) + " - n);");
      o_.line("at += " + num(t.size) + ";");
      o_.close();
      return;
    }
    if (t.extent == Extent::kFixed) {
      room(t.size, path);
      o_.line(encode_ ? "memcpy(buf + at, " + lv + ", " + num(t.size) + ");"
                      : "memcpy(" + lv + ", payload + at, " + num(t.size) + ");");
      if (text && !encode_) o_.line(lv + "[" + num(t.size) + "] = '\\0';");
      o_.line("at += " + num(t.size) + ";");
      return;
    }
    const std::string count = count_of(t, own, fields, name);
    o_.open("");
    if (encode_) {
      o_.line("size_t n = (size_t)" + count + ";");
      o_.line("if (n > " + num(*t.max) + ") " + fail(path, "RANGE"));
      if (t.extent == Extent::kPrefix) {
        if (t.prefix.size < 8 && *t.max >> (t.prefix.size * 8u) != 0)
          o_.line("if (n > " + num((uint64_t{1} << (t.prefix.size * 8u)) - 1) + ") " + fail(path, "RANGE"));
        scalar(t.prefix, false, "n", path);
      }
      room("n", path);
      o_.line("memcpy(buf + at, " + lv + ", n);");
    } else {
      if (t.extent == Extent::kPrefix) {
        o_.line("uint64_t n;");
        scalar(t.prefix, false, "n", path);
      } else {
        o_.line("uint64_t n = " + std::string(t.extent == Extent::kRest ? "len - at" : count) + ";");
      }
      o_.line("if (n > " + num(*t.max) + ") " + fail(path, "RANGE"));
      room("n", path);
      if (*t.max > 0 && *t.max <= kWholeCopyMax) {
        // A copy of fixed size is a few moves, one of varying size a loop or
        // a call: the run's whole room is copied when the payload holds that
        // much, and the bytes past n are not the field's.
        const std::string max = num(*t.max);
        o_.line("if (len - at >= " + max + ")");
        o_.line("    memcpy(" + lv + ", payload + at, " + max + ");");
        o_.line("else");
        o_.line("    memcpy(" + lv + ", payload + at, (size_t)n);");
      } else {
        o_.line("memcpy(" + lv + ", payload + at, (size_t)n);");
      }
      if (text) o_.line(lv + "[n] = '\\0';");
      if (t.extent != Extent::kField) o_.line(count + " = (size_t)n;");
    }
    o_.line("at += (size_t)n;");
    o_.close();
  }

  void cstring(const Type &t, const std::string &lv, const std::string &path) {
    const std::string max = num(*t.max);
    o_.open("");
    if (encode_) {
      n_.helpers.insert("text_length");
      o_.line("size_t n = text_length(" + lv + ", " + num(*t.max + 1) + ");");
      o_.line("if (n > " + max + ") " + fail(path, "RANGE"));
      room("n + 1", path);
      o_.line("memcpy(buf + at, " + lv + ", n);");
      o_.line("buf[at + n] = 0;");
    } else {
      o_.line("size_t left = len - at < " + max + " + 1 ? len - at : " + max + " + 1;");
      o_.line("const uint8_t *end = (const uint8_t *)memchr(payload + at, 0, left);");
      o_.open("if (end == NULL)");
      o_.line("if (left <= " + max + ") " + fail(path, "SHORT"));
      o_.line(fail(path, "RANGE"));
      o_.close();
      o_.line("size_t n = (size_t)(end - (payload + at));");
      o_.line("memcpy(" + lv + ", payload + at, n);");
      o_.line(lv + "[n] = '\\0';");
    }
    o_.line("at += n + 1;");
    o_.close();
  }

  void array(const Type &t, const std::string &lv, const std::string &own, const std::vector<Field> &fields,
             const std::string &name, const std::string &path, int depth) {
    const std::string i = "i" + std::to_string(depth);
    const std::string item = lv + "[" + i + "]";
    const std::string count = count_of(t, own, fields, name);
    o_.open("");
    if (t.extent == Extent::kRest && !encode_) {
      o_.line("size_t " + i + " = 0;");
      o_.open("while (at < len)");
      o_.line("if (" + i + " == " + num(*t.max) + ") " + fail(path, "RANGE"));
      value(*t.items, item, "", {}, "", path + "[]", depth + 1);
      o_.line("++" + i + ";");
      o_.close();
      o_.line(count + " = " + i + ";");
    } else {
      if (t.extent != Extent::kFixed)
        o_.line("if ((uint64_t)" + count + " > " + num(*t.max) + ") " + fail(path, "RANGE"));
      o_.line("size_t " + i + ";");
      o_.open("for (" + i + " = 0; " + i + " < (size_t)" + count + "; ++" + i + ")");
      // A count that runs past the end is the array's fault, not its next item's.
      std::vector<Step> steps;
      if (!encode_ && t.items->kind == Kind::kStruct &&
          hoistable(t.items->fields, 0, path + "[]", false, steps)) {
        empty_fail_ = fail(path, "SHORT");
      } else if (!encode_) {
        o_.line("if (at == len) " + fail(path, "SHORT"));
      }
      value(*t.items, item, "", {}, "", path + "[]", depth + 1);
      o_.close();
    }
    o_.close();
  }

  void value(const Type &t, const std::string &lv, const std::string &own, const std::vector<Field> &fields,
             const std::string &name, const std::string &path, int depth) {
    switch (t.kind) {
      case Kind::kInt:
      case Kind::kFloat:
      case Kind::kEnum:
      case Kind::kFlags: scalar(t.scalar, false, lv, path); return;
      case Kind::kBool: scalar(t.scalar, true, lv, path); return;
      case Kind::kBytes:
      case Kind::kString: run(t, lv, own, fields, name, path); return;
      case Kind::kCString: cstring(t, lv, path); return;
      case Kind::kArray: array(t, lv, own, fields, name, path, depth); return;
      case Kind::kStruct: {
        // Nested fields count from their own struct: an array inside takes
        // its length from a neighbour in the same struct.
        const std::string inner = lv + ".";
        for (size_t i = 0; i < t.fields.size(); ++i) {
          const Field &f = t.fields[i];
          const std::string p = join(path, f.name);
          hoist(t.fields, i, path, false);
          if (f.type->kind == Kind::kPad) {
            pad(*f.type, p);
          } else {
            value(*f.type, inner + f.name, inner, t.fields, f.name, p, depth);
          }
        }
        return;
      }
      case Kind::kPad: pad(t, path); return;
    }
  }

  Names &n_;
  Code &o_;
  std::string label_;
  bool encode_;
  // Bytes ahead of `at` that a decoder's check for a whole run found there.
  uint64_t covered_ = 0;
  // The array's own error for an item that starts at the payload's end,
  // left for the check of the item's first run to make.
  std::string empty_fail_;
};

}  // namespace

void emit_codec(Names &names, const schema::Command &cmd, Direction d, Code &out) {
  const schema::Layout &layout = d == Direction::kRequest ? cmd.request : cmd.reply;
  const std::string name = names.layout_name(cmd, d);
  out.line("int " + name + "_encode(const struct " + name + " *v, uint8_t *buf, size_t cap)");
  out.open("");
  out.line("size_t at = 0;");
  out.line("(void)buf;");
  out.line("(void)cap;");
  Emitter enc(names, out, cmd, d, true);
  enc.fields(layout.fields, "v->", "", true);
  out.line("return (int)at;");
  out.close();
  out.line("");
  // Each field is written as it is decoded, not zeroed first: clearing the
  // whole struct would cost as much as the decoding itself.
  out.line("static int decode_" + name + "(const uint8_t *payload, size_t len, struct " + name + " *v)");
  out.open("");
  out.line("size_t at = 0;");
  Emitter dec(names, out, cmd, d, false);
  dec.fields(layout.fields, "v->", "", true);
  out.line("if (at != len) " + dec.whole("EXTRA"));
  out.line("return 0;");
  if (std::any_of(layout.fields.begin(), layout.fields.end(), [](const Field &f) { return f.optional; })) {
    dec.absent(layout.fields, "v->");
    out.line("return 0;");
  }
  out.close();
  out.line("");
  out.line("int " + name + "_decode(const uint8_t *payload, size_t len, struct " + name + " *v)");
  out.open("");
  out.line("int rc = decode_" + name + "(payload, len, v);");
  out.line("/* What a failed decode left is cleared: no field of it can pass for a decoded one. */");
  out.line("if (rc != 0) memset(v, 0, sizeof *v);");
  out.line("return rc;");
  out.close();
  out.line("");
}

}  // namespace quor_tool::gen::c
