// The payload decoder (tools/schema/decode.cpp) on arbitrary payloads, with the
// descriptions of the golden cases and the example: it decodes within the
// payload and never fails, and a payload it finds nothing wrong with encodes
// back to bytes that decode to the same JSON (padding, NaN payloads and
// non-canonical spellings may differ in the bytes, not in the JSON).
//
// Input: one byte (which command and direction, modulo how many there are),
// then the payload.
#include <fstream>
#include <sstream>
#include <string>

#include "fuzz.h"
#include "schema/codec.h"
#include "schema/load.h"

using namespace quor_tool::schema;

namespace {

std::vector<const Layout *> layouts() {
  static std::vector<std::shared_ptr<const Service>> services;
  static std::vector<const Layout *> all;
  if (!all.empty()) return all;
  for (const char *path : {QUOR_SOURCE_DIR "/examples/wifi.json",
                           QUOR_SOURCE_DIR "/tests/vectors/schema/descriptions/station.json",
                           QUOR_SOURCE_DIR "/tests/vectors/schema/descriptions/scalars.json"}) {
    LoadResult r = load_file(path);
    FUZZ_CHECK(r.service != nullptr);
    services.push_back(r.service);
    for (const Command &c : r.service->commands) {
      all.push_back(&c.request);
      all.push_back(&c.reply);
    }
  }
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const std::vector<const Layout *> &all = layouts();
  const Layout &layout = *all[data[0] % all.size()];
  std::span<const uint8_t> payload(data + 1, std::min(size - 1, quor_fuzz::kMaxInput));
  Decoded d = decode(layout, payload);
  FUZZ_CHECK(d.end <= payload.size());
  for (const DecodeProblem &p : d.problems) FUZZ_CHECK(p.offset <= payload.size());
  const std::string shown = d.value.dump();
  // A command without a reply decodes whatever comes, but has nothing to encode.
  if (!d.problems.empty() || layout.form == Layout::kNoReply) return 0;
  quor_tool::Bytes again;
  std::string error;
  FUZZ_CHECK(encode(layout, d.value, &again, &error));
  Decoded twice = decode(layout, again);
  FUZZ_CHECK(twice.problems.empty());
  FUZZ_CHECK(twice.value.dump() == shown);
  return 0;
}
