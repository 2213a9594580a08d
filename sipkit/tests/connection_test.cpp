// Connection objects over TCP: sipp as a module that registers the kit and calls it over the
// connection the object opened; the object's states and the errors of its operations.
#include <gtest/gtest.h>

#include <mutex>

#include "harness.h"

using namespace std::chrono_literals;
using namespace sipkit;
using namespace sipkit::test;

namespace {

std::string text(const Endpoint& e) { return e.address + ":" + std::to_string(e.port); }
// Keeps the text up to the first CRLF, which is the start line of a SIP message; text without a
// CRLF is kept whole because find returns npos and substr then takes everything.
std::string firstLine(std::string_view t) { return std::string(t.substr(0, t.find("\r\n"))); }

// Shared by both tests: startStack brings up a stack whose callbacks record events in ev_ and
// trace lines in wire_, and makeObject drives a connection object from ready to connecting through
// its own handler.
class SipkitConnection : public ::testing::Test {
 protected:
  void startStack() {
    StackConfig cfg;
    cfg.localAddress = "127.0.0.1";
    cfg.sipPort = 5060;
    // At most two connection objects; the second test depends on a third create being refused.
    cfg.maxConnections = 2;
    // The setup lambda runs on the loop thread before the loop starts, so the handlers are in
    // place before any message can arrive.
    loop_ = std::make_unique<LoopThread>(cfg, [this](Stack& s) {
      RegClientHandlers rh;
      rh.stateChanged = [this](RegClientHandle, RegClientState st, RegClientReason) {
        ev_.add(std::string("state:") + regClientStateName(st));
      };
      s.setRegClientHandlers(rh);
      CallLegHandlers ch;
      ch.stateChanged = [this, &s](CallLegHandle leg, CallLegState st, CallLegReason) {
        ev_.add(std::string("leg:") + callLegStateName(st));
        // Accepting at offering lets the module's incoming INVITE proceed; the first test then
        // expects Offering, Accepted, Connected, Disconnected and Terminated in that order.
        if (st == CallLegState::offering) {
          EXPECT_EQ(s.callLegAccept(leg), Status::ok);
        }
      };
      s.setCallLegHandlers(ch);
      // each message with the local and remote end of the connection it crossed
      s.setWireTraceHandler([this](bool sent, Transport tp, const Endpoint& local, const Endpoint& remote,
                                   std::string_view t) {
        // The trace handler runs on the loop thread while wire() is read from the test thread, so
        // both take m_.
        std::lock_guard l(m_);
        // Each line is the direction mark, the transport, the local and remote endpoints and the
        // start line, which is the shape the first test's path and expected lines are built on.
        wire_.push_back(std::string(sent ? ">" : "<") + (tp == Transport::tcp ? "tcp " : "other ") + text(local) +
                        " " + text(remote) + " " + firstLine(t));
      });
    });
    ASSERT_TRUE(loop_->ok());
  }

  // An object whose handler records "conn:<state>" and connects it when it is ready.
  ConnectionHandle makeObject(Transport tp, const Endpoint& remote) {
    Stack& s = loop_->stack();
    ConnectionHandle h{};
    // The handler connects as soon as the object reports ready, which the connectionInit below
    // causes; owner is passed as this so the handler can check it receives the same pointer back.
    EXPECT_EQ(s.connectionCreate(
                  [this, &s](ConnectionHandle c, void* owner, ConnectionState st) {
                    EXPECT_EQ(owner, this);
                    ev_.add(std::string("conn:") + connectionStateName(st));
                    if (st == ConnectionState::ready) {
                      EXPECT_EQ(s.connectionConnect(c), Status::ok);
                    }
                  },
                  this, h),
              Status::ok);
    // Init moves the object to ready, and the handler then calls connect, so the recorded events
    // start "conn:Ready", "conn:Connecting".
    EXPECT_EQ(s.connectionInit(h, tp, remote), Status::ok);
    return h;
  }

  // Returns a copy taken under the lock, so the caller can iterate it while the loop keeps
  // appending.
  std::vector<std::string> wire() {
    std::lock_guard l(m_);
    return wire_;
  }

  // m_ and wire_ are declared after loop_, so they would be destroyed before it; resetting here
  // stops and joins the loop thread while everything its callbacks touch still exists.
  void TearDown() override { loop_.reset(); }

