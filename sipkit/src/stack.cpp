// The stack: libre set-up and tear-down, the event loop, calls handed over from other
// threads through libre's mqueue, the log sink, the wire trace and resource counts.
#include <openssl/ssl.h>
#include <sys/random.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "internal.h"

#define DEBUG_MODULE "sipkit"
#define DEBUG_LEVEL 5
extern "C" {
#include <re_dbg.h>
}

namespace sipkit {

namespace {

std::atomic<bool> g_stackExists{false};

void mqHandler(int, void*, void* arg) { static_cast<Stack::Impl*>(arg)->drainTasks(); }

void dbgHandler(int level, const char* p, size_t len, void* arg) {
  auto* s = static_cast<Stack::Impl*>(arg);
  LogFilter f = level <= DBG_ERR ? logError : level == DBG_WARNING ? logWarning : level == DBG_DEBUG ? logDebug : logInfo;
  std::string line(p, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  s->log(f, "libre: " + line);
}

}  // namespace

void reapLegs(void* arg) {
  auto* s = static_cast<Stack::Impl*>(arg);
  std::vector<std::shared_ptr<CallLeg>> dying;
  dying.swap(s->dying);
  for (auto& l : dying) {
    l->sess = static_cast<struct sipsess*>(mem_deref(l->sess));
    l->st = static_cast<struct sip_strans*>(mem_deref(l->st));
    l->invite = static_cast<const sip_msg*>(mem_deref(const_cast<sip_msg*>(l->invite)));
  }
}

namespace {

Transport transportOf(enum sip_transp tp) {
  switch (tp) {
    case SIP_TRANSP_TCP: return Transport::tcp;
    case SIP_TRANSP_TLS: return Transport::tls;
    default: return Transport::udp;
  }
}

}  // namespace

Endpoint endpointOf(const struct sa* a) {
  Endpoint e;
  if (!a) return e;
  char buf[64] = {0};
  if (sa_ntop(a, buf, sizeof buf) == 0) e.address = buf;
  e.port = sa_port(a);
  return e;
}

const char* statusName(Status s) {
  switch (s) {
    case Status::ok: return "ok";
    case Status::badHandle: return "bad handle";
    case Status::badArgument: return "bad argument";
    case Status::badState: return "bad state";
    case Status::outOfResources: return "out of resources";
    case Status::sendFailed: return "send failed";
    case Status::parseError: return "parse error";
    case Status::tooLarge: return "too large";
    case Status::notSupported: return "not supported";
    case Status::stackClosed: return "stack closed";
    case Status::tlsError: return "TLS error";
    case Status::systemError: return "system error";
  }
  return "unknown";
}

std::string plString(const pl& p) { return p.p ? std::string(p.p, p.l) : std::string{}; }

std::string randomHex(std::size_t bytes) {
  std::string out;
  static const char* digits = "0123456789abcdef";
  for (std::size_t i = 0; i < bytes; ++i) {
    std::uint8_t b = static_cast<std::uint8_t>(rand_u32());
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string wireText(const sip_msg* msg) {
  if (!msg || !msg->mb) return {};
  const char* start = msg->req ? msg->met.p : msg->ver.p;
  const char* base = reinterpret_cast<const char*>(msg->mb->buf);
  const char* bodyStart = reinterpret_cast<const char*>(mbuf_buf(msg->mb));
  const char* end = base + msg->mb->end;
  if (!start || start < base || start > end || bodyStart < start) return {};
  if (pl_isset(&msg->clen)) {
    std::size_t clen = pl_u32(&msg->clen);
    if (clen < static_cast<std::size_t>(end - bodyStart)) end = bodyStart + clen;
  }
  return std::string(start, static_cast<std::size_t>(end - start));
}

Message messageFromLibre(const sip_msg* msg) {
  auto m = Message::parse(wireText(msg));
  return m ? std::move(*m) : Message{};
}

void traceHandler(bool tx, enum sip_transp tp, const struct sa* src, const struct sa* dst, const uint8_t* pkt,
                  size_t len, void* arg) {
  auto* s = static_cast<Stack::Impl*>(arg);
  if (!s || s->objectPing(tx, tp, src, dst, pkt, len) || !s->traceH) return;
  std::string_view text(reinterpret_cast<const char*>(pkt), len);
  if (tx)
    s->notify(s->traceH, true, transportOf(tp), endpointOf(src), endpointOf(dst), text);
  else
    s->notify(s->traceH, false, transportOf(tp), endpointOf(dst), endpointOf(src), text);
}

void Stack::Impl::log(LogFilter level, const std::string& text) {
  if (!(logFilters.load() & level) || !config.logSink) return;
  std::lock_guard lock(sinkMutex);
  try {
    config.logSink(level, text);
  } catch (...) {
  }
}

Status Stack::Impl::call(std::function<Status()> fn) {
  if (onLoopThread()) return fn();
  auto t = std::make_shared<Task>();
  t->fn = std::move(fn);
  {
    std::lock_guard lock(taskMutex);
    if (closed) return Status::stackClosed;
    tasks.push_back(t);
  }
  if (mqueue_push(mq, 0, nullptr) != 0) {
    std::lock_guard lock(taskMutex);
    for (auto it = tasks.begin(); it != tasks.end(); ++it) {
      if (*it == t) {
        tasks.erase(it);
        return Status::systemError;
      }
    }
    // already taken by the loop: fall through and wait for it
  }
  std::unique_lock lk(t->m);
  t->cv.wait(lk, [&] { return t->done; });
  return t->result;
}

void Stack::Impl::post(std::function<void()> fn) {
  if (onLoopThread()) {
    fn();
    return;
  }
  auto t = std::make_shared<Task>();
  t->fn = [f = std::move(fn)] {
    f();
    return Status::ok;
  };
  {
    std::lock_guard lock(taskMutex);
    if (closed) return;
    tasks.push_back(t);
  }
  (void)mqueue_push(mq, 0, nullptr);
}

void Stack::Impl::drainTasks() {
  for (;;) {
    std::shared_ptr<Task> t;
    {
      std::lock_guard lock(taskMutex);
      if (tasks.empty()) return;
      t = tasks.front();
      tasks.pop_front();
    }
    Status r;
    try {
      r = t->fn();
    } catch (...) {
      r = Status::systemError;
    }
    {
      std::lock_guard lk(t->m);
      t->result = r;
      t->done = true;
    }
    t->cv.notify_all();
  }
}

Stack::Impl::~Impl() {
  std::deque<std::shared_ptr<Task>> left;
  {
    std::lock_guard lock(taskMutex);
    closed = true;
    left.swap(tasks);
  }
  for (auto& t : left) {
    {
      std::lock_guard lk(t->m);
      t->result = Status::stackClosed;
      t->done = true;
    }
    t->cv.notify_all();
  }
  // Quiet tear-down: the application is going away, no callbacks now.
  detachTls(*this);
  for (auto& [id, o] : objects) {
    o->stack = nullptr;
    tmr_cancel(&o->connectTimer);
    o->ka = static_cast<struct sip_keepalive*>(mem_deref(o->ka));
  }
  objects.clear();
  reuseAliases.clear();
  for (auto& [id, c] : clients) {
    c->ended = true;
    c->req = static_cast<struct sip_request*>(mem_deref(c->req));
  }
  clients.clear();
  for (auto& [id, l] : legs) {
    l->ended = true;
    tmr_cancel(&l->offerTimer);
    dying.push_back(l);
  }
  legs.clear();
  tmr_cancel(&reaper);
  reapLegs(this);
  // Sessions libre keeps after their release (a 200 waiting for its ACK, a BYE in
  // flight) hold the SIP stack and its sockets: end them now.
  if (sock) sipsess_close_all(sock);
  if (sip) sip_close(sip, true);
  sock = static_cast<sipsess_sock*>(mem_deref(sock));
  hook = static_cast<sip_lsnr*>(mem_deref(hook));
  if (sip) {
    sip_close(sip, true);
    sip = static_cast<struct sip*>(mem_deref(sip));
  }
  tlsCtx = static_cast<struct tls*>(mem_deref(tlsCtx));
  freeTlsEngines(*this);
  mq = static_cast<mqueue*>(mem_deref(mq));
  dbg_handler_set(nullptr, nullptr);
  libre_close();
  g_stackExists = false;
}

Stack::Stack(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Stack::~Stack() = default;

std::unique_ptr<Stack> Stack::create(const StackConfig& config, Status* status) {
  auto fail = [&](Status s) -> std::unique_ptr<Stack> {
    if (status) *status = s;
    return nullptr;
  };
  struct sa laddr;
  if (config.sipPort == 0 || sa_set_str(&laddr, config.localAddress.c_str(), config.sipPort) != 0 ||
      config.maxCallLegs < 1 || config.maxRegClients < 0 || config.maxTlsEngines < 0 || config.maxConnections < 0)
    return fail(Status::badArgument);
  bool expected = false;
  if (!g_stackExists.compare_exchange_strong(expected, true)) return fail(Status::badState);
  if (libre_init() != 0) {
    g_stackExists = false;
    return fail(Status::systemError);
  }
  // libre polls at most 1024 descriptors unless told otherwise; a process that opens
  // many sockets before the stack (one RTP and one RTCP socket per channel) needs the
  // whole open-file limit.
  struct rlimit rl {};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur > 1024) {
    rlim_t n = rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > 65536 ? 65536 : rl.rlim_cur;
    (void)fd_setsize(static_cast<int>(n));
  }

  auto impl = std::make_unique<Impl>();
  impl->config = config;
  impl->owner = std::this_thread::get_id();
  impl->logFilters = config.logFilters;
  Impl& s = *impl;
  tmr_init(&s.reaper);
  dbg_init(DBG_DEBUG, DBG_NONE);
  dbg_handler_set(dbgHandler, &s);

  auto failImpl = [&](Status st, const char* what, int err) {
    char buf[256];
    std::snprintf(buf, sizeof buf, "sipkit: stack construction failed: %s (%s)", what, std::strerror(err));
    s.log(logError, buf);
    impl.reset();  // releases libre and the construction flag
    return fail(st);
  };

  int err = sip_alloc(&s.sip, nullptr, 1024, 1024, 1024, nullptr, nullptr, &s);
  if (err) return failImpl(Status::systemError, "sip_alloc", err);
  sip_set_trace_handler(s.sip, traceHandler);
  err = sip_transp_add(s.sip, SIP_TRANSP_UDP, &laddr);
  if (err) return failImpl(Status::systemError, "UDP transport", err);
  if (config.tcpEnabled) {
    err = sip_transp_add(s.sip, SIP_TRANSP_TCP, &laddr);
    if (err) return failImpl(Status::systemError, "TCP transport", err);
  }
  if (!config.tlsAddresses.empty()) {
    err = tls_alloc(&s.tlsCtx, TLS_METHOD_SSLV23, nullptr, nullptr);
    if (err) return failImpl(Status::tlsError, "TLS context", err);
    setupTlsContext(s);
    for (const auto& ep : config.tlsAddresses) {
      struct sa taddr;
      if (ep.port == 0 || sa_set_str(&taddr, ep.address.c_str(), ep.port) != 0)
        return failImpl(Status::badArgument, "TLS address", EINVAL);
      err = sip_transp_add(s.sip, SIP_TRANSP_TLS, &taddr, s.tlsCtx);
      if (err) return failImpl(Status::systemError, "TLS transport", err);
    }
  }
  // The hook must come before the session socket so it sees requests first.
  err = sip_listen(&s.hook, s.sip, true, requestHook, &s);
  if (err) return failImpl(Status::systemError, "request hook", err);
  err = sipsess_listen(&s.sock, s.sip, 256, connHandler, &s);
  if (err) return failImpl(Status::systemError, "session socket", err);
  err = mqueue_alloc(&s.mq, mqHandler, &s);
  if (err) return failImpl(Status::systemError, "thread queue", err);

  if (status) *status = Status::ok;
  return std::unique_ptr<Stack>(new Stack(std::move(impl)));
}

Status Stack::run() {
  if (!impl_->onLoopThread()) return Status::badState;
  impl_->running = true;
  int err = re_main(nullptr);
  impl_->running = false;
  return err ? Status::systemError : Status::ok;
}

void Stack::stop() {
  impl_->post([] { re_cancel(); });
}

std::string Stack::version() const {
  const char* v = sys_libre_version_get();
  return std::string("sipkit 1.0 (libre ") + (v ? v : "?") + ")";
}

ResourceReport Stack::resources() {
  ResourceReport r;
  Status st = impl_->call([&] {
    const auto& c = impl_->config;
    r.callLegs = ResourceCount{static_cast<int>(impl_->legs.size()), impl_->peakLegs, c.maxCallLegs};
    r.regClients = ResourceCount{static_cast<int>(impl_->clients.size()), impl_->peakClients, c.maxRegClients};
    r.tlsEngines = ResourceCount{static_cast<int>(impl_->engines.size()), impl_->peakEngines, c.maxTlsEngines};
    r.connections = ResourceCount{static_cast<int>(impl_->objects.size()), impl_->peakObjects, c.maxConnections};
    return Status::ok;
  });
  if (st != Status::ok) return {};
  return r;
}

void Stack::setLogFilters(int filters) { impl_->logFilters = filters; }

void Stack::setRegClientHandlers(RegClientHandlers h) {
  impl_->call([&] {
    impl_->regH = std::move(h);
    return Status::ok;
  });
}
void Stack::setAuthHandlers(AuthHandlers h) {
  impl_->call([&] {
    impl_->authH = std::move(h);
    return Status::ok;
  });
}
void Stack::setCallLegHandlers(CallLegHandlers h) {
  impl_->call([&] {
    impl_->legH = std::move(h);
    return Status::ok;
  });
}
void Stack::setTlsHandlers(TlsHandlers h) {
  impl_->call([&] {
    impl_->tlsH = std::move(h);
    return Status::ok;
  });
}
void Stack::setWireTraceHandler(WireTraceHandler h) {
  impl_->call([&] {
    impl_->traceH = std::move(h);
    return Status::ok;
  });
}
void Stack::setRequestFilter(RequestFilter f) {
  impl_->call([&] {
    impl_->requestFilter = std::move(f);
    return Status::ok;
  });
}

const char* reasonPhrase(int code) {
  switch (code) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 480: return "Temporarily Unavailable";
    case 481: return "Call/Transaction Does Not Exist";
    case 486: return "Busy Here";
    case 487: return "Request Terminated";
    case 488: return "Not Acceptable Here";
    case 500: return "Server Internal Error";
    case 503: return "Service Unavailable";
    case 603: return "Decline";
    default: break;
  }
  if (code >= 600) return "Global Failure";
  if (code >= 500) return "Server Error";
  if (code >= 400) return "Request Failure";
  if (code >= 300) return "Redirection";
  return "OK";
}

}  // namespace sipkit
