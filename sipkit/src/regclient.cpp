// Registration clients: our own state machine over libre's stateful requests. Each
// regClientRegister() sends one REGISTER; nothing is refreshed or retried by itself.
// The REGISTER is composed in libre's send hook, after the Via line, so the
// application's message-to-send hook sees (and may extend) the exact text sent.
#include <cstring>

#include "internal.h"
#include "text.h"

namespace sipkit {

// Any value outside the listed enumerators is shown as "Undefined".
const char* regClientStateName(RegClientState s) {
  switch (s) {
    case RegClientState::idle: return "Idle";
    case RegClientState::terminated: return "Terminated";
    case RegClientState::registering: return "Registering";
    case RegClientState::redirected: return "Redirected";
    case RegClientState::unauthenticated: return "Unauthenticated";
    case RegClientState::registered: return "Registered";
    case RegClientState::failed: return "Failed";
    case RegClientState::msgSendFailure: return "Msg Send Failure";
  }
  return "Undefined";
}

namespace {

// TLS is chosen when either the transport parameter is "tls" or the scheme is "sips"; any other
// transport value falls back to UDP.
Transport registrarTransport(const SipUri& r) {
  if (r.transport == "tls" || r.scheme == "sips") return Transport::tls;
  if (r.transport == "tcp") return Transport::tcp;
  return Transport::udp;
}

// libre calls this while building the REGISTER, with mb holding only the request line and Via. The
// handler rebuilds those lines plus the kit headers as an outgoing Message and lets the
// messageToSend hook change it. It then appends to mb everything after the original prefix. A hook
// that alters the request line or Via makes the send fail with EPROTO.
int regSendHandler(enum sip_transp, const struct sa*, const struct sa*, struct mbuf* mb, void* arg) {
  auto* c = static_cast<RegClient*>(arg);
  Stack::Impl& s = *c->stack;
  // libre has written the request line and Via
  std::string prefix(reinterpret_cast<const char*>(mb->buf), mb->end);
  std::size_t l1 = prefix.find("\r\n");
  std::size_t l2 = l1 == std::string::npos ? l1 : prefix.find("\r\n", l1 + 2);
  if (l2 == std::string::npos || prefix.compare(l1 + 2, 5, "Via: ") != 0) {
    s.log(logError, "sipkit: unexpected REGISTER prefix from libre");
    return EPROTO;
  }
  using H = Message::Impl::Header;
  std::vector<H> hs;
  // The value runs from l1+7 (CRLF plus the 5-character "Via: ") to l2. Max-Forwards, Contact and
  // Expires are marked replaceable by setHeader; Via, To, From, Call-ID, CSeq and the
  // authorization header are not.
  hs.push_back({"Via", prefix.substr(l1 + 7, l2 - l1 - 7), true, false});
  hs.push_back({"Max-Forwards", "70", true, true});
  hs.push_back({"To", c->to->text(), true, false});
  // The tag goes onto a copy, so the stored From stays tag-less and every REGISTER from this
  // client carries the same fromTag.
  NameAddr from = *c->from;
  from.params += ";tag=" + c->fromTag;
  hs.push_back({"From", from.text(), true, false});
  hs.push_back({"Call-ID", c->callId, true, false});
  // sendRegister has already incremented cseq before calling sip_request, so this is the new
  // number.
  hs.push_back({"CSeq", std::to_string(c->cseq) + " REGISTER", true, false});
  hs.push_back({"Contact", c->contact->text(), true, true});
  if (c->expires) hs.push_back({"Expires", std::to_string(*c->expires), true, true});
  if (!c->authHeaderName.empty()) hs.push_back({c->authHeaderName, c->authHeaderValue, true, false});
  Message m = makeOutgoing(true, prefix.substr(0, l1), std::move(hs));

  s.notify(s.regH.messageToSend, RegClientHandle{c->id}, m);

  std::string text = m.text();
  // The prefix only differs if the hook replaced the start line or Via. Only the bytes after the
  // prefix are written, because mb already holds the prefix.
  if (text.compare(0, prefix.size(), prefix) != 0) {
    s.log(logError, "sipkit: REGISTER request line or Via changed by the application; not sent");
    return EPROTO;
  }
  return mbuf_write_mem(mb, reinterpret_cast<const uint8_t*>(text.data()) + prefix.size(),
                        text.size() - prefix.size());
}

// The client is looked up again by id instead of trusting arg, because the application may have
// terminated it. Every response goes to messageReceived first, and ended is checked again after
// that hook. Provisional responses below 200 change no state. With no message, ETIMEDOUT gives
// failed and any other error gives msgSendFailure.
void regRespHandler(int err, const sip_msg* msg, void* arg) {
  auto* raw = static_cast<RegClient*>(arg);
  Stack::Impl& s = *raw->stack;
  auto c = s.client(RegClientHandle{raw->id});
  if (!c || c->ended) return;
  RegClientHandle h{c->id};
  RegClientState next;
  RegClientReason reason = RegClientReason::responseReceived;
  if (msg) {
    s.watchConnection(msg);
    Message m = messageFromLibre(msg);
    s.notify(s.regH.messageReceived, h, static_cast<const Message&>(m));
    if (c->ended || msg->scode < 200) return;
    if (msg->scode < 300) {
      next = RegClientState::registered;
      c->challenge.reset();
    } else if (msg->scode < 400) {
      next = RegClientState::redirected;
    } else if (msg->scode == 401 || msg->scode == 407) {
      // A 401 or 407 with no parsable challenge fails the client.
      auto ch = parseChallenge(m);
      if (!ch) {
        next = RegClientState::failed;
        c->challenge.reset();
      } else if (c->sentWithCredentials && !ch->stale) {
        // the same credentials would only be refused again
        next = RegClientState::failed;
        reason = RegClientReason::credentialsRejected;
        c->challenge.reset();
      } else {
        // A new nonce restarts the count, so the next digestAuthorization uses nc 1. A stale
        // challenge repeating the same nonce keeps counting.
        if (!c->challenge || c->challenge->nonce != ch->nonce) c->nc = 0;
        c->challenge = ch;
        // Nothing is resent automatically; the application answers with regClientAuthenticate.
        next = RegClientState::unauthenticated;
      }
    } else {
      next = RegClientState::failed;
      c->challenge.reset();
    }
  } else if (err == ETIMEDOUT) {
    next = RegClientState::failed;
    reason = RegClientReason::timeout;
  } else {
    next = RegClientState::msgSendFailure;
    reason = RegClientReason::transportError;
  }
  s.setClientState(*c, next, reason);
}

}  // namespace

// Returns null for unknown ids and for terminated clients, which terminateClient erases.
std::shared_ptr<RegClient> Stack::Impl::client(RegClientHandle h) {
  auto it = clients.find(static_cast<std::uint64_t>(h));
  return it == clients.end() ? nullptr : it->second;
}

// The state is stored before the hook runs, so regClientState called inside the hook already sees
// it.
void Stack::Impl::setClientState(RegClient& c, RegClientState st, RegClientReason r) {
  c.state = st;
  notify(regH.stateChanged, RegClientHandle{c.id}, st, r);
}

// Needs From, To, Contact and a registrar, and no request in flight. The destination is the
// registrar's port, or 5061 for TLS and 5060 otherwise; it passes through routeOf before being
// encoded as libre's route URI, e.g. "sip:H:5060;transport=udp". Headers are written later, in
// regSendHandler.
Status Stack::Impl::sendRegister(const std::shared_ptr<RegClient>& c, bool withCredentials) {
  if (!c->from || !c->to || !c->contact || !c->registrar) return Status::badState;
  if (c->req) return Status::badState;  // one REGISTER at a time
  const SipUri& r = *c->registrar;
  Transport tp = registrarTransport(r);
  Endpoint dst{r.host, r.port ? r.port : static_cast<std::uint16_t>(tp == Transport::tls ? 5061 : 5060)};
  routeOf(*c, dst, tp);
  std::string routeText = "sip:" + dst.address + ":" + std::to_string(dst.port) + ";transport=" +
                          (tp == Transport::tls ? "tls" : tp == Transport::tcp ? "tcp" : "udp");
  struct pl routePl;
  pl_set_str(&routePl, routeText.c_str());
  struct uri route;
  if (uri_decode(&route, &routePl) != 0) return Status::badArgument;
  std::string ruri = r.text();

  // CSeq is restored only when credentials are missing; later failures (mbuf, sip_request) keep
  // the increment.
  std::uint32_t savedCseq = c->cseq;
  ++c->cseq;
  c->authHeaderName.clear();
  c->authHeaderValue.clear();
  if (withCredentials) {
    Credentials cr;
    bool have = false;
    if (authH.sharedSecret) {
      try {
        // regClientAuthenticate has already checked that a challenge exists. An exception thrown
        // by the hook counts as no credentials.
        have = authH.sharedSecret(RegClientHandle{c->id}, c->challenge->realm, cr);
      } catch (...) {
        have = false;
      }
    }
    if (!have || !text::isSafeValue(cr.user) || !text::isSafeValue(cr.password)) {
      c->cseq = savedCseq;
      return Status::badState;
    }
    // A proxy challenge is answered with Proxy-Authorization. ++c->nc increments the nonce count
    // before it is used in the digest.
    c->authHeaderName = c->challenge->proxy ? "Proxy-Authorization" : "Authorization";
    c->authHeaderValue = digestAuthorization(*c->challenge, cr, "REGISTER", ruri, ++c->nc, randomHex(8), authH.md5);
  }
  // Lets regRespHandler tell a refusal of sent credentials from a first challenge.
  c->sentWithCredentials = withCredentials;

  struct mbuf* empty = mbuf_alloc(1);
  if (!empty) return Status::systemError;
  // keep holds the RegClient alive through sip_request even if a hook erases it from clients.
  auto keep = c;  // the application may end the client from its hook
  int err = sip_request(&c->req, sip, true, "REGISTER", -1, ruri.c_str(), -1, &route, empty, 0, regSendHandler,
                        regRespHandler, c.get());
  mem_deref(empty);
  // The client was ended during sip_request, so the request is released and the state is not set
  // to registering.
  if (c->ended) {
    c->req = static_cast<struct sip_request*>(mem_deref(c->req));
    return err ? Status::sendFailed : Status::ok;
  }
  if (err) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "sipkit: REGISTER to %s not sent: %s", ruri.c_str(), std::strerror(err));
    log(logError, buf);
    // Clearing req keeps a later sendRegister from being refused as in flight.
    c->req = nullptr;
    return Status::sendFailed;
  }
  // This runs after sip_request returns, which is after messageToSend has already seen this
  // REGISTER.
  setClientState(*c, RegClientState::registering, RegClientReason::undefined);
  return Status::ok;
}

