// TLS: libre keeps one OpenSSL context per TLS transport and runs every handshake itself.
// The kit hooks that context: the info callback sees each connection's handshake start,
// completion, alerts and close; at the handshake start the application picks the engine (an
// OpenSSL context of the kit's own) whose settings the connection takes, or the connection is
// refused. The peer's address comes from the TCP socket under the connection. Connections a
// connection object had libre open are known from their SSL's creation; accepted ones carry
// the alias a peer advertises for server reuse.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>

#include "internal.h"

// declared by re_tls.h only when libre's users build with USE_OPENSSL
extern "C" struct ssl_ctx_st* tls_openssl_context(const struct tls* tls);

namespace sipkit {

const char* tlsConnectionStateName(TlsConnectionState s) {
  switch (s) {
    case TlsConnectionState::handshakeReady: return "Handshake Ready";
    case TlsConnectionState::handshakeCompleted: return "Handshake Completed";
    case TlsConnectionState::tlsConnected: return "TLS Connected";
    case TlsConnectionState::handshakeFailed: return "Handshake Failed";
    case TlsConnectionState::closeSequenceStarted: return "Close Sequence Started";
    case TlsConnectionState::terminated: return "Terminated";
  }
  return "?";
}

namespace {

void freeConn(void* parent, void* ptr, CRYPTO_EX_DATA* ad, int idx, long argl, void* argp);

// Every SSL libre creates passes here (at SSL_new): a connection object's send learns which
// connection it opened.
thread_local SSL* t_newSsl = nullptr;
void newConn(void* parent, void*, CRYPTO_EX_DATA*, int, long, void*) { t_newSsl = static_cast<SSL*>(parent); }

int ctxIndex() {
  static int idx = -1;
  static std::once_flag once;
  std::call_once(once, [] { idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr); });
  return idx;
}

int connIndex() {
  static int idx = -1;
  static std::once_flag once;
  std::call_once(once, [] { idx = SSL_get_ex_new_index(0, nullptr, newConn, nullptr, freeConn); });
  return idx;
}

Stack::Impl* stackOf(const SSL* ssl) {
  if (!ssl) return nullptr;
  return static_cast<Stack::Impl*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ctxIndex()));
}

TlsConn* connOf(const SSL* ssl) {
  if (!ssl) return nullptr;
  return static_cast<TlsConn*>(SSL_get_ex_data(ssl, connIndex()));
}

std::string nameText(X509_NAME* n) {
  if (!n) return {};
  char buf[512] = {0};
  X509_NAME_oneline(n, buf, sizeof buf);
  return buf;
}

// libre's TLS-over-TCP connection (struct tls_conn of its tls_tcp.c, OpenSSL 1.1+ build) is
// private. Its write BIO carries it; the layout is trusted only when the SSL and both BIOs
// are found where they belong.
struct LibreTlsConn {
  SSL* ssl;
  BIO_METHOD* biomet;
  BIO* sbio_out;
  BIO* sbio_in;
  void* th;
  struct tcp_conn* tcp;
};

bool addressOf(SSL* ssl, bool peer, Endpoint& out) {
  BIO* w = SSL_get_wbio(ssl);
  if (!w) return false;
  const char* method = BIO_method_name(w);
  if (!method || std::strcmp(method, "tcp_send") != 0) return false;
  auto* tc = static_cast<LibreTlsConn*>(BIO_get_data(w));
  if (!tc || tc->ssl != ssl || tc->sbio_out != w || tc->sbio_in != SSL_get_rbio(ssl) || !tc->tcp) return false;
  int fd = tcp_conn_fd(tc->tcp);
  if (fd < 0) return false;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int r = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
               : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (r != 0 || ss.ss_family != AF_INET) return false;
  const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
  char buf[INET_ADDRSTRLEN] = {0};
  if (!inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf)) return false;
  out.address = buf;
  out.port = ntohs(in->sin_port);
  return true;
}

void report(TlsConn& c, TlsConnectionState st, TlsConnectionReason r, std::string_view text = {}) {
  if (!c.stack) return;
  c.stack->notify(c.stack->tlsH.stateChanged, TlsConnectionHandle{c.id}, c.appHandle, st, r, text);
}

