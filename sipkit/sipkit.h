// sipkit: the recorder's SIP user agent kit (registration client, incoming call legs,
// messages, TLS engines, SDP text, RTP/RTCP endpoints, event loop), built on libre.
//
// Threads: a Stack belongs to the thread that created it; that thread runs the event
// loop (run()) and every callback is delivered on it. Any Stack operation may be
// called from any other thread: it is handed to the loop and its result returned to
// the caller, which waits. Operations marked "loop thread only" return nothing useful
// elsewhere. RtpSession and RtcpSession are independent of the loop and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ssl_ctx_st;  // OpenSSL SSL_CTX

namespace sipkit {

enum class Status : int {
  ok = 0,
  badHandle = -1,       // unknown handle, or its object has ended
  badArgument = -2,
  badState = -3,        // not allowed in the object's current state
  outOfResources = -4,  // a configured limit is reached
  sendFailed = -5,      // the message could not be handed to a transport
  parseError = -6,
  tooLarge = -7,
  notSupported = -8,
  stackClosed = -9,     // the stack is gone or being destroyed
  tlsError = -10,
  systemError = -11,
};
const char* statusName(Status status);

// Handles: 0 is "none"; a handle is never reused within a process.
enum class RegClientHandle : std::uint64_t { none = 0 };
enum class CallLegHandle : std::uint64_t { none = 0 };
enum class ReInviteHandle : std::uint64_t { none = 0 };
enum class TlsEngineHandle : std::uint64_t { none = 0 };

enum class Transport { udp, tcp, tls };

struct Endpoint {
  std::string address;  // IPv4 dotted text
  std::uint16_t port = 0;
};

// ---------------------------------------------------------------- addresses

// sip: or sips: URI. params holds the parameters other than transport, each with its
// leading ';', exactly as given.
struct SipUri {
  std::string scheme = "sip";
  std::string user;
  std::string host;
  std::uint16_t port = 0;  // 0: none given
  std::string transport;   // lower case "udp", "tcp", "tls" or empty
  std::string params;
  std::string headers;     // "?..." part, verbatim, without the '?'

  static std::optional<SipUri> parse(std::string_view text);
  std::string text() const;
  void setTransport(Transport t);
};

// A name-addr or addr-spec as found in From, To and Contact, with header parameters
// (";tag=...", ";expires=...") in params. parse() accepts and drops a leading
// "<headerName>:" when headerName is given ("From:<sip:a@b>").
struct NameAddr {
  std::string displayName;  // unquoted
  SipUri uri;
  std::string params;

  static std::optional<NameAddr> parse(std::string_view text, std::string_view headerName = {});
  std::string text() const;
};

// "Expires:3600" or "3600".
std::optional<std::uint32_t> parseExpires(std::string_view text);

// ---------------------------------------------------------------- messages

// A SIP message. Received messages keep their exact wire text. Outgoing messages are
// handed to message-to-send hooks before they leave: the hook may add headers (and a
// body where the kit allows it), and text() shows the message as it will be sent.
class Message {
 public:
  Message();
  Message(const Message& other);             // copies are independent
  Message& operator=(const Message& other);
  Message(Message&&) noexcept;
  Message& operator=(Message&&) noexcept;
  ~Message();
  static std::optional<Message> parse(std::string_view wireText);

  bool empty() const;
  bool isRequest() const;
  bool isOutgoing() const;
  std::string method() const;      // request method; for a response the CSeq method
  int statusCode() const;          // 0 for requests
  std::string reasonPhrase() const;
  std::string requestUri() const;

  std::string callId() const;
  std::string cseq() const;        // "1 INVITE"
  std::uint32_t cseqNumber() const;
  std::optional<NameAddr> from() const;
  std::optional<NameAddr> to() const;
  std::optional<std::string> fromUser() const;  // none when the URI has no user part
  std::string fromDisplayName() const;
  std::optional<std::string> toUser() const;

  // Header by name: case-insensitive, compact forms understood ("i" is Call-ID).
  std::optional<std::string> header(std::string_view name, std::size_t index = 0) const;
  std::size_t headerCount(std::string_view name) const;

  // Outgoing messages only. addHeader appends; setHeader leaves exactly one header of
  // that name with the value (replacing the kit's own where it may be replaced).
  Status addHeader(std::string_view name, std::string_view value);
  Status setHeader(std::string_view name, std::string_view value);
  // The body of a response the kit will send; empty body removes it.
  Status setBody(std::string_view body, std::string_view contentType);