// ended is set first, so regRespHandler ignores any late response. Erasing the client makes its
// handle return badHandle. The object lives on while any shared_ptr, such as keep in sendRegister,
// still holds it.
Status Stack::Impl::terminateClient(const std::shared_ptr<RegClient>& c, bool notifyApp) {
  c->ended = true;
  c->req = static_cast<struct sip_request*>(mem_deref(c->req));  // libre finishes the transaction quietly
  clients.erase(c->id);
  c->state = RegClientState::terminated;
  if (notifyApp) notify(regH.stateChanged, RegClientHandle{c->id}, RegClientState::terminated, RegClientReason::localTerminate);
  return Status::ok;
}

// Refused once maxRegClients clients exist. Call-ID and from-tag are fixed here, so all REGISTERs
// of one client share them. CSeq starts at 0, so the first REGISTER carries 1. peakClients records
// the most clients alive at once.
Status Stack::regClientCreate(RegClientHandle& out) {
  return impl_->call([&] {
    Impl& s = *impl_;
    if (static_cast<int>(s.clients.size()) >= s.config.maxRegClients) return Status::outOfResources;
    auto c = std::make_shared<RegClient>();
    c->stack = &s;
    c->id = s.nextId++;
    c->callId = randomHex(16) + "@" + s.config.localAddress;
    c->fromTag = randomHex(8);
    c->cseq = 0;
    s.clients[c->id] = c;
    s.peakClients = std::max(s.peakClients, static_cast<int>(s.clients.size()));
    out = RegClientHandle{c->id};
    return Status::ok;
  });
}

