// Incoming call legs with sipp as the caller on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "harness.h"

using namespace std::chrono_literals;
using namespace sipkit;
using namespace sipkit::test;

namespace {

// The fixed key placed after "inline:" in the answer's crypto line; the first test compares the
// 200's body against this same constant, so the two stay in step.
constexpr const char* kAnswerKey = "Qx7vLmTz2RkWp9HsNa4GdYc8JbFe3UoXi6VtMq5E";

// Builds the SDP answer that the INVITE handler puts into the outbound 200: fixed origin, session
// name, loopback connection address and audio port 6300. A crypto line is added only when the
// offer has an entry with tag 1, reusing that entry's suite with the fixed key; if several entries
// carry tag 1, the last one wins. A failed build is recorded as a test failure, but whatever
// buildSdp left in out is still returned.
std::string answerSdp(const SdpOffer& offer) {
  SdpSpec spec;
  spec.originUser = "bob";
  spec.sessionId = "2890844527";
  spec.originAddress = "placeholder.invalid";
  spec.sessionName = "rv_sample_call";
  spec.connectionAddress = "127.0.0.1";
  spec.audioPort = 6300;
  for (const auto& c : offer.crypto)
    if (c.tag == 1) spec.crypto = c.suite + " inline:" + kAnswerKey;
  std::string out;
  EXPECT_EQ(buildSdp(spec, out), Status::ok);
  return out;
}

// Returns a message's start line, everything before the first CRLF; with no CRLF, find gives npos
// and substr returns the whole string.
std::string first(const std::string& s) { return s.substr(0, s.find("\r\n")); }

class SipkitCall : public ::testing::Test {
 protected:
  // The handlers answer the way the recorder does: the SDP answer goes into the
  // outbound 200 when the INVITE arrives, Offering is accepted (or, with Replaces,
  // decided by the lookup), a re-INVITE is accepted when received.
  void startStack() {
    StackConfig cfg;
    cfg.localAddress = "127.0.0.1";
    cfg.sipPort = 5060;
    // The handlers capture the loop's stack by reference, so they are valid only while loop_
    // exists; TearDown resets loop_ before the other members go.
    loop_ = std::make_unique<LoopThread>(cfg, [this](Stack& s) {
      CallLegHandlers h;
      h.created = [this](CallLegHandle) { ev_.add("created"); };
      // Received texts are stored with a "<<" prefix and sent ones with ">>";
      // expectHooksSawWireText reads the direction from these two characters and strips them.
      h.messageReceived = [this, &s](CallLegHandle leg, const Message& m) {
        ev_.add("recv:" + m.method());
        record(leg, "<<" + m.text());
        EXPECT_EQ(s.callLegReceivedMessage(leg)->text(), m.text());
        if (m.method() == "INVITE") {
          SdpOffer offer;
          // Every INVITE adds its offer, the re-INVITE included, which is why the first test
          // expects two entries in offers_.
          EXPECT_EQ(parseSdp(m.body(), offer), Status::ok);
          {
            std::lock_guard l(m_);
            offers_.push_back(offer);
          }
          // The answer is set on the outbound message inside this handler, before Offering is
          // reported, so the 200 that accept later sends already carries it.
          Message* out = s.callLegOutboundMessage(leg);
          EXPECT_NE(out, nullptr);
          if (out) {
            EXPECT_EQ(out->setBody(answerSdp(offer), "application/sdp"), Status::ok);
          }
        }
      };
      h.messageToSend = [this](CallLegHandle leg, Message& m) {
        // The status of addHeader is folded into the event: when the header can't be added the
        // event gets "(no UA)", as the expected sequence shows for the 200 to a re-INVITE.
        Status ua = m.addHeader("User-Agent", "sipkit-test 1.0");
        ev_.add("send:" + (m.isRequest() ? m.method() : std::to_string(m.statusCode())) +
                (ua == Status::ok ? "" : "(no UA)"));
        record(leg, ">>" + m.text());
      };
      h.stateChanged = [this, &s](CallLegHandle leg, CallLegState st, CallLegReason r) {
        // before the event: a test that has waited for the state finds its reason
        {
          std::lock_guard l(m_);
          lastLeg_ = leg;
          reasons_[leg].push_back(r);
        }
        ev_.add(std::string("state:") + callLegStateName(st));
        if (st != CallLegState::offering) return;
        // For an INVITE with Replaces, the lookup decides. If the match is replaceable, the new
        // leg is accepted and the matched old leg m.leg is disconnected. Otherwise the leg is
        // rejected with 481 when no dialog is found, 486 for a confirmed one, 603 for a terminated
        // one, and 481 for a found early one. For example, the held call with ";early-only" is
        // found confirmed but not replaceable, so it gets 486.
        if (r == CallLegReason::remoteInvitingWithReplaces) {
          ReplacesMatch m;
          EXPECT_EQ(s.callLegLookupReplaces(leg, m), Status::ok);
          const char* ds = m.dialogState == DialogState::confirmed    ? "confirmed"
                           : m.dialogState == DialogState::terminated ? "terminated"
                                                                       : "early";
          ev_.add(std::string("replaces:") + (m.result == ReplacesResult::found ? "found/" : "notfound/") + ds +
                  (m.replaceable ? "/replaceable" : ""));
          if (m.replaceable) {
            ev_.add(std::string("accept:") + statusName(s.callLegAccept(leg)));
            ev_.add(std::string("disconnect:") + statusName(s.callLegDisconnect(m.leg)));
          } else {
            int code = m.result != ReplacesResult::found            ? 481
                       : m.dialogState == DialogState::confirmed    ? 486
                       : m.dialogState == DialogState::terminated   ? 603
                                                                    : 481;
            ev_.add("reject:" + std::to_string(code) + ":" + statusName(s.callLegReject(leg, code)));
          }
        } else if (autoAccept_) {
          ev_.add(std::string("accept:") + statusName(s.callLegAccept(leg)));
        }
      };
      h.reInviteCreated = [this](CallLegHandle, ReInviteHandle) { ev_.add("re:created"); };
      h.reInviteStateChanged = [this, &s](CallLegHandle leg, ReInviteHandle r, ReInviteState st) {
        ev_.add(std::string("re:") + (st == ReInviteState::received      ? "received"
                                      : st == ReInviteState::ackReceived ? "ackReceived"
                                      : st == ReInviteState::terminated  ? "terminated"
                                                                         : "other"));
        // A re-INVITE is accepted as soon as it is received; its 200 goes out within
        // reInviteAccept, so "send:200(no UA)" precedes "reaccept:ok" in the events.
        if (st == ReInviteState::received) ev_.add(std::string("reaccept:") + statusName(s.reInviteAccept(leg, r)));
      };
      s.setCallLegHandlers(h);
      // Logs every message with its direction and transport; the endpoints are ignored.
      s.setWireTraceHandler([this](bool sent, Transport tp, const Endpoint&, const Endpoint&, std::string_view t) {
        wire_.add(sent, tp, t);
      });
    });
    ASSERT_TRUE(loop_->ok());
  }

