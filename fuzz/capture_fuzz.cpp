// The capture reader behind `quor replay` and `quor serve --replay`
// (tools/capture/) on arbitrary files: whatever it is given, it reads
// only within the file, allocates within bounds and ends; what it accepts is
// consistent: each message lies in its stream where it says, whole, and each
// message from a server is the reply of exactly one request, with its id, or an
// extra message; and the streams it puts together hold no more than the file's
// bytes and the zeros of the holes it fills, which have a budget per file (a
// file cut short by a snapshot length must not read as gigabytes).
//
// Input: the contents of a pcapng or pcap file.
#include <string.h>

#include <string>

#include "capture/capture_reader.h"
#include "capture/packets.h"
#include "fuzz.h"

namespace {

void check_stream(const quor_tool::CapturedStream &s,
                  const std::vector<quor_tool::CapturedMessage> &messages) {
  for (size_t i = 1; i < s.chunks.size(); ++i) FUZZ_CHECK(s.chunks[i - 1].offset <= s.chunks[i].offset);
  for (const quor_tool::CapturedMessage &m : messages) {
    FUZZ_CHECK(m.frame.size() == quor_tool::kHeaderSize + m.hdr.len);
    FUZZ_CHECK(m.offset + m.frame.size() <= s.bytes.size());
    FUZZ_CHECK(memcmp(s.bytes.data() + m.offset, m.frame.data(), m.frame.size()) == 0);
    FUZZ_CHECK(m.hdr.magic == QUOR_MESSAGE_MAGIC && m.hdr.len <= quor_tool::kMaxPayload);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const quor_tool::Bytes file(data, data + size);
  quor_tool::Capture capture;
  std::string why;
  if (!quor_tool::read_capture_file(file, "input", &capture, &why)) {
    FUZZ_CHECK(!why.empty());
    return 0;
  }
  FUZZ_CHECK(!capture.connections.empty());
  uint64_t stream_bytes = 0;
  for (const quor_tool::CapturedConnection &c : capture.connections) {
    stream_bytes += c.c2s.bytes.size() + c.s2c.bytes.size();
  }
  FUZZ_CHECK(stream_bytes <= size + quor_tool::capture::kMaxZerosPerFile);
  for (const quor_tool::CapturedConnection &c : capture.connections) {
    check_stream(c.c2s, c.requests);
    check_stream(c.s2c, c.answers);
    FUZZ_CHECK(c.reply_of.size() == c.requests.size());
    std::vector<int> uses(c.answers.size());
    for (size_t r = 0; r < c.requests.size(); ++r) {
      if (c.reply_of[r] < 0) continue;
      const size_t a = static_cast<size_t>(c.reply_of[r]);
      FUZZ_CHECK(a < c.answers.size());
      FUZZ_CHECK(c.answers[a].hdr.id == c.requests[r].hdr.id);
      ++uses[a];
    }
    for (size_t a : c.extras) {
      FUZZ_CHECK(a < c.answers.size());
      ++uses[a];
    }
    for (int n : uses) FUZZ_CHECK(n == 1);
  }
  return 0;
}