namespace {
// Needs a host, and the full text must pass isSafeValue because it is copied into header lines.
bool usableAddress(const NameAddr& a) { return !a.uri.host.empty() && text::isSafeValue(a.text()); }
}  // namespace

Status Stack::regClientSetFrom(RegClientHandle h, const NameAddr& a) {
  return impl_->call([&] {
    auto c = impl_->client(h);
    if (!c) return Status::badHandle;
    if (!usableAddress(a)) return Status::badArgument;
    NameAddr v = a;
    v.params.clear();  // the kit owns the tag
    c->from = v;
    return Status::ok;
  });
}

// Unlike From, the To address keeps its parameters.
Status Stack::regClientSetTo(RegClientHandle h, const NameAddr& a) {
  return impl_->call([&] {
    auto c = impl_->client(h);
    if (!c) return Status::badHandle;
    if (!usableAddress(a)) return Status::badArgument;
    c->to = a;
    return Status::ok;
  });
}

Status Stack::regClientSetContact(RegClientHandle h, const NameAddr& a) {
  return impl_->call([&] {
    auto c = impl_->client(h);
    if (!c) return Status::badHandle;
    if (!usableAddress(a)) return Status::badArgument;
    c->contact = a;
    return Status::ok;
  });
}

// nullopt leaves Expires out of later REGISTERs, while 0 still writes "Expires: 0".
Status Stack::regClientSetExpires(RegClientHandle h, std::optional<std::uint32_t> seconds) {
  return impl_->call([&] {
    auto c = impl_->client(h);
    if (!c) return Status::badHandle;
    c->expires = seconds;
    return Status::ok;
  });
}

