// The description loader (tools/schema/, behind --schema) on arbitrary text:
// malformed JSON, deep nesting, huge sizes and counts. It must end with a
// service or problems, never both and never neither; every problem is one
// line; a loaded service renders and encodes its defaults without crashing.
//
// Input: the description's text.
#include <string>

#include "fuzz.h"
#include "schema/codec.h"
#include "schema/describe.h"
#include "schema/load.h"

using namespace quor_tool::schema;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), std::min(size, quor_fuzz::kMaxInput));
  LoadResult r = load_text(text);
  FUZZ_CHECK((r.service == nullptr) != r.problems.empty());
  for (const Problem &p : r.problems) {
    const std::string line = problem_text(p);
    FUZZ_CHECK(!line.empty() && line.find('\n') == std::string::npos);
  }
  if (!r.service) return 0;
  (void)list_text(*r.service);
  (void)list_json(*r.service).dump();
  for (const Command &c : r.service->commands) {
    (void)command_text(*r.service, c);
    (void)command_json(*r.service, c).dump();
    // An empty object encodes when every field has a default, and then decodes to those.
    for (const Layout *l : {&c.request, &c.reply}) {
      quor_tool::Bytes bytes;
      std::string error;
      if (encode(*l, Json::object(), &bytes, &error)) {
        FUZZ_CHECK(bytes.size() <= quor_tool::kMaxPayload);
        Decoded d = decode(*l, bytes);
        FUZZ_CHECK(d.end <= bytes.size());
      } else {
        FUZZ_CHECK(!error.empty() && error.find('\n') == std::string::npos);
      }
    }
  }
  return 0;
}
