// Registration over TLS against kamailio's TLS registrar, with certificates the test
// makes with openssl.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>

#include "harness.h"

using namespace std::chrono_literals;
using namespace sipkit;
using namespace sipkit::test;

namespace {

constexpr const char* kRegistrar = "127.0.0.3";  // kamailio
constexpr const char* kLocal = "127.0.0.2";      // the stack

std::string fill(std::string s, const std::string& dir) {
  for (auto [from, to] : {std::pair<std::string, std::string>{"@DIR@", dir}, {"@ADDR@", kRegistrar}}) {
    for (std::size_t p; (p = s.find(from)) != std::string::npos;) s.replace(p, from.size(), to);
  }
  return s;
}

class SipkitTls : public ::testing::Test {
 protected:
  // The address the registrar's certificate names.
  virtual std::string registrarCertAddress() const { return kRegistrar; }
  virtual bool needsRegistrar() const { return true; }

  void SetUp() override {
    const std::string o = "/usr/bin/openssl";
    auto run = [&](std::vector<std::string> argv) { ASSERT_EQ(RunCommand(argv, dir_ + "/openssl.log"), 0) << ReadText(dir_ + "/openssl.log"); };
    run({o, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir_ + "/ca.key", "-out", dir_ + "/ca.crt",
         "-days", "2", "-subj", "/CN=sipkit test CA"});
    for (auto [name, addr] : {std::pair<std::string, std::string>{"server", registrarCertAddress()}, {"kit", kLocal}}) {
      run({o, "req", "-newkey", "rsa:2048", "-nodes", "-keyout", dir_ + "/" + name + ".key", "-out",
           dir_ + "/" + name + ".csr", "-subj", "/CN=" + addr, "-addext", "subjectAltName=IP:" + addr});
      run({o, "x509", "-req", "-in", dir_ + "/" + name + ".csr", "-CA", dir_ + "/ca.crt", "-CAkey", dir_ + "/ca.key",
           "-CAcreateserial", "-out", dir_ + "/" + name + ".crt", "-days", "2", "-copy_extensions", "copy"});
    }
    if (!needsRegistrar()) return;
    WriteText(dir_ + "/kamailio.cfg", fill(ReadText(dataDir() + "/kamailio-tls.cfg"), dir_));
    WriteText(dir_ + "/tls.cfg", fill(ReadText(dataDir() + "/kamailio-tls-tls.cfg"), dir_));
    kamailio_ = Peer::spawn({"/usr/sbin/kamailio", "-f", dir_ + "/kamailio.cfg", "-DD", "-E", "-Y", dir_, "-P",
                             dir_ + "/kamailio.pid", "-m", "64", "-M", "8"},
                            dir_ + "/kamailio.log");
    ASSERT_TRUE(waitPortBound(true, 5061, 5s, kRegistrar)) << kamailio_.log();
  }

  // kamailio's children can outlive their main process when it is stopped on a busy machine:
  // every kamailio process of this test (in its own network namespace, with its folder) ends.
  void TearDown() override {
    if (!needsRegistrar()) return;
    kamailio_.stop();
    std::error_code ec;
    auto own = std::filesystem::read_symlink("/proc/self/ns/net", ec);
    if (ec) return;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      int pid = std::stoi(name);
      std::error_code e2;
      if (pid == getpid() || std::filesystem::read_symlink(entry.path() / "ns/net", e2) != own || e2) continue;
      if (ReadText(entry.path().string() + "/cmdline").find(dir_ + "/kamailio.cfg") != std::string::npos)
        kill(pid, SIGKILL);
    }
  }

  struct Outcome {
    std::vector<std::string> events;
    std::string grantedExpires;
    int verifyCalls = 0;
    bool anyRefused = false;  // OpenSSL's own verdict was "no" at some depth
    std::string leafSubject, leafError;
    std::string remoteAtReady;  // the connection's remote address, read at handshake ready
    Status handshakeStatus = Status::badState;
    std::vector<std::string> assertedHosts;
    std::string objectLocal;                  // the object's connection, local end
    std::vector<std::string> registerLocals;  // the local end each REGISTER left from
  };

