// One TCP conversation per proxied connection, with names and credentials.
#include "capture/pcap_capture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace quor_tool {

namespace {

// Records proxied connections as TCP conversations, giving Unix-domain sockets made-up IPv4
// endpoints and name records with their paths. connected() picks both endpoints and creates a flow
// under the connection's number; data(), ended() and broke() look it up and stamp each event with
// the wall clock, and closed() ends both sides and forgets it. Calls for a number without a flow
// do nothing.
Endpoint inet_endpoint(const sockaddr_storage &storage) {
  const auto *in = reinterpret_cast<const sockaddr_in *>(&storage);
  return {ntohl(in->sin_addr.s_addr), ntohs(in->sin_port)};
}

}  // namespace

PcapCapture::PcapCapture(AsyncWriter &out, const Address &listen, const Address &to)
    : out_(out), listen_(listen), to_(to) {
  // Has to precede the name record below, as the section header opens a pcapng file.
  out_.start(std::string("quor ") + QUOR_VERSION, "quor-monitor " + listen.text + " -> " + to.text);
  if (to_.family() == AF_UNIX) out_.names({{kSyntheticServerIp, to_.unix_path()}});
}

void PcapCapture::connected(int number, int client_fd, bool refused) {
  // The made-up endpoints are defaults; a TCP side replaces its own below.
  Endpoint client = synthetic_client(number);
  Endpoint server = {kSyntheticServerIp, kSyntheticServerPort};
  if (to_.family() == AF_INET) server = inet_endpoint(to_.storage);
  std::string comment = "quor conn " + std::to_string(number) + ": " + listen_.text + " -> " + to_.text;
  if (listen_.family() == AF_INET) {
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    // When the peer's address can't be had, the made-up client stays and the connection is still
    // recorded.
    if (getpeername(client_fd, reinterpret_cast<sockaddr *>(&peer), &size) == 0 &&
        peer.ss_family == AF_INET) {
      client = inet_endpoint(peer);
    }
  } else {
    out_.names({{client.ip, "client " + std::to_string(number) + " of " + listen_.unix_path()}});
    ucred cred{};
    socklen_t size = sizeof cred;
    // On Linux these are the credentials from when the client connected; a failure only leaves
    // them out of the comment.
    if (getsockopt(client_fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0) {
      comment += "; client pid " + std::to_string(cred.pid) + " uid " + std::to_string(cred.uid) + " gid " +
                 std::to_string(cred.gid);
    }
  }
  auto flow = std::make_unique<TcpFlow>(out_, client, server, static_cast<uint32_t>(number));
  if (refused) {
    flow->refused(wall_clock_us(), comment + "; the server could not be reached");
  } else {
    flow->open(wall_clock_us(), comment);
  }
  flows_[number] = std::move(flow);
}

void PcapCapture::data(int number, TcpFlow::Side from, const uint8_t *bytes, size_t size,
                       const std::string &comment) {
  auto it = flows_.find(number);
  if (it != flows_.end()) it->second->data(from, wall_clock_us(), bytes, size, comment);
}

void PcapCapture::ended(int number, TcpFlow::Side side) {
  auto it = flows_.find(number);
  if (it != flows_.end()) it->second->fin(side, wall_clock_us());
}

void PcapCapture::broke(int number, TcpFlow::Side side) {
  auto it = flows_.find(number);
  if (it != flows_.end()) it->second->reset(side, wall_clock_us());
}

void PcapCapture::closed(int number) {
  auto it = flows_.find(number);
  if (it == flows_.end()) return;
  // One reading serves both sides, so their FINs carry the same time.
  const uint64_t now = wall_clock_us();
  it->second->fin(TcpFlow::kClient, now);
  it->second->fin(TcpFlow::kServer, now);
  flows_.erase(it);
}

}  // namespace quor_tool
