// The stack's private state: libre objects, the tables of registration clients and
// call legs, and the queue that carries calls from other threads to the loop.
#pragma once

extern "C" {
#include <re.h>
}

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "message.h"
#include "sipkit.h"

struct ssl_st;  // OpenSSL SSL

namespace sipkit {

struct Challenge {
  bool proxy = false;  // 407 / Proxy-Authenticate
  std::string realm, nonce, opaque, algorithm, qop;
  bool stale = false;
};

// Digest challenges of a 401/407 (first usable one), and the Authorization value.
std::optional<Challenge> parseChallenge(const Message& response);
std::string digestAuthorization(const Challenge& ch, const Credentials& cr, std::string_view method,
                                std::string_view uri, std::uint32_t nc, std::string_view cnonce,
                                const std::function<std::string(std::string_view)>& md5);

struct RegClient {
  Stack::Impl* stack = nullptr;
  std::uint64_t id = 0;
  RegClientState state = RegClientState::idle;
  bool ended = false;
  std::optional<NameAddr> from, to, contact;
  std::optional<std::uint32_t> expires;
  std::optional<SipUri> registrar;
  std::string callId, fromTag;
  std::uint32_t cseq = 0;
  struct sip_request* req = nullptr;
  std::optional<Challenge> challenge;
  bool sentWithCredentials = false;
  std::string authHeaderName, authHeaderValue;  // for the REGISTER being composed
  std::uint32_t nc = 0;
  std::uint64_t connection = 0;  // connection object the REGISTERs go over (0: none)
};

struct CallLeg {
  Stack::Impl* stack = nullptr;
  std::uint64_t id = 0;
  CallLegState state = CallLegState::idle;
  bool ended = false;
  const sip_msg* invite = nullptr;  // held until answered
  struct sip_strans* st = nullptr;         // our transaction until answered
  struct sipsess* sess = nullptr;
  std::string callId, localTag, remoteTag, contactUser, contentType;
  std::uint32_t inviteCseq = 0;
  Message inviteMessage;
  Message received;
  Message outbound;
  bool haveOutbound = false;
  tmr offerTimer{};
  // re-INVITE in progress
  std::uint64_t reInviteId = 0;
  std::uint32_t reInviteCseq = 0;
  ReInviteState reState = ReInviteState::idle;
  bool reAccepted = false;
  bool inOffer = false;
};

struct Tombstone {
  std::string callId, localTag, remoteTag;
  std::uint32_t inviteCseq = 0;
  std::uint64_t expiresAt = 0;  // tmr_jiffies() ms
};

// One TLS connection of libre's, from its handshake start to SSL_free.
struct TlsConn {
  Stack::Impl* stack = nullptr;  // null once the stack is going away
  std::uint64_t id = 0;
  struct ssl_st* ssl = nullptr;
  void* appHandle = nullptr;
  Endpoint remote;
  bool remoteKnown = false;
  bool server = false;
  bool engineApplied = false;
  bool handshakeDone = false;
  bool failedReported = false;
  bool closeReported = false;
  bool closedByPeer = false;  // the peer's close_notify came first
  std::optional<bool> hostAccepted;  // the host check's outcome, once made
  bool fatalAlert = false;
  std::string alertText;
  // A connection a connection object had libre open is known from its SSL's creation; the
  // application hears of it from its first handshake start (begun) on.
  bool begun = false;
  Endpoint dialled;              // the address a connection object asked for
  std::uint64_t object = 0;      // the connection object that follows it (0: none)
  bool aliasSeen = false;        // a request with a Via alias came (server side)
  std::string alias;             // "host:port" advertised
  bool reuseEnabled = false;
};

// A connection object (sipkit.h): the application's handle on one connection of libre's.
struct ConnObj {
  Stack::Impl* stack = nullptr;
  std::uint64_t id = 0;
  ConnectionStateHandler handler;
  void* owner = nullptr;
  ConnectionState state = ConnectionState::idle;
  Transport tp = Transport::tcp;
  Endpoint remote;
  Endpoint local;
  bool localKnown = false;
  struct sip_keepalive* ka = nullptr;  // TCP: libre's notice of the connection's end
  tmr connectTimer{};                  // TCP: no connection within the time
};

struct TlsEngine {
  std::uint64_t id = 0;
  struct ssl_ctx_st* ctx = nullptr;
};

struct Task {
  std::function<Status()> fn;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  Status result = Status::ok;
};

struct Stack::Impl {
  StackConfig config;
  std::thread::id owner;
  bool running = false;

  struct sip* sip = nullptr;
  sipsess_sock* sock = nullptr;
  sip_lsnr* hook = nullptr;
  mqueue* mq = nullptr;
  struct tls* tlsCtx = nullptr;
  tmr reaper{};

  RegClientHandlers regH;
  AuthHandlers authH;
  CallLegHandlers legH;
  TlsHandlers tlsH;
  WireTraceHandler traceH;
  RequestFilter requestFilter;

