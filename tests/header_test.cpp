// The wire header: byte order of its fields, the sender's rules and message ids.
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal.h"
#include "support.h"
#include "wire.h"

namespace {

using quor::detail::apply_sender_rules;
using quor::detail::cached_pid;
using quor::detail::next_message_id;

std::vector<uint8_t> bytes_of(const quor_message_header_t &hdr) {
  const auto *p = reinterpret_cast<const uint8_t *>(&hdr);
  return {p, p + sizeof hdr};
}

// A header in host order with every field distinct, and the bytes it must
// have on the wire. The uninterpreted bytes carry a pattern of their own.
quor_message_header_t distinct_header() {
  quor_message_header_t hdr;
  memset(&hdr, 0, sizeof hdr);
  hdr.cmd = 0x0102;
  hdr.app0 = 0xA0;
  hdr.src = 0x03;
  hdr.app1 = 0xA1;
  hdr.dst = 0x05;
  hdr.dest = 0x06;
  for (int i = 0; i < 7; ++i) hdr.app2[i] = static_cast<uint8_t>(0xB0 + i);
  hdr.status = 0x0E;
  for (int i = 0; i < 5; ++i) hdr.app3[i] = static_cast<uint8_t>(0xC0 + i);
  hdr.len = 5;
  hdr.id = 0x0A0B0C0D;
  hdr.thread = 0x1122334455667788ull;
  hdr.magic = QUOR_MESSAGE_MAGIC;
  hdr.flags = 0x80000013;
  return hdr;
}

const std::vector<uint8_t> kDistinctWire = quor_test::hex_bytes(
    "0102 a0 03 a1 05 06 b0b1b2b3b4b5b6 0e c0c1c2c3c4"
    "00000005 0a0b0c0d 1122334455667788 12345678 80000013");

TEST(Header, HtonWritesEveryWideFieldBigEndian) {
  ASSERT_EQ(kDistinctWire.size(), sizeof(quor_message_header_t));
  quor_message_header_t hdr = distinct_header();
  quor_header_hton(&hdr);
  EXPECT_EQ(bytes_of(hdr), kDistinctWire);
}

TEST(Header, NtohReadsEveryWideFieldBigEndian) {
  quor_message_header_t hdr;
  memcpy(&hdr, kDistinctWire.data(), sizeof hdr);
  quor_header_ntoh(&hdr);
  EXPECT_EQ(bytes_of(hdr), bytes_of(distinct_header()));
  EXPECT_EQ(hdr.cmd, 0x0102);
  EXPECT_EQ(hdr.len, 5u);
  EXPECT_EQ(hdr.id, 0x0A0B0C0Du);
  EXPECT_EQ(hdr.thread, 0x1122334455667788ull);
  EXPECT_EQ(hdr.magic, QUOR_MESSAGE_MAGIC);
  EXPECT_EQ(hdr.flags, 0x80000013u);
}

TEST(Header, ConversionsWorkAtAnyAddressAndRoundTrip) {
  // Headers live at odd offsets inside received data; every start offset within
  // a word must convert the same, and the inverse must restore all 44 bytes.
  alignas(8) uint8_t storage[sizeof(quor_message_header_t) + 8];
  for (size_t offset = 0; offset < 8; ++offset) {
    SCOPED_TRACE(offset);
    memset(storage, 0xEE, sizeof storage);
    auto *hdr = reinterpret_cast<quor_message_header_t *>(storage + offset);
    quor_message_header_t original = distinct_header();
    memcpy(hdr, &original, sizeof original);
    quor_header_hton(hdr);
    EXPECT_EQ(std::vector<uint8_t>(storage + offset, storage + offset + sizeof original), kDistinctWire);
    quor_header_ntoh(hdr);
    EXPECT_EQ(memcmp(hdr, &original, sizeof original), 0);
    // Nothing outside the header is touched.
    for (size_t i = 0; i < sizeof storage; ++i) {
      if (i < offset || i >= offset + sizeof original) { EXPECT_EQ(storage[i], 0xEE) << i; }
    }
  }
}

TEST(Header, SwapExchangesOnlySrcAndDst) {
  quor_message_header_t hdr = distinct_header();
  hdr.src = 1;
  hdr.dst = 2;
  const std::vector<uint8_t> before = bytes_of(hdr);
  quor_swap_src_dst(&hdr);
  EXPECT_EQ(hdr.src, 2);
  EXPECT_EQ(hdr.dst, 1);
  std::vector<uint8_t> expected = before;
  std::swap(expected[3], expected[5]);
  EXPECT_EQ(bytes_of(hdr), expected);
  quor_swap_src_dst(&hdr);
  EXPECT_EQ(bytes_of(hdr), before);
}

TEST(Header, HelpersIgnoreNullHeader) {
  // Reaching the end is the result: none of them may dereference.
  quor_header_hton(nullptr);
  quor_header_ntoh(nullptr);
  quor_swap_src_dst(nullptr);
  SUCCEED();
}

// An id of this process whose low byte is `counter`.
uint32_t id_with_counter(uint32_t counter) {
  return (static_cast<uint32_t>(cached_pid) & 0xFFFFFFu) << 8 | (counter & 0xFFu);
}

TEST(SenderRules, FlagsGetBitsOneAndTwoUnlessTwoIsSet) {
  struct Case {
    uint32_t in;
    uint32_t out;
  };
  const Case cases[] = {
      {0, 3}, {1, 3}, {2, 2}, {0x10, 0x13}, {0x12, 0x12}, {0xFFFFFFFD, 0xFFFFFFFF}, {3, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.in);
    quor_message_header_t hdr = distinct_header();
    hdr.id = 7;
    hdr.flags = c.in;
    apply_sender_rules(&hdr);
    EXPECT_EQ(hdr.flags, c.out);
  }
}

TEST(SenderRules, MagicIsSetWhateverTheHeaderHeld) {
  for (uint32_t magic : {0u, 0x78563412u, QUOR_MESSAGE_MAGIC}) {
    SCOPED_TRACE(magic);
    quor_message_header_t hdr = distinct_header();
    hdr.magic = magic;
    apply_sender_rules(&hdr);
    EXPECT_EQ(hdr.magic, QUOR_MESSAGE_MAGIC);
  }
}

TEST(SenderRules, OnlyZeroIdTakesAFreshId) {
  // The counter is shared by the whole process and may stand anywhere: compare
  // with ids taken just before and after.
  quor_message_header_t hdr = distinct_header();
  const std::vector<uint8_t> untouched = bytes_of(hdr);

  uint32_t before = next_message_id();
  hdr.id = 7;
  apply_sender_rules(&hdr);
  EXPECT_EQ(hdr.id, 7u);
  EXPECT_EQ(next_message_id(), id_with_counter(before + 1)) << "a kept id must not use up a counter value";

  before = next_message_id();
  hdr.id = 0;
  apply_sender_rules(&hdr);
  EXPECT_EQ(hdr.id, id_with_counter(before + 1));
  EXPECT_EQ(next_message_id(), id_with_counter(before + 2));

  // Apart from id, magic and flags the header is left alone.
  hdr.id = distinct_header().id;
  hdr.flags = distinct_header().flags;
  EXPECT_EQ(bytes_of(hdr), untouched);
}

TEST(MessageId, CarriesLoadTimePidAndWrapsAfter256) {
  EXPECT_EQ(cached_pid, getpid());
  const uint32_t first = next_message_id();
  EXPECT_EQ(first >> 8, static_cast<uint32_t>(getpid()) & 0xFFFFFFu);
  uint32_t previous = first;
  int wraps = 0;
  for (uint32_t i = 1; i <= 300; ++i) {
    uint32_t id = next_message_id();
    ASSERT_EQ(id, id_with_counter(first + i)) << i;
    if ((previous & 0xFF) == 0xFF) {
      // 255 is followed by 0: the id falls back below its predecessor.
      EXPECT_EQ(id & 0xFF, 0u);
      EXPECT_LT(id, previous);
      ++wraps;
    }
    if (i == 256) { EXPECT_EQ(id, first) << "an id recurs after 256 ids"; }
    previous = id;
  }
  EXPECT_GE(wraps, 1);
}

TEST(MessageId, OnlyLow24BitsOfPidAreUsed) {
  const int saved = cached_pid;
  struct Case {
    int pid;
    uint32_t upper;
  };
  const Case cases[] = {{1234, 0x4D2}, {0x7ABCDEF1, 0xBCDEF1}, {0x01000000, 0}, {0xFFFFFF, 0xFFFFFF}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pid);
    cached_pid = c.pid;
    uint32_t before = next_message_id();
    EXPECT_EQ(before >> 8, c.upper);
    EXPECT_EQ(next_message_id(), (c.upper << 8) | ((before + 1) & 0xFF));
  }
  cached_pid = saved;
}