  struct Options {
    bool trustCa = true;
    bool approveAll = false;
    TlsVersion version = TlsVersion::any;
    const char* ciphers = nullptr;
    bool startHandshake = true;
    std::optional<bool> assertion;  // the assertion handler's answer; none: no handler
    bool object = false;            // the client's REGISTERs go over a connection object
    bool stopRegistrar = false;     // then the registrar goes away
  };

  static std::string reasonText(TlsConnectionReason r) {
    switch (r) {
      case TlsConnectionReason::undefined: return "";
      case TlsConnectionReason::clientConnected: return ":client";
      case TlsConnectionReason::serverConnected: return ":server";
      case TlsConnectionReason::refused: return ":refused";
      case TlsConnectionReason::alert: return ":alert";
      case TlsConnectionReason::localClosed: return ":local";
      case TlsConnectionReason::remoteClosed: return ":remote";
    }
    return ":?";
  }

  // TLS handlers that record every event as "tls:<state>[:<reason>]" and
  // start each handshake with the engine (when told to) on its own side.
  TlsHandlers recordingHandlers(Stack& s, Recorder& ev, std::mutex& m, Outcome& out, TlsEngineHandle& engine,
                                const Options& o, std::function<bool(const std::string&)> admit = {}) {
    TlsHandlers th;
    if (o.approveAll) {
      th.verify = [&](bool pre, const PeerCertificate& pc, std::string_view err) {
        std::lock_guard l(m);
        ++out.verifyCalls;
        if (pc.depth == 0) out.leafSubject = pc.subject;
        if (!pre && out.leafError.empty()) out.leafError = std::string(err);
        out.anyRefused = out.anyRefused || !pre;
        return true;
      };
    }
    th.sequenceStarted = [&](TlsConnectionHandle, void*& app) {
      app = &out;
      ev.add("tls:sequence");
    };
    th.stateChanged = [&, o, admit](TlsConnectionHandle h, void* app, TlsConnectionState st, TlsConnectionReason r,
                                    std::string_view) {
      EXPECT_EQ(app, &out);
      ev.add(std::string("tls:") + tlsConnectionStateName(st) + reasonText(r));
      if (st != TlsConnectionState::handshakeReady) return;
      Endpoint remote;
      EXPECT_EQ(s.tlsConnectionRemoteAddress(h, remote), Status::ok);
      std::lock_guard l(m);
      out.remoteAtReady = remote.address + ":" + std::to_string(remote.port);
      TlsSide side = r == TlsConnectionReason::serverConnected ? TlsSide::server : TlsSide::client;
      TlsSide wrong = side == TlsSide::server ? TlsSide::client : TlsSide::server;
      EXPECT_EQ(s.tlsConnectionHandshake(h, engine, wrong), Status::badArgument);
      if (o.startHandshake && (!admit || admit(remote.address))) out.handshakeStatus = s.tlsConnectionHandshake(h, engine, side);
    };
    if (o.assertion) {
      th.postConnectionAssertion = [&, answer = *o.assertion](TlsConnectionHandle, void*, std::string_view host) {
        std::lock_guard l(m);
        out.assertedHosts.emplace_back(host);
        return answer;
      };
    }
    return th;
  }