  std::string_view body() const;
  std::string contentType() const;  // Content-Type value, empty when none
  std::string text() const;

  struct Impl;
  Impl& impl();
  const Impl& impl() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------- states

enum class RegClientState {
  idle,
  terminated,
  registering,
  redirected,
  unauthenticated,
  registered,
  failed,
  msgSendFailure,
};
enum class RegClientReason {
  undefined,
  responseReceived,   // the state follows a final response
  credentialsRejected,  // a REGISTER with credentials was challenged again (not stale)
  timeout,
  transportError,
  localTerminate,
};
const char* regClientStateName(RegClientState s);

enum class CallLegState {
  idle,
  inviting,       // outgoing only: never reported
  redirected,     // outgoing only: never reported
  offering,
  accepted,       // 2xx sent, waiting for the ACK
  connected,      // ACK received
  disconnecting,
  disconnected,
  terminated,
  unauthenticated,  // outgoing only: never reported
  remoteAccepted,   // outgoing only: never reported
};
enum class CallLegReason {
  undefined,
  remoteInvitingWithReplaces,
  localAccepted,
  remoteAcked,
  localRejected,
  localDisconnected,
  remoteDisconnected,
  remoteCancelled,
  localTerminated,
  noAck,            // no ACK within 64*T1; libre then ends the dialog with BYE
  offerTimeout,     // INVITE left unanswered for 64*T1; answered 480
  transportError,
};
const char* callLegStateName(CallLegState s);

enum class ReInviteState {
  idle,
  received,         // re-INVITE in; accept it inside this callback
  ackReceived,
  remoteAccepted,   // outgoing only: never reported
  ackSent,          // outgoing only: never reported
  msgSendFailure,   // never reported: libre does not tell
  terminated,
};

// ---------------------------------------------------------------- Replaces

enum class ReplacesResult { noHeader, malformed, notFound, found };
enum class DialogState { early, confirmed, terminated };
struct ReplacesMatch {
  ReplacesResult result = ReplacesResult::noHeader;
  CallLegHandle leg = CallLegHandle::none;  // the live leg named, when found and not ended
  DialogState dialogState = DialogState::early;
  bool earlyOnly = false;     // the header carried "early-only"
  bool replaceable = false;   // found, confirmed, not early-only
};

// ---------------------------------------------------------------- handlers

struct RegClientHandlers {
  std::function<void(RegClientHandle, RegClientState, RegClientReason)> stateChanged;
  std::function<void(RegClientHandle, const Message&)> messageReceived;  // before the state change
  std::function<void(RegClientHandle, Message&)> messageToSend;         // before every REGISTER
};

struct Credentials {
  std::string user;
  std::string password;
};
struct AuthHandlers {
  // Per challenge: fill user and password for the client; false: no credentials.
  std::function<bool(RegClientHandle, std::string_view realm, Credentials&)> sharedSecret;
  // Optional: 32 lower-case hex digits of MD5(input); unset or malformed: kit's own MD5.
  std::function<std::string(std::string_view input)> md5;
};

struct CallLegHandlers {
  std::function<void(CallLegHandle)> created;
  std::function<void(CallLegHandle, CallLegState, CallLegReason)> stateChanged;
  std::function<void(CallLegHandle, const Message&)> messageReceived;  // requests on the leg
  std::function<void(CallLegHandle, Message&)> messageToSend;
  std::function<void(CallLegHandle, ReInviteHandle)> reInviteCreated;
  std::function<void(CallLegHandle, ReInviteHandle, ReInviteState)> reInviteStateChanged;
};

struct PeerCertificate {
  std::vector<std::uint8_t> der;
  std::string subject;  // one-line form
  std::string issuer;
  int depth = 0;
};

// A TLS connection as libre opens (client side) or accepts (server side) it.
enum class TlsConnectionHandle : std::uint64_t { none = 0 };
enum class TlsSide { client, server };
// States of a TLS connection, in the order they come; tlsConnectionStateName() gives the names.
enum class TlsConnectionState {
  handshakeReady,        // TCP is up: start the handshake inside this callback, or it is refused
  handshakeCompleted,
  tlsConnected,          // ready for SIP (at once after handshakeCompleted)
  handshakeFailed,       // refused, a fatal alert, or closed before the handshake was done
  closeSequenceStarted,  // close_notify sent or received
  terminated,            // the connection is gone
};
enum class TlsConnectionReason {
  undefined,
  clientConnected,  // handshakeReady of a connection the kit opened
  serverConnected,  // handshakeReady of a connection the kit accepted
  refused,          // handshakeFailed: no handshake was started
  alert,            // a fatal alert (its text comes with the event)
  localClosed,      // the kit sent close_notify first
  remoteClosed,     // the peer sent close_notify first
};
const char* tlsConnectionStateName(TlsConnectionState s);

struct TlsHandlers {
  // Verdict on a peer certificate; unset: OpenSSL's own verdict stands.
  std::function<bool(bool preverifyOk, const PeerCertificate&, std::string_view errorText)> verify;
  // A new connection, before its handshakeReady; appHandle (null) is handed back with every
  // later event of the connection.
  std::function<void(TlsConnectionHandle, void*& appHandle)> sequenceStarted;
  // text: the alert for alert reasons, else empty.
  std::function<void(TlsConnectionHandle, void* appHandle, TlsConnectionState, TlsConnectionReason,
                     std::string_view text)>
      stateChanged;
  // A connection the kit opened whose certificate (approved otherwise) does not name the address
  // it was opened to (hostName): true keeps it. Unset: refused.
  std::function<bool(TlsConnectionHandle, void* appHandle, std::string_view hostName)> postConnectionAssertion;
  // A connection the kit accepted carried a request whose top Via has an "alias" parameter
  // (once per connection): tlsConnectionAlias() gives the address the peer advertises, and
  // tlsConnectionEnableReuse() lets the kit send its own requests for that address over it.
  std::function<void(TlsConnectionHandle, void* appHandle)> serverReuse;
};

// Connection objects: a TCP or TLS connection to one address that the application creates,
// prepares (ready) and connects itself, with a state handler of its own. libre keeps its
// connections to itself and picks them by the peer's address, so the kit has libre open the
// connection to that address (it sends the keep-alive CRLFCRLF there) and follows that one
// connection; requests to the address, and those of a registration client bound to the object,
// travel over it while it lasts.
enum class ConnectionHandle : std::uint64_t { none = 0 };
enum class ConnectionState {
  idle,          // created, no address yet (never reported)
  ready,         // address set: connect it
  connecting,
  tcpConnected,  // TCP is up (for TLS the handshake starts now)
  closed,        // the connection under the object has ended
  terminated,    // the object is gone; its handle is refused from now on
};
const char* connectionStateName(ConnectionState s);
using ConnectionStateHandler = std::function<void(ConnectionHandle, void* owner, ConnectionState)>;

// Sees every request that reaches the kit outside a transaction already in progress
// (new INVITEs, in-dialog requests, anything else) before the kit or libre acts on it.
// 0 lets the request through; 300..699 answers it statelessly with that status (an ACK
// is dropped) and the request goes no further; other values let it through.
using RequestFilter = std::function<int(const Endpoint& source, const Message& request)>;

// Exact bytes of every SIP message sent or received (retransmissions included).
using WireTraceHandler = std::function<void(bool sent, Transport, const Endpoint& local,
                                            const Endpoint& remote, std::string_view text)>;

enum LogFilter : int { logDebug = 1, logInfo = 2, logWarning = 4, logError = 8, logException = 16 };
using LogSink = std::function<void(LogFilter level, std::string_view text)>;

// ---------------------------------------------------------------- stack

struct StackConfig {
  std::string localAddress;          // IPv4 address for UDP, TCP and Contact/Via
  std::uint16_t sipPort = 5060;      // UDP and TCP
  bool tcpEnabled = true;
  std::vector<Endpoint> tlsAddresses;  // e.g. {SYSTEM_IP, 5061}
  // libre sets no limit on transactions, connections or TLS sessions; these are the
  // kit's own limits.
  int maxCallLegs = 1200;
  int maxRegClients = 10;
  int maxTlsEngines = 10;
  int maxConnections = 1200;  // connection objects
  int logFilters = logDebug | logInfo | logWarning | logError | logException;
  LogSink logSink;
};

struct ResourceCount {
  int current = 0;
  int maximum = 0;    // highest since construction
  int allocated = 0;  // configured limit
};
struct ResourceReport {
  std::optional<ResourceCount> callLegs;
  std::optional<ResourceCount> regClients;
  std::optional<ResourceCount> tlsEngines;
  std::optional<ResourceCount> connections;  // connection objects
  // Transactions, libre's own connections and memory pools are libre's and it does not count them.
};

enum class TlsVersion { tls1_0, any };
struct TlsEngineConfig {
  TlsVersion version = TlsVersion::any;
  std::vector<std::uint8_t> certificateDer;
  std::vector<std::uint8_t> privateKeyDer;  // RSA
  int chainDepth = 5;
};

class Stack {
 public:
  // Builds the stack on the calling thread, which must later call run().
  static std::unique_ptr<Stack> create(const StackConfig& config, Status* status = nullptr);
  ~Stack();  // on the creating thread, with the loop stopped
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  Status run();   // event loop; returns after stop()
  void stop();    // any thread
  std::string version() const;
  ResourceReport resources();