  // Runs sipp with a scenario from the data directory, bound to the given local port, for one call
  // (-m 1), with a 20 s timeout that counts as an error, so a wait() result of 0 means the
  // scenario ran through. Extra arguments go before the target address, which must stay last.
  Peer caller(const std::string& scenario, std::uint16_t port, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"/usr/bin/sipp", "-sf", dataDir() + "/" + scenario, "-i", "127.0.0.1", "-p",
                                     std::to_string(port), "-m", "1", "-nostdin", "-timeout", "20",
                                     "-timeout_error"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("127.0.0.1:5060");
    return Peer::spawn(argv, dir_ + "/" + scenario + std::to_string(port) + ".log");
  }

  void record(CallLegHandle leg, std::string text) {
    std::lock_guard l(m_);
    texts_[leg].push_back(std::move(text));
  }
  // Returns a copy, so callers iterate without holding m_; an unknown leg gets an empty entry
  // inserted and yields an empty vector.
  std::vector<std::string> textsOf(CallLegHandle leg) {
    std::lock_guard l(m_);
    return texts_[leg];
  }
  CallLegHandle lastLeg() {
    std::lock_guard l(m_);
    return lastLeg_;
  }
  // The reason of the leg's last state change.
  CallLegReason lastReason(CallLegHandle leg) {
    std::lock_guard l(m_);
    const auto& r = reasons_[leg];
    return r.empty() ? CallLegReason::undefined : r.back();
  }

