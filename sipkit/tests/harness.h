// Test harness: a stack running its loop on a thread of its own, a recorder for the
// callbacks it delivers, and what the tests need of their peers (sipp, kamailio, openssl),
// which they start as testsupport.h's Peer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sipkit.h"
#include "testsupport.h"

#include <ostream>

namespace sipkit {
inline void PrintTo(Status s, std::ostream* os) { *os << statusName(s); }
}  // namespace sipkit

namespace sipkit::test {

std::string dataDir();  // sipkit/tests/peers

// Thread-safe list of event texts with waiting.
class Recorder {
 public:
  void add(std::string e);
  bool waitFor(const std::string& e, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool waitCount(const std::string& prefix, std::size_t n, std::chrono::milliseconds timeout);
  std::size_t count(const std::string& prefix) const;
  std::vector<std::string> all() const;
  std::string dump() const;

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

// Runs a stack's loop on its own thread. setup() runs on that thread after create.
class LoopThread {
 public:
  explicit LoopThread(StackConfig cfg, std::function<void(Stack&)> setup = {});
  ~LoopThread();
  Stack& stack() { return *stack_; }
  bool ok() const { return stack_ != nullptr; }
  Status createStatus() const { return createStatus_; }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  std::thread thread_;
  std::unique_ptr<Stack> stack_;
  Status createStatus_ = Status::ok;
};

// A wire trace kept by the tests.
struct WireRecord {
  bool sent;
  Transport tp;
  std::string text;
};
class WireLog {
 public:
  void add(bool sent, Transport tp, std::string_view text);
  std::vector<WireRecord> all() const;
  std::size_t count(bool sent, const std::string& startsWith) const;

 private:
  mutable std::mutex m_;
  std::vector<WireRecord> records_;
};

std::vector<std::uint8_t> pemToDer(const std::string& pemPath, bool key);
// Waits until something in this namespace has the port bound (UDP) or listening (TCP).
bool waitPortBound(bool tcp, std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(5),
                   const std::string& address = {});
// sipp's own count of unexpected messages, summed over its scenario screen; -1 if unread.
int sippUnexpectedMessages(const std::string& log);

}  // namespace sipkit::test
