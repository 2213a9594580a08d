// Registration over TLS against kamailio's TLS registrar, with certificates the test
// makes with openssl.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>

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
  void SetUp() override {
    const std::string o = "/usr/bin/openssl";
    auto run = [&](std::vector<std::string> argv) { ASSERT_EQ(RunCommand(argv, dir_ + "/openssl.log"), 0) << ReadText(dir_ + "/openssl.log"); };
    run({o, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir_ + "/ca.key", "-out", dir_ + "/ca.crt",
         "-days", "2", "-subj", "/CN=sipkit test CA"});
    for (auto [name, addr] : {std::pair<std::string, std::string>{"server", kRegistrar}, {"kit", kLocal}}) {
      run({o, "req", "-newkey", "rsa:2048", "-nodes", "-keyout", dir_ + "/" + name + ".key", "-out",
           dir_ + "/" + name + ".csr", "-subj", "/CN=" + addr, "-addext", "subjectAltName=IP:" + addr});
      run({o, "x509", "-req", "-in", dir_ + "/" + name + ".csr", "-CA", dir_ + "/ca.crt", "-CAkey", dir_ + "/ca.key",
           "-CAcreateserial", "-out", dir_ + "/" + name + ".crt", "-days", "2", "-copy_extensions", "copy"});
    }
    WriteText(dir_ + "/kamailio.cfg", fill(ReadText(dataDir() + "/kamailio-tls.cfg"), dir_));
    WriteText(dir_ + "/tls.cfg", fill(ReadText(dataDir() + "/kamailio-tls-tls.cfg"), dir_));
    kamailio_ = Peer::spawn({"/usr/sbin/kamailio", "-f", dir_ + "/kamailio.cfg", "-DD", "-E", "-Y", dir_, "-P",
                             dir_ + "/kamailio.pid", "-m", "64", "-M", "8"},
                            dir_ + "/kamailio.log");
    ASSERT_TRUE(waitPortBound(true, 5061, 5s, kRegistrar)) << kamailio_.log();
  }

  struct Outcome {
    std::vector<std::string> events;
    std::string grantedExpires;
    int verifyCalls = 0;
    bool anyRefused = false;  // OpenSSL's own verdict was "no" at some depth
    std::string leafSubject, leafError;
  };

  // One stack, one engine, one registration attempt (with the digest round).
  Outcome registerOnce(bool trustCa, bool approveAll, TlsVersion version = TlsVersion::any,
                       const char* ciphers = nullptr) {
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

    TlsEngineConfig ec;
    ec.version = version;
    ec.certificateDer = pemToDer(dir_ + "/kit.crt", false);
    ec.privateKeyDer = pemToDer(dir_ + "/kit.key", true);
    TlsEngineHandle engine{};
    EXPECT_EQ(s.tlsEngineConstruct(ec, engine), Status::ok);
    EXPECT_EQ(s.tlsEngineCheckKey(engine), Status::ok);
    if (trustCa) {
      EXPECT_EQ(s.tlsEngineAddTrustedCa(engine, pemToDer(dir_ + "/ca.crt", false)), Status::ok);
      EXPECT_EQ(s.tlsEngineAddTrustedCa(engine, pemToDer(dir_ + "/ca.crt", false)), Status::ok);  // twice: no harm
    }
    int depth = -1;
    EXPECT_EQ(s.tlsEngineWithContext(engine, [&](ssl_ctx_st* ctx) {
      depth = SSL_CTX_get_verify_depth(ctx);
      if (ciphers) {
        EXPECT_EQ(SSL_CTX_set_cipher_list(ctx, ciphers), 1);
      }
    }), Status::ok);
    EXPECT_EQ(depth, 5);

    TlsHandlers th;
    if (approveAll) {
      th.verify = [&](bool pre, const PeerCertificate& pc, std::string_view err) {
        std::lock_guard l(m);
        ++out.verifyCalls;
        if (pc.depth == 0) out.leafSubject = pc.subject;
        if (!pre && out.leafError.empty()) out.leafError = std::string(err);
        out.anyRefused = out.anyRefused || !pre;
        return true;
      };
    }
    th.stateChanged = [&](std::uintptr_t, bool server, TlsEvent e, std::string_view) {
      const char* n = e == TlsEvent::handshakeStarted     ? "started"
                      : e == TlsEvent::handshakeCompleted ? "completed"
                      : e == TlsEvent::handshakeFailed    ? "failed"
                                                          : "close";
      ev.add(std::string("tls:") + (server ? "server:" : "client:") + n);
    };
    s.setTlsHandlers(th);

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

    RegClientHandle h{};
    EXPECT_EQ(s.regClientCreate(h), Status::ok);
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
    out.events = ev.all();
    return out;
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

TEST_F(SipkitTls, RegistersOverTlsAndTheRegistrarKeepsTheSipsContact) {
  Outcome o = registerOnce(true, false);
  EXPECT_EQ(states(o), kRegistered) << kamailio_.log();
  EXPECT_EQ(o.grantedExpires, "120");
  // one client handshake, completed
  std::size_t started = 0, completed = 0;
  for (const auto& e : o.events) {
    started += e == "tls:client:started";
    completed += e == "tls:client:completed";
  }
  EXPECT_GE(started, 1u);
  EXPECT_GE(completed, 1u);

  std::string dump = dir_ + "/ul.txt";
  ASSERT_EQ(RunCommand({"/usr/sbin/kamcmd", "-s", "unix:" + dir_ + "/kamailio.ctl", "ul.dump"}, dump), 0)
      << ReadText(dump);
  EXPECT_NE(ReadText(dump).find("sips:zelk@127.0.0.2:5061;transport=tls"), std::string::npos) << ReadText(dump);
}

TEST_F(SipkitTls, UntrustedRegistrarIsRefusedUnlessTheApplicationApproves) {
  Outcome refused = registerOnce(false, false);
  EXPECT_EQ(states(refused), (std::vector<std::string>{"state:Registering", "state:Msg Send Failure"}));

  Outcome approved = registerOnce(false, true);
  EXPECT_EQ(states(approved), kRegistered);
  EXPECT_GE(approved.verifyCalls, 1);
  EXPECT_TRUE(approved.anyRefused);
  EXPECT_EQ(approved.leafSubject, "/CN=127.0.0.3");
  EXPECT_FALSE(approved.leafError.empty());  // OpenSSL's reason reaches the handler
}

TEST_F(SipkitTls, TlsVersionOneWithAes128ShaWhenTheEngineAsks) {
  Outcome o = registerOnce(true, false, TlsVersion::tls1_0, "AES128-SHA:@SECLEVEL=0");
  EXPECT_EQ(states(o), kRegistered) << kamailio_.log();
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
