// The description checker: a parsed description to the model, every problem with its path.
#include "schema/load.h"

#include <algorithm>
#include <set>

#include "message.h"
#include "schema/codec.h"
#include "schema/name_rules.h"

namespace quor_tool::schema {

namespace {

// A decimal or 0x-hexadecimal key such as "0x0201", at most `max`.
std::optional<uint64_t> number_key(const std::string &key, uint64_t max) {
  // "0x" and 16 hex digits make 18 characters, and 18 decimal digits stay below 2^64, so
  // std::stoull cannot overflow and throw.
  if (!is_number_key(key) || key.size() > 18) return std::nullopt;
  // The base is always given, so a leading 0 in a decimal key does not turn it into octal.
  uint64_t value = std::stoull(key, nullptr, key.starts_with("0x") ? 16 : 10);
  if (value > max) return std::nullopt;
  return value;
}

// A name from the file as a JSON string, so that no character of it breaks the line.
std::string quoted(const std::string &name) { return Json(name).dump(); }

// Says "at least" because callers pass the result of min_size(): when even that is past the limit,
// no value of the type can be sent.
std::string too_large(uint64_t size) {
  return "takes at least " + std::to_string(size) + " bytes, more than a payload holds (" +
         std::to_string(kMaxPayload) + ")";
}

// The fields before and after the one whose type is read, for lengths given by another field.
struct Siblings {
  // One entry for each list item before this one, unusable items included, so an index here is
  // also an index into `list`. Both references belong to the caller and hold only while the type
  // is read.
  const std::vector<Field> &earlier;
  const Json &list;
  size_t index;
};

// Reads one description and notes each problem without stopping, so that one run shows as many as
// possible. type_of() is the centre: it calls fields() for structs, itself for array items and
// named() for the file's own types. load() must set the byte order, the types and the status names
// before it reads the commands, which depend on all three.
class Loader {
 public:
  LoadResult load(const Json &root);

 private:
  void problem(const std::string &path, const std::string &reason) { problems_.push_back({path, reason}); }
  void check_keys(const Json &object, const std::string &path, std::initializer_list<const char *> known);
  const Json *get(const Json &object, const char *key, const std::string &path, bool (Json::*is)() const,
                  const char *wanted, bool required = false);

  void header_names(const Json &names, const std::string &path, Service &service);
  void commands(const Json &list, const std::string &path, Service &service);
  Layout layout(const Json *entry, const std::string &path, bool is_reply);
  std::vector<Field> fields(const Json &list, const std::string &path, int depth, bool top);
  TypeRef type_of(const Json &entry, const std::string &path, int depth, const Siblings *siblings);
  TypeRef named(const std::string &name, const std::string &path, int depth);
  std::optional<Scalar> scalar(const std::string &name, const std::string &path, bool integer_only);
  void extent(const Json &entry, const std::string &path, Type &t, const Siblings *siblings,
              const char *count_key);
  void names_map(const Json &entry, const std::string &path, Type &t, const char *key);
  std::optional<uint64_t> count(const Json &j, const std::string &path, uint64_t max);

