// The C that `quor schema c` generates for examples/wifi.json: its encode and
// decode of the scan reply against a memcpy of the same struct, and what they allocate.
#include <stdint.h>
#include <string.h>

#include <string>

#include "alloc_count.h"
#include "cases.h"
#include "fixtures.h"
#include "wifi.h"

namespace bench {

namespace {

// Each sample covers this many calls: one call is a few tens of nanoseconds,
// too short for the clock alone.
constexpr int kCallsPerSample = 100;
// A scan of a busy band: 8 networks with names of 4 to 11 bytes.
constexpr int kNetworks = 8;

class ScanReply : public Fixture {
 public:
  ScanReply() {
    memset(&reply_, 0, sizeof reply_);
    reply_.count = kNetworks;
    for (int i = 0; i < kNetworks; ++i) {
      wifi_bss &b = reply_.bss[i];
      const uint8_t mac[6] = {0x02, 0x5e, 0x10, 0x00, 0x00, static_cast<uint8_t>(i)};
      memcpy(b.bssid, mac, sizeof b.bssid);
      b.channel = static_cast<uint16_t>(36 + 4 * i);
      b.rssi = static_cast<int8_t>(-40 - 5 * i);
      b.band = WIFI_BAND_5G;
      b.security = WIFI_SECURITY_WPA2 | WIFI_SECURITY_WPA3;
      b.ssid_len = static_cast<size_t>(4 + i);
      memcpy(b.ssid, "network-abc", b.ssid_len);
    }
    reply_.has_scan_ms = true;
    reply_.scan_ms = 40;
    encoded_ = wifi_scan_reply_encode(&reply_, wire_, sizeof wire_);
  }
  bool ready() const { return encoded_ > 0; }
  bool encode() {
    bool ok = true;
    for (int i = 0; i < kCallsPerSample; ++i)
      ok &= wifi_scan_reply_encode(&reply_, out_, sizeof out_) == encoded_;
    return ok;
  }
  bool decode() {
    bool ok = true;
    for (int i = 0; i < kCallsPerSample; ++i)
      ok &= wifi_scan_reply_decode(wire_, static_cast<size_t>(encoded_), &decoded_) == 0;
    return ok && decoded_.count == kNetworks;
  }
  // What a daemon that sent its struct as it lies in memory would do, both ways.
  bool copy() {
    for (int i = 0; i < kCallsPerSample; ++i) {
      memcpy(raw_, &reply_, sizeof reply_);
      // Read back so that the copy is not dropped as dead.
      asm volatile("" : : "r"(raw_) : "memory");
    }
    return true;
  }
  bool copy_back() {
    for (int i = 0; i < kCallsPerSample; ++i) {
      memcpy(&decoded_, raw_, sizeof decoded_);
      asm volatile("" : : "r"(&decoded_) : "memory");
    }
    return decoded_.count == kNetworks;
  }

 private:
  wifi_scan_reply reply_;
  wifi_scan_reply decoded_;
  uint8_t wire_[WIFI_SCAN_REPLY_MAX_SIZE];
  uint8_t out_[WIFI_SCAN_REPLY_MAX_SIZE];
  uint8_t raw_[sizeof(wifi_scan_reply)];
  int encoded_ = 0;
};

ScanReply *g_scan = nullptr;

}  // namespace

void add_gen_c_cases(Bench &bench) {
  const std::string group = "generated C, wifi.scan reply of 8 networks, per 100 calls";
  g_scan = bench.own(std::make_unique<ScanReply>());
  if (!g_scan->ready()) {
    bench.add("gen_c_encode_scan", group, "wifi_scan_reply_encode", "quor", "", 1).unavailable =
        "the reply could not be encoded";
    return;
  }
  const int n = bench.per_pass(2000);
  bench.add_latency("memcpy_scan_out", group, "memcpy of struct wifi_scan_reply out", "floor", "", n,
                    [] { return g_scan->copy(); });
  bench.add_latency("gen_c_encode_scan", group, "wifi_scan_reply_encode", "quor", "memcpy_scan_out", n,
                    [] { return g_scan->encode(); });
  bench.add_latency("memcpy_scan_in", group, "memcpy of struct wifi_scan_reply in", "floor", "", n,
                    [] { return g_scan->copy_back(); });
  bench.add_latency("gen_c_decode_scan", group, "wifi_scan_reply_decode", "quor", "memcpy_scan_in", n,
                    [] { return g_scan->decode(); });
}

AllocRow gen_c_allocations() {
  AllocCounts c;
  if (g_scan != nullptr && g_scan->ready()) {
    alloc_count_start();
    g_scan->encode();
    g_scan->decode();
    c = alloc_count_stop();
  }
  return {"generated C, scan reply encode + decode", static_cast<double>(c.allocations) / kCallsPerSample,
          static_cast<double>(c.frees) / kCallsPerSample, 0};
}

}  // namespace bench
