// `quor schema wireshark`: the description's layouts as Lua tables, walked by a small interpreter
// that puts a ProtoField per field in the tree.
#include "gen/wireshark.h"

#include <set>
#include <sstream>

#include "gen/c_names.h"

namespace quor_tool::gen {

using schema::Extent;
using schema::Field;
using schema::Kind;
using schema::Type;

namespace {

// Builds one self-contained Lua file: ProtoField declarations, tables describing the struct types
// and each command's payloads, then the fixed interpreter in kRuntime that reads those tables.
// generate_wireshark drives this through a single Lua object, whose field_desc and type_desc
// return table text and, as a side effect, append numbered ProtoFields to a shared buffer. That
// buffer is complete only once the structs and layouts have been described, so it is fetched last
// although it is printed before them. The keys written into the tables (k, n, ext, ref, pf and so
// on) are a contract with kRuntime, so change both sides together.
std::string quote(const std::string &s) {
  std::string q = "\"";
  // Iterating as unsigned char keeps bytes from 0x80 up positive, so the range test below catches
  // them and to_string yields 195 for byte 0xC3, not -61.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      q += '\\';
      q += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      q += "\\" + std::to_string(c);
    } else {
      q += static_cast<char>(c);
    }
  }
  return q + "\"";
}

// The interpreter every generated file carries: it walks a layout's table,
// adds an item per field and an expert item where the payload and the
// description disagree. Returns the offset after a value, nil where the
// payload ended.
constexpr const char *kRuntime = R"LUA(
local function number(r, le, n)
  if n == 8 then return tonumber(tostring(le and r:le_uint64() or r:uint64())) end
  return le and r:le_uint() or r:uint()
end

local function put(tree, desc, r)
  if desc.le then return tree:add_le(desc.pf, r) end
  return tree:add(desc.pf, r)
end

local function short(tree, label, need, left)
  tree:add_proto_expert_info(E.short, string.format("%s: needs %d byte%s, the payload has %d left", label, need,
                                                    need == 1 and "" or "s", left))
  return nil
end

local walk