// The connection object that follows the connection, if any.
std::shared_ptr<ConnObj> objectOf(TlsConn& c) {
  return c.stack && c.object ? c.stack->object(c.object) : nullptr;
}

// SSL_free: the connection is gone.
void freeConn(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  auto* c = static_cast<TlsConn*>(ptr);
  if (!c) return;
  if (c->stack) {
    Stack::Impl& s = *c->stack;
    auto o = objectOf(*c);
    if (c->begun && !c->handshakeDone && !c->failedReported) {
      c->failedReported = true;
      report(*c, TlsConnectionState::handshakeFailed, TlsConnectionReason::undefined);
    }
    TlsConnectionReason r = TlsConnectionReason::undefined;
    if (c->fatalAlert)
      r = TlsConnectionReason::alert;
    else if (c->closeReported)
      r = c->closedByPeer ? TlsConnectionReason::remoteClosed : TlsConnectionReason::localClosed;
    if (o) s.reportObject(*o, ConnectionState::closed);
    if (c->begun)
      report(*c, TlsConnectionState::terminated, r, c->fatalAlert ? std::string_view(c->alertText) : std::string_view{});
    if (o && c->object == o->id) s.endObject(*o, false);
    for (auto it = s.reuseAliases.begin(); it != s.reuseAliases.end();)
      it = it->second == c->id ? s.reuseAliases.erase(it) : std::next(it);
    s.tlsConns.erase(c->id);
    if (s.readyConn == c) s.readyConn = nullptr;
  }
  delete c;
}

TlsConn* newTlsConn(Stack::Impl& s, SSL* ssl) {
  auto* c = new TlsConn;
  c->stack = &s;
  c->id = s.nextId++;
  c->ssl = ssl;
  if (SSL_set_ex_data(ssl, connIndex(), c) != 1) {
    delete c;
    return nullptr;
  }
  s.tlsConns[c->id] = c;
  return c;
}

// First handshake start of a connection: announce it and let the application start it.
void beginConn(Stack::Impl& s, SSL* ssl) {
  TlsConn* c = connOf(ssl);
  if (!c) c = newTlsConn(s, ssl);
  if (!c) return;
  c->begun = true;
  c->server = SSL_is_server(ssl) == 1;
  c->remoteKnown = addressOf(ssl, true, c->remote);
  TlsConnectionHandle h{c->id};
  if (auto o = objectOf(*c)) s.objectUp(*o);
  s.notify(s.tlsH.sequenceStarted, h, c->appHandle);
  s.readyConn = c;
  report(*c, TlsConnectionState::handshakeReady,
         c->server ? TlsConnectionReason::serverConnected : TlsConnectionReason::clientConnected);
  if (s.readyConn == c) s.readyConn = nullptr;
  if (c->engineApplied) return;
  // Nobody started the handshake: it must fail. A server refuses in the ClientHello callback
  // (alert "access denied"); a client is left no protocol version, so it sends nothing.
  if (!c->server) {
    SSL_set_min_proto_version(ssl, TLS1_3_VERSION);
    SSL_set_max_proto_version(ssl, TLS1_VERSION);
  }
  c->failedReported = true;
  report(*c, TlsConnectionState::handshakeFailed, TlsConnectionReason::refused);
}

int clientHelloCallback(SSL* ssl, int* alert, void*) {
  TlsConn* c = connOf(ssl);
  if (c && c->engineApplied) return SSL_CLIENT_HELLO_SUCCESS;
  *alert = SSL_AD_ACCESS_DENIED;
  return SSL_CLIENT_HELLO_ERROR;
}