  TlsEngineHandle makeEngine(Stack& s, const Options& o) {
    TlsEngineConfig ec;
    ec.version = o.version;
    ec.certificateDer = pemToDer(dir_ + "/kit.crt", false);
    ec.privateKeyDer = pemToDer(dir_ + "/kit.key", true);
    TlsEngineHandle engine{};
    EXPECT_EQ(s.tlsEngineConstruct(ec, engine), Status::ok);
    EXPECT_EQ(s.tlsEngineCheckKey(engine), Status::ok);
    if (o.trustCa) {
      EXPECT_EQ(s.tlsEngineAddTrustedCa(engine, pemToDer(dir_ + "/ca.crt", false)), Status::ok);
      EXPECT_EQ(s.tlsEngineAddTrustedCa(engine, pemToDer(dir_ + "/ca.crt", false)), Status::ok);  // twice: no harm
    }
    int depth = -1;
    EXPECT_EQ(s.tlsEngineWithContext(engine, [&](ssl_ctx_st* ctx) {
      depth = SSL_CTX_get_verify_depth(ctx);
      if (o.ciphers) {
        EXPECT_EQ(SSL_CTX_set_cipher_list(ctx, o.ciphers), 1);
      }
    }), Status::ok);
    EXPECT_EQ(depth, 5);
    return engine;
  }

  // One stack, one engine, one registration attempt (with the digest round).
  Outcome registerOnce(const Options& o) {
    Outcome out;
    Recorder ev;
    std::mutex m;
    StackConfig cfg;
    cfg.localAddress = kLocal;
    cfg.sipPort = 5060;
    cfg.tlsAddresses = {{kLocal, 5061}};
    LoopThread loop(cfg);
    EXPECT_TRUE(loop.ok());
    if (!loop.ok()) return out;
    Stack& s = loop.stack();
    TlsEngineHandle engine = makeEngine(s, o);
    s.setTlsHandlers(recordingHandlers(s, ev, m, out, engine, o));

    RegClientHandlers rh;
    rh.stateChanged = [&](RegClientHandle h, RegClientState st, RegClientReason) {
      ev.add(std::string("state:") + regClientStateName(st));
      if (st == RegClientState::unauthenticated) s.regClientAuthenticate(h);
    };
    rh.messageReceived = [&](RegClientHandle, const Message& msg) {
      ev.add("recv:" + std::to_string(msg.statusCode()));
      std::lock_guard l(m);
      if (msg.statusCode() == 200) out.grantedExpires = msg.header("Expires").value_or("");
    };
    rh.messageToSend = [&](RegClientHandle, Message& msg) { msg.setHeader("Expires", "120"); };
    s.setRegClientHandlers(rh);
    AuthHandlers ah;
    ah.sharedSecret = [](RegClientHandle, std::string_view, Credentials& c) {
      c = {"zelk", "s3cret"};
      return true;
    };
    s.setAuthHandlers(ah);

    s.setWireTraceHandler([&](bool sent, Transport, const Endpoint& local, const Endpoint&, std::string_view t) {
      std::lock_guard l(m);
      if (sent && t.rfind("REGISTER ", 0) == 0) out.registerLocals.push_back(local.address + ":" + std::to_string(local.port));
    });
    ConnectionHandle conn{};
    if (o.object) {
      EXPECT_EQ(s.connectionCreate(
                    [&](ConnectionHandle c, void*, ConnectionState st) {
                      ev.add(std::string("conn:") + connectionStateName(st));
                      if (st == ConnectionState::ready) {
                        EXPECT_EQ(s.connectionConnect(c), Status::ok);
                      }
                    },
                    nullptr, conn),
                Status::ok);
      EXPECT_EQ(s.connectionInit(conn, Transport::tls, {kRegistrar, 5061}), Status::ok);
    }

    RegClientHandle h{};
    EXPECT_EQ(s.regClientCreate(h), Status::ok);
    if (o.object) {
      EXPECT_EQ(s.regClientSetConnection(h, conn), Status::ok);
    }
    auto contact = NameAddr::parse("Contact:<sips:zelk@127.0.0.2>", "Contact");
    contact->uri.port = 5061;
    contact->uri.setTransport(Transport::tls);
    auto reg = SipUri::parse(std::string("sip:") + kRegistrar);
    reg->port = 5061;
    reg->setTransport(Transport::tls);
    EXPECT_EQ(s.regClientSetFrom(h, *NameAddr::parse(std::string("From:<sip:zelk@") + kRegistrar + ">", "From")),
              Status::ok);
    EXPECT_EQ(s.regClientSetTo(h, *NameAddr::parse(std::string("To:<sip:zelk@") + kRegistrar + ">", "To")),
              Status::ok);
    EXPECT_EQ(s.regClientSetContact(h, *contact), Status::ok);
    EXPECT_EQ(s.regClientSetRegistrar(h, *reg), Status::ok);
    EXPECT_EQ(s.regClientRegister(h), Status::ok);
    bool ended = false;
    for (int i = 0; i < 100 && !ended; ++i) {
      ended = ev.count("state:Registered") || ev.count("state:Failed") || ev.count("state:Msg Send Failure");
      std::this_thread::sleep_for(50ms);
    }
    // a failed connection ends in its own time after the failure is reported
    if (!ev.count("state:Registered")) ev.waitCount("tls:Terminated", 1, 5s);
    Endpoint local;
    if (o.object && s.connectionLocalAddress(conn, local) == Status::ok) {
      std::lock_guard l(m);
      out.objectLocal = local.address + ":" + std::to_string(local.port);
    }
    if (o.stopRegistrar) {
      kamailio_.stop();
      EXPECT_TRUE(ev.waitCount("conn:Terminated", 1, 10s)) << ev.dump();
    }
    out.events = ev.all();
    return out;
  }