local function flag_names(item, desc, value)
  local names = {}
  for _, bit in ipairs(desc.bits) do
    if bit32.band(value, bit[1]) ~= 0 then names[#names + 1] = bit[2] end
  end
  item:append_text(" (" .. table.concat(names, ", ") .. ")")
end

local function run(tvb, tree, desc, at, sib, label)
  local len = tvb:len()
  local n
  if desc.ext == "fixed" then
    n = desc.n
  elseif desc.ext == "field" then
    n = sib[desc.ref] or 0
  elseif desc.ext == "prefix" then
    if len - at < desc.pn then return short(tree, label, desc.pn, len - at) end
    n = number(tvb(at, desc.pn), desc.ple, desc.pn)
    at = at + desc.pn
  else
    n = len - at
  end
  if desc.max and n > desc.max then
    tree:add_proto_expert_info(E.range, string.format("%s: %d bytes, more than its maximum %d", label, n, desc.max))
  end
  if len - at < n and desc.ext == "fixed" then return short(tree, label, n, len - at) end
  if len - at < n then
    tree:add_proto_expert_info(E.count, string.format("%s: %d bytes run past the end of the payload", label, n))
    return nil
  end
  if n == 0 then
    tree:add(desc.pf, desc.k == "bytes" and ByteArray.new("") or "")
  elseif desc.k == "bytes" then
    tree:add(desc.pf, tvb(at, n))
  else
    -- A fixed-size string's NULs are padding.
    tree:add(desc.pf, tvb(at, n), (tvb(at, n):string(ENC_UTF_8):gsub("%z+$", "")))
  end
  return at + n
end

local function cstring(tvb, tree, desc, at, label)
  local len = tvb:len()
  local limit = desc.max and math.min(len, at + desc.max + 1) or len
  for i = at, limit - 1 do
    if tvb(i, 1):uint() == 0 then
      tree:add(desc.pf, tvb(at, i - at + 1), i == at and "" or tvb(at, i - at):string(ENC_UTF_8))
      return i + 1
    end
  end
  if limit < len then
    tree:add_proto_expert_info(E.range, label .. ": no NUL within its maximum " .. desc.max)
  else
    tree:add_proto_expert_info(E.short, label .. ": no NUL before the end of the payload")
  end
  return nil
end

local function list(tvb, tree, desc, at, sib, label)
  local len = tvb:len()
  local count = desc.ext == "fixed" and desc.n or desc.ext == "field" and (sib[desc.ref] or 0) or nil
  local sub = tree:add(P, tvb(at, len > at and 1 or 0), label)
  local start, i = at, 0
  if desc.max and count and count > desc.max then
    sub:add_proto_expert_info(E.range, string.format("%s: %d entries, more than its maximum %d", label, count,
                                                      desc.max))
  end
  while (count == nil and at < len) or (count ~= nil and i < count) do
    if at == len then
      sub:add_proto_expert_info(E.count, string.format("%s: count %d runs past the end of the payload after %d",
                                                        label, count, i))
      at = nil
      break
    end
    at = walk(tvb, sub, desc.items, at, {}, string.format("%s[%d]", label, i))
    i = i + 1
    if at == nil then break end
  end
  if count == nil and desc.max and i > desc.max then
    sub:add_proto_expert_info(E.range, string.format("%s: %d entries, more than its maximum %d", label, i, desc.max))
  end
  sub:set_text(string.format("%s: %d entr%s", label, i, i == 1 and "y" or "ies"))
  sub:set_len((at or len) - start)
  return at
end

walk = function(tvb, tree, desc, at, sib, label)
  local len = tvb:len()
  local k = desc.k
  if k == "pad" then
    if len - at < desc.n then return short(tree, label, desc.n, len - at) end
    return at + desc.n
  elseif k == "bytes" or k == "string" then
    return run(tvb, tree, desc, at, sib, label)
  elseif k == "cstring" then
    return cstring(tvb, tree, desc, at, label)
  elseif k == "array" then
    return list(tvb, tree, desc, at, sib, label)
  elseif k == "struct" then
    local sub = tree:add(P, tvb(at, len > at and 1 or 0), label)
    local start, own = at, {}
    for _, field in ipairs(desc.fields) do
      at = walk(tvb, sub, field, at, own, label .. "." .. (field.name or "pad"))
      if at == nil then break end
    end
    sub:set_len((at or len) - start)
    return at
  end
  if len - at < desc.n then return short(tree, label, desc.n, len - at) end
  local r = tvb(at, desc.n)
  local item = put(tree, desc, r)
  if k == "bool" and r:uint() > 1 then
    item:add_proto_expert_info(E.range, label .. ": neither 0 (false) nor 1 (true)")
  end
  if desc.bits then flag_names(item, desc, number(r, desc.le, desc.n)) end
  if desc.counts then sib[desc.name] = number(r, desc.le, desc.n) end
  return at + desc.n
end

function P.dissector(tvb, pinfo, tree)
  local c = L[tonumber(pinfo.private["quor.cmd"] or "")]
  local dir = pinfo.private["quor.direction"]
  if c == nil or dir == nil then return 0 end
  pinfo.cols.info:append(" " .. c.name .. " " .. dir)
  local layout = c[dir]
  if layout == nil then return 0 end
  local t = tree:add(P, tvb(), c.name .. " " .. dir)
  local at, sib, len = 0, {}, tvb:len()
  for _, desc in ipairs(layout) do
    if desc.optional and at == len then break end
    at = walk(tvb, t, desc, at, sib, desc.name or "pad")
    if at == nil then break end
  end
  if at ~= nil and at < len then
    t:add_proto_expert_info(E.long, string.format("%d byte%s past the end of the fields", len - at,
                                                  len - at == 1 and "" or "s"))
  end
  return len
end

local cmd_table = DissectorTable.get("quor.cmd")
for cmd in pairs(L) do cmd_table:add(cmd, P) end
)LUA";

class Lua {
 public:
  // Keeps a reference to the service, which must outlive this object; the prefix is copied.
  Lua(const schema::Service &s, const std::string &proto) : service_(s), proto_(proto) {}

  // The desc of field `f` of `siblings` (where a length held by a neighbour is found).
  std::string field_desc(const std::vector<Field> &siblings, const Field &f, const std::string &abbrev,
                         bool optional) {
    // An anonymous struct inside this field brings type_desc back here with another field list, so
    // the outer list is saved and put back. Without that, a later length reference in the outer
    // list would be looked up among the wrong neighbours.
    const std::vector<Field> *outer = siblings_;
    siblings_ = &siblings;
    std::string desc = type_desc(*f.type, abbrev, f.name.empty() ? "padding" : f.name);
    siblings_ = outer;
    // This relies on type_desc ending its text with the table's closing brace; the extra keys go
    // in before a new one is added.
    desc.pop_back();  // the closing brace
    if (!f.name.empty()) desc += ", name = " + quote(f.name);
    if (optional) desc += ", optional = true";
    // The interpreter stores a value under its field's name only when this key is set, and a
    // neighbour whose length or count refers to that name reads 0 if nothing was stored.
    if (f.counts) desc += ", counts = true";
    return desc + "}";
  }