int verifyCallback(int preverifyOk, X509_STORE_CTX* xs) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(xs, SSL_get_ex_data_X509_STORE_CTX_idx()));
  Stack::Impl* s = stackOf(ssl);
  if (!s) return preverifyOk;
  X509* cert = X509_STORE_CTX_get_current_cert(xs);
  int depth = X509_STORE_CTX_get_error_depth(xs);
  bool approve = preverifyOk != 0;
  if (s->tlsH.verify) {
    PeerCertificate pc;
    if (cert) {
      int len = i2d_X509(cert, nullptr);
      if (len > 0) {
        pc.der.resize(static_cast<std::size_t>(len));
        unsigned char* p = pc.der.data();
        i2d_X509(cert, &p);
      }
      pc.subject = nameText(X509_get_subject_name(cert));
      pc.issuer = nameText(X509_get_issuer_name(cert));
    }
    pc.depth = depth;
    int e = X509_STORE_CTX_get_error(xs);
    std::string errText = preverifyOk ? std::string{} : X509_verify_cert_error_string(e);
    auto handler = s->tlsH.verify;
    try {
      approve = handler(preverifyOk != 0, pc, errText);
    } catch (...) {
      approve = false;
    }
    if (approve && !preverifyOk) X509_STORE_CTX_set_error(xs, X509_V_OK);
  }
  // A server the kit connected to must be the one at the address it connected to.
  TlsConn* c = connOf(ssl);
  if (approve && depth == 0 && c && !c->server && c->hostAccepted) {
    approve = *c->hostAccepted;  // OpenSSL may ask about the leaf more than once
  } else if (approve && depth == 0 && c && !c->server) {
    bool named = cert && c->remoteKnown && X509_check_ip_asc(cert, c->remote.address.c_str(), 0) == 1;
    c->hostAccepted = named;
    if (!named) {
      bool asserted = false;
      auto handler = s->tlsH.postConnectionAssertion;
      if (handler) {
        try {
          asserted = handler(TlsConnectionHandle{c->id}, c->appHandle, c->remote.address);
        } catch (...) {
          asserted = false;
        }
      }
      c->hostAccepted = asserted;
      approve = asserted;
    }
  }
  if (!approve && depth == 0 && c && c->hostAccepted == false) X509_STORE_CTX_set_error(xs, X509_V_ERR_IP_ADDRESS_MISMATCH);
  return approve ? 1 : 0;
}

void infoCallback(const SSL* cssl, int where, int ret) {
  auto* ssl = const_cast<SSL*>(cssl);
  Stack::Impl* s = stackOf(ssl);
  if (!s) return;
  TlsConn* c = connOf(ssl);
  if (where & SSL_CB_HANDSHAKE_START) {
    if (!c || !c->begun) beginConn(*s, ssl);  // a renegotiation is no new connection
    return;
  }
  if (!c || !c->stack || !c->begun) return;
  if (where & SSL_CB_HANDSHAKE_DONE) {
    if (c->handshakeDone) return;
    c->handshakeDone = true;
    report(*c, TlsConnectionState::handshakeCompleted, TlsConnectionReason::undefined);
    report(*c, TlsConnectionState::tlsConnected, TlsConnectionReason::undefined);
  } else if (where & SSL_CB_ALERT) {
    std::string text = SSL_alert_desc_string_long(ret);
    bool received = (where & SSL_CB_READ) != 0;
    if ((ret >> 8) == SSL3_AL_FATAL) {
      if (c->fatalAlert) return;
      c->fatalAlert = true;
      c->alertText = text;
      if (!c->handshakeDone && !c->failedReported) {
        c->failedReported = true;
        report(*c, TlsConnectionState::handshakeFailed, TlsConnectionReason::alert, text);
      }
    } else if ((ret & 0xff) == SSL_AD_CLOSE_NOTIFY && !c->closeReported) {
      c->closeReported = true;
      c->closedByPeer = received;
      report(*c, TlsConnectionState::closeSequenceStarted,
             received ? TlsConnectionReason::remoteClosed : TlsConnectionReason::localClosed);
    }
  }
}

SSL_CTX* engineCtx(Stack::Impl& s, TlsEngineHandle h) {
  for (const auto& e : s.engines)
    if (e.id == static_cast<std::uint64_t>(h)) return e.ctx;
  return nullptr;
}