  // Only the "tls:" events (and the connection objects' "conn:" ones), in order.
  static std::vector<std::string> tlsEvents(const Outcome& o) {
    std::vector<std::string> r;
    for (const auto& e : o.events)
      if (e.rfind("tls:", 0) == 0 || e.rfind("conn:", 0) == 0) r.push_back(e);
    return r;
  }

  std::vector<std::string> states(const Outcome& o) {
    std::vector<std::string> r;
    for (const auto& e : o.events)
      if (e.rfind("state:", 0) == 0 || e.rfind("recv:", 0) == 0) r.push_back(e);
    return r;
  }

  TempDir tmp_;
  std::string dir_ = tmp_.path();
  Peer kamailio_;
};

const std::vector<std::string> kRegistered = {"state:Registering", "recv:401", "state:Unauthenticated",
                                              "state:Registering", "recv:200", "state:Registered"};
// a connection the kit opened, from its start to the end of the handshake
const std::vector<std::string> kClientUp = {"tls:sequence", "tls:Handshake Ready:client",
                                            "tls:Handshake Completed", "tls:TLS Connected"};

TEST_F(SipkitTls, RegistersOverTlsWithTheConnectionsStatesAndRemoteAddress) {
  Outcome o = registerOnce({});
  EXPECT_EQ(states(o), kRegistered) << kamailio_.log();
  EXPECT_EQ(o.grantedExpires, "120");
  EXPECT_EQ(tlsEvents(o), kClientUp);  // one connection for both REGISTERs
  EXPECT_EQ(o.remoteAtReady, std::string(kRegistrar) + ":5061");
  EXPECT_EQ(o.handshakeStatus, Status::ok);
  EXPECT_TRUE(o.assertedHosts.empty());  // the certificate names the registrar's address

  std::string dump = dir_ + "/ul.txt";
  ASSERT_EQ(RunCommand({"/usr/sbin/kamcmd", "-s", "unix:" + dir_ + "/kamailio.ctl", "ul.dump"}, dump), 0)
      << ReadText(dump);
  EXPECT_NE(ReadText(dump).find("sips:zelk@127.0.0.2:5061;transport=tls"), std::string::npos) << ReadText(dump);
}

