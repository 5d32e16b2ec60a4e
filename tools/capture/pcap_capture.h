// The monitor's pcapng capture: each proxied connection as one TCP conversation.
#ifndef QUOR_TOOL_CAPTURE_PCAP_CAPTURE_H
#define QUOR_TOOL_CAPTURE_PCAP_CAPTURE_H

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <string>

#include "address.h"
#include "capture/pcapng.h"
#include "capture/tcp_flow.h"

namespace quor_tool {

// Addresses in the capture: a TCP side keeps its real address; a Unix-domain
// server appears as 127.0.0.1:20821 and each Unix-domain client as
// synthetic_client(N), with name records that give the socket paths.
class PcapCapture {
 public:
  // Writes the section header at once into `out`, which stays the caller's.
  PcapCapture(AsyncWriter &out, const Address &listen, const Address &to);

  // Connection `number` was accepted as `client_fd`; `refused` when the server
  // could not be reached.
  void connected(int number, int client_fd, bool refused);
  // `size` bytes read from one side; `comment` goes on the first packet.
  void data(int number, TcpFlow::Side from, const uint8_t *bytes, size_t size,
            const std::string &comment = "");
  // One side ended its sending (FIN), or its connection broke (RST).
  void ended(int number, TcpFlow::Side side);
  void broke(int number, TcpFlow::Side side);
  // The monitor closed the connection: each side that has not ended does now.
  void closed(int number);

 private:
  PcapngWriter out_;
  Address listen_;
  Address to_;
  std::map<int, std::unique_ptr<TcpFlow>> flows_;
};

}  // namespace quor_tool

#endif  // QUOR_TOOL_CAPTURE_PCAP_CAPTURE_H
