// Registration client against sipp as a digest registrar on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

#include "harness.h"

using namespace std::chrono_literals;
using namespace sipkit;
using namespace sipkit::test;

namespace {

// The user name the sharedSecret handler supplies; kPassword is the default for password_, which
// one test replaces.
constexpr const char* kUser = "zelk";
constexpr const char* kPassword = "s3cret";

// startStack installs handlers that record every callback in ev_, answer challenges and count
// successes; tests set password_ or wantSuccesses_ before calling it.
class SipkitRegister : public ::testing::Test {
 protected:
  // Handlers behave like the recorder's: authenticate when challenged or failed,
  // and send one more REGISTER after the first success.
  void startStack() {
    StackConfig cfg;
    cfg.localAddress = "127.0.0.1";
    cfg.sipPort = 5060;
    // The log sink may be called on the loop thread, so logLines_ is guarded by m_; each line
    // starts with the numeric level.
    cfg.logSink = [this](LogFilter level, std::string_view text) {
      std::lock_guard l(m_);
      logLines_.push_back(std::to_string(level) + " " + std::string(text));
    };
    loop_ = std::make_unique<LoopThread>(cfg, [this](Stack& s) {
      RegClientHandlers rh;
      rh.stateChanged = [this, &s](RegClientHandle h, RegClientState st, RegClientReason) {
        ev_.add(std::string("state:") + regClientStateName(st));
        // Failed is included so the wrong-password test sees authenticate refused with bad state
        // instead of a retry.
        if (st == RegClientState::unauthenticated || st == RegClientState::failed) {
          Status a = s.regClientAuthenticate(h);
          // The result is recorded only after the call returns, so in the expected sequences
          // "authenticate:ok" follows the send and the Registering it caused.
          ev_.add(std::string("authenticate:") + statusName(a));
        } else if (st == RegClientState::registered && ++successes_ < wantSuccesses_) {
          expiresToSend_ = 120;
          ev_.add(std::string("register:") + statusName(s.regClientRegister(h)));
        }
      };
      rh.messageReceived = [this](RegClientHandle, const Message& m) {
        ev_.add("recv:" + std::to_string(m.statusCode()));
        std::lock_guard l(m_);
        received_.push_back(m.text());
        // Keeps the Expires of the latest 200, or an empty string if that 200 had none.
        if (m.statusCode() == 200) grantedExpires_ = m.header("Expires").value_or("");
      };
      rh.messageToSend = [this](RegClientHandle, Message& m) {
        EXPECT_EQ(m.addHeader("User-Agent", "sipkit-test 1.0"), Status::ok);
        // setHeader rather than addHeader, so each REGISTER carries exactly one Expires: 0 until
        // the handler sets 120.
        EXPECT_EQ(m.setHeader("Expires", std::to_string(expiresToSend_.load())), Status::ok);
        ev_.add("send:" + m.method());
        std::lock_guard l(m_);
        sent_.push_back(m.text());
      };
      s.setRegClientHandlers(rh);
      AuthHandlers ah;
      // Supplies the test user and password_ for the expected realm; returning true tells the kit
      // that credentials were given.
      ah.sharedSecret = [this](RegClientHandle, std::string_view realm, Credentials& c) {
        EXPECT_EQ(realm, "sipkit.test");
        c.user = kUser;
        c.password = password_;
        return true;
      };
      ah.md5 = [this](std::string_view in) {
        ++md5Calls_;
        (void)in;
        return std::string();  // malformed: the kit falls back to its own MD5
      };
      s.setAuthHandlers(ah);
      s.setWireTraceHandler([this](bool sent, Transport tp, const Endpoint&, const Endpoint&, std::string_view t) {
        wire_.add(sent, tp, t);
      });
    });
    ASSERT_TRUE(loop_->ok());
  }

  // sipp plays a digest registrar on UDP 5070; calls is how many calls it runs before exiting, 4
  // in the four-thread test.
  Peer startRegistrar(int calls = 1) {
    Peer p = Peer::spawn({"/usr/bin/sipp", "-sf", dataDir() + "/registrar.xml", "-i", "127.0.0.1", "-p", "5070", "-m",
                        std::to_string(calls), "-nostdin", "-timeout", "30", "-timeout_error"},
                       dir_ + "/sipp.log");
    // The UDP port must be bound before the client sends its first REGISTER.
    EXPECT_TRUE(waitPortBound(false, 5070));
    return p;
  }

  // sipp ends its call 3 s after the last REGISTER (counted as a timed-out call, so
  // its exit status is 1); what matters is that it saw nothing unexpected.
  void expectRegistrarContent(Peer& registrar) {
    registrar.wait(10s);
    std::string log = registrar.log();
    EXPECT_EQ(sippUnexpectedMessages(log), 0) << log;
  }

