// Incoming call legs over libre's sipsess. A request hook, registered ahead of the
// session socket, hands every in-dialog request (ACK, BYE, re-INVITE, ...) to the
// application before libre acts on it; new INVITEs arrive through the session
// socket's connect handler. Until the application answers, an INVITE is held in a
// server transaction of our own, so retransmissions and CANCEL are handled.
//
// Responses are written by libre; the message-to-send hook gets a copy composed the
// same way from the same request, so its text is the text libre sends.
#include <cstring>

#include "internal.h"
#include "text.h"

namespace sipkit {

// Returns "Undefined" for any value outside the listed states.
const char* callLegStateName(CallLegState s) {
  switch (s) {
    case CallLegState::idle: return "Idle";
    case CallLegState::inviting: return "Inviting";
    case CallLegState::redirected: return "Redirected";
    case CallLegState::offering: return "Offering";
    case CallLegState::accepted: return "Accepted";
    case CallLegState::connected: return "Connected";
    case CallLegState::disconnected: return "Disconnected";
    case CallLegState::disconnecting: return "Disconnecting";
    case CallLegState::terminated: return "Terminated";
    case CallLegState::unauthenticated: return "Unauthenticated";
    case CallLegState::remoteAccepted: return "Remote Accepted";
  }
  return "Undefined";
}

namespace {

using H = Message::Impl::Header;

std::string headerValueText(const pl& p) { return plString(p); }

// Output longer than 127 characters is cut off by the fixed buffer.
std::string printed(const char* fmt, const void* a, const char* b = "") {
  char buf[128] = {0};
  re_snprintf(buf, sizeof buf, fmt, a, b);
  return buf;
}

void legCancelHandler(void* arg);
void offerTimeoutHandler(void* arg);
int legOfferHandler(struct mbuf** descp, const sip_msg* msg, void* arg);
int legAnswerHandler(const sip_msg*, void*) { return 0; }
void legEstabHandler(const sip_msg* msg, void* arg);
void legCloseHandler(int err, const sip_msg* msg, void* arg);

// Callbacks carry a raw CallLeg pointer. Resolving it again by id through the table yields null
// once the leg has been erased or marked ended, and the dying list keeps the object itself alive
// until the reaper runs.
std::shared_ptr<CallLeg> liveLeg(void* arg) {
  auto* raw = static_cast<CallLeg*>(arg);
  auto l = raw->stack->leg(CallLegHandle{raw->id});
  return (l && !l->ended) ? l : nullptr;
}

}  // namespace

std::shared_ptr<CallLeg> Stack::Impl::leg(CallLegHandle h) {
  auto it = legs.find(static_cast<std::uint64_t>(h));
  return it == legs.end() ? nullptr : it->second;
}

// Observers run synchronously and may end the leg, which is why callers test l->ended after each
// notify.
void Stack::Impl::setLegState(CallLeg& l, CallLegState st, CallLegReason r) {
  l.state = st;
  notify(legH.stateChanged, CallLegHandle{l.id}, st, r);
}

// Every tombstone gets the same lifetime on push, so the front is always the oldest. Popping stops
// at the first unexpired entry once the list holds at most maxCallLegs entries.
void Stack::Impl::pruneTombstones() {
  std::uint64_t now = tmr_jiffies();
  while (!tombstones.empty() &&
         (tombstones.front().expiresAt <= now || tombstones.size() > static_cast<std::size_t>(config.maxCallLegs)))
    tombstones.pop_front();
}

// Removes the leg from the table; libre objects are released on the next loop turn,
// outside any libre callback that may still be running for them.
void Stack::Impl::retireLeg(const std::shared_ptr<CallLeg>& l) {
  // ended makes retirement idempotent. Once set, liveLeg and leg-based lookups ignore the leg.
  if (l->ended) return;
  l->ended = true;
  tmr_cancel(&l->offerTimer);
  legs.erase(l->id);
  // The dialog identity is remembered for 64*T1 so that late INVITE retransmissions and Replaces
  // lookups still match after the leg is gone.
  tombstones.push_back({l->callId, l->localTag, l->remoteTag, l->inviteCseq, tmr_jiffies() + 64 * SIP_T1});
  pruneTombstones();
  dying.push_back(l);
  tmr_start(&reaper, 0, reapLegs, this);
}

// The leg is retired before the state notifications, so handlers already find it missing from the
// table. A re-INVITE still in progress is reported terminated first. viaDisconnected adds a
// Disconnected report before Terminated.
void Stack::Impl::endLeg(const std::shared_ptr<CallLeg>& l, CallLegReason r, bool viaDisconnected) {
  if (l->ended) return;
  if (l->reState == ReInviteState::received || l->reState == ReInviteState::ackReceived) {
    l->reState = ReInviteState::terminated;
    notify(legH.reInviteStateChanged, CallLegHandle{l->id}, ReInviteHandle{l->reInviteId}, ReInviteState::terminated);
  }
  retireLeg(l);
  if (viaDisconnected) setLegState(*l, CallLegState::disconnected, r);
  setLegState(*l, CallLegState::terminated, r);
}

// The response libre's sip_treplyf() writes for req: status line, the request's Via
// (the first one with rport/received as libre adds them), To (with our tag), From,
// Call-ID, CSeq and, when asked, Record-Route, in the request's order; then Contact.
Message Stack::Impl::responsePreview(const sip_msg* req, int code, const char* reason, bool recordRoute,
                                     bool withContact, const std::string& contactUser) {
  std::vector<H> hs;
  std::uint32_t viac = 0;
  for (le* e = req->hdrl.head; e; e = e->next) {
    auto* hdr = static_cast<sip_hdr*>(e->data);
    std::string name = plString(hdr->name);
    switch (hdr->id) {
      case SIP_HDR_VIA: {
        // Only the first Via gets rport/received; later Vias are copied verbatim.
        if (viac++) {
          hs.push_back({name, headerValueText(hdr->val), true, false});
          break;
        }
        struct mbuf* mb = mbuf_alloc(256);
        // If allocation fails, the top Via is simply missing from the preview.
        if (!mb) break;
        bool rport = false;
        struct pl rp;
        // When the top Via carries rport, it is rewritten with the source port and received is
        // always appended. Otherwise received is added only when the source address differs from
        // the Via's address.
        if (!msg_param_exists(&req->via.params, "rport", &rp)) {
          mbuf_write_pl_skip(mb, &hdr->val, &rp);
          mbuf_printf(mb, ";rport=%u", sa_port(&req->src));
          rport = true;
        } else {
          mbuf_write_pl(mb, &hdr->val);
        }
        if (rport || !sa_cmp(&req->src, &req->via.addr, SA_ADDR)) mbuf_printf(mb, ";received=%j", &req->src);
        hs.push_back({name, std::string(reinterpret_cast<char*>(mb->buf), mb->end), true, false});
        mem_deref(mb);
        break;
      }
      case SIP_HDR_TO: {
        std::string v = headerValueText(hdr->val);
        // A provisional 100 or a request that already has a To tag gets no tag. Otherwise the tag
        // is req->tag in 16 hex digits, the same text connHandler stores as localTag.
        if (!pl_isset(&req->to.tag) && code > 100) {
          char tag[32];
          re_snprintf(tag, sizeof tag, ";tag=%016llx", req->tag);
          v += tag;
        }
        hs.push_back({name, v, true, false});
        break;
      }
      case SIP_HDR_RECORD_ROUTE:
        if (!recordRoute) break;
        [[fallthrough]];
      case SIP_HDR_FROM:
      case SIP_HDR_CALL_ID:
      case SIP_HDR_CSEQ:
        hs.push_back({name, headerValueText(hdr->val), true, false});
        break;
      default:
        break;
    }
  }
  // The Contact host is the address the request arrived on, plus its transport parameter.
  if (withContact)
    hs.push_back({"Contact", "<sip:" + contactUser + "@" + printed("%J%s", &req->dst, sip_transp_param(req->tp)) + ">",
                  true, false});
  char status[64];
  std::snprintf(status, sizeof status, "SIP/2.0 %d %s", code, reason);
  return makeOutgoing(false, status, std::move(hs));
}

// A match on Call-ID, From tag and INVITE CSeq against live legs or unexpired tombstones counts as
// a duplicate.
bool Stack::Impl::isDuplicateInvite(const sip_msg* msg) {
  std::string callId = plString(msg->callid), fromTag = plString(msg->from.tag);
  for (auto& [id, l] : legs)
    if (l->callId == callId && l->remoteTag == fromTag && l->inviteCseq == msg->cseq.num) return true;
  pruneTombstones();
  for (auto& t : tombstones)
    if (t.callId == callId && t.remoteTag == fromTag && t.inviteCseq == msg->cseq.num) return true;
  return false;
}

void connHandler(const sip_msg* msg, void* arg) {
  auto& s = *static_cast<Stack::Impl*>(arg);
  // A retransmission after we answered: libre's session resends the answer itself.
  if (s.isDuplicateInvite(msg)) return;
  // Only live legs count toward the limit; tombstones do not.
  if (static_cast<int>(s.legs.size()) >= s.config.maxCallLegs) {
    (void)sip_treply(nullptr, s.sip, msg, 503, "Service Unavailable");
    s.log(logWarning, "sipkit: call-leg limit reached; INVITE answered 503");
    return;
  }
  auto l = std::make_shared<CallLeg>();
  l->stack = &s;
  l->id = s.nextId++;
  l->callId = plString(msg->callid);
  l->remoteTag = plString(msg->from.tag);
  char tag[32];
  re_snprintf(tag, sizeof tag, "%016llx", msg->tag);
  l->localTag = tag;
  l->inviteCseq = msg->cseq.num;
  // The Contact user comes from the request-URI user, then the To user, then "sipkit". A value
  // failing the safety check or containing <, >, " or a space falls back to "sipkit".
  l->contactUser = pl_isset(&msg->uri.user) ? plString(msg->uri.user)
                   : pl_isset(&msg->to.uri.user) ? plString(msg->to.uri.user)
                                                 : std::string("sipkit");
  if (!text::isSafeValue(l->contactUser) || l->contactUser.find_first_of("<>\" ") != std::string::npos)
    l->contactUser = "sipkit";
  l->contentType = "application/sdp";
  // Our own server transaction absorbs retransmissions and reports CANCEL. If it cannot be made,
  // the INVITE is answered 500 and no leg is recorded.
  if (sip_strans_alloc(&l->st, s.sip, msg, legCancelHandler, l.get()) != 0) {
    (void)sip_treply(nullptr, s.sip, msg, 500, "Server Internal Error");
    return;
  }
  // The INVITE is referenced so that accept or reject can answer it later.
  l->invite = static_cast<const sip_msg*>(mem_ref(const_cast<sip_msg*>(msg)));
  tmr_init(&l->offerTimer);
  s.legs[l->id] = l;
  s.peakLegs = std::max(s.peakLegs, static_cast<int>(s.legs.size()));
  // An unanswered offer is rejected with 480 after 64*T1.
  tmr_start(&l->offerTimer, 64 * SIP_T1, offerTimeoutHandler, l.get());

  CallLegHandle h{l->id};
  // The created handler may end the leg at once; the leg is then dropped silently.
  s.notify(s.legH.created, h);
  if (l->ended) return;
  l->inviteMessage = messageFromLibre(msg);
  l->received = l->inviteMessage;
  // A prepared 200 that the application may edit, body included, before callLegAccept sends it.
  l->outbound = s.responsePreview(msg, 200, "OK", true, true, l->contactUser);
  l->outbound.impl().bodyAllowed = true;
  l->haveOutbound = true;
  s.notify(s.legH.messageReceived, h, static_cast<const Message&>(l->received));
  if (l->ended) return;
  CallLegReason reason =
      sip_msg_hdr(msg, SIP_HDR_REPLACES) ? CallLegReason::remoteInvitingWithReplaces : CallLegReason::undefined;
  s.setLegState(*l, CallLegState::offering, reason);
}

// Returning true tells libre the request is consumed. Returning false lets libre handle it
// normally.
bool requestHook(const sip_msg* msg, void* arg) {
  auto& s = *static_cast<Stack::Impl*>(arg);
  s.watchConnection(msg);
  serverReuseCheck(s, msg);
  if (s.requestFilter) {
    // Working on a copy lets the filter replace s.requestFilter from inside its own call.
    RequestFilter filter = s.requestFilter;  // it may be replaced from inside itself
    int code = 0;
    try {
      code = filter(endpointOf(&msg->src), messageFromLibre(msg));
    } catch (...) {
      s.log(logError, "sipkit: the request filter threw; request let through");
      code = 0;
    }
    // Codes 300..699 reject the request and consume it, and an ACK is dropped without an answer.
    // Any other code, or an exception, lets the request through.
    if (code >= 300 && code <= 699) {
      if (pl_strcmp(&msg->met, "ACK")) (void)sip_treply(nullptr, s.sip, msg, static_cast<uint16_t>(code), reasonPhrase(code));
      return true;
    }
  }
  // Out-of-dialog requests other than new INVITEs also fall through to libre here.
  if (!pl_isset(&msg->to.tag)) return false;  // new INVITEs come through the session socket
  std::string callId = plString(msg->callid), toTag = plString(msg->to.tag), fromTag = plString(msg->from.tag);
  std::shared_ptr<CallLeg> l;
  // In a request from the peer, To carries our tag and From carries theirs.
  for (auto& [id, x] : s.legs) {
    if (x->callId == callId && x->localTag == toTag && x->remoteTag == fromTag) {
      l = x;
      break;
    }
  }
  if (!l || l->ended) return false;
  CallLegHandle h{l->id};
  Message m = messageFromLibre(msg);

  // A re-INVITE before the session exists is left to libre. Otherwise it gets a fresh handle and a
  // prepared answer, and returning false makes libre call legOfferHandler, where the application
  // must accept.
  if (!pl_strcmp(&msg->met, "INVITE")) {
    if (!l->sess) return false;
    l->reInviteId = s.nextId++;
    l->reInviteCseq = msg->cseq.num;
    l->reState = ReInviteState::idle;
    l->reAccepted = false;
    s.notify(s.legH.reInviteCreated, h, ReInviteHandle{l->reInviteId});
    if (l->ended) return false;
    l->received = std::move(m);
    l->outbound = s.responsePreview(msg, 200, "OK", true, true, l->contactUser);
    l->outbound.impl().bodyAllowed = true;
    // Prevents the application from adding headers that libre would never send in its re-INVITE
    // answer.
    l->outbound.impl().headersLocked = true;  // libre answers a re-INVITE without extra headers
    l->outbound.impl().contentType = l->contentType;
    l->haveOutbound = true;
    s.notify(s.legH.messageReceived, h, static_cast<const Message&>(l->received));
    return false;
  }

  l->received = std::move(m);
  s.notify(s.legH.messageReceived, h, static_cast<const Message&>(l->received));
  if (l->ended) return false;

  if (!pl_strcmp(&msg->met, "ACK")) {
    // Only the ACK for an accepted re-INVITE advances the re-INVITE to ackReceived and then
    // terminated. Any other ACK only reaches messageReceived.
    if (msg->cseq.num == l->reInviteCseq && l->reState == ReInviteState::received && l->reAccepted) {
      l->reState = ReInviteState::ackReceived;
      s.notify(s.legH.reInviteStateChanged, h, ReInviteHandle{l->reInviteId}, ReInviteState::ackReceived);
      if (l->ended) return false;
      l->reState = ReInviteState::terminated;
      s.notify(s.legH.reInviteStateChanged, h, ReInviteHandle{l->reInviteId}, ReInviteState::terminated);
    }
  } else if (!pl_strcmp(&msg->met, "BYE") && l->sess) {
    // libre answers 200 with the session's close headers: let the application add its own
    Message ok = s.responsePreview(msg, 200, "OK", false, false, l->contactUser);
    s.notify(s.legH.messageToSend, h, ok);
    if (!l->ended) (void)sipsess_set_close_headers(l->sess, "%s", ok.impl().appHeaderBlock().c_str());
  }
  return false;
}

namespace {

// CANCEL matters only while the offer is pending. Once accepted, the session owns the INVITE.
void legCancelHandler(void* arg) {
  auto l = liveLeg(arg);
  if (!l) return;
  Stack::Impl& s = *l->stack;
  if (l->state != CallLegState::offering) return;
  Message r = s.responsePreview(l->invite, 487, "Request Terminated", false, false, l->contactUser);
  s.notify(s.legH.messageToSend, CallLegHandle{l->id}, r);
  (void)sip_treplyf(&l->st, nullptr, s.sip, l->invite, false, 487, "Request Terminated", "%sContent-Length: 0\r\n\r\n",
                    r.impl().appHeaderBlock().c_str());
  s.endLeg(l, CallLegReason::remoteCancelled, true);
}

void offerTimeoutHandler(void* arg) {
  auto l = liveLeg(arg);
  if (!l || l->state != CallLegState::offering) return;
  l->stack->log(logWarning, "sipkit: INVITE " + l->callId + " left unanswered; answered 480");
  (void)l->stack->rejectLeg(l, 480, CallLegReason::offerTimeout);
}

void legEstabHandler(const sip_msg*, void* arg) {
  auto l = liveLeg(arg);
  if (!l) return;
  l->stack->setLegState(*l, CallLegState::connected, CallLegReason::remoteAcked);
}

// ECONNRESET is a remote BYE and ETIMEDOUT a missing ACK. A timeout on an already connected leg is
// treated as a transport error instead.
void legCloseHandler(int err, const sip_msg*, void* arg) {
  auto l = liveLeg(arg);
  if (!l) return;
  CallLegReason r = err == ECONNRESET ? CallLegReason::remoteDisconnected
                    : err == ETIMEDOUT ? CallLegReason::noAck
                                       : CallLegReason::transportError;
  if (err == ETIMEDOUT && l->state == CallLegState::connected) r = CallLegReason::transportError;
  l->stack->endLeg(l, r, true);
}

// inOffer is true only while the received notification runs. That is the only window in which
// reInviteAccept succeeds.
int legOfferHandler(struct mbuf** descp, const sip_msg*, void* arg) {
  auto l = liveLeg(arg);
  if (!l) return EPROTO;
  Stack::Impl& s = *l->stack;
  CallLegHandle h{l->id};
  l->reState = ReInviteState::received;
  l->inOffer = true;
  s.notify(s.legH.reInviteStateChanged, h, ReInviteHandle{l->reInviteId}, ReInviteState::received);
  l->inOffer = false;
  // Not accepted, or ended, gives EPROTO. An empty outbound body yields no SDP answer.
  if (l->ended || !l->reAccepted) return EPROTO;  // libre answers 488
  const std::string& body = l->outbound.impl().body;
  *descp = nullptr;
  if (!body.empty()) {
    struct mbuf* mb = mbuf_alloc(body.size());
    if (!mb) return ENOMEM;
    mbuf_write_mem(mb, reinterpret_cast<const uint8_t*>(body.data()), body.size());
    mb->pos = 0;
    *descp = mb;
  }
  return 0;
}

}  // namespace

// The messageToSend handler sees and may extend the response. If it ends the leg, nothing is sent
// and ok is returned.
Status Stack::Impl::rejectLeg(const std::shared_ptr<CallLeg>& l, int code, CallLegReason reason) {
  const char* phrase = reasonPhrase(code);
  Message r = responsePreview(l->invite, code, phrase, false, false, l->contactUser);
  notify(legH.messageToSend, CallLegHandle{l->id}, r);
  if (l->ended) return Status::ok;
  int err = sip_treplyf(&l->st, nullptr, sip, l->invite, false, static_cast<uint16_t>(code), phrase,
                        "%sContent-Length: 0\r\n\r\n", r.impl().appHeaderBlock().c_str());
  endLeg(l, reason, true);
  return err ? Status::sendFailed : Status::ok;
}

// The BYE libre sends when the session is released. libre writes its Via (with a
// branch of its own) first; the copy for the hook shows the rest as libre writes it.
Status Stack::Impl::byeLeg(const std::shared_ptr<CallLeg>& l) {
  const sip_dialog* dlg = sipsess_dialog(l->sess);
  if (!dlg) return Status::badState;
  std::vector<H> hs;
  hs.push_back({"Max-Forwards", "70", true, false});
  const Message& inv = l->inviteMessage;
  auto from = inv.from();
  auto to = inv.to();
  if (from) hs.push_back({"To", from->text(), true, false});
  if (to) {
    NameAddr local = *to;
    if (local.params.find(";tag=") == std::string::npos) local.params += ";tag=" + l->localTag;
    hs.push_back({"From", local.text(), true, false});
  }
  hs.push_back({"Call-ID", l->callId, true, false});
  // Uses the dialog's local sequence number as libre reports it.
  hs.push_back({"CSeq", std::to_string(sip_dialog_lseq(dlg)) + " BYE", true, false});
  std::string target = inv.header("Contact").value_or(std::string{});
  auto c = NameAddr::parse(target);
  Message bye = makeOutgoing(true, "BYE " + (c ? c->uri.text() : std::string("?")) + " SIP/2.0", std::move(hs));
  notify(legH.messageToSend, CallLegHandle{l->id}, bye);
  if (l->ended) return Status::ok;
  (void)sipsess_set_close_headers(l->sess, "%s", bye.impl().appHeaderBlock().c_str());
  return Status::ok;
}

Status Stack::callLegAccept(CallLegHandle h) {
  return impl_->call([&] {
    Impl& s = *impl_;
    auto l = s.leg(h);
    if (!l) return Status::badHandle;
    // Accept is allowed only once, while offering with the INVITE still held.
    if (l->state != CallLegState::offering || !l->invite) return Status::badState;
    Message& out = l->outbound;
    s.notify(s.legH.messageToSend, h, out);
    if (l->ended) return Status::badHandle;
    const std::string& body = out.impl().body;
    struct mbuf* desc = nullptr;
    if (!body.empty()) {
      desc = mbuf_alloc(body.size());
      if (!desc) return Status::systemError;
      mbuf_write_mem(desc, reinterpret_cast<const uint8_t*>(body.data()), body.size());
      desc->pos = 0;
      // The Content-Type is taken from the outbound message only when it has a body. It is then
      // reused for later re-INVITE answers.
      l->contentType = out.impl().contentType;
    }
    std::string extra = out.impl().appHeaderBlock();
    int err = sipsess_accept(&l->sess, s.sock, l->invite, 200, "OK", l->contactUser.c_str(), l->contentType.c_str(),
                             desc, nullptr, nullptr, false, legOfferHandler, legAnswerHandler, legEstabHandler,
                             nullptr, nullptr, legCloseHandler, l.get(), "%s", extra.c_str());
    mem_deref(desc);
    if (err) {
      s.log(logError, std::string("sipkit: accepting ") + l->callId + " failed: " + std::strerror(err));
      (void)sip_treply(&l->st, s.sip, l->invite, 500, "Server Internal Error");
      s.endLeg(l, CallLegReason::transportError, true);
      return Status::sendFailed;
    }
    // The session now owns the INVITE's answer; ours would only absorb retransmissions.
    l->st = static_cast<struct sip_strans*>(mem_deref(l->st));
    l->invite = static_cast<const sip_msg*>(mem_deref(const_cast<sip_msg*>(l->invite)));
    tmr_cancel(&l->offerTimer);
    // After accepting, callLegOutboundMessage returns null until a re-INVITE prepares a new
    // answer.
    l->haveOutbound = false;
    s.setLegState(*l, CallLegState::accepted, CallLegReason::localAccepted);
    return Status::ok;
  });
}

Status Stack::callLegReject(CallLegHandle h, int statusCode) {
  return impl_->call([&] {
    auto l = impl_->leg(h);
    if (!l) return Status::badHandle;
    // The status code is checked before the state, so a bad code reports badArgument even on a
    // wrong-state leg.
    if (statusCode < 300 || statusCode > 699) return Status::badArgument;
    if (l->state != CallLegState::offering || !l->invite) return Status::badState;
    return impl_->rejectLeg(l, statusCode, CallLegReason::localRejected);
  });
}

Status Stack::callLegDisconnect(CallLegHandle h) {
  return impl_->call([&] {
    Impl& s = *impl_;
    auto l = s.leg(h);
    if (!l) return Status::badHandle;
    // A pending offer is declined with 603. Only an accepted or connected leg can otherwise be
    // disconnected.
    if (l->state == CallLegState::offering) return s.rejectLeg(l, 603, CallLegReason::localDisconnected);
    if (l->state != CallLegState::accepted && l->state != CallLegState::connected) return Status::badState;
    // An accepted but not yet connected leg gets no hook copy of the BYE.
    if (l->state == CallLegState::connected) {
      Status st = s.byeLeg(l);
      if (st != Status::ok || l->ended) return st;
    }
    s.setLegState(*l, CallLegState::disconnecting, CallLegReason::localDisconnected);
    if (l->ended) return Status::ok;
    // releasing the session makes libre send BYE (after the ACK, for an accepted leg)
    s.endLeg(l, CallLegReason::localDisconnected, true);
    return Status::ok;
  });
}

Status Stack::callLegTerminate(CallLegHandle h) {
  return impl_->call([&] {
    Impl& s = *impl_;
    auto l = s.leg(h);
    if (!l) return Status::badHandle;
    // Works from any state. A pending offer gets 486, and other legs end without the Disconnected
    // report.
    if (l->state == CallLegState::offering && l->invite)
      return s.rejectLeg(l, 486, CallLegReason::localTerminated);
    if (l->state == CallLegState::connected) {
      Status st = s.byeLeg(l);
      if (st != Status::ok || l->ended) return st;
    }
    s.endLeg(l, CallLegReason::localTerminated, false);
    return Status::ok;
  });
}

Status Stack::callLegState(CallLegHandle h, CallLegState& out) {
  return impl_->call([&] {
    auto l = impl_->leg(h);
    if (!l) return Status::badHandle;
    out = l->state;
    return Status::ok;
  });
}

Status Stack::reInviteAccept(CallLegHandle h, ReInviteHandle r) {
  return impl_->call([&] {
    Impl& s = *impl_;
    auto l = s.leg(h);
    if (!l) return Status::badHandle;
    if (static_cast<std::uint64_t>(r) != l->reInviteId) return Status::badHandle;
    // libre wants the answer before its offer handler returns
    if (!l->inOffer || l->reState != ReInviteState::received || l->reAccepted) return Status::badState;
    s.notify(s.legH.messageToSend, h, l->outbound);
    if (l->ended) return Status::badHandle;
    l->reAccepted = true;
    return Status::ok;
  });
}

const Message* Stack::callLegReceivedMessage(CallLegHandle h) {
  // Off the loop thread these return null instead of marshalling the call.
  if (!impl_->onLoopThread()) return nullptr;
  auto l = impl_->leg(h);
  return (l && !l->received.empty()) ? &l->received : nullptr;
}

Message* Stack::callLegOutboundMessage(CallLegHandle h) {
  if (!impl_->onLoopThread()) return nullptr;
  auto l = impl_->leg(h);
  return (l && l->haveOutbound) ? &l->outbound : nullptr;
}

namespace {

// "callid;to-tag=a;from-tag=b;early-only"
bool parseReplaces(std::string_view v, std::string& callId, std::string& toTag, std::string& fromTag, bool& earlyOnly) {
  std::size_t semi = v.find(';');
  callId = std::string(text::trim(v.substr(0, semi)));
  earlyOnly = false;
  while (semi != std::string_view::npos) {
    v.remove_prefix(semi + 1);
    semi = v.find(';');
    std::string_view p = text::trim(v.substr(0, semi));
    std::size_t eq = p.find('=');
    std::string_view name = text::trim(p.substr(0, eq));
    std::string_view val = eq == std::string_view::npos ? std::string_view{} : text::trim(p.substr(eq + 1));
    if (text::iequals(name, "to-tag")) toTag = std::string(val);
    else if (text::iequals(name, "from-tag")) fromTag = std::string(val);
    else if (text::iequals(name, "early-only")) earlyOnly = true;
  }
  return !callId.empty() && !toTag.empty() && !fromTag.empty();
}

}  // namespace

Status Stack::callLegLookupReplaces(CallLegHandle h, ReplacesMatch& out) {
  return impl_->call([&] {
    Impl& s = *impl_;
    auto l = s.leg(h);
    if (!l) return Status::badHandle;
    ReplacesMatch m;
    auto v = l->inviteMessage.header("Replaces");
    // Without a Replaces header, a default ReplacesMatch is returned with ok.
    if (!v) {
      out = m;
      return Status::ok;
    }
    std::string callId, toTag, fromTag;
    if (!parseReplaces(*v, callId, toTag, fromTag, m.earlyOnly)) {
      m.result = ReplacesResult::malformed;
      out = m;
      return Status::ok;
    }
    // The tags may match in either orientation, since the Replaces sender may see the dialog from
    // either side.
    auto tagsMatch = [&](const std::string& local, const std::string& remote) {
      return (local == toTag && remote == fromTag) || (local == fromTag && remote == toTag);
    };
    m.result = ReplacesResult::notFound;
    for (auto& [id, x] : s.legs) {
      // The leg carrying the Replaces never matches itself.
      if (x == l || x->callId != callId || !tagsMatch(x->localTag, x->remoteTag)) continue;
      m.result = ReplacesResult::found;
      m.leg = CallLegHandle{x->id};
      switch (x->state) {
        case CallLegState::accepted:
        case CallLegState::connected: m.dialogState = DialogState::confirmed; break;
        case CallLegState::disconnecting:
        case CallLegState::disconnected:
        case CallLegState::terminated: m.dialogState = DialogState::terminated; break;
        default: m.dialogState = DialogState::early; break;
      }
      break;
    }
    // A matching tombstone reports a terminated dialog but leaves m.leg unset.
    if (m.result == ReplacesResult::notFound) {
      s.pruneTombstones();
      for (auto& t : s.tombstones) {
        if (t.callId == callId && tagsMatch(t.localTag, t.remoteTag)) {
          m.result = ReplacesResult::found;
          m.dialogState = DialogState::terminated;
          break;
        }
      }
    }
    // Only a confirmed dialog without early-only counts as replaceable.
    m.replaceable = m.result == ReplacesResult::found && m.dialogState == DialogState::confirmed && !m.earlyOnly;
    out = m;
    return Status::ok;
  });
}

}  // namespace sipkit