TEST_F(SipkitTls, UntrustedRegistrarIsRefusedUnlessTheApplicationApproves) {
  Outcome refused = registerOnce({.trustCa = false});
  EXPECT_EQ(states(refused), (std::vector<std::string>{"state:Registering", "state:Msg Send Failure"}));
  // the kit's own alert ends the handshake; the connection is gone afterwards
  EXPECT_EQ(tlsEvents(refused),
            (std::vector<std::string>{"tls:sequence", "tls:Handshake Ready:client",
                                      "tls:Handshake Failed:alert", "tls:Terminated:alert"}));

  Outcome approved = registerOnce({.trustCa = false, .approveAll = true});
  EXPECT_EQ(states(approved), kRegistered);
  EXPECT_GE(approved.verifyCalls, 1);
  EXPECT_TRUE(approved.anyRefused);
  EXPECT_EQ(approved.leafSubject, "/CN=127.0.0.3");
  EXPECT_FALSE(approved.leafError.empty());  // OpenSSL's reason reaches the handler
}

TEST_F(SipkitTls, AConnectionWhoseHandshakeNobodyStartsIsRefused) {
  Outcome o = registerOnce({.startHandshake = false});
  EXPECT_EQ(states(o), (std::vector<std::string>{"state:Registering", "state:Msg Send Failure"}));
  std::vector<std::string> ev = tlsEvents(o);
  ASSERT_GE(ev.size(), 3u);
  EXPECT_EQ(ev[2], "tls:Handshake Failed:refused");
  EXPECT_EQ(ev.back().rfind("tls:Terminated", 0), 0u) << ev.back();
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "tls:Handshake Completed"), 0);
}

TEST_F(SipkitTls, TlsVersionOneWithAes128ShaWhenTheEngineAsks) {
  Outcome o = registerOnce({.version = TlsVersion::tls1_0, .ciphers = "AES128-SHA:@SECLEVEL=0"});
  EXPECT_EQ(states(o), kRegistered) << kamailio_.log();
}

// The kit as a TLS server, with no registrar.
class SipkitTlsServer : public SipkitTls {
 protected:
  bool needsRegistrar() const override { return false; }
};

// A client that connects to the kit: refused by the application, then admitted.
TEST_F(SipkitTlsServer, AcceptedConnectionsHandshakeWithTheEngineTheApplicationPicks) {
  Outcome out;
  Recorder ev;
  std::mutex m;
  StackConfig cfg;
  cfg.localAddress = kLocal;
  cfg.sipPort = 5060;
  cfg.tlsAddresses = {{kLocal, 5061}};
  LoopThread loop(cfg);
  ASSERT_TRUE(loop.ok());
  Stack& s = loop.stack();
  Options o{.version = TlsVersion::tls1_0, .ciphers = "AES128-SHA:@SECLEVEL=0"};
  TlsEngineHandle engine = makeEngine(s, o);
  std::atomic<bool> admitLoopback{false};
  s.setTlsHandlers(recordingHandlers(s, ev, m, out, engine, o, [&](const std::string& address) {
    return admitLoopback && address == "127.0.0.1";
  }));
  ASSERT_TRUE(waitPortBound(true, 5061, 5s, kLocal));
  auto client = [&](const std::string& name) {
    return RunCommand({"/usr/bin/openssl", "s_client", "-connect", std::string(kLocal) + ":5061", "-CAfile",
                       dir_ + "/ca.crt", "-verify_return_error", "-tls1", "-cipher", "AES128-SHA:@SECLEVEL=0"},
                      dir_ + "/" + name + ".log", 20s);
  };

  EXPECT_NE(client("refused"), 0) << ReadText(dir_ + "/refused.log");
  ASSERT_TRUE(ev.waitCount("tls:Terminated", 1, 5s)) << ev.dump();
  EXPECT_EQ(ev.all(), (std::vector<std::string>{"tls:sequence", "tls:Handshake Ready:server",
                                                "tls:Handshake Failed:refused", "tls:Terminated:alert"}));
  EXPECT_EQ(out.remoteAtReady.rfind("127.0.0.1:", 0), 0u) << out.remoteAtReady;

  admitLoopback = true;
  std::size_t before = ev.all().size();
  EXPECT_EQ(client("admitted"), 0) << ReadText(dir_ + "/admitted.log");
  ASSERT_TRUE(ev.waitCount("tls:Terminated", 2, 5s)) << ev.dump();
  auto all = ev.all();
  std::vector<std::string> second(all.begin() + static_cast<long>(before), all.end());
  // the client's close_notify (at the end of its input) comes first
  EXPECT_EQ(second, (std::vector<std::string>{"tls:sequence", "tls:Handshake Ready:server",
                                              "tls:Handshake Completed", "tls:TLS Connected",
                                              "tls:Close Sequence Started:remote",
                                              "tls:Terminated:remote"}));
  EXPECT_EQ(out.handshakeStatus, Status::ok);
  EXPECT_NE(ReadText(dir_ + "/admitted.log").find("Verify return code: 0 (ok)"), std::string::npos);
}

