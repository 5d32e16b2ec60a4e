// Golden wire vectors: complete messages kept as hex files in tests/vectors/, so
// that every target, whatever its byte order, sends and reads the same bytes.
#include <gtest/gtest.h>
#include <string.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "quor.h"
#include "support.h"
#include "transfer.h"

namespace {

using quor_test::hex_bytes;
using quor_test::SocketPair;

enum class Sender { kMessage, kOk, kError };

struct Vector {
  const char *file;
  Sender sender;
  quor_message_header_t given;     // what the application hands to the sender
  std::vector<uint8_t> payload;    // sent with kMessage; notices carry none
  uint8_t code;                    // the error notice's status
  quor_message_header_t expected;  // the header a receiver reads back, host order
};

// Every field and application byte distinct, multi-byte fields with distinct
// bytes, so that a swapped or shifted byte shows in the vector.
quor_message_header_t application_header() {
  quor_message_header_t h;
  memset(&h, 0, sizeof h);
  h.cmd = 0x0102;
  h.app0 = 0xA0;
  h.src = 0x11;
  h.app1 = 0xA1;
  h.dst = 0x22;
  h.dest = 0x33;
  for (size_t i = 0; i < sizeof h.app2; ++i) h.app2[i] = static_cast<uint8_t>(0xB0 + i);
  for (size_t i = 0; i < sizeof h.app3; ++i) h.app3[i] = static_cast<uint8_t>(0xC0 + i);
  h.id = 0x0004D201;
  h.thread = 0x0011223344556677ull;
  return h;
}

std::vector<Vector> vectors() {
  std::vector<Vector> out;

  // A request with a short payload; the sender sets the magic and the flag default.
  Vector request{"request.hex", Sender::kMessage, application_header(), {'h', 'e', 'l', 'l', 'o'}, 0, {}};
  request.given.len = 5;
  request.given.flags = 0x10;
  request.expected = request.given;
  request.expected.magic = QUOR_MESSAGE_MAGIC;
  request.expected.flags = 0x13;
  out.push_back(request);

  // The OK notice answering a request that carried a payload and a status.
  Vector ok{"ok_notice.hex", Sender::kOk, application_header(), {}, 0, {}};
  ok.given.len = 100;
  ok.given.status = 5;
  ok.given.magic = QUOR_MESSAGE_MAGIC;
  ok.given.flags = 0x10;
  ok.expected = ok.given;
  ok.expected.len = 0;
  ok.expected.status = 0;
  ok.expected.flags = 0x13;
  out.push_back(ok);

  // An error notice; flag bit 0x2 is already set, so the flags go out as given.
  Vector error{"error_notice.hex", Sender::kError, application_header(), {}, 0xFF, {}};
  error.given.len = 7;
  error.given.flags = 0x80000002;
  error.expected = error.given;
  error.expected.len = 0;
  error.expected.status = 0xFF;
  error.expected.magic = QUOR_MESSAGE_MAGIC;
  out.push_back(error);

  // Longer than one write piece, with the top bits of the wide fields set.
  Vector long_request{
      "long_request.hex", Sender::kMessage, application_header(), quor_test::pattern_bytes(600), 0, {}};
  long_request.given.cmd = 0xFEDC;
  long_request.given.len = 600;
  long_request.given.id = 0xFFFFFF80;
  long_request.given.thread = 0x8000000000000001ull;
  long_request.given.flags = 0xFFFFFFFD;
  long_request.expected = long_request.given;
  long_request.expected.magic = QUOR_MESSAGE_MAGIC;
  long_request.expected.flags = 0xFFFFFFFF;
  out.push_back(long_request);

  return out;
}

std::string vector_path(const char *file) {
  std::string here = __FILE__;
  return here.substr(0, here.find_last_of('/') + 1) + "vectors/" + file;
}

// The file's bytes: hex pairs, with '#' starting a comment to the end of the line.
std::vector<uint8_t> load_vector(const char *file) {
  std::ifstream in(vector_path(file));
  EXPECT_TRUE(in.good()) << "cannot read " << vector_path(file);
  std::string line, hex;
  while (std::getline(in, line)) {
    hex += line.substr(0, line.find('#'));
    hex += ' ';
  }
  return hex_bytes(hex);
}

// Bytes in the vector files' own layout, one header field a line, so that a
// deliberate change of the wire format can be reviewed and copied in.
std::string format_vector(const std::vector<uint8_t> &bytes) {
  static constexpr struct {
    size_t width;
    const char *name;
  } kFields[] = {
      {2, "cmd"},    {1, "app0"}, {1, "src"}, {1, "app1"}, {1, "dst"},    {1, "dest"},  {7, "app2"},
      {1, "status"}, {5, "app3"}, {4, "len"}, {4, "id"},   {8, "thread"}, {4, "magic"}, {4, "flags"},
  };
  std::ostringstream out;
  char hex[4];
  size_t at = 0;
  for (const auto &field : kFields) {
    std::string line;
    for (size_t i = 0; i < field.width && at < bytes.size(); ++i, ++at) {
      snprintf(hex, sizeof hex, "%02x ", bytes[at]);
      line += hex;
    }
    line.resize(24, ' ');
    out << line << "# " << field.name << "\n";
  }
  for (size_t col = 0; at < bytes.size(); ++at) {
    snprintf(hex, sizeof hex, "%02x", bytes[at]);
    out << hex << (++col % 16 == 0 || at + 1 == bytes.size() ? "\n" : " ");
  }
  return out.str();
}

int send_vector(int fd, const Vector &v) {
  switch (v.sender) {
    case Sender::kMessage: return send_message_to_client(fd, &v.given, v.payload.data());
    case Sender::kOk: return send_ok_to_client(fd, &v.given);
    case Sender::kError: return send_error_to_client(fd, &v.given, v.code);
  }
  return -100;
}

TEST(Vectors, FilesAgreeWithTheHeaderLayout) {
  // An encoder built from explicit shifts, independent of the library, so a
  // vector captured from a faulty sender cannot pass unnoticed.
  for (const Vector &v : vectors()) {
    SCOPED_TRACE(v.file);
    EXPECT_EQ(load_vector(v.file), quor_test::wire_message(v.expected, v.payload));
  }
}

TEST(Vectors, SenderProducesEveryVectorByteForByte) {
  for (const Vector &v : vectors()) {
    SCOPED_TRACE(v.file);
    const std::vector<uint8_t> golden = load_vector(v.file);
    ASSERT_FALSE(golden.empty());
    SocketPair pair;
    ASSERT_EQ(send_vector(pair.a, v), 0);
    // The message's size, and whatever else the sender put on the wire.
    std::vector<uint8_t> sent = quor_test::read_bytes(pair.b, golden.size());
    const int extra = quor_test::pending_bytes(pair.b);
    if (extra > 0) {
      std::vector<uint8_t> more = quor_test::read_bytes(pair.b, static_cast<size_t>(extra));
      sent.insert(sent.end(), more.begin(), more.end());
    }
    EXPECT_EQ(sent, golden) << "sent:\n" << format_vector(sent);
  }
}

TEST(Vectors, ReceiverReadsEveryVectorInHostOrder) {
  for (const Vector &v : vectors()) {
    SCOPED_TRACE(v.file);
    const std::vector<uint8_t> golden = load_vector(v.file);
    ASSERT_FALSE(golden.empty());
    SocketPair pair;
    quor_test::write_bytes(pair.a, golden.data(), golden.size());
    quor_message_header_t *msg = nullptr;
    ASSERT_EQ(recv_message(pair.b, &msg), static_cast<int>(golden.size()));
    ASSERT_NE(msg, nullptr);
    // Field by field first for a readable failure, then all 44 bytes, which
    // covers the application's own bytes as well.
    // (Packed fields are copied out: gtest takes its arguments by reference.)
    const quor_message_header_t got = *msg;
    EXPECT_EQ(uint16_t{got.cmd}, v.expected.cmd);
    EXPECT_EQ(uint32_t{got.len}, v.expected.len);
    EXPECT_EQ(uint32_t{got.id}, v.expected.id);
    EXPECT_EQ(uint64_t{got.thread}, v.expected.thread);
    EXPECT_EQ(uint32_t{got.magic}, v.expected.magic);
    EXPECT_EQ(uint32_t{got.flags}, v.expected.flags);
    EXPECT_EQ(memcmp(msg, &v.expected, sizeof v.expected), 0);
    const auto *payload = reinterpret_cast<const uint8_t *>(msg + 1);
    EXPECT_EQ(std::vector<uint8_t>(payload, payload + msg->len), v.payload);
  }
}

}  // namespace