  std::vector<Problem> problems_;
  // Stays kNone if the file sets no order. Number types that need one must then name it
  // themselves, as in u16be.
  Order order_ = Order::kNone;
  // Points into the JSON given to load(), which must stay alive until the loader is done.
  const Json *types_ = nullptr;
  // Null marks a type that was tried and failed.
  std::map<std::string, TypeRef> resolved_;
  // The named types now being read, outermost first. Meeting one of them again means that a type
  // contains itself.
  std::vector<std::string> resolving_;
  // A copy of the header's status names, so that commands can list statuses by name.
  ValueNames status_names_;
  // Set far down in type_of() and turned into one problem when the outermost type is finished.
  bool too_deep_ = false;
};

void Loader::check_keys(const Json &object, const std::string &path,
                        std::initializer_list<const char *> known) {
  for (const auto &[key, value] : object.items()) {
    bool is_known = false;
    for (const char *k : known) is_known = is_known || key == k;
    if (!is_known) problem(member_path(path, key), "unknown key");
  }
}

// Returns a pointer into `object`, or null. A missing key is a problem only if required, while a
// value of the wrong kind always is. Either way the problem is already noted, so callers only test
// for null.
const Json *Loader::get(const Json &object, const char *key, const std::string &path,
                        bool (Json::*is)() const, const char *wanted, bool required) {
  auto it = object.find(key);
  if (it == object.end()) {
    if (required) problem(path, std::string("lacks \"") + key + "\"");
    return nullptr;
  }
  if (!((*it).*is)()) {
    problem(member_path(path, key), std::string("expected ") + wanted + ", got " + json_kind(*it));
    return nullptr;
  }
  return &*it;
}

std::optional<uint64_t> Loader::count(const Json &j, const std::string &path, uint64_t max) {
  // Accepts a non-negative integer in either of the JSON library's two integer forms. A number
  // such as 3.0 is refused, as is a negative one.
  if (!j.is_number_unsigned() && !(j.is_number_integer() && j.get<int64_t>() >= 0)) {
    problem(path, "expected a whole number of at least 0, got " + json_kind(j));
    return std::nullopt;
  }
  uint64_t value = j.get<uint64_t>();
  if (value > max) {
    problem(path, std::to_string(value) + " is more than " + std::to_string(max));
    return std::nullopt;
  }
  return value;
}

LoadResult Loader::load(const Json &root) {
  auto service = std::make_shared<Service>();
  if (!root.is_object()) {
    problem("$", "expected an object, got " + json_kind(root));
    // Nothing below can be looked up in a value that is not an object, so this is the one problem
    // that ends the check at once.
    return {nullptr, problems_};
  }
  check_keys(root, "$",
             {"quor_schema", "service", "doc", "address", "byte_order", "names", "types", "commands"});
  if (const Json *v = get(root, "quor_schema", "$", &Json::is_number, "a number", true)) {
    // A wrong format number is noted, but the rest is still checked.
    if (*v != kFormatVersion)
      problem("$.quor_schema",
              "format " + v->dump() + " is not one this tool reads (" + std::to_string(kFormatVersion) + ")");
  }
  if (const Json *v = get(root, "service", "$", &Json::is_string, "a string", true)) {
    service->name = v->get<std::string>();
    if (!is_service_name(service->name)) problem("$.service", "not a service name (letters, digits, _ . -)");
  }
  if (const Json *v = get(root, "doc", "$", &Json::is_string, "a string"))
    service->doc = v->get<std::string>();
  if (const Json *v = get(root, "address", "$", &Json::is_string, "a string"))
    service->address = v->get<std::string>();
  // Must come before the types and commands, as each number type is read with this order.
  if (const Json *v = get(root, "byte_order", "$", &Json::is_string, "a string")) {
    if (*v == "big") {
      order_ = Order::kBig;
    } else if (*v == "little") {
      order_ = Order::kLittle;
    } else {
      problem("$.byte_order", "expected \"big\" or \"little\"");
    }
  }
  if (const Json *v = get(root, "names", "$", &Json::is_object, "an object"))
    header_names(*v, "$.names", *service);
  // Set before the loop so that a type can refer to one declared after it.
  types_ = get(root, "types", "$", &Json::is_object, "an object");
  if (types_ != nullptr) {
    // Reads every declared type, so one that no command uses is checked too.
    for (const auto &[name, entry] : types_->items()) {
      (void)entry;
      if (!is_identifier(name)) {
        problem(member_path("$.types", name), "not a type name (a letter or _, then letters, digits or _)");
        continue;
      }
      bool lacks_order;
      // Only whether the name parses matters here; the scalar and lacks_order are dropped. A
      // declared "bool" could never be used, because type_of() tries the built-in name first.
      if (name == "bool" || parse_scalar(name, Order::kBig, &lacks_order))
        problem(member_path("$.types", name), "a built-in type's name");
      else if (TypeRef t = named(name, member_path("$.types", name), 0))
        service->types[name] = t;
      if (auto it = service->types.find(name);
          it != service->types.end() && min_size(*it->second) > kMaxPayload)
        problem(member_path("$.types", name), too_large(min_size(*it->second)));
    }
  }
  if (const Json *v = get(root, "commands", "$", &Json::is_object, "an object", true))
    commands(*v, "$.commands", *service);
  // One problem anywhere withholds the whole service, so a caller never gets a model with null
  // types or bad indexes in it.
  if (!problems_.empty()) return {nullptr, problems_};
  return {service, {}};
}

void Loader::header_names(const Json &names, const std::string &path, Service &service) {
  check_keys(names, path, {"src", "dst", "dest", "status"});
  // Ties each key to the map it fills, so all four go through the same checks.
  std::pair<const char *, ValueNames *> maps[] = {
      {"src", &service.src}, {"dst", &service.dst}, {"dest", &service.dest}, {"status", &service.status}};
  for (auto [key, out] : maps) {
    const Json *map = get(names, key, path, &Json::is_object, "an object");
    if (map == nullptr) continue;
    const std::string map_path = member_path(path, key);
    // Catches one name given to two numbers, which would leave no single number for that name. It
    // is filled only after the other tests pass, so a rejected entry does not use up its name.
    std::set<std::string> seen;
    for (const auto &[number, name] : map->items()) {
      const std::string at = member_path(map_path, number);
      std::optional<uint64_t> value = number_key(number, 0xFF);
      if (!value) {
        problem(at, "not a byte value (0 to 255, decimal or 0x hexadecimal)");
      } else if (!name.is_string() || !is_label(name.get<std::string>())) {
        problem(at, "expected a name (letters, digits, _ . + -)");
      } else if (out->count(*value)) {
        // JSON keys that differ as text can be the same number, such as "10" and "0x0A".
        problem(at, "value " + std::to_string(*value) + " is named twice");
      } else if (!seen.insert(name.get<std::string>()).second) {
        problem(at, "name " + name.dump() + " is given twice");
      } else {
        (*out)[static_cast<uint8_t>(*value)] = name.get<std::string>();
      }
    }
  }
  // Kept for commands(), which gets only the service and its own part of the file.
  status_names_ = service.status;
}

void Loader::commands(const Json &list, const std::string &path, Service &service) {
  // Holds the path where each cmd was first seen, so that a duplicate's message can point to it.
  std::map<uint16_t, std::string> paths_by_cmd;
  std::map<std::string, std::string> paths_by_name;
  for (const auto &[key, entry] : list.items()) {
    const std::string at = member_path(path, key);
    std::optional<uint64_t> cmd = number_key(key, 0xFFFF);
    if (!cmd) {
      problem(at, "not a cmd number (0 to 0xffff, decimal or 0x hexadecimal)");
      continue;
    }
    if (!entry.is_object()) {
      problem(at, "expected an object, got " + json_kind(entry));
      continue;
    }
    Command c;
    c.cmd = static_cast<uint16_t>(*cmd);
    // A repeated number, such as "16" beside "0x10", does not stop the reading: the rest of the
    // entry is still checked.
    if (auto [it, fresh] = paths_by_cmd.emplace(c.cmd, at); !fresh)
      problem(at, "cmd " + cmd_text(c.cmd) + " is also " + it->second);
    check_keys(entry, at, {"name", "doc", "timeout_ms", "statuses", "request", "reply"});
    if (const Json *v = get(entry, "name", at, &Json::is_string, "a string", true)) {
      c.name = v->get<std::string>();
      if (!is_dotted_name(c.name)) {
        problem(member_path(at, "name"),
                "not a command name (words of letters, digits and _ joined by dots)");
      } else if (auto [it, fresh] = paths_by_name.emplace(c.name, at); !fresh) {
        problem(member_path(at, "name"), "name " + v->dump() + " is also " + it->second + "'s");
      }
    }
    if (const Json *v = get(entry, "doc", at, &Json::is_string, "a string")) c.doc = v->get<std::string>();
    if (const Json *v = get(entry, "timeout_ms", at, &Json::is_number, "a number")) {
      // get() lets any number through; count() then refuses fractions and negatives. The limit
      // makes the cast to int exact.
      if (std::optional<uint64_t> ms = count(*v, member_path(at, "timeout_ms"), INT32_MAX))
        c.timeout_ms = static_cast<int>(*ms);
    }
    if (const Json *v = get(entry, "statuses", at, &Json::is_array, "an array")) {
      for (size_t i = 0; i < v->size(); ++i) {
        const Json &s = (*v)[i];
        const std::string s_at = element_path(member_path(at, "statuses"), i);
        if (s.is_string()) {
          bool found = false;
          // header_names() refuses a repeated name, so at most one value matches.
          for (const auto &[value, name] : status_names_) {
            if (name != s) continue;
            c.statuses.push_back(value);
            found = true;
          }
          if (!found) problem(s_at, "no status named " + s.dump() + " in $.names.status");
        } else if (std::optional<uint64_t> value = count(s, s_at, 0xFF)) {
          c.statuses.push_back(static_cast<uint8_t>(*value));
        }
      }
    }
    c.request =
        layout(entry.contains("request") ? &entry["request"] : nullptr, member_path(at, "request"), false);
    c.reply = layout(entry.contains("reply") ? &entry["reply"] : nullptr, member_path(at, "reply"), true);
    service.commands.push_back(std::move(c));
  }
  // The keys' order as text is not their order as numbers: "0x0002" sorts before "1".
  std::sort(service.commands.begin(), service.commands.end(),
            [](const Command &a, const Command &b) { return a.cmd < b.cmd; });
}

// A missing request or reply gives the Layout as it is first made. A string picks a form without
// fields, and a list is read field by field.
Layout Loader::layout(const Json *entry, const std::string &path, bool is_reply) {
  Layout l;
  if (entry == nullptr) return l;
  if (entry->is_string()) {
    if (*entry == "json") {
      l.form = Layout::kJson;
    } else if (*entry == "text") {
      l.form = Layout::kText;
    } else if (is_reply && *entry == "ok") {
      // These last two describe what a reply may be, so for a request they fall through to the
      // error.
      l.form = Layout::kOkNotice;
    } else if (is_reply && *entry == "none") {
      l.form = Layout::kNoReply;
    } else {
      problem(path, is_reply ? "expected a list of fields, \"json\", \"text\", \"ok\" or \"none\""
                             : "expected a list of fields, \"json\" or \"text\"");
    }
    return l;
  }
  if (!entry->is_array()) {
    problem(path, "expected a list of fields, got " + json_kind(*entry));
    return l;
  }
  l.fields = fields(*entry, path, 0, true);
  // Each field may fit alone while their sum does not, so the list is measured as a whole.
  if (uint64_t size = min_size(l.fields); size > kMaxPayload) problem(path, too_large(size));
  return l;
}

// The result has one entry for each item in `list`, in the same order. Length references are kept
// as indexes and depend on this.
std::vector<Field> Loader::fields(const Json &list, const std::string &path, int depth, bool top) {
  std::vector<Field> out;
  std::set<std::string> names;
  bool after_optional = false;
  for (size_t i = 0; i < list.size(); ++i) {
    const Json &entry = list[i];
    const std::string at = element_path(path, i);
    if (!entry.is_object()) {
      problem(at, "expected a field (an object), got " + json_kind(entry));
      // An empty field keeps the place of the bad entry, so the indexes of the fields after it
      // stay right.
      out.push_back({});
      continue;
    }
    Field f;
    if (const Json *v = get(entry, "name", at, &Json::is_string, "a string")) f.name = v->get<std::string>();
    if (const Json *v = get(entry, "doc", at, &Json::is_string, "a string")) f.doc = v->get<std::string>();
    if (const Json *v = get(entry, "optional", at, &Json::is_boolean, "a boolean"))
      f.optional = v->get<bool>();
    if (entry.contains("default")) {
      const Json &value = entry["default"];
      // Measured before the value is copied, because a copy recurses as deep as the value nests.
      if (nested_deeper_than(value, kMaxDepth + 1))
        problem(member_path(at, "default"), "nested deeper than any value of a field can be");
      else
        f.default_value = value;
    }
    // `out` holds only the fields before this one here, since the field itself is added at the end
    // of the loop.
    const Siblings siblings{out, list, i};
    // Read before the name is checked, because only padding may go without a name. If the type
    // fails it is null, and each later test looks for that.
    f.type = type_of(entry, at, depth, &siblings);
    const bool is_pad = f.type && f.type->kind == Kind::kPad;
    if (f.name.empty() && !is_pad) {
      problem(at, entry.contains("name") ? "empty name" : "lacks \"name\"");
    } else if (!f.name.empty() && !is_identifier(f.name)) {
      problem(member_path(at, "name"), "not a field name (a letter or _, then letters, digits or _)");
    } else if (!f.name.empty() && !names.insert(f.name).second) {
      problem(member_path(at, "name"), "a second field named \"" + f.name + "\"");
    }
    // The encoder leaves fields out only at the end of a payload. Inside a struct nothing would
    // show a reader that one is absent.
    if (f.optional && !top)
      problem(member_path(at, "optional"), "only a request's or reply's own fields are optional");
    // In a, b, c with only b optional, c is reported: without b, a reader could not tell c's bytes
    // from b's.
    if (top && after_optional && !f.optional)
      problem(at, "follows an optional field, so must be optional too");
    after_optional = after_optional || f.optional;
    // Nothing marks where such a field stops, so any field after it could never be found. This
    // also bars it from the end of a nested struct.
    if (f.type && f.type->extent == Extent::kRest &&
        (f.type->kind == Kind::kBytes || f.type->kind == Kind::kString || f.type->kind == Kind::kArray) &&
        (!top || i + 1 != list.size()))
      problem(at, "runs to the end of the payload, so must be the last field of a request or reply");
    // A default is tried against the type now, so that a bad one shows up here and not when a
    // message is first encoded.
    if (f.type && f.default_value) {
      if (std::optional<std::string> bad = check_value(*f.type, *f.default_value))
        problem(member_path(at, "default"), *bad);
    }
    // extent() leaves SIZE_MAX as the index when the named field was not found, and the comparison
    // with out.size() screens that out.
    if (f.type && f.type->extent == Extent::kField && f.type->extent_field < out.size()) {
      Field &counter = out[f.type->extent_field];
      // A counter holds one number, so it can serve one field only: the second length would
      // overwrite the first.
      if (counter.counts)
        problem(at, "field \"" + counter.name + "\" already gives the length of \"" +
                        out[*counter.counts].name + "\"");
      // out.size() is the index this field takes when it is added just below. A set `counts` is
      // also what makes the encoder write a placeholder and not ask for a value.
      counter.counts = out.size();
    }
    out.push_back(std::move(f));
  }
  return out;
}

// Turns a type name into a scalar, or notes why not. With integer_only set, as for lengths and
// bases, floating-point types are refused too.
std::optional<Scalar> Loader::scalar(const std::string &name, const std::string &path, bool integer_only) {
  bool lacks_order;
  std::optional<Scalar> s = parse_scalar(name, order_, &lacks_order);
  if (!s || (integer_only && s->is_float)) {
    problem(path, quoted(name) + " is not " + (integer_only ? "an integer type" : "a number type"));
    return std::nullopt;
  }
  // The name is a number type, but neither it nor the file says which byte comes first.
  if (lacks_order) {
    problem(path, name + " has no byte order: write " + name + "be or " + name +
                      "le, or set \"byte_order\" at the top");
    return std::nullopt;
  }
  return s;
}

TypeRef Loader::named(const std::string &name, const std::string &path, int depth) {
  // May give back null for a type that failed before. Its problems are already noted, so nothing
  // is added.
  if (auto it = resolved_.find(name); it != resolved_.end()) return it->second;
  // With A and B being read and A met again inside B, the message shows "A -> B -> A". Without
  // this test the calls would go round until the depth limit, and the message would blame nesting.
  // Types outside the loop are left out of the chain.
  if (std::find(resolving_.begin(), resolving_.end(), name) != resolving_.end()) {
    std::string chain;
    for (auto it = std::find(resolving_.begin(), resolving_.end(), name); it != resolving_.end(); ++it)
      chain += *it + " -> ";
    problem(path, "type " + name + " contains itself (" + chain + name + ")");
    return nullptr;
  }
  if (types_ == nullptr || !types_->contains(name)) {
    // Not remembered in resolved_, so each use of an unknown name is reported at its own path.
    problem(path, "unknown type " + quoted(name));
    return nullptr;
  }
  resolving_.push_back(name);
  // The path is that of the declaration, not of the use. No siblings are passed: a named type may
  // appear in many structs, so a field beside it cannot give its length.
  TypeRef t = type_of((*types_)[name], member_path("$.types", name), depth, nullptr);
  resolving_.pop_back();
  if (t) {
    // Copied before it is named, because a type that is only another name for a second one gets
    // that type's own object, and writing to it would rename both.
    auto copy = std::make_shared<Type>(*t);
    copy->name = name;
    t = copy;
  }
  // A type that failed is remembered too, so that its problems are reported once.
  resolved_[name] = t;
  return t;
}

// Settles how a run or array ends: a fixed size, a length written before it, an earlier field, or
// the end of the payload. count_key is "size" for runs and "count" for arrays.
void Loader::extent(const Json &entry, const std::string &path, Type &t, const Siblings *siblings,
                    const char *count_key) {
  const bool is_array = t.kind == Kind::kArray;
  // Adds up how many of the ways are given; exactly one must be. "length" does not count for
  // arrays, where type_of() reports it as an unknown key.
  int given = entry.contains(count_key) + (!is_array && entry.contains("length")) + entry.contains("rest");
  if (given != 1) {
    problem(path, is_array ? "give one of \"count\" and \"rest\""
                           : "give one of \"size\", \"length\" and \"rest\"");
    return;
  }
  if (entry.contains("rest")) {
    if (entry["rest"] != true) problem(member_path(path, "rest"), "expected true");
    t.extent = Extent::kRest;
  } else if (entry.contains("length")) {
    t.extent = Extent::kPrefix;
    if (!entry["length"].is_string()) {
      problem(member_path(path, "length"),
              "expected an integer type's name, got " + json_kind(entry["length"]));
    } else if (std::optional<Scalar> s =
                   scalar(entry["length"].get<std::string>(), member_path(path, "length"), true)) {
      t.prefix = *s;
      if (s->is_signed) problem(member_path(path, "length"), "a length is unsigned");
    }
  } else if (const Json &c = entry[count_key]; c.is_string()) {
    t.extent = Extent::kField;
    // Marks the field as not found until the search below succeeds.
    t.extent_field = SIZE_MAX;
    const std::string at = member_path(path, count_key);
    const std::string name = c.get<std::string>();
    bool found = false;
    // Without siblings, as for array items and named types, the loop does not run and the name is
    // reported as not found.
    for (size_t i = 0; siblings != nullptr && i < siblings->earlier.size(); ++i) {
      const Field &f = siblings->earlier[i];
      if (f.name != name) continue;
      found = true;
      t.extent_field = i;
      // If the counter's own type failed, that is already noted, so its kind is not questioned.
      // Enums and signed integers cannot hold a length.
      if (f.type && (f.type->kind != Kind::kInt || f.type->scalar.is_signed))
        problem(at, "field " + quoted(name) + " is not an unsigned integer");
    }
    // Looks through the raw entries that follow, which are not read yet, only to choose the
    // clearer of the two messages.
    bool later = false;
    for (size_t i = siblings ? siblings->index + 1 : 0; siblings != nullptr && i < siblings->list.size(); ++i)
      later = later || (siblings->list[i].is_object() && siblings->list[i].value("name", Json()) == c);
    if (!found && later) {
      problem(at, "field " + quoted(name) + " comes after the field it gives the length of");
    } else if (!found) {
      problem(at, "no field " + quoted(name) + " before it in the same struct");
    }
  } else if (std::optional<uint64_t> n = count(c, member_path(path, count_key), kMaxPayload)) {
    // Bytes for a run, entries for an array.
    t.size = *n;
  }
  if (const Json *m = get(entry, "max", path, &Json::is_number, "a number")) {
    t.max = count(*m, member_path(path, "max"), UINT64_MAX);
    // A maximum that the prefix cannot express could never be reached: for a u8 prefix, 300 >> 8
    // is 1 and is reported, while 255 gives 0. Prefixes of 8 bytes are left out because a shift by
    // 64 is undefined.
    if (t.max && t.extent == Extent::kPrefix && t.prefix.size < 8 && *t.max >> (t.prefix.size * 8) != 0)
      problem(member_path(path, "max"),
              std::to_string(*t.max) + " does not fit the " + scalar_label(t.prefix) + " length before it");
    if (t.max && t.extent == Extent::kFixed)
      problem(member_path(path, "max"), "a fixed size needs no maximum");
  }
}

// Reads an enum's values or a set of flags' bits, as `key` says. For flags the number is a bit's
// position. The scalar must be set before the call, since the range depends on it.
void Loader::names_map(const Json &entry, const std::string &path, Type &t, const char *key) {
  const Json *map = get(entry, key, path, &Json::is_object, "an object", true);
  if (map == nullptr) return;
  const bool bits = t.kind == Kind::kFlags;
  if (map->empty()) problem(member_path(path, key), bits ? "names no bits" : "names no values");
  const uint64_t bit_count = t.scalar.size * 8u;
  for (const auto &[name, value] : map->items()) {
    const std::string at = member_path(member_path(path, key), name);
    if (!is_label(name)) {
      problem(at, "not a name (letters, digits, _ . + -)");
      continue;
    }
    if (!value.is_number_integer()) {
      problem(at, "expected a whole number, got " + json_kind(value));
      continue;
    }
    // Unsigned 64-bit values above INT64_MAX are kept as their bit pattern.
    const int64_t v =
        value.is_number_unsigned() ? static_cast<int64_t>(value.get<uint64_t>()) : value.get<int64_t>();
    // A u8 takes bits 0 to 7. An unsigned number above INT64_MAX has turned negative by now, so
    // the first test catches it.
    if (bits && (v < 0 || static_cast<uint64_t>(v) >= bit_count)) {
      problem(at, "bit " + value.dump() + " is not in " + scalar_label(t.scalar));
      continue;
    }
    // Tests the JSON value and not `v`, in which the largest u64 looks like -1.
    if (!bits && !check_value_fits(t.scalar, value)) {
      problem(at, value.dump() + " does not fit " + scalar_label(t.scalar));
      continue;
    }
    // Two names for one value would leave no single name to show for it.
    for (const auto &[other, other_value] : t.names)
      if (other_value == v) problem(at, value.dump() + " is also \"" + other + "\"");
    t.names.emplace_back(name, v);
  }
}

// Reads a type given as a name or as an object; for a field, the field's own entry is that object.
// Null means that no type could be made and a problem is noted, either at once or, for nesting, by
// the outermost call.
TypeRef Loader::type_of(const Json &entry, const std::string &path, int depth, const Siblings *siblings) {
  // Too deep: said once, at the outermost type (below).
  if (depth > kMaxDepth) {
    // Returning here also bounds the recursion, however deep the description itself nests.
    too_deep_ = true;
    return nullptr;
  }
  const bool is_object = entry.is_object();
  if (!entry.is_string() && !is_object) {
    problem(path, "expected a type (a name or an object), got " + json_kind(entry));
    return nullptr;
  }
  // Points a problem at the "type" key of an object, or at the entry itself when it is only a
  // name.
  const std::string type_path = is_object ? member_path(path, "type") : path;
  const Json *name_json = is_object ? get(entry, "type", path, &Json::is_string, "a string", true) : &entry;
  if (name_json == nullptr) return nullptr;
  const std::string name = name_json->get<std::string>();
  auto t = std::make_shared<Type>();
  // The keys of a field that every type may carry.
  std::vector<const char *> keys = {"type", "name", "doc", "optional", "default"};
  // Each branch adds the keys its kind understands, and the loop at the end reports the others.
  auto allow = [&](std::initializer_list<const char *> more) { keys.insert(keys.end(), more); };
  bool lacks_order;
  if (name == "bool") {
    t->kind = Kind::kBool;
  } else if (parse_scalar(name, order_, &lacks_order)) {
    // The condition only asks whether the name is a number type. scalar() reads it again to report
    // a missing byte order.
    std::optional<Scalar> s = scalar(name, type_path, false);
    if (!s) return nullptr;
    t->kind = s->is_float ? Kind::kFloat : Kind::kInt;
    t->scalar = *s;
  } else if (name == "enum" || name == "flags") {
    t->kind = name == "enum" ? Kind::kEnum : Kind::kFlags;
    allow({"base", name == "enum" ? "values" : "bits"});
    const Json *base = get(entry, "base", path, &Json::is_string, "a string", true);
    std::optional<Scalar> s =
        base ? scalar(base->get<std::string>(), member_path(path, "base"), true) : std::nullopt;
    // Without a base there is no range to test the names against, so they are not read.
    if (!s) return nullptr;
    if (t->kind == Kind::kFlags && s->is_signed) problem(member_path(path, "base"), "flags are unsigned");
    t->scalar = *s;
    names_map(entry, path, *t, name == "enum" ? "values" : "bits");
  } else if (name == "bytes" || name == "string") {
    t->kind = name == "bytes" ? Kind::kBytes : Kind::kString;
    allow({"size", "length", "rest", "max"});
    extent(entry, path, *t, siblings, "size");
  } else if (name == "cstring") {
    t->kind = Kind::kCString;
    allow({"max"});
    if (const Json *m = get(entry, "max", path, &Json::is_number, "a number"))
      t->max = count(*m, member_path(path, "max"), kMaxPayload);
  } else if (name == "array") {
    t->kind = Kind::kArray;
    allow({"items", "count", "rest", "max"});
    extent(entry, path, *t, siblings, "count");
    if (!entry.contains("items")) {
      problem(path, "lacks \"items\"");
    } else if ((t->items = type_of(entry["items"], member_path(path, "items"), depth + 1, nullptr))) {
      // The items may still have problems of their own, but there is a type to measure.
      const Type &items = *t->items;
      // An array that runs to the end of the payload would never get there if its items took no
      // bytes.
      if (min_size(items) == 0) problem(member_path(path, "items"), "items take no bytes");
      // The first item would take all that is left, leaving nothing to split into more.
      if (items.extent == Extent::kRest &&
          (items.kind == Kind::kBytes || items.kind == Kind::kString || items.kind == Kind::kArray))
        problem(member_path(path, "items"), "items cannot run to the end of the payload");
      // Counts the levels below this type, so an array of arrays of plain numbers has one more
      // than its inner array.
      t->nesting = items.nesting + 1;
    }
  } else if (name == "struct") {
    t->kind = Kind::kStruct;
    allow({"fields"});
    // Passes false for `top`, so optional fields and fields that run to the end are refused inside
    // the struct.
    if (const Json *f = get(entry, "fields", path, &Json::is_array, "an array", true))
      t->fields = fields(*f, member_path(path, "fields"), depth + 1, false);
    for (const Field &f : t->fields)
      if (f.type) t->nesting = std::max(t->nesting, f.type->nesting + 1);
    // A struct with no usable field still counts as one level.
    if (t->nesting == 0) t->nesting = 1;
  } else if (name == "pad") {
    t->kind = Kind::kPad;
    allow({"size"});
    if (!entry.contains("size")) {
      problem(path, "lacks \"size\"");
    } else if (std::optional<uint64_t> n = count(entry["size"], member_path(path, "size"), kMaxPayload)) {
      t->size = *n;
    }
  } else {
    // A reference to another type also counts as a level, which bounds long chains of names. The
    // return below skips the checks at the end, as the named type went through them itself.
    TypeRef ref = named(name, type_path, depth + 1);
    // Only the keys of a field may stand beside a named type; a "size" or "max" here cannot change
    // it.
    if (is_object) check_keys(entry, path, {"type", "name", "doc", "optional", "default"});
    return ref;
  }
  if (t->kind == Kind::kBool) t->scalar = Scalar{};
  // Named types are resolved once, so nesting through them is counted as well as the depth here.
  if (depth == 0 && (too_deep_ || t->nesting > kMaxDepth)) {
    // Cleared so that the next outermost type is not blamed for this one.
    too_deep_ = false;
    problem(path, "types nest deeper than " + std::to_string(kMaxDepth) + " levels");
    return nullptr;
  }
  if ((t->kind == Kind::kBytes || t->kind == Kind::kString) && t->extent == Extent::kFixed &&
      t->size > kMaxPayload)
    problem(path, std::to_string(t->size) + " bytes, more than a payload holds");
  // Runs after the branches, when the list of allowed keys is complete. A type given as a bare
  // name has no keys to check.
  if (is_object) {
    for (auto it = entry.begin(); it != entry.end(); ++it) {
      const std::string &key = it.key();
      if (std::find_if(keys.begin(), keys.end(), [&](const char *k) { return key == k; }) == keys.end())
        problem(member_path(path, key), "unknown key for a " + name);
    }
  }
  return t;
}

}  // namespace

// A new Loader for each call, so no types, names or problems carry over from one description to
// the next.
LoadResult check(const Json &root) { return Loader().load(root); }

}  // namespace quor_tool::schema