// The registrar's certificate, from the trusted CA, names another address.
class SipkitTlsMisnamed : public SipkitTls {
 protected:
  std::string registrarCertAddress() const override { return "127.0.0.9"; }
};

TEST_F(SipkitTlsMisnamed, ARegistrarThatIsNotTheCertificatesNeedsTheApplicationsAssertion) {
  Outcome none = registerOnce({});
  EXPECT_EQ(states(none), (std::vector<std::string>{"state:Registering", "state:Msg Send Failure"}));

  Outcome refused = registerOnce({.assertion = false});
  EXPECT_EQ(states(refused), (std::vector<std::string>{"state:Registering", "state:Msg Send Failure"}));
  EXPECT_EQ(refused.assertedHosts, std::vector<std::string>{kRegistrar});

  Outcome asserted = registerOnce({.assertion = true});
  EXPECT_EQ(states(asserted), kRegistered);
  EXPECT_EQ(asserted.assertedHosts, std::vector<std::string>{kRegistrar});
  EXPECT_EQ(tlsEvents(asserted), kClientUp);
}

TEST_F(SipkitTls, AConnectionObjectOpensTheConnectionTheRegistrationThenUses) {
  Outcome o = registerOnce({.object = true, .stopRegistrar = true});
  EXPECT_EQ(states(o), kRegistered) << kamailio_.log();
  std::vector<std::string> ev = tlsEvents(o);
  std::vector<std::string> up = {"conn:Ready", "conn:Connecting", "conn:TCP Connected"};
  up.insert(up.end(), kClientUp.begin(), kClientUp.end());
  ASSERT_GE(ev.size(), up.size() + 3) << testing::PrintToString(ev);
  EXPECT_EQ(std::vector<std::string>(ev.begin(), ev.begin() + static_cast<long>(up.size())), up);
  // the registrar went away: the connection ends under the object, then the object
  EXPECT_EQ(ev[ev.size() - 3], "conn:Closed");
  EXPECT_EQ(ev[ev.size() - 2].rfind("tls:Terminated", 0), 0u) << ev[ev.size() - 2];
  EXPECT_EQ(ev.back(), "conn:Terminated");
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "tls:Handshake Ready:client"), 1);  // one connection
  ASSERT_FALSE(o.objectLocal.empty());
  EXPECT_EQ(o.registerLocals, std::vector<std::string>(2, o.objectLocal));
}