// The engine's settings onto one connection.
bool applyEngine(SSL* ssl, SSL_CTX* e) {
  X509* cert = SSL_CTX_get0_certificate(e);
  EVP_PKEY* key = SSL_CTX_get0_privatekey(e);
  if (!cert || !key) return false;
  SSL_set_security_level(ssl, SSL_CTX_get_security_level(e));
  if (SSL_use_certificate(ssl, cert) != 1 || SSL_use_PrivateKey(ssl, key) != 1) return false;
  if (SSL_set_min_proto_version(ssl, static_cast<int>(SSL_CTX_get_min_proto_version(e))) != 1 ||
      SSL_set_max_proto_version(ssl, static_cast<int>(SSL_CTX_get_max_proto_version(e))) != 1)
    return false;
  SSL_set_verify_depth(ssl, SSL_CTX_get_verify_depth(e));
  if (SSL_set1_verify_cert_store(ssl, SSL_CTX_get_cert_store(e)) != 1) return false;
  // TLS 1.2 and older suites by name; the TLS 1.3 ones are not part of a cipher list
  std::string list;
  STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(e);
  for (int i = 0; ciphers && i < sk_SSL_CIPHER_num(ciphers); ++i) {
    const SSL_CIPHER* ci = sk_SSL_CIPHER_value(ciphers, i);
    if (std::strcmp(SSL_CIPHER_get_version(ci), "TLSv1.3") == 0) continue;
    if (!list.empty()) list += ':';
    list += SSL_CIPHER_get_name(ci);
  }
  if (!list.empty() && SSL_set_cipher_list(ssl, list.c_str()) != 1) return false;
  STACK_OF(X509_NAME)* names = SSL_CTX_get_client_CA_list(e);
  if (names && sk_X509_NAME_num(names) > 0) {
    STACK_OF(X509_NAME)* copy = SSL_dup_CA_list(names);
    if (!copy) return false;
    SSL_set_client_CA_list(ssl, copy);
  }
  return true;
}

}  // namespace

namespace {

TlsConn* begunConn(Stack::Impl& s, TlsConnectionHandle h) {
  auto it = s.tlsConns.find(static_cast<std::uint64_t>(h));
  return it == s.tlsConns.end() || !it->second->begun ? nullptr : it->second;
}

}  // namespace

void setupTlsContext(Stack::Impl& s) {
  SSL_CTX* ctx = tls_openssl_context(s.tlsCtx);
  if (!ctx) return;
  SSL_CTX_set_ex_data(ctx, ctxIndex(), &s);
  (void)connIndex();
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, verifyCallback);
  SSL_CTX_set_info_callback(ctx, infoCallback);
  SSL_CTX_set_client_hello_cb(ctx, clientHelloCallback, nullptr);
}

void detachTls(Stack::Impl& s) {
  for (auto& [id, c] : s.tlsConns) c->stack = nullptr;
  s.tlsConns.clear();
  s.readyConn = nullptr;
  if (SSL_CTX* ctx = s.tlsCtx ? tls_openssl_context(s.tlsCtx) : nullptr) SSL_CTX_set_ex_data(ctx, ctxIndex(), nullptr);
}

void freeTlsEngines(Stack::Impl& s) {
  for (auto& e : s.engines) SSL_CTX_free(e.ctx);
  s.engines.clear();
}

Status Stack::tlsEngineConstruct(const TlsEngineConfig& cfg, TlsEngineHandle& out) {
  return impl_->call([&] {
    Impl& s = *impl_;
    if (!s.tlsCtx) return Status::notSupported;  // no TLS transport configured
    if (static_cast<int>(s.engines.size()) >= s.config.maxTlsEngines) return Status::outOfResources;
    if (cfg.certificateDer.empty() || cfg.privateKeyDer.empty() || cfg.chainDepth < 0) return Status::badArgument;
    const unsigned char* pc = cfg.certificateDer.data();
    X509* cert = d2i_X509(nullptr, &pc, static_cast<long>(cfg.certificateDer.size()));
    const unsigned char* pk = cfg.privateKeyDer.data();
    EVP_PKEY* key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &pk, static_cast<long>(cfg.privateKeyDer.size()));
    SSL_CTX* ctx = cert && key ? SSL_CTX_new(TLS_method()) : nullptr;
    bool ok = ctx && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) {
      SSL_CTX_free(ctx);
      ERR_clear_error();
      return Status::tlsError;
    }
    int version = cfg.version == TlsVersion::tls1_0 ? TLS1_VERSION : 0;
    SSL_CTX_set_min_proto_version(ctx, version);
    SSL_CTX_set_max_proto_version(ctx, version);
    SSL_CTX_set_verify_depth(ctx, cfg.chainDepth);
    std::uint64_t id = s.nextId++;
    s.engines.push_back(TlsEngine{id, ctx});
    s.peakEngines = std::max(s.peakEngines, static_cast<int>(s.engines.size()));
    out = TlsEngineHandle{id};
    return Status::ok;
  });
}

