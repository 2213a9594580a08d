// TLS towards a module reached over TLS: the module's client and server engines from the PEM
// files in /usr/talvero/bin (TLS version 1, AES128-SHA, chain depth 5, two trusted CAs), the
// client CA list file of the server engine, and the TLS callbacks: certificate verdicts, and
// each connection's states, its module picked by the remote address, whose engine then
// carries the handshake.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "sip_internal.h"
#include "utils.h"

namespace {

const char kKeyFile[] = "/usr/talvero/bin/lhkey.pem";
const char kCertFile[] = "/usr/talvero/bin/lhcert.pem";
const char kSaCertFile[] = "/usr/talvero/bin/sacert.pem";
const char kCaCertFile[] = "/usr/talvero/bin/cacert.pem";
const char kClientCaFile[] = "/usr/talvero/bin/csacert.pem";
// TLS version 1 with AES128-SHA needs OpenSSL's lowest security level.
const char kCipherList[] = "AES128-SHA:@SECLEVEL=0";
constexpr size_t kDerMax = 2048;  // DER key, certificate and peer certificate buffers

// The DER form of the first certificate (or the private key) of a PEM file; empty when the
// file cannot be read or its DER form does not fit the buffer.
std::vector<uint8_t> PemToDer(const char* pszPath, bool bKey)
{
    std::vector<uint8_t> out;
    FILE* f = fopen(pszPath, "r");
    if (!f)
        return out;
    unsigned char* buf = nullptr;
    int len = -1;
    if (bKey) {
        EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
        if (k && EVP_PKEY_base_id(k) == EVP_PKEY_RSA)
            len = i2d_PrivateKey(k, &buf);
        EVP_PKEY_free(k);
    } else {
        X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
        if (x)
            len = i2d_X509(x, &buf);
        X509_free(x);
    }
    fclose(f);
    if (len > 0 && static_cast<size_t>(len) <= kDerMax)
        out.assign(buf, buf + len);
    OPENSSL_free(buf);
    ERR_clear_error();
    return out;
}

std::string ReadWhole(const char* pszPath, bool& bRead)
{
    std::ifstream in(pszPath, std::ios::binary);
    bRead = static_cast<bool>(in);
    if (!bRead)
        return {};
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The client CA list file: the CA certificates and ZELK's own joined, written beside the file
// and renamed over it. Files that cannot be read are left out.
bool WriteClientCaFile()
{
    std::string all;
    for (const char* p : {kCaCertFile, kSaCertFile, kCertFile}) {
        bool bRead = false;
        std::string t = ReadWhole(p, bRead);
        if (!bRead)
            continue;
        all += t;
        if (!t.empty() && t.back() != '\n')
            all += '\n';
    }
    std::string stTemp = std::string(kClientCaFile) + ".tmp";
    {
        std::ofstream out(stTemp, std::ios::binary | std::ios::trunc);
        if (!out)
            return false;
        out << all;
        if (!out.flush())
            return false;
    }
    if (rename(stTemp.c_str(), kClientCaFile) != 0) {
        unlink(stTemp.c_str());
        return false;
    }
    return true;
}

// The engine steps shared by both sides. Returns the engine, or none after a failed step.
sipkit::TlsEngineHandle BuildEngine(int nIndex, bool bServer)
{
    const char* who = bServer ? "[SipInitTlsServerSecurity]" : "[SipInitTlsClientSecurity]";
    const char* side = bServer ? "server" : "client";
    auto fail = [&](const std::string& text) {
        LogPrintf(2, "PRINT", bServer ? "Sipm_SipInitTlsServerSecurity" : "AppInitTlsSecurity", __LINE__, "%s %s", who,
                  text.c_str());
        return sipkit::TlsEngineHandle::none;
    };
    sipkit::Stack* s = SipStack();
    if (!s)
        return fail(std::string("failed to construct TLS ") + side + " engine");

    sipkit::TlsEngineConfig cfg;
    cfg.version = sipkit::TlsVersion::tls1_0;
    cfg.chainDepth = 5;
    cfg.privateKeyDer = PemToDer(kKeyFile, true);
    if (cfg.privateKeyDer.empty())
        return fail("Can not load key");
    cfg.certificateDer = PemToDer(kCertFile, false);
    if (cfg.certificateDer.empty())
        return fail("Can not load certificate");
    sipkit::TlsEngineHandle engine{};
    if (s->tlsEngineConstruct(cfg, engine) != sipkit::Status::ok)
        return fail(std::string("failed to construct TLS ") + side + " engine");
    // An incomplete engine is freed: the stack has room for two per module, and a later set-up
    // builds it again.
    auto failBuilt = [&](const std::string& text) {
        s->tlsEngineDestroy(engine);
        return fail(text);
    };
    if (s->tlsEngineCheckKey(engine) != sipkit::Status::ok)
        return failBuilt("Key and private certificate don't match");
    std::string stCiphers;
    s->tlsEngineWithContext(engine, [&](ssl_ctx_st* ctx) {
        if (SSL_CTX_set_cipher_list(ctx, kCipherList) == 1)
            stCiphers = kCipherList;
        ERR_clear_error();
    });
    LogPrintf(2, "PRINT", bServer ? "Sipm_SipInitTlsServerSecurity" : "AppInitTlsSecurity", __LINE__,
              "[%s] CIPHER LIST = [%s]", bServer ? "SERVER" : "CLIENT", stCiphers.c_str());

    auto sa = PemToDer(kSaCertFile, false);
    if (sa.empty())
        return failBuilt("Can not load SA certificate");
    if (s->tlsEngineAddTrustedCa(engine, sa) != sipkit::Status::ok)
        return failBuilt(std::string("Can not load add SA certificate to the ") + side + " engine");
    auto ca = PemToDer(kCaCertFile, false);
    if (ca.empty())
        return failBuilt("Can not load CA certificate");
    if (s->tlsEngineAddTrustedCa(engine, ca) != sipkit::Status::ok)
        return failBuilt(std::string("Can not load add CA certificate to the ") + side + " engine");
    (void)nIndex;
    return engine;
}

}  // namespace

void AppInitTlsSecurity(int nIndex)
{
    LogTrace("TRACE", "%s", __func__);
    sipkit::TlsEngineHandle engine = BuildEngine(nIndex, false);
    if (engine == sipkit::TlsEngineHandle::none)
        return;
    gvStack[nIndex].hRvTlsClientEngine = reinterpret_cast<TSipKitHandle>(static_cast<uintptr_t>(engine));
    LogPrintf(2, "PRINT", __func__, __LINE__, "TLS INIT OK (%d)", nIndex);
}

int Sipm_SipInitTlsServerSecurity(int nIndex)
{
    LogTrace("TRACE", "%s", __func__);
    sipkit::TlsEngineHandle engine = BuildEngine(nIndex, true);
    if (engine == sipkit::TlsEngineHandle::none)
        return -1;
    gvStack[nIndex].hRvTlsServerEngine = reinterpret_cast<TSipKitHandle>(static_cast<uintptr_t>(engine));

    // The client CA list is written as a file of its own and read back.
    bool bWritten = WriteClientCaFile();
    LogPrintf(2, "PRINT", __func__, __LINE__, "Client CA list [%s] from [%s][%s][%s]%s", kClientCaFile, kCaCertFile,
              kSaCertFile, kCertFile, bWritten ? "" : " <-- write fail");
    bool bListed = false;
    SipStack()->tlsEngineWithContext(engine, [&](ssl_ctx_st* ctx) {
        STACK_OF(X509_NAME)* names = bWritten ? SSL_load_client_CA_file(kClientCaFile) : nullptr;
        if (names)
            SSL_CTX_set_client_CA_list(ctx, names);
        STACK_OF(X509_NAME)* now = SSL_CTX_get_client_CA_list(ctx);
        bListed = now && sk_X509_NAME_num(now) > 0;
        ERR_clear_error();
    });
    if (!bListed)
        LogPrintf(2, "PRINT", __func__, __LINE__,
                  "[SipInitTlsServerSecurity] Can not set client CA list to the server engine");
    return 1;
}

// ---------------------------------------------------------------- callbacks

bool AppTransportVerifyCertificateEventHandler(bool bPreverifyOk, const sipkit::PeerCertificate& cert,
                                               std::string_view errorText)
{
    LogTrace("TRACE", "%s", __func__);
    if (cert.der.empty() || cert.der.size() > kDerMax) {
        // A certificate that cannot be encoded into the buffer is refused; the process goes on.
        LogPrintf(2, "PRINT", __func__, __LINE__,
                  "RvSipTransportTlsEncodeCert() failed in AppTransportVerifyCertificateEventHandler(). "
                  "DISAPPROVING cert");
        return false;
    }
    LogPrintf(2, "PRINT", __func__, __LINE__, "AppTransportVerifyCertificateEventHandler(): [%s]",
              ("Cert Analysis - issued to:" + cert.subject + "\n").c_str());
    if (bPreverifyOk)
        return true;
    // A certificate that fails verification against the trusted CAs is refused.
    LogPrintf(2, "PRINT", __func__, __LINE__, "AppTransportVerifyCertificateEventHandler() certificate problem: [%.*s]",
              static_cast<int>(errorText.size()), errorText.data());
    LogPrintf(1, "PRINT", __func__, __LINE__, "AppTransportVerifyCertificateEventHandler() certificate refused");
    return false;
}

namespace {

// The module at a connection's remote address, or -1.
int SipModuleOfAddress(const std::string& stAddress)
{
    for (int i = 0; i < GW_COUNT && i < MAX_GWBX; ++i)
        if (stAddress == gvStack[i].mpb)
            return i;
    return -1;
}

void* ConnPtr(sipkit::TlsConnectionHandle h)
{
    return reinterpret_cast<void*>(static_cast<uintptr_t>(h));
}

}  // namespace

void AppTransportConnectionTlsSequenceStarted(sipkit::TlsConnectionHandle hConn, void*& hAppConn)
{
    LogTrace("TRACE", "%s", __func__);
    sipkit::Stack* s = SipStack();
    sipkit::Endpoint remote;
    if (!s || s->tlsConnectionRemoteAddress(hConn, remote) != sipkit::Status::ok)
        return;
    int i = SipModuleOfAddress(remote.address);
    if (i >= 0)
        hAppConn = gvStack[i].hRvAppConn;
}

void AppTransportConnectionTlsStateChanged(sipkit::TlsConnectionHandle hConn, void* hAppConn,
                                           sipkit::TlsConnectionState eState, sipkit::TlsConnectionReason eReason,
                                           std::string_view text)
{
    LogTrace("TRACE", "%s", __func__);
    (void)hAppConn;
    sipkit::Stack* s = SipStack();
    sipkit::Endpoint remote;
    if (s)
        s->tlsConnectionRemoteAddress(hConn, remote);
    LogPrintf(2, "PRINT", __func__, __LINE__, "TLS REMOTE IP = [%s:%d]", remote.address.c_str(),
              static_cast<int>(remote.port));
    const int nModule = SipModuleOfAddress(remote.address);
    void* p = ConnPtr(hConn);
    const int nReason = static_cast<int>(eReason);
    switch (eState) {
    case sipkit::TlsConnectionState::handshakeReady: {
        LogPrintf(2, "PRINT", __func__, __LINE__, "connection [%p] - TLS State changed to handshake ready(%d)", p,
                  nReason);
        if (eReason == sipkit::TlsConnectionReason::clientConnected) {
            // ZELK opens connections only to its registrars: the module at that address
            const s_gvStack& gw = gvStack[nModule >= 0 ? nModule : 0];
            sipkit::Status st = s && gw.hRvTlsClientEngine
                                    ? s->tlsConnectionHandshake(hConn, SipTlsEngineOf(gw.hRvTlsClientEngine),
                                                                sipkit::TlsSide::client)
                                    : sipkit::Status::badHandle;
            LogPrintf(2, "PRINT", __func__, __LINE__, "%s",
                      st == sipkit::Status::ok ? "Client Handshake success" : "Client Handshake error");
            break;
        }
        // A peer that is no module is refused: the module CAs would admit any peer they trust.
        if (nModule < 0) {
            LogPrintf(1, "PRINT", __func__, __LINE__,
                      "connection [%p] - TLS connection from [%s:%d] refused: not a module's address", p,
                      remote.address.c_str(), static_cast<int>(remote.port));
            break;
        }
        const s_gvStack& gw = gvStack[nModule];
        sipkit::Status st = s && gw.hRvTlsServerEngine
                                ? s->tlsConnectionHandshake(hConn, SipTlsEngineOf(gw.hRvTlsServerEngine),
                                                            sipkit::TlsSide::server)
                                : sipkit::Status::badHandle;
        LogPrintf(2, "PRINT", __func__, __LINE__, "%s",
                  st == sipkit::Status::ok ? "Server Handshake success" : "Server Handshake error");
        break;
    }
    case sipkit::TlsConnectionState::tlsConnected:
        LogPrintf(2, "PRINT", __func__, __LINE__, "connection [%p] - TLS State changed to TLS Connected", p);
        break;
    case sipkit::TlsConnectionState::handshakeCompleted:
        LogPrintf(2, "PRINT", __func__, __LINE__, "connection [%p] - TLS State changed to handshake completed", p);
        break;
    case sipkit::TlsConnectionState::handshakeFailed:
        LogPrintf(2, "PRINT", __func__, __LINE__, "connection [%p] - TLS State changed to handshake failed (%d)", p,
                  nReason);
        break;
    case sipkit::TlsConnectionState::terminated:
        LogPrintf(2, "PRINT", __func__, __LINE__, "connection [%p] - TLS State changed to terminated(%d)", p, nReason);
        break;
    case sipkit::TlsConnectionState::closeSequenceStarted:
        LogPrintf(2, "PRINT", __func__, __LINE__, "connection [%p] - TLS State changed to close seq startd", p);
        break;
    }
    if (!text.empty())
        LogPrintf(2, "PRINT", __func__, __LINE__, "connection [%p] - TLS alert [%.*s]", p,
                  static_cast<int>(text.size()), text.data());
}

bool AppTransportConnectionTlsPostConnectionAssertionEv(sipkit::TlsConnectionHandle hConn, void* hAppConn,
                                                        std::string_view hostName)
{
    LogTrace("TRACE", "%s", __func__);
    (void)hAppConn;
    LogPrintf(2, "PRINT", __func__, __LINE__, "[AssertionEv] connection(%p) - [%.*s]", ConnPtr(hConn),
              static_cast<int>(hostName.size()), hostName.data());
    return true;
}

// ---------------------------------------------------------------- connection reuse

void Sipm_SipEvTransportConnectionServerReuse(sipkit::TlsConnectionHandle hConn, void* hAppConn)
{
    LogTrace("TRACE", "%s", __func__);
    (void)hAppConn;
    sipkit::Stack* s = SipStack();
    const unsigned long ulConn = static_cast<unsigned long>(hConn);
    std::string stAlias;
    if (!s || s->tlsConnectionAlias(hConn, stAlias) != sipkit::Status::ok) {
        LogPrintf(2, "PRINT", __func__, __LINE__,
                  "Sipm_SipEvTransportConnectionServerReuse() - Failed to get alias from connection");
        return;
    }
    char szAlias[512];
    CopyField(szAlias, stAlias);
    std::string stAddr = szAlias, stPort;
    if (size_t p = stAddr.find(':'); p != std::string::npos) {
        stPort = stAddr.substr(p + 1);
        stAddr.resize(p);
    }
    LogPrintf(2, "PRINT", __func__, __LINE__, "Sipm_SipEvTransportConnectionServerReuse() - advertised-address %s(%s,%s)",
              szAlias, stAddr.c_str(), stPort.c_str());
    sipkit::Endpoint remote;
    if (s->tlsConnectionRemoteAddress(hConn, remote) == sipkit::Status::ok)
        LogPrintf(2, "PRINT", __func__, __LINE__, "Sipm_SipEvTransportConnectionServerReuse() - remote address [%s:%d]",
                  remote.address.c_str(), static_cast<int>(remote.port));
    else
        LogPrintf(2, "PRINT", __func__, __LINE__,
                  "Sipm_SipEvTransportConnectionServerReuse() - Failed to get remote address");
    bool bEnabled = false;
    if (s->tlsConnectionReuseEnabled(hConn, bEnabled) != sipkit::Status::ok) {
        LogPrintf(2, "PRINT", __func__, __LINE__, "Sipm_SipEvTransportConnectionServerReuse() - connection error(%lx)",
                  ulConn);
        return;
    }
    if (!bEnabled) {
        LogPrintf(2, "PRINT", __func__, __LINE__, "Sipm_SipEvTransportConnectionServerReuse() - connection enabled(%lx)",
                  ulConn);
        sipkit::Status st = s->tlsConnectionEnableReuse(hConn);
        if (st != sipkit::Status::ok)
            LogPrintf(2, "PRINT", __func__, __LINE__, "Sipm_SipEvTransportConnectionServerReuse()(%d) - Insertion fail",
                      static_cast<int>(st));
    }
    LogPrintf(2, "PRINT", __func__, __LINE__, "Sipm_SipEvTransportConnectionServerReuse() - connection already(%lx)",
              ulConn);
}

// ---------------------------------------------------------------- connection object

TSipKitHandle SipModuleConnection(int nIndex)
{
    if (nIndex < 0 || nIndex >= MAX_GWBX)
        return nullptr;
    return std::atomic_ref<TSipKitHandle>(gvStack[nIndex].hRvConn).load();
}

void SipCreateModuleConnection(int nIndex)
{
    sipkit::Stack* s = SipStack();
    if (!s || nIndex < 0 || nIndex >= MAX_GWBX)
        return;
    s_gvStack& gw = gvStack[nIndex];
    std::atomic_ref<TSipKitHandle> conn(gw.hRvConn);
    // a module set up again gets a new object; the one before ends (libre keeps the connection)
    if (TSipKitHandle hOld = conn.exchange(nullptr))
        s->connectionTerminate(SipConnectionOf(hOld));
    sipkit::ConnectionHandle h{};
    if (s->connectionCreate(AppConnStateChangedEv, gw.hRvAppConn, h) != sipkit::Status::ok) {
        LogPrintf(2, "PRINT", __func__, __LINE__, "Failed to create a connection object");
        return;
    }
    conn.store(SipHandle(h));
    // the module's TLS port: the registrar's address; ready, then connected by the handler
    if (s->connectionInit(h, sipkit::Transport::tls, sipkit::Endpoint{gw.mpb, gw.g_portTls}) != sipkit::Status::ok) {
        LogPrintf(2, "PRINT", __func__, __LINE__, "Failed to create a connection object");
        s->connectionTerminate(h);
    }
}

void AppConnStateChangedEv(sipkit::ConnectionHandle hConn, void* hOwner, sipkit::ConnectionState eState)
{
    LogTrace("TRACE", "%s", __func__);
    (void)hOwner;
    switch (eState) {
    case sipkit::ConnectionState::idle:
        break;
    case sipkit::ConnectionState::ready: {
        LogPrintf(2, "PRINT", __func__, __LINE__, "[AppConnStateChangedEv] RVSIP_TRANSPORT_CONN_STATE_READY");
        sipkit::Stack* s = SipStack();
        sipkit::Status st = s ? s->connectionConnect(hConn) : sipkit::Status::stackClosed;
        if (st != sipkit::Status::ok)
            LogPrintf(2, "PRINT", __func__, __LINE__, "AppConnStateChangedEv()(%d) - Insertion fail", static_cast<int>(st));
        break;
    }
    case sipkit::ConnectionState::connecting:
        LogPrintf(2, "PRINT", __func__, __LINE__, "[AppConnStateChangedEv] RVSIP_TRANSPORT_CONN_STATE_CONNECTING");
        break;
    case sipkit::ConnectionState::tcpConnected:
        LogPrintf(2, "PRINT", __func__, __LINE__, "[AppConnStateChangedEv] RVSIP_TRANSPORT_CONN_STATE_TCP_CONNECTED");
        break;
    case sipkit::ConnectionState::closed:
        LogPrintf(2, "PRINT", __func__, __LINE__, "[AppConnStateChangedEv] RVSIP_TRANSPORT_CONN_STATE_CLOSED");
        break;
    case sipkit::ConnectionState::terminated:
        LogPrintf(2, "PRINT", __func__, __LINE__, "[AppConnStateChangedEv] RVSIP_TRANSPORT_CONN_STATE_TERMINATED");
        break;
    }
}