// An object to a TLS port where nobody listens: libre frees the connection it could not open.
TEST_F(SipkitTlsServer, AConnectionObjectWhoseConnectionFailsEndsClosedAndTerminated) {
  Recorder ev;
  StackConfig cfg;
  cfg.localAddress = kLocal;
  cfg.tlsAddresses = {{kLocal, 5061}};
  LoopThread loop(cfg);
  ASSERT_TRUE(loop.ok()) << statusName(loop.createStatus());
  Stack& s = loop.stack();
  s.setTlsHandlers(TlsHandlers{.stateChanged = [&](TlsConnectionHandle, void*, TlsConnectionState st,
                                                   TlsConnectionReason, std::string_view) {
    ev.add(std::string("tls:") + tlsConnectionStateName(st));
  }});
  ConnectionHandle conn{};
  ASSERT_EQ(s.connectionCreate([&](ConnectionHandle, void*, ConnectionState st) {
    ev.add(std::string("conn:") + connectionStateName(st));
  }, nullptr, conn), Status::ok);
  ASSERT_EQ(s.connectionInit(conn, Transport::tls, {kRegistrar, 5061}), Status::ok);
  ASSERT_EQ(s.connectionConnect(conn), Status::ok);
  ASSERT_TRUE(ev.waitFor("conn:Terminated", 5s)) << ev.dump();
  EXPECT_EQ(ev.all(), (std::vector<std::string>{"conn:Ready", "conn:Connecting", "conn:Closed", "conn:Terminated"}));
}