  // Returns the T[...] assignments for the named structs reachable from the service's types. It
  // also registers their ProtoFields, so call it once, before fields_text().
  std::string named_structs() {
    std::string out;
    for (const auto &[name, t] : service_.types) emit_named(*t, &out);
    return out;
  }

  // Holds only the fields registered so far: call it after the last field_desc, or the tables will
  // refer to F entries that are never declared.
  std::string fields_text() const { return fields_.str(); }

 private:
  // Emits a struct after the structs its fields use. Lua evaluates T["inner"] while it builds the
  // outer table, so an inner struct assigned later would be stored there as nil. The recursion
  // ends only if no struct contains itself, because the done_ check comes after the descent.
  void emit_named(const Type &t, std::string *out) {
    if (t.kind == Kind::kArray) return emit_named(*t.items, out);
    if (t.kind != Kind::kStruct) return;
    for (const Field &f : t.fields) emit_named(*f.type, out);
    // An anonymous struct has no T entry, since type_desc writes it out in place, but its fields
    // were still visited above for named structs. The insert into done_ lets a struct reached by
    // several routes be written, and its ProtoFields registered, once.
    if (t.name.empty() || !done_.insert(t.name).second) return;
    std::string list;
    // Filter names here come from the struct's own name and not from the place it is used, so all
    // uses of one struct share the same ProtoFields.
    for (const Field &f : t.fields)
      list += "  " + field_desc(t.fields, f, proto_ + "." + c::word(t.name) + "." + f.name, false) + ",\n";
    *out += "T[" + quote(t.name) + "] = {\n" + list + "}\n";
  }

  // A ProtoField, numbered in F, that the desc refers to.
  std::string protofield(const std::string &ctor, const std::string &abbrev, const std::string &label,
                         const std::string &rest = "") {
    // Numbering starts at 1, so F is an ordinary Lua sequence when it is assigned to P.fields. The
    // first call writes F[1] = ProtoField... and returns the text F[1] for the desc to carry.
    fields_ << "F[" << ++count_ << "] = ProtoField." << ctor << "(" << quote(abbrev) << ", " << quote(label)
            << rest << ")\n";
    return "F[" + std::to_string(count_) + "]";
  }

  // The scalar's size is in bytes and the constructor's name in bits: a signed size of 4 gives
  // int32, an unsigned size of 2 gives uint16.
  static std::string int_ctor(const schema::Scalar &s) {
    return std::string(s.is_signed ? "int" : "uint") + std::to_string(s.size * 8);
  }

  // The le key is written only for little-endian values. A missing key is nil in Lua, which the
  // interpreter takes as big-endian.
  std::string scalar_desc(const schema::Scalar &s, const std::string &kind, const std::string &pf) {
    return "{k = \"" + kind + "\", n = " + std::to_string(s.size) +
           (s.order == schema::Order::kLittle ? ", le = true" : "") + ", pf = " + pf + "}";
  }