  void setLogFilters(int filters);
  void setRegClientHandlers(RegClientHandlers h);
  void setAuthHandlers(AuthHandlers h);
  void setCallLegHandlers(CallLegHandlers h);
  void setTlsHandlers(TlsHandlers h);
  void setWireTraceHandler(WireTraceHandler h);
  void setRequestFilter(RequestFilter f);

  // Registration clients: one REGISTER per regClientRegister(), no refresh, no retry.
  Status regClientCreate(RegClientHandle& out);
  Status regClientSetFrom(RegClientHandle, const NameAddr&);
  Status regClientSetTo(RegClientHandle, const NameAddr&);
  Status regClientSetContact(RegClientHandle, const NameAddr&);
  Status regClientSetExpires(RegClientHandle, std::optional<std::uint32_t> seconds);
  Status regClientSetRegistrar(RegClientHandle, const SipUri&);  // numeric host
  Status regClientRegister(RegClientHandle);
  Status regClientAuthenticate(RegClientHandle);  // answers the last challenge
  Status regClientTerminate(RegClientHandle);     // Terminated delivered before return
  Status regClientState(RegClientHandle, RegClientState& out);

  // Incoming call legs.
  Status callLegAccept(CallLegHandle);
  Status callLegReject(CallLegHandle, int statusCode);
  Status callLegDisconnect(CallLegHandle);
  Status callLegTerminate(CallLegHandle);
  Status callLegState(CallLegHandle, CallLegState& out);
  Status callLegLookupReplaces(CallLegHandle, ReplacesMatch& out);
  Status reInviteAccept(CallLegHandle, ReInviteHandle);
  // Loop thread only (null elsewhere); valid until the current callback returns.
  const Message* callLegReceivedMessage(CallLegHandle);
  Message* callLegOutboundMessage(CallLegHandle);