// TLS clients of the kit advertise an alias in their Via; the application enables reuse of
// the first connection (its own address), which then carries a REGISTER to that alias, and
// is refused for the second (another host's address).
TEST_F(SipkitTlsServer, ServerReuseSendsToTheAdvertisedAddressOverTheAcceptedConnection) {
  Outcome out;
  Recorder ev;
  std::mutex m;
  StackConfig cfg;
  cfg.localAddress = kLocal;
  cfg.tlsAddresses = {{kLocal, 5061}};
  LoopThread loop(cfg);
  ASSERT_TRUE(loop.ok());
  Stack& s = loop.stack();
  Options o{.version = TlsVersion::tls1_0, .ciphers = "AES128-SHA:@SECLEVEL=0"};
  TlsEngineHandle engine = makeEngine(s, o);
  TlsHandlers th = recordingHandlers(s, ev, m, out, engine, o);
  th.serverReuse = [&](TlsConnectionHandle h, void* app) {
    EXPECT_EQ(app, &out);
    std::string alias;
    Endpoint remote;
    bool before = true, after = false;
    EXPECT_EQ(s.tlsConnectionAlias(h, alias), Status::ok);
    EXPECT_EQ(s.tlsConnectionRemoteAddress(h, remote), Status::ok);
    EXPECT_EQ(s.tlsConnectionReuseEnabled(h, before), Status::ok);
    Status st = s.tlsConnectionEnableReuse(h);
    EXPECT_EQ(s.tlsConnectionReuseEnabled(h, after), Status::ok);
    ev.add("reuse:" + alias + " from " + remote.address + " enabled " + std::to_string(before) + "->" +
           std::to_string(after) + " " + statusName(st));
  };
  s.setTlsHandlers(th);
  RegClientHandlers rh;
  rh.stateChanged = [&](RegClientHandle, RegClientState st, RegClientReason) {
    ev.add(std::string("state:") + regClientStateName(st));
  };
  s.setRegClientHandlers(rh);
  ASSERT_TRUE(waitPortBound(true, 5061, 5s, kLocal));

  auto client = [&](const std::string& name, const std::string& viaHost) {
    WriteText(dir_ + "/" + name + ".req",
              "OPTIONS sip:" + std::string(kLocal) + " SIP/2.0\r\nVia: SIP/2.0/TLS " + viaHost +
                  ":5071;branch=z9hG4bK" + name + ";alias\r\nMax-Forwards: 70\r\nFrom: <sip:m@" + viaHost +
                  ">;tag=" + name + "\r\nTo: <sip:zelk@" + kLocal + ">\r\nCall-ID: " + name +
                  "@test\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n");
    return Peer::spawn({"/bin/sh", "-c",
                        "(cat " + dir_ + "/" + name + ".req; sleep 3) | timeout 4 /usr/bin/openssl s_client -quiet "
                        "-connect " + std::string(kLocal) + ":5061 -tls1 -cipher 'AES128-SHA:@SECLEVEL=0'"},
                       dir_ + "/" + name + ".log");
  };
  auto registerTo = [&](const std::string& host) {
    RegClientHandle h{};
    EXPECT_EQ(s.regClientCreate(h), Status::ok);
    EXPECT_EQ(s.regClientSetFrom(h, *NameAddr::parse("From:<sip:zelk@" + host + ">", "From")), Status::ok);
    EXPECT_EQ(s.regClientSetTo(h, *NameAddr::parse("To:<sip:zelk@" + host + ">", "To")), Status::ok);
    EXPECT_EQ(s.regClientSetContact(h, *NameAddr::parse(std::string("Contact:<sips:zelk@") + kLocal + ">", "Contact")),
              Status::ok);
    EXPECT_EQ(s.regClientSetRegistrar(h, *SipUri::parse("sip:" + host + ":5071;transport=tls")), Status::ok);
    return s.regClientRegister(h);
  };

  Peer own = client("own", "127.0.0.1");
  ASSERT_TRUE(ev.waitCount("reuse:", 1, 10s)) << ev.dump() << own.log();
  EXPECT_EQ(ev.all().back(), "reuse:127.0.0.1:5071 from 127.0.0.1 enabled 0->1 ok");
  EXPECT_EQ(registerTo("127.0.0.1"), Status::ok);
  bool seen = false;
  for (int i = 0; i < 100 && !seen; ++i) {
    seen = own.log().find("REGISTER sip:127.0.0.1:5071;transport=tls SIP/2.0") != std::string::npos;
    if (!seen) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(seen) << own.log() << ev.dump();

  Peer other = client("other", "127.0.0.5");
  ASSERT_TRUE(ev.waitCount("reuse:", 2, 10s)) << ev.dump() << other.log();
  EXPECT_EQ(ev.all().back(), "reuse:127.0.0.5:5071 from 127.0.0.1 enabled 0->0 bad argument");
  EXPECT_EQ(registerTo("127.0.0.5"), Status::ok);
  EXPECT_TRUE(ev.waitFor("state:Msg Send Failure", 5s)) << ev.dump();  // nobody at 127.0.0.5:5071
  EXPECT_EQ(other.log().find("REGISTER"), std::string::npos) << other.log();
  // the clients close first: a port the kit closed first would wait in TIME_WAIT for the next test
  own.wait(10s);
  other.wait(10s);
}

TEST(SipkitTlsSetup, EnginesNeedATlsTransportAndValidKeys) {
  StackConfig cfg;
  cfg.localAddress = "127.0.0.1";
  {
    LoopThread loop(cfg);
    ASSERT_TRUE(loop.ok());
    TlsEngineHandle e{};
    TlsEngineConfig ec;
    ec.certificateDer = {1, 2, 3};
    ec.privateKeyDer = {4, 5, 6};
    EXPECT_EQ(loop.stack().tlsEngineConstruct(ec, e), Status::notSupported);  // no TLS address
  }
  cfg.tlsAddresses = {{"127.0.0.1", 5061}};
  cfg.maxTlsEngines = 1;
  LoopThread loop(cfg);
  ASSERT_TRUE(loop.ok());
  Stack& s = loop.stack();
  TlsEngineHandle e{};
  TlsEngineConfig ec;
  ec.certificateDer = {1, 2, 3};
  ec.privateKeyDer = {4, 5, 6};
  EXPECT_EQ(s.tlsEngineConstruct(ec, e), Status::tlsError);
  EXPECT_EQ(s.tlsEngineCheckKey(TlsEngineHandle{42}), Status::badHandle);
  EXPECT_EQ(s.tlsEngineAddTrustedCa(TlsEngineHandle{42}, {1}), Status::badHandle);
  auto res = s.resources();
  ASSERT_TRUE(res.tlsEngines);
  EXPECT_EQ(res.tlsEngines->current, 0);
  EXPECT_EQ(res.tlsEngines->allocated, 1);
}

}  // namespace