  // Returns the Lua table for a type, ending in a closing brace that callers may strip to append
  // keys. Each call on a type that shows a value registers a new ProtoField, so describing the
  // same type twice declares two fields. Reach it through field_desc, which sets the siblings that
  // extent() needs.
  std::string type_desc(const Type &t, const std::string &abbrev, const std::string &label) {
    switch (t.kind) {
      case Kind::kInt:
        return scalar_desc(t.scalar, "int", protofield(int_ctor(t.scalar), abbrev, label, ", base.DEC"));
      case Kind::kFloat:
        return scalar_desc(t.scalar, "float",
                           protofield(t.scalar.size == 4 ? "float" : "double", abbrev, label));
      case Kind::kBool:
        return scalar_desc(
            t.scalar, "bool",
            protofield("uint8", abbrev, label, ", base.DEC, {[0] = \"false\", [1] = \"true\"}"));
      case Kind::kEnum: {
        std::string names;
        for (const auto &[name, value] : t.names)
          names += "[" + std::to_string(value) + "] = " + quote(name) + ", ";
        // An 8-byte enum is shown as a plain decimal without its names; narrower ones carry a
        // value-to-name table such as {[0] = "none", [1] = "some", }, where Lua accepts the
        // trailing comma.
        const std::string rest = t.scalar.size == 8 ? ", base.DEC" : ", base.DEC, {" + names + "}";
        return scalar_desc(t.scalar, "enum", protofield(int_ctor(t.scalar), abbrev, label, rest));
      }
      case Kind::kFlags: {
        std::string desc =
            scalar_desc(t.scalar, "flags", protofield(int_ctor(t.scalar), abbrev, label, ", base.HEX"));
        // The interpreter tests flags with bit32, which works on 32-bit values, so wider flags get
        // no bits key. The walk then skips the list of names and shows just the hex value.
        if (t.scalar.size > 4) return desc;
        std::string bits;
        // For flags the number beside a name is a bit position, not a mask: position 3 is written
        // as 8. The 64-bit one keeps the shift defined for position 31.
        for (const auto &[name, bit] : t.names)
          bits += "{" + std::to_string(uint64_t{1} << bit) + ", " + quote(name) + "}, ";
        // Reopens the finished scalar table by dropping its brace, so that bits becomes one more
        // key of it.
        desc.pop_back();
        return desc + ", bits = {" + bits + "}}";
      }
      case Kind::kBytes:
      case Kind::kString:
      case Kind::kCString: {
        const char *kind = t.kind == Kind::kBytes ? "bytes" : t.kind == Kind::kString ? "string" : "cstring";
        const std::string pf = protofield(t.kind == Kind::kBytes    ? "bytes"
                                          : t.kind == Kind::kString ? "string"
                                                                    : "stringz",
                                          abbrev, label);
        // The kind picks the routine that walks the value: bytes and string go to run, which
        // follows the ext keys, while cstring goes to a search for the NUL.
        return std::string("{k = \"") + kind + "\"" + extent(t) + ", pf = " + pf + "}";
      }
      case Kind::kArray: {
        // Elements of a named struct refer to the shared T entry. Other elements are described
        // once, under the array's own filter name, so every element of an integer array is added
        // with the same ProtoField.
        std::string items = t.items->kind == Kind::kStruct && !t.items->name.empty()
                                ? "{k = \"struct\", fields = T[" + quote(t.items->name) + "]}"
                                : type_desc(*t.items, abbrev, label);
        return "{k = \"array\"" + extent(t) + ", items = " + items + "}";
      }
      case Kind::kStruct: {
        // A named struct is only referred to, so its T entry has to be assigned earlier in the Lua
        // file; an anonymous one is spelled out below, its filter names extending the enclosing
        // one.
        if (!t.name.empty()) return "{k = \"struct\", fields = T[" + quote(t.name) + "]}";
        std::string list;
        for (const Field &f : t.fields) list += field_desc(t.fields, f, abbrev + "." + f.name, false) + ", ";
        return "{k = \"struct\", fields = {" + list + "}}";
      }
      // Padding has no pf: the interpreter checks that n bytes are there and steps over them
      // without adding a tree item.
      case Kind::kPad: return "{k = \"pad\", n = " + std::to_string(t.size) + "}";
    }
    return "{}";
  }

  // Gives the keys that tell the interpreter how long a value is, counted in bytes for bytes and
  // strings and in entries for arrays. Bytes with a 2-byte little-endian length in front and a
  // maximum of 64 yield: ext = "prefix", pn = 2, ple = true, max = 64.
  std::string extent(const Type &t) {
    std::string e;
    switch (t.extent) {
      case Extent::kFixed: e = ", ext = \"fixed\", n = " + std::to_string(t.size); break;
      // The model refers to the length field by its index, the interpreter by its name, so the
      // index is resolved here against the field list being described.
      case Extent::kField: e = ", ext = \"field\", ref = " + quote((*siblings_)[t.extent_field].name); break;
      case Extent::kPrefix:
        e = ", ext = \"prefix\", pn = " + std::to_string(t.prefix.size) +
            (t.prefix.order == schema::Order::kLittle ? ", ple = true" : "");
        break;
      case Extent::kRest: e = ", ext = \"rest\""; break;
    }
    // A NUL-terminated string ends at its NUL, so the length keys are dropped; the maximum, added
    // next, still bounds the search.
    if (t.kind == Kind::kCString) e.clear();
    if (t.max) e += ", max = " + std::to_string(*t.max);
    return e;
  }