  // TLS engines: each has an OpenSSL context of its own; a connection uses the engine its
  // handshakeReady callback starts it with.
  Status tlsEngineConstruct(const TlsEngineConfig&, TlsEngineHandle& out);
  Status tlsEngineCheckKey(TlsEngineHandle);
  Status tlsEngineAddTrustedCa(TlsEngineHandle, const std::vector<std::uint8_t>& der);
  // Runs fn with the engine's own SSL_CTX on the loop thread (cipher list, client CA list, ...).
  Status tlsEngineWithContext(TlsEngineHandle, const std::function<void(ssl_ctx_st*)>& fn);
  // Inside the connection's handshakeReady callback only: the handshake goes on with the
  // engine's certificate, key, versions, chain depth, trusted CAs, cipher list and client CA
  // list. side must be the connection's own (badArgument otherwise).
  Status tlsConnectionHandshake(TlsConnectionHandle, TlsEngineHandle, TlsSide side);
  // Loop thread: the peer's address of a connection that has not ended.
  Status tlsConnectionRemoteAddress(TlsConnectionHandle, Endpoint& out);
  // The address ("host:port") an accepted connection's peer advertised with a Via alias;
  // badState when it advertised none.
  Status tlsConnectionAlias(TlsConnectionHandle, std::string& out);
  Status tlsConnectionReuseEnabled(TlsConnectionHandle, bool& out);
  // From then on the kit's requests to the alias (REGISTERs of clients bound to no live
  // connection object) go over this connection. Refused (badArgument) when the alias names
  // another host than the connection's peer: only the port may differ.
  Status tlsConnectionEnableReuse(TlsConnectionHandle);
  // Frees an engine; connections already started with it keep their copy of its settings.
  Status tlsEngineDestroy(TlsEngineHandle);

