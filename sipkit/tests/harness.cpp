/*
 * Recorder and WireLog keep their lists behind a mutex, so callbacks on the loop thread can add
 * entries while test threads read copies. Recorder also notifies its condition variable on every
 * add, and its waits scan the whole list, so an event recorded before the wait began still
 * satisfies it. LoopThread creates the stack and runs setup on a new thread, and its constructor
 * blocks until both are done. It then leaves that thread inside the stack's run loop until the
 * destructor stops it and joins. The free functions read state from outside the process: PEM files
 * through OpenSSL, the kernel's socket tables under /proc/net, and a sipp log.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <sstream>

namespace {
// Every sipkit test program runs in a network namespace of its own (fixed ports 5060, 5061, 6300...).
OwnNetwork g_ownNetwork;
}  // namespace

namespace sipkit::test {

std::string dataDir() { return SIPKIT_TEST_PEERS; }

// The lock is released before notifying, so woken waiters can take it at once.
void Recorder::add(std::string e) {
  {
    std::lock_guard l(m_);
    events_.push_back(std::move(e));
  }
  cv_.notify_all();
}

bool Recorder::waitFor(const std::string& e, std::chrono::milliseconds timeout) {
  std::unique_lock l(m_);
  return cv_.wait_for(l, timeout, [&] {
    for (const auto& x : events_)
      if (x == e) return true;
    return false;
  });
}

// Counts the events that start with prefix and returns true once there are at least n, or false
// when the timeout passes first.
bool Recorder::waitCount(const std::string& prefix, std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock l(m_);
  return cv_.wait_for(l, timeout, [&] {
    std::size_t c = 0;
    for (const auto& x : events_)
      if (x.rfind(prefix, 0) == 0) ++c;
    return c >= n;
  });
}

std::size_t Recorder::count(const std::string& prefix) const {
  std::lock_guard l(m_);
  std::size_t c = 0;
  for (const auto& x : events_)
    if (x.rfind(prefix, 0) == 0) ++c;
  return c;
}

std::vector<std::string> Recorder::all() const {
  std::lock_guard l(m_);
  return events_;
}

std::string Recorder::dump() const {
  std::string out;
  // all() takes the lock and returns a copy, so dump holds no lock while it builds the text.
  for (const auto& e : all()) out += e + "\n";
  return out;
}

LoopThread::LoopThread(StackConfig cfg, std::function<void(Stack&)> setup) {
  std::promise<void> ready;
  auto done = ready.get_future();
  // Capturing ready by reference is enough: the constructor waits on its future, so ready outlives
  // set_value, and the thread does not touch it afterwards.
  thread_ = std::thread([this, cfg, setup, &ready] {
    Status st;
    auto s = Stack::create(cfg, &st);
    createStatus_ = st;
    // setup runs before stack_ is published and before run(), so the handlers it installs are in
    // place before the loop starts.
    if (s && setup) setup(*s);
    stack_ = std::move(s);
    ready.set_value();
    // If creation failed, the thread ends at once; ok() is then false and createStatus() gives the
    // reason.
    if (!stack_) return;
    stack_->run();
    // The stack is destroyed on the loop thread once run returns.
    stack_.reset();
  });
  done.wait();
}

LoopThread::~LoopThread() {
  // stop() makes run() return on the loop thread, and join then waits for that thread to destroy
  // the stack.
  if (stack_) stack_->stop();
  if (thread_.joinable()) thread_.join();
}

void WireLog::add(bool sent, Transport tp, std::string_view text) {
  std::lock_guard l(m_);
  records_.push_back({sent, tp, std::string(text)});
}

std::vector<WireRecord> WireLog::all() const {
  std::lock_guard l(m_);
  return records_;
}

std::size_t WireLog::count(bool sent, const std::string& startsWith) const {
  std::lock_guard l(m_);
  std::size_t n = 0;
  for (const auto& r : records_)
    if (r.sent == sent && r.text.rfind(startsWith, 0) == 0) ++n;
  return n;
}

// Returns an empty vector if the file cannot be opened, the PEM cannot be read, or encoding yields
// no bytes; key selects a private key rather than a certificate.
std::vector<std::uint8_t> pemToDer(const std::string& pemPath, bool key) {
  std::vector<std::uint8_t> out;
  FILE* f = std::fopen(pemPath.c_str(), "r");
  if (!f) return out;
  unsigned char* buf = nullptr;
  int len = -1;
  if (key) {
    EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    // With buf null, i2d allocates the output buffer; the bytes are copied out before OPENSSL_free
    // releases it.
    if (k) len = i2d_PrivateKey(k, &buf);
    EVP_PKEY_free(k);
  } else {
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    if (x) len = i2d_X509(x, &buf);
    X509_free(x);
  }
  std::fclose(f);
  if (len > 0) out.assign(buf, buf + len);
  OPENSSL_free(buf);
  return out;
}

bool waitPortBound(bool tcp, std::uint16_t port, std::chrono::milliseconds timeout, const std::string& address) {
  auto until = std::chrono::steady_clock::now() + timeout;
  char want[16];
  // Local addresses in /proc/net end in ":" and four hex digits of the port; for example, 5070
  // gives ":13CE", compared against the last five characters.
  std::snprintf(want, sizeof want, ":%04X", port);
  std::string wantAddr;
  if (!address.empty()) {
    in_addr a{};
    inet_pton(AF_INET, address.c_str(), &a);
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08X", a.s_addr);  // /proc shows the address bytes as a host-order word
    wantAddr = hex;
  }
  do {
    std::istringstream in(ReadText(tcp ? "/proc/net/tcp" : "/proc/net/udp"));
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state;
      f >> slot >> local >> remote >> state;
      // For TCP only state 0A, a listening socket, counts; when an address was given, its hex form
      // must also prefix the local column.
      if (local.size() > 5 && local.compare(local.size() - 5, 5, want) == 0 && (!tcp || state == "0A") &&
          (wantAddr.empty() || local.compare(0, wantAddr.size(), wantAddr) == 0))
        return true;
    }
    // The tables are re-read every 10 ms, and the do-while checks at least once even with a zero
    // timeout.
    usleep(10000);
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

int sippUnexpectedMessages(const std::string& log) {
  // rows like "  ----------> REGISTER  4  0  1  0" or "  <---------- 200  2  0": the last
  // column of a received-message row is its unexpected count
  std::istringstream in(log);
  std::string line;
  int total = 0;
  bool any = false;
  while (std::getline(in, line)) {
    auto p = line.find_first_not_of(' ');
    if (p == std::string::npos) continue;
    // Only rows whose first non-blank text is the 11-character arrow "---------->" are counted;
    // rows of the other direction are skipped.
    bool recvRow = line.compare(p, 11, "---------->") == 0;
    if (!recvRow) continue;
    std::istringstream f(line.substr(p + 11));
    std::vector<std::string> cols;
    std::string c;
    while (f >> c) cols.push_back(c);
    // Rows with fewer than four columns after the arrow are skipped; for example, "REGISTER 4 0 1
    // 0" has five and adds its last value, 0.
    if (cols.size() >= 4) {
      total += std::atoi(cols.back().c_str());
      any = true;
    }
  }
  // -1 when no row matched, so a log without the scenario screen is told apart from a count of
  // zero.
  return any ? total : -1;
}

}  // namespace sipkit::test