Status Stack::tlsEngineCheckKey(TlsEngineHandle h) {
  return impl_->call([&] {
    SSL_CTX* ctx = engineCtx(*impl_, h);
    if (!ctx) return Status::badHandle;
    int ok = SSL_CTX_check_private_key(ctx);
    ERR_clear_error();
    return ok == 1 ? Status::ok : Status::tlsError;
  });
}

Status Stack::tlsEngineAddTrustedCa(TlsEngineHandle h, const std::vector<std::uint8_t>& der) {
  return impl_->call([&] {
    SSL_CTX* ctx = engineCtx(*impl_, h);
    if (!ctx) return Status::badHandle;
    if (der.empty()) return Status::badArgument;
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!x) {
      ERR_clear_error();
      return Status::parseError;
    }
    int ok = X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), x);
    X509_free(x);
    if (ok != 1) {
      unsigned long e = ERR_peek_last_error();
      ERR_clear_error();
      // the same CA added twice is no failure
      if (ERR_GET_REASON(e) != X509_R_CERT_ALREADY_IN_HASH_TABLE) return Status::tlsError;
    }
    return Status::ok;
  });
}

Status Stack::tlsEngineWithContext(TlsEngineHandle h, const std::function<void(ssl_ctx_st*)>& fn) {
  return impl_->call([&] {
    SSL_CTX* ctx = engineCtx(*impl_, h);
    if (!ctx) return Status::badHandle;
    if (fn) fn(ctx);
    return Status::ok;
  });
}

Status Stack::tlsConnectionHandshake(TlsConnectionHandle conn, TlsEngineHandle engine, TlsSide side) {
  return impl_->call([&] {
    Impl& s = *impl_;
    TlsConn* c = s.readyConn;
    if (!c || c->id != static_cast<std::uint64_t>(conn))
      return begunConn(s, conn) ? Status::badState : Status::badHandle;
    SSL_CTX* ctx = engineCtx(s, engine);
    if (!ctx) return Status::badHandle;
    if ((side == TlsSide::server) != c->server) return Status::badArgument;
    bool ok = applyEngine(c->ssl, ctx);
    ERR_clear_error();
    if (!ok) return Status::tlsError;
    c->engineApplied = true;
    return Status::ok;
  });
}

Status Stack::tlsConnectionRemoteAddress(TlsConnectionHandle conn, Endpoint& out) {
  return impl_->call([&] {
    TlsConn* c = begunConn(*impl_, conn);
    if (!c) return Status::badHandle;
    if (!c->remoteKnown) return Status::notSupported;
    out = c->remote;
    return Status::ok;
  });
}

Status Stack::tlsConnectionAlias(TlsConnectionHandle conn, std::string& out) {
  return impl_->call([&] {
    TlsConn* c = begunConn(*impl_, conn);
    if (!c) return Status::badHandle;
    if (!c->aliasSeen) return Status::badState;
    out = c->alias;
    return Status::ok;
  });
}

Status Stack::tlsConnectionReuseEnabled(TlsConnectionHandle conn, bool& out) {
  return impl_->call([&] {
    TlsConn* c = begunConn(*impl_, conn);
    if (!c) return Status::badHandle;
    out = c->reuseEnabled;
    return Status::ok;
  });
}