  // Connection objects (see ConnectionState). create: idle; init: the address, reported ready
  // (call connect then, or inside the ready callback); connect: connecting, then tcpConnected,
  // later closed and terminated; terminate: the object ends (terminated) and forgets the
  // connection, which libre keeps until it ends by itself.
  Status connectionCreate(ConnectionStateHandler handler, void* owner, ConnectionHandle& out);
  Status connectionInit(ConnectionHandle, Transport transport, const Endpoint& remote);
  Status connectionConnect(ConnectionHandle);
  Status connectionTerminate(ConnectionHandle);
  Status connectionState(ConnectionHandle, ConnectionState& out);
  // The local address of the object's connection once TCP is up.
  Status connectionLocalAddress(ConnectionHandle, Endpoint& out);
  // The client's REGISTERs go to the object's address over its transport, i.e. over its
  // connection, while the object has not terminated; none unbinds.
  Status regClientSetConnection(RegClientHandle, ConnectionHandle);

  struct Impl;

 private:
  explicit Stack(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------- SDP

constexpr std::size_t maxSdpLength = 1024;

struct SdpCrypto {
  int tag = 0;
  std::string suite;
  std::string keyParams;      // "inline:..."
  std::string sessionParams;  // rest of the line, may be empty
};
struct SdpOffer {
  std::string connectionAddress;  // first session-level c= address, empty when none
  int audioPort = -1;             // port of the first m=audio line, -1 when none
  std::vector<std::string> audioFormats;
  std::vector<SdpCrypto> crypto;  // a=crypto lines of that audio section
};
// Bodies longer than maxSdpLength are refused (tooLarge), never cut.
Status parseSdp(std::string_view body, SdpOffer& out);

struct SdpSpec {
  std::string originUser;         // o= user name
  std::string sessionId;          // o= session id, also used as version
  std::string originAddress;      // o= host
  std::string sessionName;        // s=
  std::string connectionAddress;  // c=IN IP4
  std::uint16_t audioPort = 0;    // m=audio <port> RTP/AVP <payloadType>
  int payloadType = 0;
  std::string rtpmap;             // "PCMU/8000" gives a=rtpmap:<payloadType> PCMU/8000; empty: none
  std::string crypto;             // "<suite> inline:<key>" gives a=crypto:1 ...; empty: none
};
// v, o, s, c, t, m, then a=rtpmap and a=crypto; CRLF line ends.
Status buildSdp(const SdpSpec& spec, std::string& out);

// ---------------------------------------------------------------- RTP / RTCP

// The RTP and RTCP layers: a program initialises them before its first session opens and
// ends them when it ends (RTCP first). Each init is matched by one end. A session opens only
// while its layer is up (else badState); ending a layer leaves the sessions that are open
// working. rtpInit fails (systemError) when the process gets no IPv4 datagram socket (no
// descriptor left, no IPv4), where no session could open either; rtcpInit needs the RTP
// layer up (else badState).
Status rtpInit();
void rtpEnd();
Status rtcpInit();
void rtcpEnd();

class RtpSession {
 public:
  static constexpr std::size_t pcmuHeaderLength = 12;
  // Binds exactly localAddress:port. SSRC = (random & ~mask) | (pattern & mask).
  static std::unique_ptr<RtpSession> open(std::uint16_t port, Status* status = nullptr,
                                          std::uint32_t ssrcPattern = 0, std::uint32_t ssrcMask = 0,
                                          std::string_view localAddress = "0.0.0.0");
  ~RtpSession();
  std::uint32_t ssrc() const;
  std::uint16_t port() const;
  Status setRemoteAddress(std::string_view address, std::uint16_t port);
  // Writes an RTP header (version 2, marker, payload type, timestamp) at the start of
  // buffer; write() fills in sequence number and SSRC.
  static Status packPcmu(std::uint8_t* buffer, std::size_t size, std::uint32_t timestamp,
                         bool marker, std::uint8_t payloadType,
                         std::size_t headerLength = pcmuHeaderLength);
  // Sends header plus payload to the remote address; bytes sent, or negative.
  int write(std::uint8_t* packet, std::size_t length);

  struct Impl;

 private:
  explicit RtpSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class RtcpSession {
 public:
  static std::unique_ptr<RtcpSession> open(std::uint16_t port, std::uint32_t ssrc,
                                           std::string_view cname, Status* status = nullptr,
                                           std::string_view localAddress = "0.0.0.0");
  ~RtcpSession();
  std::uint32_t ssrc() const;
  std::uint16_t port() const;
  std::string cname() const;
  Status setRemoteAddress(std::string_view address, std::uint16_t port);
  // Sends a receiver report with an SDES CNAME item to the remote address.
  Status sendReport();

  struct Impl;

 private:
  explicit RtcpSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace sipkit
