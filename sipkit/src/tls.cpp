// TLS: libre keeps one OpenSSL context per TLS transport and runs every handshake
// itself. Engines therefore configure that one context (certificate, key, trusted
// CAs, protocol version, chain depth); the kit hooks certificate verification and
// the handshake's progress into the application's handlers.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <mutex>

#include "internal.h"

// declared by re_tls.h only when libre's users build with USE_OPENSSL
extern "C" struct ssl_ctx_st* tls_openssl_context(const struct tls* tls);

namespace sipkit {

namespace {

int exIndex() {
  static int idx = -1;
  static std::once_flag once;
  std::call_once(once, [] { idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr); });
  return idx;
}

Stack::Impl* stackOf(const SSL* ssl) {
  if (!ssl) return nullptr;
  return static_cast<Stack::Impl*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), exIndex()));
}

std::string nameText(X509_NAME* n) {
  if (!n) return {};
  char buf[512] = {0};
  X509_NAME_oneline(n, buf, sizeof buf);
  return buf;
}

int verifyCallback(int preverifyOk, X509_STORE_CTX* xs) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(xs, SSL_get_ex_data_X509_STORE_CTX_idx()));
  Stack::Impl* s = stackOf(ssl);
  if (!s || !s->tlsH.verify) return preverifyOk;
  PeerCertificate pc;
  X509* cert = X509_STORE_CTX_get_current_cert(xs);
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
  pc.depth = X509_STORE_CTX_get_error_depth(xs);
  int e = X509_STORE_CTX_get_error(xs);
  std::string errText = preverifyOk ? std::string{} : X509_verify_cert_error_string(e);
  bool approve = false;
  auto handler = s->tlsH.verify;
  try {
    approve = handler(preverifyOk != 0, pc, errText);
  } catch (...) {
    approve = false;
  }
  if (approve && !preverifyOk) X509_STORE_CTX_set_error(xs, X509_V_OK);
  return approve ? 1 : 0;
}

void infoCallback(const SSL* ssl, int where, int ret) {
  Stack::Impl* s = stackOf(ssl);
  if (!s || !s->tlsH.stateChanged) return;
  auto conn = reinterpret_cast<std::uintptr_t>(ssl);
  bool server = SSL_is_server(const_cast<SSL*>(ssl)) == 1;
  if (where & SSL_CB_HANDSHAKE_START) {
    s->notify(s->tlsH.stateChanged, conn, server, TlsEvent::handshakeStarted, std::string_view{});
  } else if (where & SSL_CB_HANDSHAKE_DONE) {
    s->notify(s->tlsH.stateChanged, conn, server, TlsEvent::handshakeCompleted, std::string_view{});
  } else if (where & SSL_CB_ALERT) {
    std::string reason = SSL_alert_desc_string_long(ret);
    bool fatal = (ret >> 8) == SSL3_AL_FATAL;
    s->notify(s->tlsH.stateChanged, conn, server, fatal ? TlsEvent::handshakeFailed : TlsEvent::closeStarted,
              std::string_view(reason));
  }
}

bool engineKnown(Stack::Impl& s, TlsEngineHandle h) {
  return std::find(s.engines.begin(), s.engines.end(), static_cast<std::uint64_t>(h)) != s.engines.end();
}

}  // namespace

void setupTlsContext(Stack::Impl& s) {
  SSL_CTX* ctx = tls_openssl_context(s.tlsCtx);
  if (!ctx) return;
  SSL_CTX_set_ex_data(ctx, exIndex(), &s);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, verifyCallback);
  SSL_CTX_set_info_callback(ctx, infoCallback);
}

Status Stack::tlsEngineConstruct(const TlsEngineConfig& cfg, TlsEngineHandle& out) {
  return impl_->call([&] {
    Impl& s = *impl_;
    if (!s.tlsCtx) return Status::notSupported;  // no TLS transport configured
    if (static_cast<int>(s.engines.size()) >= s.config.maxTlsEngines) return Status::outOfResources;
    if (cfg.certificateDer.empty() || cfg.privateKeyDer.empty() || cfg.chainDepth < 0) return Status::badArgument;
    SSL_CTX* ctx = tls_openssl_context(s.tlsCtx);
    if (!ctx) return Status::tlsError;
    int err = tls_set_certificate_der(s.tlsCtx, TLS_KEYTYPE_RSA, cfg.certificateDer.data(), cfg.certificateDer.size(),
                                      cfg.privateKeyDer.data(), cfg.privateKeyDer.size());
    if (err) {
      ERR_clear_error();
      return Status::tlsError;
    }
    int version = cfg.version == TlsVersion::tls1_0 ? TLS1_VERSION : 0;
    SSL_CTX_set_min_proto_version(ctx, version);
    SSL_CTX_set_max_proto_version(ctx, version);
    SSL_CTX_set_verify_depth(ctx, cfg.chainDepth);
    std::uint64_t id = s.nextId++;
    s.engines.push_back(id);
    s.peakEngines = std::max(s.peakEngines, static_cast<int>(s.engines.size()));
    out = TlsEngineHandle{id};
    return Status::ok;
  });
}

Status Stack::tlsEngineCheckKey(TlsEngineHandle h) {
  return impl_->call([&] {
    Impl& s = *impl_;
    if (!engineKnown(s, h)) return Status::badHandle;
    SSL_CTX* ctx = tls_openssl_context(s.tlsCtx);
    int ok = ctx ? SSL_CTX_check_private_key(ctx) : 0;
    ERR_clear_error();
    return ok == 1 ? Status::ok : Status::tlsError;
  });
}

Status Stack::tlsEngineAddTrustedCa(TlsEngineHandle h, const std::vector<std::uint8_t>& der) {
  return impl_->call([&] {
    Impl& s = *impl_;
    if (!engineKnown(s, h)) return Status::badHandle;
    if (der.empty()) return Status::badArgument;
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!x) {
      ERR_clear_error();
      return Status::parseError;
    }
    SSL_CTX* ctx = tls_openssl_context(s.tlsCtx);
    int ok = ctx ? X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), x) : 0;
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
    Impl& s = *impl_;
    if (!engineKnown(s, h)) return Status::badHandle;
    SSL_CTX* ctx = tls_openssl_context(s.tlsCtx);
    if (!ctx) return Status::tlsError;
    if (fn) fn(ctx);
    return Status::ok;
  });
}

}  // namespace sipkit
