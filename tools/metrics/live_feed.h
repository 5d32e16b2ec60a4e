// The pcapng stream `quor monitor --pcap -` writes, read as it arrives and fed
// into the figures: each TCP flow's two directions decoded into messages.
#ifndef QUOR_TOOL_METRICS_LIVE_FEED_H
#define QUOR_TOOL_METRICS_LIVE_FEED_H

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "frame.h"
#include "message.h"
#include "metrics/model.h"

namespace quor_tool::metrics {

class LiveFeed {
 public:
  explicit LiveFeed(Model &model) : model_(model) {}
  // The next bytes of the stream; false with `why` when they are not the
  // pcapng the monitor writes (Ethernet, IPv4, TCP).
  bool feed(const uint8_t *data, size_t size, std::string *why);
  // The stream ended: whatever is still open ends with it.
  void finish();
  // The time of the last packet, on the model's clock (ns).
  int64_t last_ns() const { return last_ns_; }

 private:
  struct Flow {
    int number = 0;
    bool fin[kSides] = {};
    std::unique_ptr<StreamDecoder> decoder[kSides];
  };
  using Key = std::tuple<uint32_t, uint16_t, uint32_t, uint16_t>;  // from ip, port, to ip, port
  bool block(uint32_t type, const uint8_t *body, size_t size, std::string *why);
  void packet(const uint8_t *frame, size_t size, int64_t ns, const std::string &comment);
  void open_flow(const Key &client_to_server, int64_t ns, const std::string &comment);
  void end_flow(std::map<Key, Flow>::iterator it);

  Model &model_;
  Bytes pending_;
  bool have_section_ = false;
  bool big_ = false;
  std::map<Key, Flow> flows_;  // keyed by the client-to-server direction
  int next_number_ = 1;
  int64_t now_ns_ = 0, last_ns_ = 0;
};

// The client credentials a monitor noted for the connections of a pcapng
// capture it wrote, by connection number; none for any other capture.
std::map<int, Credentials> monitor_credentials(const Bytes &pcapng);

}  // namespace quor_tool::metrics

#endif  // QUOR_TOOL_METRICS_LIVE_FEED_H