  Recorder ev_;
  std::unique_ptr<LoopThread> loop_;
  TempDir tmp_;
  std::string dir_ = tmp_.path();
  std::mutex m_;
  std::vector<std::string> wire_;
};

// Keeps the entries that start with prefix, in recorded order; rfind at position 0 is a
// starts-with test.
std::vector<std::string> only(const std::vector<std::string>& all, const std::string& prefix) {
  std::vector<std::string> r;
  for (const auto& e : all)
    if (e.rfind(prefix, 0) == 0) r.push_back(e);
  return r;
}

TEST_F(SipkitConnection, RegistrationAndCallGoOverTheObjectsTcpConnection) {
  startStack();
  Peer module = Peer::spawn({"/usr/bin/sipp", "-sf", dataDir() + "/tcp_module.xml", "-t", "t1", "-i", "127.0.0.1", "-p",
                             "5070", "-m", "1", "-nostdin", "-timeout", "30", "-timeout_error"},
                            dir_ + "/sipp.log");
  // sipp must be listening before the object connects to 5070, or the connect would be refused.
  ASSERT_TRUE(waitPortBound(true, 5070));
  Stack& s = loop_->stack();
  ConnectionHandle conn = makeObject(Transport::tcp, {"127.0.0.1", 5070});
  ASSERT_TRUE(ev_.waitFor("conn:TCP Connected", 5s)) << ev_.dump();
  Endpoint local;
  ASSERT_EQ(s.connectionLocalAddress(conn, local), Status::ok);
  EXPECT_NE(local.port, 5060);  // a connection of its own, not the listening port

  // The registrar named in the client is nobody: the binding sends the REGISTER to the object.
  RegClientHandle reg{};
  ASSERT_EQ(s.regClientCreate(reg), Status::ok);
  ASSERT_EQ(s.regClientSetFrom(reg, *NameAddr::parse("From:<sip:zelk@127.0.0.1>", "From")), Status::ok);
  ASSERT_EQ(s.regClientSetTo(reg, *NameAddr::parse("To:<sip:zelk@127.0.0.1>", "To")), Status::ok);
  ASSERT_EQ(s.regClientSetContact(reg, *NameAddr::parse("Contact:<sip:zelk@127.0.0.1:5060;transport=tcp>", "Contact")),
            Status::ok);
  ASSERT_EQ(s.regClientSetRegistrar(reg, *SipUri::parse("sip:127.0.0.9:5099")), Status::ok);
  // An unknown handle is refused, and the next line still binds the real object.
  EXPECT_EQ(s.regClientSetConnection(reg, ConnectionHandle{987654}), Status::badHandle);
  ASSERT_EQ(s.regClientSetConnection(reg, conn), Status::ok);
  ASSERT_EQ(s.regClientRegister(reg), Status::ok);
  ASSERT_TRUE(ev_.waitFor("state:Registered", 10s)) << ev_.dump() << module.log();
  // After the registration, the module calls in over the same connection; the leg the handler
  // accepted runs to Terminated when the module ends the call.
  ASSERT_TRUE(ev_.waitFor("leg:Terminated", 10s)) << ev_.dump() << module.log();
  EXPECT_EQ(module.wait(10s), 0) << module.log();

  // sipp is gone with its socket: the object's connection ends, then the object
  ASSERT_TRUE(ev_.waitFor("conn:Terminated", 10s)) << ev_.dump();
  // Closed comes from the socket ending when sipp exits, and Terminated from the object ending
  // after it.
  EXPECT_EQ(only(ev_.all(), "conn:"), (std::vector<std::string>{"conn:Ready", "conn:Connecting", "conn:TCP Connected",
                                                                 "conn:Closed", "conn:Terminated"}));
  EXPECT_EQ(only(ev_.all(), "leg:"), (std::vector<std::string>{"leg:Offering", "leg:Accepted", "leg:Connected",
                                                                "leg:Disconnected", "leg:Terminated"}));
  // every message crossed the one connection, the keep-alive that opened it stayed out of the trace
  const std::string path = "tcp " + text(local) + " 127.0.0.1:5070 ";
  std::vector<std::string> expected = {">" + path + "REGISTER sip:127.0.0.9:5099 SIP/2.0",
                                       "<" + path + "SIP/2.0 200 OK",
                                       "<" + path + "INVITE sip:2001@127.0.0.1:5060;transport=tcp SIP/2.0"};
  auto w = wire();
  // ASSERT_GE keeps the three-entry slice below inside the vector.
  ASSERT_GE(w.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(w.begin(), w.begin() + 3), expected);
  // A find result of 1 means the path starts right after the one-character direction mark, so
  // every traced message, sent or received, used this one local/remote pair.
  for (const auto& line : w) EXPECT_EQ(line.find(path), 1u) << line;

  EXPECT_EQ(s.connectionConnect(conn), Status::badHandle);  // the ended object is forgotten
}

TEST_F(SipkitConnection, OperationsRefuseWhatTheObjectsStateOrArgumentsDoNotAllow) {
  startStack();
  Stack& s = loop_->stack();
  ConnectionHandle h{};
  // No handler and no owner: this object is driven only by direct calls.
  ASSERT_EQ(s.connectionCreate({}, nullptr, h), Status::ok);
  EXPECT_EQ(s.connectionConnect(h), Status::badState);  // no address yet
  Endpoint local;
  // The local address is unknown before init as well.
  EXPECT_EQ(s.connectionLocalAddress(h, local), Status::badState);
  struct Case {
    Transport tp;
    Endpoint remote;
    Status want;
  };
  // A UDP transport, port zero, a host name instead of a numeric address, and TLS are each
  // refused; the state check below shows none of them moved the object out of idle.
  for (const Case& c : {Case{Transport::udp, {"127.0.0.1", 5070}, Status::badArgument},
                        Case{Transport::tcp, {"127.0.0.1", 0}, Status::badArgument},
                        Case{Transport::tcp, {"module.example", 5070}, Status::badArgument},
                        Case{Transport::tls, {"127.0.0.1", 5061}, Status::notSupported}})  // no TLS transport
    EXPECT_EQ(s.connectionInit(h, c.tp, c.remote), c.want) << c.remote.address << ":" << c.remote.port;
  ConnectionState st{};
  ASSERT_EQ(s.connectionState(h, st), Status::ok);
  EXPECT_EQ(st, ConnectionState::idle);
  ASSERT_EQ(s.connectionInit(h, Transport::tcp, {"127.0.0.1", 5071}), Status::ok);
  // Init succeeds once; after the object is ready, a second init with another remote is refused.
  EXPECT_EQ(s.connectionInit(h, Transport::tcp, {"127.0.0.1", 5072}), Status::badState);
  ASSERT_EQ(s.connectionState(h, st), Status::ok);
  EXPECT_EQ(st, ConnectionState::ready);

  // libre holds one connection per address: a second object cannot follow the same one
  ConnectionHandle a = makeObject(Transport::tcp, {"127.0.0.1", 5071});
  ASSERT_TRUE(ev_.waitFor("conn:Connecting", 2s)) << ev_.dump();
  // While a is connecting to 5071, h, which names the same address, cannot connect.
  EXPECT_EQ(s.connectionConnect(h), Status::badState);
  ConnectionHandle third{};
  EXPECT_EQ(s.connectionCreate({}, nullptr, third), Status::outOfResources);  // maxConnections 2
  auto res = s.resources();
  ASSERT_TRUE(res.connections);
  // Both counts are 2: the objects h and a.
  EXPECT_EQ(res.connections->current, 2);
  EXPECT_EQ(res.connections->allocated, 2);

  // terminating ends the object at once (terminated only: libre keeps its connection)
  EXPECT_EQ(s.connectionTerminate(a), Status::ok);
  // a goes from Connecting straight to Terminated, with no Closed between them.
  EXPECT_EQ(only(ev_.all(), "conn:"), (std::vector<std::string>{"conn:Ready", "conn:Connecting", "conn:Terminated"}));
  // After termination the handle is unknown, both to a second terminate and to a state query.
  EXPECT_EQ(s.connectionTerminate(a), Status::badHandle);
  EXPECT_EQ(s.connectionState(a, st), Status::badHandle);
  // With a gone, h may now connect to 5071.
  EXPECT_EQ(s.connectionConnect(h), Status::ok);
  EXPECT_EQ(s.connectionTerminate(h), Status::ok);
}

}  // namespace