  // Builds a client for the test user with Expires 3600 and the given registrar; each setter is
  // expected to succeed.
  RegClientHandle makeClient(const std::string& registrar = "sip:127.0.0.1:5070") {
    Stack& s = loop_->stack();
    RegClientHandle h{};
    EXPECT_EQ(s.regClientCreate(h), Status::ok);
    auto from = NameAddr::parse("From:<sip:zelk@127.0.0.1>", "From");
    auto to = NameAddr::parse("To:<sip:zelk@127.0.0.1>", "To");
    auto contact = NameAddr::parse("Contact:<sip:zelk@127.0.0.1:40696>", "Contact");
    auto reg = SipUri::parse(registrar);
    EXPECT_TRUE(from && to && contact && reg);
    contact->uri.port = 5060;  // the REGISTER carries the stack's port
    EXPECT_EQ(s.regClientSetFrom(h, *from), Status::ok);
    EXPECT_EQ(s.regClientSetTo(h, *to), Status::ok);
    EXPECT_EQ(s.regClientSetContact(h, *contact), Status::ok);
    EXPECT_EQ(s.regClientSetExpires(h, parseExpires("Expires:3600")), Status::ok);
    EXPECT_EQ(s.regClientSetRegistrar(h, *reg), Status::ok);
    return h;
  }

  std::string wireDump() {
    std::string out;
    // Each record is preceded by a marker line, ">>>>" for sent and "<<<<" for received.
    for (const auto& r : wire_.all()) out += (r.sent ? ">>>>\n" : "<<<<\n") + r.text;
    return out;
  }
  std::vector<std::string> sent() {
    std::lock_guard l(m_);
    return sent_;
  }
  std::vector<std::string> received() {
    std::lock_guard l(m_);
    return received_;
  }

  // The loop's callbacks use the members below, so the loop stops before any of them goes.
  void TearDown() override { loop_.reset(); }

  Recorder ev_;
  WireLog wire_;
  std::unique_ptr<LoopThread> loop_;
  TempDir tmp_;
  std::string dir_ = tmp_.path();
  std::string password_ = kPassword;
  std::atomic<int> successes_{0};
  int wantSuccesses_ = 1;
  std::atomic<int> expiresToSend_{0};
  std::atomic<int> md5Calls_{0};
  std::mutex m_;
  std::vector<std::string> sent_, received_, logLines_;
  std::string grantedExpires_;
};

TEST_F(SipkitRegister, DigestChallengeThenRegisteredTwiceWithOneExpiresEach) {
  // Two successes are wanted, so the handler registers once more after the first 200.
  wantSuccesses_ = 2;
  startStack();
  Peer registrar = startRegistrar();
  RegClientHandle h = makeClient();
  ASSERT_EQ(loop_->stack().regClientRegister(h), Status::ok);
  // waitCount counts by prefix, so this waits for the second Registered.
  ASSERT_TRUE(ev_.waitCount("state:Registered", 2, 10s)) << ev_.dump();

  // received responses come before the state changes they cause
  std::vector<std::string> expected = {
      "send:REGISTER", "state:Registering", "recv:401", "state:Unauthenticated", "send:REGISTER",
      "state:Registering", "authenticate:ok", "recv:200", "state:Registered", "send:REGISTER",
      "state:Registering", "register:ok", "recv:401", "state:Unauthenticated", "send:REGISTER",
      "state:Registering", "authenticate:ok", "recv:200", "state:Registered"};
  // Traced: a plain REGISTER gets a 401, authenticate sends the second one, and the 200 gives
  // Registered; the handler's register sends the third with Expires 120, another 401 follows,
  // authenticate sends the fourth, and a second 200 ends the sequence.
  EXPECT_EQ(ev_.all(), expected) << ev_.dump();
  EXPECT_EQ(grantedExpires_, "120");

  // every REGISTER carries exactly one Expires: 0 until registered, then the expiry
  auto s = sent();
  // Four REGISTERs: i=0 plain with Expires 0, i=1 authorized with 0, i=2 plain with 120, i=3
  // authorized with 120; CSeq runs from 1 to 4.
  ASSERT_EQ(s.size(), 4u);
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto m = Message::parse(s[i]);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->headerCount("Expires"), 1u) << s[i];
    EXPECT_EQ(*m->header("Expires"), i < 2 ? "0" : "120");
    EXPECT_EQ(m->header("User-Agent").value_or(""), "sipkit-test 1.0");
    EXPECT_EQ(m->headerCount("Authorization"), i % 2 == 1 ? 1u : 0u);
    EXPECT_EQ(m->cseqNumber(), i + 1);
  }
  // one Call-ID and From tag for the client
  EXPECT_EQ(Message::parse(s[0])->callId(), Message::parse(s[3])->callId());
  // The first and last REGISTER carry the same Call-ID and the same From parameters.
  EXPECT_EQ(Message::parse(s[0])->from()->params, Message::parse(s[3])->from()->params);
  EXPECT_GT(md5Calls_.load(), 0);

  // the hooks saw exactly the wire text
  std::vector<std::string> wireSent, wireRecv;
  for (const auto& r : wire_.all()) {
    if (r.sent)
      wireSent.push_back(r.text);
    else
      wireRecv.push_back(r.text);
  }
  // The sent trace texts equal those messageToSend saw, in order, so the trace shows the headers
  // the hook added.
  EXPECT_EQ(wireSent, s);
  EXPECT_EQ(wireRecv, received());

  EXPECT_EQ(loop_->stack().regClientTerminate(h), Status::ok);
  EXPECT_TRUE(ev_.waitFor("state:Terminated", 1s));
  expectRegistrarContent(registrar);
}