TEST(MessageId, FreshlyLoadedLibraryStartsAtPidTimes256PlusOne) {
  // Only a newly loaded copy shows the counter's starting value: load one in a
  // child and read the id of its first message off the wire.
  std::string out = quor_test::run_in_child([] {
    quor_test::SendFunction send = quor_test::fresh_library_send();
    int fds[2];
    if (send == nullptr || socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
    for (int i = 0; i < 2; ++i) {
      quor_message_header_t hdr;
      memset(&hdr, 0, sizeof hdr);
      uint8_t wire[sizeof hdr];
      int rc = send(fds[0], &hdr, nullptr);
      if (rc != 0 || read(fds[1], wire, sizeof wire) != static_cast<ssize_t>(sizeof wire)) {
        printf("send %d failed: %d\n", i, rc);
        return;
      }
      printf("pid %d id %x\n", static_cast<int>(getpid()), quor_wire::header_from_wire(wire).id);
    }
  });
  int pid[2] = {0, 0};
  unsigned id[2] = {0, 0};
  ASSERT_EQ(sscanf(out.c_str(), "pid %d id %x\npid %d id %x", &pid[0], &id[0], &pid[1], &id[1]), 4) << out;
  const uint32_t base = (static_cast<uint32_t>(pid[0]) & 0xFFFFFFu) << 8;
  EXPECT_EQ(id[0], base | 1) << out;
  EXPECT_EQ(id[1], base | 2) << out;
}

TEST(MessageId, ConcurrentThreadsNeverShareAnId) {
  // 256 ids taken at once by several threads must be 256 different ids: a
  // counter advanced in two steps would hand some value out twice.
  constexpr int kThreads = 8;
  constexpr int kPerThread = 256 / kThreads;
  constexpr int kRounds = 50;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<uint32_t> ids(256);
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int i = 0; i < kPerThread; ++i) ids[t * kPerThread + i] = next_message_id();
      });
    }
    for (std::thread &th : threads) th.join();
    std::set<uint32_t> distinct(ids.begin(), ids.end());
    ASSERT_EQ(distinct.size(), ids.size()) << "round " << round;
    for (uint32_t id : ids) ASSERT_EQ(id >> 8, static_cast<uint32_t>(cached_pid) & 0xFFFFFFu);
  }
}

}  // namespace
