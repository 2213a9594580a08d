// RTP and RTCP endpoints on plain UDP sockets bound to exact ports, within their
// layers (rtpInit/rtcpInit .. rtcpEnd/rtpEnd). They hold the channel ports open and
// send announcements; nothing here needs the SIP loop, so writes from announcement
// threads go straight to sendto() under a small lock.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "sipkit.h"

namespace sipkit {

namespace {

std::uint32_t random32() {
  std::uint32_t v = 0;
  if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
    // getrandom does not fail for 4 bytes once the pool is ready; keep a fallback anyway
    v = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&v)) ^ static_cast<std::uint32_t>(getpid());
  }
  return v;
}

bool makeAddress(std::string_view address, std::uint16_t port, sockaddr_in& sa) {
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  std::string a(address);
  return inet_pton(AF_INET, a.c_str(), &sa.sin_addr) == 1;
}

int openBound(std::string_view address, std::uint16_t port, Status& st) {
  sockaddr_in sa;
  if (port == 0 || !makeAddress(address, port, sa)) {
    st = Status::badArgument;
    return -1;
  }
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    st = Status::systemError;
    return -1;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    st = Status::systemError;
    return -1;
  }
  st = Status::ok;
  return fd;
}

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// What an RTP and an RTCP endpoint have alike: the bound socket, closed with the endpoint,
// and the far address, set from any thread under the lock that sending takes.
struct UdpEnd {
  int fd = -1;
  std::uint16_t port = 0;
  std::mutex mutex;
  bool haveRemote = false;
  sockaddr_in remote{};

  UdpEnd() = default;
  UdpEnd(const UdpEnd&) = delete;
  UdpEnd& operator=(const UdpEnd&) = delete;
  ~UdpEnd() {
    if (fd >= 0) close(fd);
  }
  Status setRemote(std::string_view address, std::uint16_t remotePort) {
    sockaddr_in sa;
    if (remotePort == 0 || !makeAddress(address, remotePort, sa)) return Status::badArgument;
    std::lock_guard lock(mutex);
    remote = sa;
    haveRemote = true;
    return Status::ok;
  }
};

// How often each layer was initialised and not yet ended (never below 0).
std::atomic<int> g_rtpLayer{0};
std::atomic<int> g_rtcpLayer{0};

void layerEnd(std::atomic<int>& layer) {
  int n = layer.load();
  while (n > 0 && !layer.compare_exchange_weak(n, n - 1)) {
  }
}

}  // namespace

Status rtpInit() {
  // The layer's transport: the system must give the process a datagram socket.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Status::systemError;
  close(fd);
  ++g_rtpLayer;
  return Status::ok;
}

void rtpEnd() { layerEnd(g_rtpLayer); }

Status rtcpInit() {
  if (g_rtpLayer.load() <= 0) return Status::badState;
  ++g_rtcpLayer;
  return Status::ok;
}

void rtcpEnd() { layerEnd(g_rtcpLayer); }

struct RtpSession::Impl : UdpEnd {
  std::uint32_t ssrc = 0;
  std::uint16_t seq = 0;
};

RtpSession::RtpSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

RtpSession::~RtpSession() = default;

std::unique_ptr<RtpSession> RtpSession::open(std::uint16_t port, Status* status, std::uint32_t ssrcPattern,
                                             std::uint32_t ssrcMask, std::string_view localAddress) {
  if (g_rtpLayer.load() <= 0) {
    if (status) *status = Status::badState;
    return nullptr;
  }
  Status st;
  int fd = openBound(localAddress, port, st);
  if (status) *status = st;
  if (fd < 0) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->fd = fd;
  impl->port = port;
  impl->ssrc = (random32() & ~ssrcMask) | (ssrcPattern & ssrcMask);
  impl->seq = static_cast<std::uint16_t>(random32());
  return std::unique_ptr<RtpSession>(new RtpSession(std::move(impl)));
}

std::uint32_t RtpSession::ssrc() const { return impl_->ssrc; }
std::uint16_t RtpSession::port() const { return impl_->port; }

Status RtpSession::setRemoteAddress(std::string_view address, std::uint16_t port) {
  return impl_->setRemote(address, port);
}

