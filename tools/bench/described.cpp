// Requests for bench encoded once, before the run, so that encoding costs the load nothing.
#include "bench/described.h"

#include "input.h"
#include "options.h"
#include "schema/codec.h"
#include "schema/load.h"

namespace quor_tool::bench {

namespace {

Bytes encode_or_exit(const schema::Command &command, const schema::Json &value, const std::string &where) {
  Bytes payload;
  std::string why;
  if (!schema::encode(command.request, value, &payload, &why)) {
    usage_error("bench", "%s%s request: %s%s", where.c_str(), command.name.c_str(), why.c_str(),
                where.empty() ? " (--json-lines FILE gives the requests)" : "");
  }
  return payload;
}

}  // namespace

std::vector<Bytes> described_payloads_or_exit(const schema::Command &command, const char *path) {
  if (path == nullptr) return {encode_or_exit(command, schema::Json::object(), "")};
  Input in;
  std::string why;
  if (!read_input(path, kMaxJsonLinesFile, &in, &why))
    usage_error("bench", "--json-lines: cannot read %s: %s", path, why.c_str());
  if (in.over_limit) usage_error("bench", "--json-lines %s: longer than %zu bytes", path, kMaxJsonLinesFile);
  std::vector<Bytes> payloads;
  const std::string text(in.data.begin(), in.data.end());
  size_t number = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    ++number;
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    const std::string where = std::string(path) + ":" + std::to_string(number) + ": ";
    // Read as every JSON argument of the tool is: a key given twice is refused.
    schema::Json value;
    std::string why;
    if (!schema::parse_json_text(line, &value, &why))
      usage_error("bench", "%snot JSON: %s", where.c_str(), why.c_str());
    payloads.push_back(encode_or_exit(command, value, where));
  }
  if (payloads.empty()) usage_error("bench", "--json-lines %s holds no request", path);
  return payloads;
}

}  // namespace quor_tool::bench
