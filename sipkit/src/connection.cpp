// Connection objects. libre 1.1 keeps its TCP and TLS connections private, opens one on the
// first message to an address and picks it again by the peer's address; it takes no socket of
// ours and hands received bytes to nobody else. So an object is the application's handle on
// the one connection libre holds to its address: connect has libre open it by sending the
// keep-alive CRLFCRLF there (RFC 5626; peers answer or ignore it), and the kit follows that
// connection: a TLS one through the SSL libre creates for it (tls.cpp), a TCP one through its
// keep-alive in the wire trace (up) and libre's keep-alive notice (its end).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "internal.h"

namespace sipkit {

namespace {

constexpr std::uint64_t kConnectWaitMs = 64 * SIP_T1;  // a TCP connection not up by then has failed
// libre's keep-alive list tells of a connection's end; its ping interval is set as long as
// libre's timer takes it (about 40 days), so the kit only listens.
constexpr std::uint32_t kWatchIntervalSeconds = 4000000;
const char kPing[] = "\r\n\r\n";

bool sameEndpoint(const Endpoint& a, const Endpoint& b) { return a.port == b.port && a.address == b.address; }

// libre closed the TCP connection the object follows.
void watchEnded(int, void* arg) {
  auto* o = static_cast<ConnObj*>(arg);
  o->ka = nullptr;  // libre has released it
  if (o->stack) o->stack->endObject(*o, true);
}

void connectWaitOver(void* arg) {
  auto* o = static_cast<ConnObj*>(arg);
  if (o->stack && o->state == ConnectionState::connecting) o->stack->endObject(*o, true);
}

}  // namespace

const char* connectionStateName(ConnectionState s) {
  switch (s) {
    case ConnectionState::idle: return "Idle";
    case ConnectionState::ready: return "Ready";
    case ConnectionState::connecting: return "Connecting";
    case ConnectionState::tcpConnected: return "TCP Connected";
    case ConnectionState::closed: return "Closed";
    case ConnectionState::terminated: return "Terminated";
  }
  return "?";
}

std::shared_ptr<ConnObj> Stack::Impl::object(std::uint64_t id) {
  auto it = objects.find(id);
  return it == objects.end() ? nullptr : it->second;
}

void Stack::Impl::reportObject(ConnObj& o, ConnectionState st) {
  if (o.state == ConnectionState::terminated) return;
  o.state = st;
  auto keep = object(o.id);  // the handler may terminate it
  ConnectionStateHandler h = o.handler;
  notify(h, ConnectionHandle{o.id}, o.owner, st);
}

void Stack::Impl::objectUp(ConnObj& o) {
  if (o.state != ConnectionState::connecting) return;
  tmr_cancel(&o.connectTimer);
  reportObject(o, ConnectionState::tcpConnected);
}

void Stack::Impl::endObject(ConnObj& o, bool withClosed) {
  if (o.state == ConnectionState::terminated) return;
  auto keep = object(o.id);
  tmr_cancel(&o.connectTimer);
  o.ka = static_cast<struct sip_keepalive*>(mem_deref(o.ka));
  for (auto& [id, c] : tlsConns)
    if (c->object == o.id) c->object = 0;
  if (withClosed) reportObject(o, ConnectionState::closed);
  if (o.state == ConnectionState::terminated) return;  // the handler ended it
  objects.erase(o.id);
  reportObject(o, ConnectionState::terminated);
  o.stack = nullptr;
}

void Stack::Impl::watchConnection(const sip_msg* msg) {
  if (!msg || msg->tp != SIP_TRANSP_TCP || objects.empty()) return;
  Endpoint src = endpointOf(&msg->src);
  for (auto& [id, o] : objects) {
    if (o->tp != Transport::tcp || o->state != ConnectionState::tcpConnected || o->ka || !sameEndpoint(o->remote, src))
      continue;
    if (sip_keepalive_start(&o->ka, sip, msg, kWatchIntervalSeconds, watchEnded, o.get()) != 0) o->ka = nullptr;
  }
}

bool Stack::Impl::objectPing(bool tx, enum sip_transp tp, const struct sa* src, const struct sa* dst,
                             const uint8_t* pkt, size_t len) {
  if (!tx || len != 4 || std::memcmp(pkt, kPing, 4) != 0) return false;
  if (tp == SIP_TRANSP_TCP) {
    Endpoint remote = endpointOf(dst);
    std::vector<std::shared_ptr<ConnObj>> up;
    for (auto& [id, o] : objects)
      if (o->tp == Transport::tcp && o->state == ConnectionState::connecting && sameEndpoint(o->remote, remote)) up.push_back(o);
    for (auto& o : up) {
      o->local = endpointOf(src);
      o->localKnown = true;
      objectUp(*o);
    }
  }
  return true;  // not a SIP message: the application's trace does not see it
}

void Stack::Impl::routeOf(const RegClient& c, Endpoint& dst, Transport& tp) {
  if (c.connection) {
    auto o = object(c.connection);
    if (o && o->state != ConnectionState::idle) {
      dst = o->remote;
      tp = o->tp;
      return;
    }
  }
  if (tp != Transport::tls) return;
  auto it = reuseAliases.find(dst.address + ":" + std::to_string(dst.port));
  if (it == reuseAliases.end()) return;
  auto ct = tlsConns.find(it->second);
  if (ct != tlsConns.end() && ct->second->remoteKnown && ct->second->stack) dst = ct->second->remote;
}

Status Stack::connectionCreate(ConnectionStateHandler handler, void* owner, ConnectionHandle& out) {
  return impl_->call([&] {
    Impl& s = *impl_;
    if (static_cast<int>(s.objects.size()) >= s.config.maxConnections) return Status::outOfResources;
    auto o = std::make_shared<ConnObj>();
    o->stack = &s;
    o->id = s.nextId++;
    o->handler = std::move(handler);
    o->owner = owner;
    tmr_init(&o->connectTimer);
    s.objects[o->id] = o;
    s.peakObjects = std::max(s.peakObjects, static_cast<int>(s.objects.size()));
    out = ConnectionHandle{o->id};
    return Status::ok;
  });
}

Status Stack::connectionInit(ConnectionHandle h, Transport transport, const Endpoint& remote) {
  return impl_->call([&] {
    Impl& s = *impl_;
    auto o = s.object(static_cast<std::uint64_t>(h));
    if (!o) return Status::badHandle;
    if (o->state != ConnectionState::idle) return Status::badState;
    struct sa probe;
    if (transport == Transport::udp || remote.port == 0 || sa_set_str(&probe, remote.address.c_str(), remote.port) != 0)
      return Status::badArgument;
    if ((transport == Transport::tls && !s.tlsCtx) || (transport == Transport::tcp && !s.config.tcpEnabled))
      return Status::notSupported;
    o->tp = transport;
    o->remote = remote;
    s.reportObject(*o, ConnectionState::ready);
    return Status::ok;
  });
}

Status Stack::connectionConnect(ConnectionHandle h) {
  return impl_->call([&] {
    Impl& s = *impl_;
    auto o = s.object(static_cast<std::uint64_t>(h));
    if (!o) return Status::badHandle;
    if (o->state != ConnectionState::ready) return Status::badState;
    // libre holds one connection per address: a second object would follow the same one
    for (auto& [id, x] : s.objects)
      if (x != o && x->tp == o->tp && sameEndpoint(x->remote, o->remote) && x->state != ConnectionState::idle &&
          x->state != ConnectionState::ready)
        return Status::badState;
    struct sa dst;
    sa_set_str(&dst, o->remote.address.c_str(), o->remote.port);
    struct mbuf* mb = mbuf_alloc(4);
    if (!mb) return Status::systemError;
    (void)mbuf_write_mem(mb, reinterpret_cast<const uint8_t*>(kPing), 4);
    mb->pos = 0;
    s.reportObject(*o, ConnectionState::connecting);
    if (o->state != ConnectionState::connecting) {  // the handler ended it
      mem_deref(mb);
      return Status::ok;
    }
    if (o->tp == Transport::tcp) tmr_start(&o->connectTimer, kConnectWaitMs, connectWaitOver, o.get());
    clearNewSsl();
    int err = sip_send(s.sip, nullptr, o->tp == Transport::tls ? SIP_TRANSP_TLS : SIP_TRANSP_TCP, &dst, mb);
    mem_deref(mb);
    if (o->tp == Transport::tls && o->state == ConnectionState::connecting) {
      // a new connection (its SSL was created inside the send) or the one libre already had
      TlsConn* c = adoptNewTlsConn(s, takeNewSsl(), o->remote);
      if (!c) c = s.tlsConnTo(o->remote, false);
      if (c) {
        c->object = o->id;
        if (c->begun) s.objectUp(*o);
      } else if (!err) {
        err = ENOTCONN;
      }
    }
    clearNewSsl();
    if (err && o->state == ConnectionState::connecting) {
      char buf[160];
      std::snprintf(buf, sizeof buf, "sipkit: connection to %s:%u not opened: %s", o->remote.address.c_str(),
                    static_cast<unsigned>(o->remote.port), std::strerror(err));
      s.log(logWarning, buf);
      s.endObject(*o, true);
    }
    return Status::ok;
  });
}

Status Stack::connectionTerminate(ConnectionHandle h) {
  return impl_->call([&] {
    auto o = impl_->object(static_cast<std::uint64_t>(h));
    if (!o) return Status::badHandle;
    impl_->endObject(*o, false);
    return Status::ok;
  });
}

Status Stack::connectionState(ConnectionHandle h, ConnectionState& out) {
  return impl_->call([&] {
    auto o = impl_->object(static_cast<std::uint64_t>(h));
    if (!o) return Status::badHandle;
    out = o->state;
    return Status::ok;
  });
}

Status Stack::connectionLocalAddress(ConnectionHandle h, Endpoint& out) {
  return impl_->call([&] {
    Impl& s = *impl_;
    auto o = s.object(static_cast<std::uint64_t>(h));
    if (!o) return Status::badHandle;
    if (o->state != ConnectionState::tcpConnected) return Status::badState;
    if (o->tp == Transport::tls) {
      for (auto& [id, c] : s.tlsConns)
        if (c->object == o->id && tlsLocalAddress(*c, o->local)) o->localKnown = true;
    }
    if (!o->localKnown) return Status::notSupported;
    out = o->local;
    return Status::ok;
  });
}

Status Stack::regClientSetConnection(RegClientHandle h, ConnectionHandle conn) {
  return impl_->call([&] {
    auto c = impl_->client(h);
    if (!c) return Status::badHandle;
    if (conn != ConnectionHandle::none && !impl_->object(static_cast<std::uint64_t>(conn))) return Status::badHandle;
    c->connection = static_cast<std::uint64_t>(conn);
    return Status::ok;
  });
}

}  // namespace sipkit