Status RtpSession::packPcmu(std::uint8_t* buffer, std::size_t size, std::uint32_t timestamp, bool marker,
                            std::uint8_t payloadType, std::size_t headerLength) {
  if (!buffer || headerLength < pcmuHeaderLength || size < headerLength || payloadType > 127)
    return Status::badArgument;
  std::memset(buffer, 0, headerLength);
  buffer[0] = 0x80;  // version 2, no padding, no extension, no CSRC
  buffer[1] = static_cast<std::uint8_t>((marker ? 0x80 : 0) | payloadType);
  put32(buffer + 4, timestamp);
  return Status::ok;
}

int RtpSession::write(std::uint8_t* packet, std::size_t length) {
  if (!packet || length < pcmuHeaderLength || (packet[0] >> 6) != 2) return -1;
  std::lock_guard lock(impl_->mutex);
  if (!impl_->haveRemote) return -1;
  put16(packet + 2, ++impl_->seq);
  put32(packet + 8, impl_->ssrc);
  ssize_t n = sendto(impl_->fd, packet, length, 0, reinterpret_cast<const sockaddr*>(&impl_->remote),
                     sizeof impl_->remote);
  return n < 0 ? -1 : static_cast<int>(n);
}

struct RtcpSession::Impl : UdpEnd {
  std::uint32_t ssrc = 0;
  std::string cname;
};

RtcpSession::RtcpSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

RtcpSession::~RtcpSession() = default;

std::unique_ptr<RtcpSession> RtcpSession::open(std::uint16_t port, std::uint32_t ssrc, std::string_view cname,
                                               Status* status, std::string_view localAddress) {
  if (g_rtcpLayer.load() <= 0) {
    if (status) *status = Status::badState;
    return nullptr;
  }
  if (cname.empty() || cname.size() > 255) {
    if (status) *status = Status::badArgument;
    return nullptr;
  }
  Status st;
  int fd = openBound(localAddress, port, st);
  if (status) *status = st;
  if (fd < 0) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->fd = fd;
  impl->port = port;
  impl->ssrc = ssrc;
  impl->cname = std::string(cname);
  return std::unique_ptr<RtcpSession>(new RtcpSession(std::move(impl)));
}

std::uint32_t RtcpSession::ssrc() const { return impl_->ssrc; }
std::uint16_t RtcpSession::port() const { return impl_->port; }
std::string RtcpSession::cname() const { return impl_->cname; }

Status RtcpSession::setRemoteAddress(std::string_view address, std::uint16_t port) {
  return impl_->setRemote(address, port);
}

Status RtcpSession::sendReport() {
  // Compound packet: empty receiver report, then SDES with one CNAME chunk.
  std::uint8_t pkt[8 + 8 + 2 + 255 + 4];
  std::size_t n = 0;
  pkt[n++] = 0x80;  // V=2, RC=0
  pkt[n++] = 201;   // RR
  put16(pkt + n, 1);
  n += 2;
  put32(pkt + n, impl_->ssrc);
  n += 4;
  std::size_t sdes = n;
  pkt[n++] = 0x81;  // V=2, SC=1
  pkt[n++] = 202;   // SDES
  n += 2;           // length, below
  put32(pkt + n, impl_->ssrc);
  n += 4;
  pkt[n++] = 1;  // CNAME
  pkt[n++] = static_cast<std::uint8_t>(impl_->cname.size());
  std::memcpy(pkt + n, impl_->cname.data(), impl_->cname.size());
  n += impl_->cname.size();
  pkt[n++] = 0;  // end of items, then pad to a 32-bit boundary
  while ((n - sdes) % 4 != 0) pkt[n++] = 0;
  put16(pkt + sdes + 2, static_cast<std::uint16_t>((n - sdes) / 4 - 1));

  std::lock_guard lock(impl_->mutex);
  if (!impl_->haveRemote) return Status::badState;
  ssize_t sent = sendto(impl_->fd, pkt, n, 0, reinterpret_cast<const sockaddr*>(&impl_->remote),
                        sizeof impl_->remote);
  return sent == static_cast<ssize_t>(n) ? Status::ok : Status::sendFailed;
}

}  // namespace sipkit