  // Each text a hook saw is a message that went over the wire, byte for byte.
  void expectHooksSawWireText(CallLegHandle leg, bool byeWithoutVia = false) {
    auto wire = wire_.all();
    for (const auto& t : textsOf(leg)) {
      // rfind with position 0 matches only at the start, so this is a prefix test.
      bool sent = t.rfind(">>", 0) == 0;
      std::string text = t.substr(2);
      bool found = false;
      for (const auto& w : wire) {
        if (w.sent != sent) continue;
        std::string wt = w.text;
        if (byeWithoutVia && sent && wt.rfind("BYE ", 0) == 0) {
          std::size_t v = wt.find("\r\nVia: ");
          wt.erase(v + 2, wt.find("\r\n", v + 2) - v);
        }
        if (wt == text) found = true;
      }
      std::string all;
      // Collects the whole wire, marked by direction, only for the failure message.
      for (const auto& w : wire) all += (w.sent ? ">>>>\n" : "<<<<\n") + w.text;
      EXPECT_TRUE(found) << (sent ? "sent" : "received") << " text not on the wire:\n" << text << "\nwire:\n" << all;
    }
  }

  // The loop's callbacks use the members below, so the loop stops before any of them goes.
  void TearDown() override { loop_.reset(); }

  Recorder ev_;
  WireLog wire_;
  std::unique_ptr<LoopThread> loop_;
  TempDir tmp_;
  std::string dir_ = tmp_.path();
  // When true, the Offering handler accepts non-Replaces calls at once.
  bool autoAccept_ = true;
  std::mutex m_;
  // Keyed by leg handle; each entry keeps its hook texts in the order the hooks ran.
  std::map<CallLegHandle, std::vector<std::string>> texts_;
  std::map<CallLegHandle, std::vector<CallLegReason>> reasons_;
  std::vector<SdpOffer> offers_;
  CallLegHandle lastLeg_{};
};

// One incoming call: accepted INVITE, ACK, a re-INVITE with a new offer, then the caller's BYE.
// Checks the exact event order, the texts the hooks saw, and that the handle is invalid once the
// leg is terminated.
TEST_F(SipkitCall, InviteAnswerAckReInviteAndBye) {
  startStack();
  Peer sipp = caller("call_reinvite_bye.xml", 5072);
  ASSERT_TRUE(ev_.waitFor("state:Terminated", 15s)) << ev_.dump();
  EXPECT_EQ(sipp.wait(10s), 0) << sipp.log();

  std::vector<std::string> expected = {
      "created", "recv:INVITE", "state:Offering", "send:200", "state:Accepted", "accept:ok", "recv:ACK",
      "state:Connected",
      // re-INVITE: libre answers it without extra headers
      "re:created", "recv:INVITE", "re:received", "send:200(no UA)", "reaccept:ok", "recv:ACK", "re:ackReceived",
      "re:terminated",
      "recv:BYE", "send:200", "state:Disconnected", "state:Terminated"};
  EXPECT_EQ(ev_.all(), expected) << ev_.dump();

  CallLegHandle leg = lastLeg();
  auto texts = textsOf(leg);
  // Two texts for each of the four exchanges: INVITE, re-INVITE, ACKs and BYE, each paired with
  // its 200 or counted once.
  ASSERT_EQ(texts.size(), 8u);  // INVITE 200 ACK INVITE 200 ACK BYE 200
  // the 200 for the INVITE carries the application's header and answer
  auto ok = Message::parse(texts[1].substr(2));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->statusCode(), 200);
  EXPECT_EQ(ok->header("User-Agent"), "sipkit-test 1.0");
  EXPECT_EQ(ok->contentType(), "application/sdp");
  EXPECT_EQ(std::string(ok->body()),
            std::string("v=0\r\no=bob 2890844527 2890844527 IN IP4 placeholder.invalid\r\ns=rv_sample_call\r\n"
                        "c=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 6300 RTP/AVP 0\r\n"
                        "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:") +
                kAnswerKey + "\r\n");
  // The stack's own Contact names the local address and SIP port.
  EXPECT_NE(ok->header("Contact").value_or("").find("@127.0.0.1:5060"), std::string::npos);
  // the 200 for the BYE carries it too
  auto byeOk = Message::parse(texts[7].substr(2));
  ASSERT_TRUE(byeOk);
  EXPECT_EQ(byeOk->method(), "BYE");
  EXPECT_EQ(byeOk->header("User-Agent"), "sipkit-test 1.0");

