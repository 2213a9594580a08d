// These tests create and remove the link's real queue names ("/appmain", ...): they
// must never run in the system's IPC namespace, where a running recorder uses them.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

std::string nsOf(const char* path) {
  char buf[64];
  ssize_t n = readlink(path, buf, sizeof buf - 1);
  if (n < 0) return "";
  buf[n] = '\0';
  return buf;
}

class PrivateNamespaceGuard : public testing::Environment {
 public:
  void SetUp() override {
    std::string self = nsOf("/proc/self/ns/ipc");
    std::string init = nsOf("/proc/1/ns/ipc");
    if (getenv("KTSPROT_TEST_NS") == nullptr || self.empty() || self == init) {
      fprintf(stderr, "ktsprot_ns_test must run in a private IPC namespace: use tests/run-in-private-ns\n");
      exit(2);
    }
  }
};

testing::Environment* const g_guard = testing::AddGlobalTestEnvironment(new PrivateNamespaceGuard);

}  // namespace