Status Stack::tlsConnectionEnableReuse(TlsConnectionHandle conn) {
  return impl_->call([&] {
    Impl& s = *impl_;
    TlsConn* c = begunConn(s, conn);
    if (!c) return Status::badHandle;
    if (!c->aliasSeen || !c->server || !c->remoteKnown) return Status::badState;
    // Another host's address would send that host's requests (and credentials) to this peer.
    std::size_t colon = c->alias.rfind(':');
    if (colon == std::string::npos || c->alias.compare(0, colon, c->remote.address) != 0) return Status::badArgument;
    s.reuseAliases[c->alias] = c->id;  // the latest connection for an alias wins
    c->reuseEnabled = true;
    return Status::ok;
  });
}

Status Stack::tlsEngineDestroy(TlsEngineHandle h) {
  return impl_->call([&] {
    auto& engines = impl_->engines;
    for (auto it = engines.begin(); it != engines.end(); ++it) {
      if (it->id != static_cast<std::uint64_t>(h)) continue;
      SSL_CTX_free(it->ctx);
      engines.erase(it);
      return Status::ok;
    }
    return Status::badHandle;
  });
}

bool tlsLocalAddress(const TlsConn& c, Endpoint& out) { return c.ssl && addressOf(c.ssl, false, out); }

SSL* takeNewSsl() {
  SSL* s = t_newSsl;
  t_newSsl = nullptr;
  return s;
}

void clearNewSsl() { t_newSsl = nullptr; }

TlsConn* adoptNewTlsConn(Stack::Impl& s, SSL* ssl, const Endpoint& dialled) {
  // (its side is not known before libre starts the handshake)
  if (!ssl || stackOf(ssl) != &s) return nullptr;
  TlsConn* c = connOf(ssl);
  if (!c) c = newTlsConn(s, ssl);
  if (c) c->dialled = dialled;
  return c;
}

TlsConn* Stack::Impl::tlsConnTo(const Endpoint& remote, bool server) {
  for (auto& [id, c] : tlsConns) {
    if (c->server != server || !c->stack) continue;
    const Endpoint& e = c->remoteKnown ? c->remote : c->dialled;
    if (e.address == remote.address && e.port == remote.port) return c;
  }
  return nullptr;
}

namespace {

// ";name" or ";name=value" among the parameters (case-insensitive name).
bool hasParam(const std::string& params, std::string_view name) {
  std::size_t p = 0;
  while ((p = params.find(';', p)) != std::string::npos) {
    ++p;
    std::size_t end = params.find_first_of(";=", p);
    std::string n = params.substr(p, end == std::string::npos ? std::string::npos : end - p);
    while (!n.empty() && (n.back() == ' ' || n.back() == '\t')) n.pop_back();
    while (!n.empty() && (n.front() == ' ' || n.front() == '\t')) n.erase(0, 1);
    if (n.size() == name.size() && strncasecmp(n.c_str(), name.data(), name.size()) == 0) return true;
  }
  return false;
}

}  // namespace

// A request over a connection the kit accepted: its top Via's alias, once per connection.
void serverReuseCheck(Stack::Impl& s, const sip_msg* msg) {
  if (msg->tp != SIP_TRANSP_TLS || !msg->req) return;
  TlsConn* c = s.tlsConnTo(endpointOf(&msg->src), true);
  if (!c || !c->begun || c->aliasSeen) return;
  if (!hasParam(plString(msg->via.params), "alias")) return;
  std::string host;
  std::uint16_t port = 0;
  if (sa_isset(&msg->via.addr, SA_ADDR)) {
    host = endpointOf(&msg->via.addr).address;
    port = sa_port(&msg->via.addr);
  } else {
    // a host name: the sent-by text up to its port
    std::string sentby = plString(msg->via.sentby);
    std::size_t colon = sentby.rfind(':');
    host = sentby.substr(0, colon);
    if (colon != std::string::npos) port = static_cast<std::uint16_t>(std::strtoul(sentby.c_str() + colon + 1, nullptr, 10));
  }
  if (host.empty() || host.size() > 255) return;
  c->aliasSeen = true;
  c->alias = host + ":" + std::to_string(port ? port : 5061);
  s.notify(s.tlsH.serverReuse, TlsConnectionHandle{c->id}, c->appHandle);
}

}  // namespace sipkit