  // the offers as the application read them: the re-INVITE's new port and key
  ASSERT_EQ(offers_.size(), 2u);
  EXPECT_EQ(offers_[0].audioPort, 40000);
  EXPECT_EQ(offers_[1].audioPort, 40002);
  EXPECT_EQ(offers_[1].crypto.at(0).keyParams, "inline:c2Vjb25kIGtleSBmb3IgdGhlIHJlLUlOVklURSBv");
  EXPECT_EQ(offers_[0].connectionAddress, "127.0.0.1");

  expectHooksSawWireText(leg);
  // nothing else went out for the call: 200 INVITE (plus retransmissions), 200 re-INVITE, 200 BYE
  for (const auto& w : wire_.all())
    if (w.sent) {
      EXPECT_EQ(first(w.text), "SIP/2.0 200 OK");
    }

  EXPECT_EQ(lastReason(leg), CallLegReason::remoteDisconnected);
  CallLegState st;
  // After Terminated the handle no longer resolves, so callLegState gives badHandle instead of a
  // state.
  EXPECT_EQ(loop_->stack().callLegState(leg, st), Status::badHandle);
}

TEST_F(SipkitCall, RequestFilterRefusesBeforeAnyLegExists) {
  startStack();
  std::mutex fm;
  std::vector<std::string> seen;
  // The filter returns a response code to refuse a request before any leg is created, or 0 to let
  // it through; here only the caller on port 5074 is refused with 403.
  loop_->stack().setRequestFilter([&](const Endpoint& src, const Message& m) {
    std::lock_guard l(fm);
    seen.push_back(m.method() + " " + src.address + ":" + std::to_string(src.port));
    return src.port == 5074 ? 403 : 0;
  });
  Peer refused = caller("call_refused.xml", 5074);
  EXPECT_EQ(refused.wait(10s), 0) << refused.log();
  EXPECT_EQ(ev_.count("created"), 0u) << ev_.dump();
  EXPECT_EQ(wire_.count(true, "SIP/2.0 403 Forbidden"), 1u);
  {
    std::lock_guard l(fm);
    // libre absorbs the ACK of the refusal itself
    EXPECT_EQ(seen, (std::vector<std::string>{"INVITE 127.0.0.1:5074"}));
  }

  // requests from other sources go on as before
  Peer sipp = caller("call_reinvite_bye.xml", 5072);
  ASSERT_TRUE(ev_.waitFor("state:Terminated", 15s)) << ev_.dump();
  EXPECT_EQ(sipp.wait(10s), 0) << sipp.log();
  std::lock_guard l(fm);
  // The one refused INVITE plus the five requests of the second call.
  EXPECT_EQ(seen.size(), 1u + 5u);  // INVITE, ACK, re-INVITE, ACK, BYE
}