  const schema::Service &service_;
  std::string proto_;
  std::ostringstream fields_;
  int count_ = 0;
  std::set<std::string> done_;
  // Null until field_desc sets it, so a type whose extent is held by a neighbour must not be
  // described outside field_desc.
  const std::vector<Field> *siblings_ = nullptr;
};

}  // namespace

void generate_wireshark(const schema::Service &service, const std::string &name, const std::string &proto,
                        const std::string &source, std::vector<GeneratedFile> *files) {
  // One object serves the whole file, so ProtoField numbers run on from the struct types into the
  // commands without repeating.
  Lua lua(service, proto);
  const std::string types = lua.named_structs();
  std::ostringstream layouts;
  for (const schema::Command &cmd : service.commands) {
    c::Names names;
    names.service = &service;
    const std::string word = proto + "." + names.command_word(cmd);
    layouts << "L[" << schema::cmd_text(cmd.cmd) << "] = {name = " << quote(cmd.name);
    std::set<std::string> request_names;
    // Request names are gathered first so that a reply field of the same name can get a filter
    // name of its own.
    for (const Field &f : cmd.request.fields) request_names.insert(f.name);
    for (const bool reply : {false, true}) {
      const schema::Layout &layout = reply ? cmd.reply : cmd.request;
      // A direction without a field list gets no key. The dissector then adds the command's name
      // to the info column and returns 0 without building a tree.
      if (layout.form != schema::Layout::kFields) continue;
      layouts << ", " << (reply ? "reply" : "request") << " = {\n";
      for (const Field &f : layout.fields) {
        // With prefix kv and command word get, a field key in both directions becomes kv.get.key
        // for the request and kv.get.reply.key for the reply; a name found only in the reply keeps
        // the short form.
        const bool clash = reply && request_names.count(f.name) != 0;
        const std::string abbrev = word + (clash ? ".reply." : ".") + (f.name.empty() ? "pad" : f.name);
        // Only these top-level fields can be marked optional; struct members are described with
        // false. The dissector stops without complaint at an optional field when the payload is
        // already used up.
        layouts << "  " << lua.field_desc(layout.fields, f, abbrev, f.optional) << ",\n";
      }
      layouts << "}";
    }
    layouts << "}\n";
  }
  // The order of the output matters because Lua locals are visible only below their declaration: P
  // and E, then F, then T, which uses F, then L, which uses both, and last the interpreter, which
  // uses P, E and L.
  std::ostringstream out;
  out << "-- Generated by `quor schema wireshark` from " << source << " (service " << service.name
      << "): change the description and generate again rather than editing this file.\n"
      << "-- A subdissector of the quor.cmd table: load quor.lua first (tshark -X lua_script:quor.lua\n"
      << "-- -X lua_script:"
      << name.substr(name.find_last_of('/') == std::string::npos ? 0 : name.find_last_of('/') + 1) << ").\n"
      << "local P = Proto(" << quote(proto) << ", " << quote(service.name + " payloads") << ")\n"
      << "local E = {\n"
      << "  short = ProtoExpert.new(" << quote(proto + ".short")
      << ", \"Payload shorter than its description\",\n"
      << "                          expert.group.MALFORMED, expert.severity.ERROR),\n"
      << "  long = ProtoExpert.new(" << quote(proto + ".long")
      << ", \"Bytes past the description's last field\",\n"
      << "                         expert.group.MALFORMED, expert.severity.WARN),\n"
      << "  count = ProtoExpert.new(" << quote(proto + ".count")
      << ", \"A count or length that runs past the end of the payload\",\n"
      << "                          expert.group.MALFORMED, expert.severity.ERROR),\n"
      << "  range = ProtoExpert.new(" << quote(proto + ".range") << ", \"A value out of its range\",\n"
      << "                          expert.group.MALFORMED, expert.severity.WARN),\n"
      << "}\n"
      << "P.experts = {E.short, E.long, E.count, E.range}\n\n"
      << "-- A ProtoField per field, for display filters.\nlocal F = {}\n"
      << lua.fields_text() << "P.fields = F\n\n"
      << "-- Struct types, then each command's request and reply, as the interpreter below walks them.\n"
      << "local T = {}\n"
      << types << "local L = {}\n"
      << layouts.str() << kRuntime;
  files->push_back({name, out.str()});
}

}  // namespace quor_tool::gen