  std::atomic<int> logFilters{31};
  std::mutex sinkMutex;

  std::atomic<std::uint64_t> nextId{1};
  std::unordered_map<std::uint64_t, std::shared_ptr<RegClient>> clients;
  std::unordered_map<std::uint64_t, std::shared_ptr<CallLeg>> legs;
  std::vector<std::shared_ptr<CallLeg>> dying;
  std::deque<Tombstone> tombstones;
  std::vector<TlsEngine> engines;
  std::unordered_map<std::uint64_t, TlsConn*> tlsConns;
  TlsConn* readyConn = nullptr;  // the connection inside its handshakeReady callback
  std::unordered_map<std::string, std::uint64_t> reuseAliases;  // "host:port" -> TlsConn id
  std::unordered_map<std::uint64_t, std::shared_ptr<ConnObj>> objects;
  int peakClients = 0, peakLegs = 0, peakEngines = 0, peakObjects = 0;

  std::mutex taskMutex;
  std::deque<std::shared_ptr<Task>> tasks;
  bool closed = false;

  ~Impl();
  bool onLoopThread() const { return std::this_thread::get_id() == owner; }
  Status call(std::function<Status()> fn);
  void post(std::function<void()> fn);
  void drainTasks();
  void log(LogFilter level, const std::string& text);

  template <class F, class... A>
  void notify(const F& handler, A&&... args) {
    F copy = handler;  // the handler may be replaced from inside itself
    if (!copy) return;
    try {
      copy(std::forward<A>(args)...);
    } catch (...) {
      log(logError, "sipkit: an application callback threw; ignored");
    }
  }

  // registration clients
  std::shared_ptr<RegClient> client(RegClientHandle h);
  Status sendRegister(const std::shared_ptr<RegClient>& c, bool withCredentials);
  void setClientState(RegClient& c, RegClientState s, RegClientReason r);
  Status terminateClient(const std::shared_ptr<RegClient>& c, bool notifyApp);

  // connection objects
  std::shared_ptr<ConnObj> object(std::uint64_t id);
  void reportObject(ConnObj& o, ConnectionState st);
  void objectUp(ConnObj& o);                        // TCP is up: tcpConnected
  void endObject(ConnObj& o, bool withClosed);      // closed (when asked), terminated, forgotten
  void watchConnection(const sip_msg* msg);         // a message came over a TCP connection
  bool objectPing(bool tx, enum sip_transp tp, const struct sa* src, const struct sa* dst,
                  const uint8_t* pkt, size_t len);  // the kit's own keep-alive in the trace
  // Where a REGISTER to the registrar goes: the bound object's address, an enabled alias's
  // connection, or the registrar itself.
  void routeOf(const RegClient& c, Endpoint& dst, Transport& tp);
  TlsConn* tlsConnTo(const Endpoint& remote, bool server);

  // call legs
  std::shared_ptr<CallLeg> leg(CallLegHandle h);
  void setLegState(CallLeg& l, CallLegState s, CallLegReason r);
  void retireLeg(const std::shared_ptr<CallLeg>& l);
  void endLeg(const std::shared_ptr<CallLeg>& l, CallLegReason r, bool viaDisconnected);
  Status rejectLeg(const std::shared_ptr<CallLeg>& l, int code, CallLegReason r);
  Status byeLeg(const std::shared_ptr<CallLeg>& l);
  Message responsePreview(const sip_msg* req, int code, const char* reason, bool recordRoute,
                          bool withContact, const std::string& contactUser);
  bool isDuplicateInvite(const sip_msg* msg);
  void pruneTombstones();
};

// Text of a message received by libre, exactly as it arrived.
std::string wireText(const sip_msg* msg);
Message messageFromLibre(const sip_msg* msg);
std::string plString(const pl& p);
Endpoint endpointOf(const struct sa* a);
std::string randomHex(std::size_t bytes);
const char* reasonPhrase(int code);

// libre handlers
bool requestHook(const sip_msg* msg, void* arg);
void connHandler(const sip_msg* msg, void* arg);
void traceHandler(bool tx, enum sip_transp tp, const struct sa* src, const struct sa* dst,
                  const uint8_t* pkt, size_t len, void* arg);
void setupTlsContext(Stack::Impl& s);
// The SSL libre created last on this thread (the TLS connection a send just opened), or null.
struct ssl_st* takeNewSsl();
void clearNewSsl();
// Starts following the TLS connection of that SSL for a connection object.
TlsConn* adoptNewTlsConn(Stack::Impl& s, struct ssl_st* ssl, const Endpoint& dialled);
void serverReuseCheck(Stack::Impl& s, const sip_msg* msg);
bool tlsLocalAddress(const TlsConn& c, Endpoint& out);
void detachTls(Stack::Impl& s);  // before libre's connections go: no events, no dangling stack
void freeTlsEngines(Stack::Impl& s);
void reapLegs(void* arg);  // releases libre objects of ended legs

}  // namespace sipkit