TEST_F(SipkitCall, InviteAnsweredLaterFromAnotherThread) {
  autoAccept_ = false;
  startStack();
  Peer sipp = caller("call_reinvite_bye.xml", 5072);
  ASSERT_TRUE(ev_.waitFor("state:Offering", 10s)) << ev_.dump();
  // Waiting past sipp's first retransmission lets the test check that the duplicate INVITE makes
  // no second leg.
  std::this_thread::sleep_for(1200ms);  // the caller retransmits its INVITE meanwhile
  EXPECT_GE(wire_.count(false, "INVITE "), 2u);
  EXPECT_EQ(ev_.count("created"), 1u);  // one leg, not one per retransmission
  EXPECT_EQ(loop_->stack().callLegAccept(lastLeg()), Status::ok);
  // A second accept on the same leg is refused with badState.
  EXPECT_EQ(loop_->stack().callLegAccept(lastLeg()), Status::badState);
  ASSERT_TRUE(ev_.waitFor("state:Terminated", 15s)) << ev_.dump();
  EXPECT_EQ(sipp.wait(10s), 0) << sipp.log();
  EXPECT_EQ(ev_.count("state:Connected"), 1u);
}

TEST_F(SipkitCall, InviteNeverAckedIsTerminatedFromAnotherThread) {
  startStack();
  Peer sipp = caller("call_no_ack.xml", 5072);
  ASSERT_TRUE(ev_.waitFor("state:Accepted", 10s)) << ev_.dump();
  CallLegHandle leg = lastLeg();
  Stack& s = loop_->stack();
  auto res = s.resources();
  ASSERT_TRUE(res.callLegs);
  EXPECT_EQ(res.callLegs->current, 1);
  EXPECT_EQ(res.callLegs->allocated, 1200);

  // the watchdog and others query the leg while it waits for its ACK
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      for (int n = 0; n < 50; ++n) {
        CallLegState st;
        Status r = s.callLegState(leg, st);
        if (r != Status::ok && r != Status::badHandle) ++bad;
        // The received message is handed out only on the loop thread, so here it must be null.
        if (s.callLegReceivedMessage(leg) != nullptr) ++bad;  // loop thread only
      }
    });
  }
  std::this_thread::sleep_for(1s);  // the 200 is retransmitted meanwhile
  // Terminating before any ACK: the leg ends with reason localTerminated and no BYE is sent.
  EXPECT_EQ(s.callLegTerminate(leg), Status::ok);
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  ASSERT_TRUE(ev_.waitFor("state:Terminated", 2s)) << ev_.dump();
  EXPECT_EQ(ev_.count("state:Connected"), 0u);
  EXPECT_EQ(lastReason(leg), CallLegReason::localTerminated);
  EXPECT_EQ(s.callLegTerminate(leg), Status::badHandle);
  EXPECT_EQ(s.callLegAccept(leg), Status::badHandle);
  res = s.resources();
  EXPECT_EQ(res.callLegs->current, 0);
  // Current drops back to 0 while maximum stays at the 1 reached during the call.
  EXPECT_EQ(res.callLegs->maximum, 1);
  EXPECT_GE(wire_.count(true, "SIP/2.0 200 OK"), 2u);  // retransmitted while no ACK came
  EXPECT_EQ(sipp.wait(10s), 0) << sipp.log();
  EXPECT_EQ(wire_.count(true, "BYE "), 0u);  // a BYE may only follow an ACK
}