TEST_F(SipkitRegister, WrongPasswordEndsInFailedWithoutRetries) {
  // A wrong password makes the authorized REGISTER get a second 401.
  password_ = "wrong";
  startStack();
  Peer registrar = startRegistrar();
  RegClientHandle h = makeClient();
  ASSERT_EQ(loop_->stack().regClientRegister(h), Status::ok);
  ASSERT_TRUE(ev_.waitFor("state:Failed", 10s)) << ev_.dump();
  std::this_thread::sleep_for(1500ms);  // nothing more may leave
  std::vector<std::string> expected = {"send:REGISTER", "state:Registering", "recv:401",
                                       "state:Unauthenticated", "send:REGISTER", "state:Registering",
                                       "authenticate:ok", "recv:401", "state:Failed",
                                       "authenticate:bad state"};
  // After the second 401 the state is Failed; the handler's authenticate then returns bad state,
  // so no third REGISTER leaves.
  EXPECT_EQ(ev_.all(), expected) << ev_.dump();
  // Counts sent trace records starting "REGISTER "; the 1.5 s sleep above gives any extra request
  // time to appear.
  EXPECT_EQ(wire_.count(true, "REGISTER "), 2u) << wireDump();
  RegClientState st{};
  EXPECT_EQ(loop_->stack().regClientState(h, st), Status::ok);
  EXPECT_EQ(st, RegClientState::failed);
  expectRegistrarContent(registrar);
}

TEST_F(SipkitRegister, TerminateInsideCallbackDeliversTerminatedBeforeReturning) {
  startStack();
  Stack& s = loop_->stack();
  std::atomic<bool> terminatedSeenInside{false};
  RegClientHandle h = makeClient();
  // These handlers replace those startStack installed, so this test records no send: or recv:
  // events.
  RegClientHandlers rh;
  rh.stateChanged = [&](RegClientHandle c, RegClientState st, RegClientReason r) {
    ev_.add(std::string("state:") + regClientStateName(st));
    if (st == RegClientState::registering) {
      Status t = s.regClientTerminate(c);  // on the loop thread
      // Terminated must already be recorded by the time regClientTerminate returns inside the
      // callback.
      terminatedSeenInside = ev_.count("state:Terminated") == 1 && t == Status::ok;
    }
    if (st == RegClientState::terminated) {
      EXPECT_EQ(r, RegClientReason::localTerminate);
    }
  };
  s.setRegClientHandlers(rh);
  Peer registrar = startRegistrar();
  ASSERT_EQ(s.regClientRegister(h), Status::ok);
  // The flag is read right after regClientRegister returns, with no wait, so the Registering
  // callback and the terminate inside it have run by then.
  EXPECT_TRUE(terminatedSeenInside.load()) << ev_.dump();
  RegClientState st{};
  // The terminated client is gone: its handle is unknown to queries and to register.
  EXPECT_EQ(s.regClientState(h, st), Status::badHandle);
  EXPECT_EQ(s.regClientRegister(h), Status::badHandle);
  // the REGISTER in flight ends quietly: no further callbacks
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(ev_.all(), (std::vector<std::string>{"state:Registering", "state:Terminated"}));
}

