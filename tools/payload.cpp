// Payloads from the command line.
#include "payload.h"

#include "input.h"
#include "options.h"

namespace quor_tool {

void payload_too_large(const char *command, const std::string &size) {
  usage_error(command, "a payload of %s bytes is over the limit of %u bytes (len)", size.c_str(),
              kMaxPayload);
}

Bytes payload_file(const char *command, const char *path) {
  Input in;
  std::string why;
  if (!read_input(path, kMaxPayload, &in, &why)) {
    usage_error(command, "cannot read payload file '%s': %s", path, why.c_str());
  }
  if (in.over_limit) {
    payload_too_large(command,
                      in.size != 0 ? std::to_string(in.size) : "more than " + std::to_string(kMaxPayload));
  }
  return std::move(in.data);
}

}  // namespace quor_tool