TEST_F(SipkitCall, ReplacesForConfirmedTerminatedAndUnknownDialogs) {
  startStack();
  // a dialog that ends: Replaces for it is answered 603
  Peer ended = caller("call_reinvite_bye.xml", 5072);
  ASSERT_TRUE(ev_.waitFor("state:Terminated", 15s)) << ev_.dump();
  ASSERT_EQ(ended.wait(10s), 0) << ended.log();
  CallLegHandle endedLeg = lastLeg();
  auto endedTexts = textsOf(endedLeg);
  auto endedInvite = Message::parse(endedTexts.at(0).substr(2));
  auto endedOk = Message::parse(endedTexts.at(1).substr(2));
  ASSERT_TRUE(endedInvite && endedOk);
  // Takes everything after the first "tag=" in the params, so it expects the tag to be the last
  // parameter.
  auto tagOf = [](const std::optional<NameAddr>& a) {
    std::string p = a->params;
    return p.substr(p.find("tag=") + 4);
  };
  // A Replaces value of call-id, to-tag and from-tag; the to-tag comes from this side's 200 and
  // the from-tag from the caller's INVITE.
  std::string endedReplaces = endedInvite->callId() + ";to-tag=" + tagOf(endedOk->to()) +
                              ";from-tag=" + tagOf(endedInvite->from());

  // a confirmed dialog that stays up
  Peer held = caller("call_hold.xml", 5072);
  // Two Connected events, since the ended call already produced one.
  ASSERT_TRUE(ev_.waitCount("state:Connected", 2, 10s)) << ev_.dump();
  CallLegHandle heldLeg = lastLeg();
  auto heldTexts = textsOf(heldLeg);
  auto heldInvite = Message::parse(heldTexts.at(0).substr(2));
  auto heldOk = Message::parse(heldTexts.at(1).substr(2));
  ASSERT_TRUE(heldInvite && heldOk);
  std::string heldReplaces =
      heldInvite->callId() + ";to-tag=" + tagOf(heldOk->to()) + ";from-tag=" + tagOf(heldInvite->from());

  struct Case {
    std::string replaces;
    std::string lookup;
    std::string outcome;
  };
  // Each case gives the Replaces value, the lookup event it should log and the reject event that
  // follows.
  const Case cases[] = {
      {endedReplaces, "replaces:found/terminated", "reject:603:ok"},
      {"no-such-call@127.0.0.1;to-tag=1;from-tag=2", "replaces:notfound/early", "reject:481:ok"},
      {heldReplaces + ";early-only", "replaces:found/confirmed", "reject:486:ok"},
  };
  for (const auto& c : cases) {
    Peer p = caller("call_replaces.xml", 5073, {"-set", "replaces", c.replaces});
    ASSERT_TRUE(ev_.waitFor(c.outcome, 10s)) << c.replaces << "\n" << ev_.dump();
    // A zero wait only checks that the lookup event was already recorded before the outcome.
    EXPECT_TRUE(ev_.waitFor(c.lookup, 0ms)) << ev_.dump();
    EXPECT_EQ(p.wait(10s), 0) << p.log();
  }

  // a confirmed, replaceable dialog: the new call is accepted, the old one gets BYE
  Peer replacing = caller("call_replaces.xml", 5073, {"-set", "replaces", heldReplaces});
  ASSERT_TRUE(ev_.waitFor("disconnect:ok", 10s)) << ev_.dump();
  EXPECT_TRUE(ev_.waitFor("replaces:found/confirmed/replaceable", 0ms));
  EXPECT_EQ(held.wait(10s), 0) << held.log();  // it received the BYE and answered it
  EXPECT_EQ(replacing.wait(10s), 0) << replacing.log();
  // Exactly one BYE went out, the one to the replaced held call.
  EXPECT_EQ(wire_.count(true, "BYE "), 1u);
  // The held leg's BYE was sent by the stack on disconnect, so its wire copy is compared without
  // the Via line.
  expectHooksSawWireText(heldLeg, true);
  auto heldAfter = textsOf(heldLeg);
  auto bye = Message::parse(heldAfter.back().substr(2));
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->method(), "BYE");
  EXPECT_EQ(bye->header("User-Agent"), "sipkit-test 1.0");
  // Disconnecting the old leg from the Replaces handler gives it reason localDisconnected.
  EXPECT_EQ(lastReason(heldLeg), CallLegReason::localDisconnected);
}

}  // namespace