TEST_F(SipkitRegister, ErrorsAreReportedAtOnce) {
  startStack();
  Stack& s = loop_->stack();
  RegClientHandle h{};
  ASSERT_EQ(s.regClientCreate(h), Status::ok);
  EXPECT_EQ(s.regClientRegister(h), Status::badState);      // nothing set yet
  EXPECT_EQ(s.regClientAuthenticate(h), Status::badState);  // no challenge
  // A registrar given by host name is refused.
  EXPECT_EQ(s.regClientSetRegistrar(h, *SipUri::parse("sip:registrar.example.com")), Status::badArgument);
  // A handle that was never created is refused.
  EXPECT_EQ(s.regClientSetFrom(RegClientHandle{987654}, *NameAddr::parse("<sip:a@b>")), Status::badHandle);

  // a registrar that never answers: the REGISTER stays in flight
  int silent = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(5071);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  RegClientHandle q = makeClient("sip:127.0.0.1:5071");
  ASSERT_EQ(s.regClientRegister(q), Status::ok);
  EXPECT_EQ(s.regClientRegister(q), Status::badState);  // one REGISTER at a time
  EXPECT_EQ(s.regClientTerminate(q), Status::ok);
  close(silent);

  // a TCP registrar that refuses the connection: MsgSendFailure, no retry
  RegClientHandle t = makeClient("sip:127.0.0.1:5099;transport=tcp");
  ASSERT_EQ(s.regClientRegister(t), Status::ok);
  ASSERT_TRUE(ev_.waitFor("state:Msg Send Failure", 5s)) << ev_.dump();
  std::this_thread::sleep_for(300ms);
  // Client q contributes send, Registering and Terminated; t's REGISTER then ends in Msg Send
  // Failure, with no second send.
  EXPECT_EQ(ev_.all(), (std::vector<std::string>{"send:REGISTER", "state:Registering", "state:Terminated",
                                                 "send:REGISTER", "state:Registering", "state:Msg Send Failure"}));
  EXPECT_EQ(s.regClientTerminate(t), Status::ok);

  // a REGISTER that cannot be handed to a transport fails at once and is logged
  auto logged = [this] {
    std::lock_guard l(m_);
    std::size_t n = 0;
    for (const auto& line : logLines_)
      if (line.find("REGISTER to sip:127.0.0.1:5061;transport=tls not sent") != std::string::npos) ++n;
    return n;
  };
  RegClientHandle x = makeClient("sip:127.0.0.1:5061;transport=tls");  // no TLS transport here
  // The TLS REGISTER fails inside the call and logs one error line; after errors are filtered out,
  // the same failure adds no line, so the count stays 1.
  EXPECT_EQ(s.regClientRegister(x), Status::sendFailed);
  EXPECT_EQ(logged(), 1u);
  s.setLogFilters(logDebug | logInfo | logWarning);  // errors filtered out
  EXPECT_EQ(s.regClientRegister(x), Status::sendFailed);
  EXPECT_EQ(logged(), 1u);
  EXPECT_EQ(s.regClientTerminate(x), Status::ok);

  // one stack per process
  Status second = Status::ok;
  StackConfig other;
  other.localAddress = "127.0.0.1";
  other.sipPort = 5090;
  // The fixture's stack already exists, so a second create returns null with bad state.
  EXPECT_EQ(Stack::create(other, &second), nullptr);
  EXPECT_EQ(second, Status::badState);

  // the configured number of clients is a hard limit
  std::vector<RegClientHandle> many;
  Status last = Status::ok;
  // Creates up to 20 clients and stops at the first refusal; the test expects that refusal within
  // 20, with h still held.
  for (int i = 0; i < 20 && last == Status::ok; ++i) {
    RegClientHandle x{};
    last = s.regClientCreate(x);
    if (last == Status::ok) many.push_back(x);
  }
  EXPECT_EQ(last, Status::outOfResources);
  auto res = s.resources();
  ASSERT_TRUE(res.regClients);
  // At the limit, the current count equals the allocated count.
  EXPECT_EQ(res.regClients->current, res.regClients->allocated);
}

TEST_F(SipkitRegister, FourThreadsRegisterAndQueryWhileTheLoopRuns) {
  startStack();
  Stack& s = loop_->stack();
  // Four calls, one per thread.
  Peer registrar = startRegistrar(4);
  std::vector<std::thread> threads;
  std::atomic<int> registered{0}, bad{0};
  for (int i = 0; i < 4; ++i) {
    // Each thread makes its own client and polls up to 500 times at 5 ms, about 2.5 s, until
    // Registered, calling resources() alongside to exercise queries while the loop runs.
    threads.emplace_back([&] {
      RegClientHandle h = makeClient();
      if (s.regClientRegister(h) != Status::ok) ++bad;
      RegClientState st = RegClientState::idle;
      for (int n = 0; n < 500 && st != RegClientState::registered; ++n) {
        if (s.regClientState(h, st) != Status::ok) ++bad;
        (void)s.resources();
        std::this_thread::sleep_for(5ms);
      }
      if (st == RegClientState::registered) ++registered;
      if (s.regClientTerminate(h) != Status::ok) ++bad;
      // After terminate, the handle must be unknown.
      if (s.regClientState(h, st) != Status::badHandle) ++bad;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(registered.load(), 4) << ev_.dump();
  EXPECT_EQ(bad.load(), 0);
  // One Terminated per client.
  EXPECT_EQ(ev_.count("state:Terminated"), 4u);
  expectRegistrarContent(registrar);
}

}  // namespace