Status Stack::regClientSetRegistrar(RegClientHandle h, const SipUri& u) {
  return impl_->call([&] {
    auto c = impl_->client(h);
    if (!c) return Status::badHandle;
    struct sa probe;
    // no resolver: the registrar is an address
    if (sa_set_str(&probe, u.host.c_str(), 0) != 0 || !text::isSafeValue(u.text())) return Status::badArgument;
    c->registrar = u;
    return Status::ok;
  });
}

Status Stack::regClientRegister(RegClientHandle h) {
  return impl_->call([&] {
    auto c = impl_->client(h);
    if (!c) return Status::badHandle;
    // Sends without credentials; a stored challenge is left in place.
    return impl_->sendRegister(c, false);
  });
}

Status Stack::regClientAuthenticate(RegClientHandle h) {
  return impl_->call([&] {
    auto c = impl_->client(h);
    if (!c) return Status::badHandle;
    // Valid only after a 401 or 407 left the client unauthenticated with a stored challenge.
    if (c->state != RegClientState::unauthenticated || !c->challenge) return Status::badState;
    return impl_->sendRegister(c, true);
  });
}

Status Stack::regClientTerminate(RegClientHandle h) {
  return impl_->call([&] {
    auto c = impl_->client(h);
    if (!c) return Status::badHandle;
    return impl_->terminateClient(c, true);
  });
}

Status Stack::regClientState(RegClientHandle h, RegClientState& out) {
  return impl_->call([&] {
    auto c = impl_->client(h);
    // After regClientTerminate the handle is erased, so this returns badHandle rather than
    // terminated.
    if (!c) return Status::badHandle;
    out = c->state;
    return Status::ok;
  });
}

}  // namespace sipkit
