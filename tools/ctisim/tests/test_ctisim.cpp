// The simulator's packets checked by the link module's independent test codec
// (prj_ktsprot/tests/ref_codec.h), not by the module's routines the simulator uses:
// a fault both share would otherwise pass unseen. The test plays the recorder on
// 127.0.0.2 against the simulator on 127.0.0.1, in a network namespace of its own.
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ref_codec.h"
#include "testsupport.h"

namespace {

OwnNetwork g_net;
using ref::Bytes;
constexpr uint32_t kSim = 0x7F000001, kApp = 0x7F000002, kAlt = 0x7F000003;

class Sim {
 public:
  explicit Sim(const std::vector<std::string>& extra) {
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      std::vector<std::string> args = {CTISIM_PATH, "--addr", "127.0.0.1", "--alt-addr", "127.0.0.3"};
      args.insert(args.end(), extra.begin(), extra.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Sim() {
    close(to_);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    close(from_);
  }
  void send(const std::string& cmd) {
    std::string l = cmd + "\n";
    EXPECT_EQ(write(to_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  // The next line starting with prefix, within the bound; the lines before it go to skipped.
  std::optional<std::string> line(const std::string& prefix, std::chrono::seconds bound = std::chrono::seconds(3)) {
    auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
      size_t nl;
      while ((nl = buf_.find('\n')) != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (l.rfind(prefix, 0) == 0) return l;
        skipped.push_back(l);
      }
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      struct pollfd p{from_, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, left) <= 0) return std::nullopt;
      char b[4096];
      ssize_t n = read(from_, b, sizeof b);
      if (n <= 0) return std::nullopt;
      buf_.append(b, static_cast<size_t>(n));
    }
  }

 std::vector<std::string> skipped;

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
};

int udp(uint32_t addr) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(addr);
  a.sin_port = htons(5588);
  EXPECT_EQ(bind(s, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0);
  return s;
}

std::optional<std::pair<Bytes, uint32_t>> recv(int s, int ms = 1000) {
  struct pollfd p{s, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return std::nullopt;
  Bytes b(2048);
  struct sockaddr_in src{};
  socklen_t l = sizeof src;
  ssize_t n = recvfrom(s, b.data(), b.size(), 0, reinterpret_cast<struct sockaddr*>(&src), &l);
  b.resize(static_cast<size_t>(n));
  return std::make_pair(b, ntohl(src.sin_addr.s_addr));
}

void sendToSim(int s, const Bytes& d) {
  struct sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(kSim);
  to.sin_port = htons(5588);
  sendto(s, d.data(), d.size(), 0, reinterpret_cast<struct sockaddr*>(&to), sizeof to);
}

// The recorder's registration: a reliable class-2 event carrying CmdEvt 31.
Bytes registration(unsigned short seq) {
  Bytes m = {0xFE, 0xFE, 0xFE, 0xFE, 0, 2, 31, 0, 30, 0x01, 6, 2, 0xAA, 0, 0, 0, 1, 0x02, 4, 127, 0, 0, 2,
             0x06, 1, 0x8C, 0x07, 2, 0x15, 0xD4, 0x08, 1, 1, 0x32, 1, 0, 0x78, 1, 1};
  ref::Header h;
  h.sndr = 0x22;
  h.type = 0x22;
  h.flags = 0x04;
  h.seq = seq;
  return ref::encode(h, m, htonl(kApp));
}

class SimTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ptPktCmnInitialize(), 0);  // the codec reads the key from the module's default
    app_ = udp(kApp);
  }
  void TearDown() override { close(app_); }
  int app_ = -1;
};

TEST_F(SimTest, AnswersRegistrationWithSealedAckAndCallIDSet) {
  Sim sim({});
  ASSERT_TRUE(sim.line("READY"));
  sendToSim(app_, registration(1));
  auto ack = recv(app_);
  ASSERT_TRUE(ack);
  ref::Header h = ref::decode(ack->first);
  EXPECT_EQ(h.sndr, 0x21);
  EXPECT_EQ(h.type, 0x12);
  EXPECT_EQ(h.flags, PT_PKT_FLAG_ACK);
  EXPECT_EQ(h.ack, 1);
  EXPECT_TRUE(ref::sealedBy(ack->first, htonl(kSim)));
  auto reg = sim.line("REG ");
  ASSERT_TRUE(reg);
  EXPECT_EQ(*reg, "REG sysid=1 mac=02aa00000001 ip=127.0.0.2 from=127.0.0.2");

  auto set = recv(app_);
  ASSERT_TRUE(set);
  h = ref::decode(set->first);
  EXPECT_EQ(h.version, 18);
  EXPECT_EQ(h.type, 0x21);
  EXPECT_EQ(h.flags, PT_PKT_FLAG_RELIABLE);
  EXPECT_TRUE(ref::sealedBy(set->first, htonl(kSim)));
  Bytes data(set->first.begin() + 14, set->first.end());
  ASSERT_GE(data.size(), 9u);
  EXPECT_EQ(data[5], 2);
  EXPECT_EQ(data[6], 31);
  EXPECT_EQ(size_t(ref::w(data, 7)) + 9, data.size());
  Bytes macElem = {0x01, 6, 2, 0xAA, 0, 0, 0, 1};
  EXPECT_TRUE(std::search(data.begin(), data.end(), macElem.begin(), macElem.end()) != data.end());

  // Application data: body 78 01 <system>, then the payload.
  ref::Header ah;
  ah.type = 0x12;
  ah.flags = PT_PKT_FLAG_ACK;
  ah.seq = 2;
  ah.ack = h.seq;
  sendToSim(app_, ref::encode(ah, {}, htonl(kApp)));
  sim.send("send 0106cafe");
  auto app = recv(app_);
  ASSERT_TRUE(app);
  EXPECT_TRUE(ref::sealedBy(app->first, htonl(kSim)));
  Bytes body(app->first.begin() + 14 + 9, app->first.end());
  EXPECT_EQ(body, (Bytes{0x78, 1, 1, 0x01, 0x06, 0xCA, 0xFE}));
  EXPECT_EQ(app->first[14 + 6], 225);
}

TEST_F(SimTest, FaultSwitchesBreakExactlyWhatTheyName) {
  Sim sim({"--peer", "127.0.0.2", "--no-auto"});
  ASSERT_TRUE(sim.line("READY"));
  struct Case {
    const char* fault;
    bool lengthOk, checksumOk, macOk, sealed;
    uint32_t from;
    unsigned char sndr;
    size_t size;  // 0: as the header says
  } cases[] = {
      // only the checksum shows it: the short MAC leaves the changed byte out
      {"checksum", true, false, true, false, kSim, 0x21, 0},
      {"mac", true, true, false, false, kSim, 0x21, 0},
      {"length", false, false, false, false, kSim, 0x21, 0},
      {"short", false, false, false, false, kSim, 0x21, 13},
      {"oversize", false, false, false, false, kSim, 0x21, 1100},
      {"sndrtype", true, true, true, true, kSim, 0x22, 0},
      {"fromalt", true, true, true, true, kAlt, 0x21, 0},
  };
  for (const Case& c : cases) {
    sim.send(std::string("fault ") + c.fault);
    sim.send("send 0a0b");
    auto got = recv(app_);
    ASSERT_TRUE(got) << c.fault;
    const Bytes& d = got->first;
    if (c.size) {
      EXPECT_EQ(d.size(), c.size) << c.fault;
    }
    EXPECT_EQ(got->second, c.from) << c.fault;
    if (d.size() >= 14) {
      EXPECT_EQ(d.size() == 14u + ref::w(d, 4), c.lengthOk) << c.fault;
      if (c.lengthOk) {
        EXPECT_EQ(ref::w(d, 10) == ref::checksum(d), c.checksumOk) << c.fault;
        EXPECT_EQ(ref::w(d, 12) == ref::mac(d, ref::keyFor(d, htonl(c.from))), c.macOk) << c.fault;
      }
      EXPECT_EQ(ref::sealedBy(d, htonl(c.from)), c.sealed) << c.fault;
      EXPECT_EQ(d[1], c.sndr) << c.fault;
    }
    // Answered with a NAK or left unanswered, the packet is resent whole until given up.
    ref::Header nak;
    nak.type = 0x12;
    nak.flags = PT_PKT_FLAG_ACK;
    nak.ack = d.size() >= 8 ? ref::w(d, 6) : 0;
    sendToSim(app_, ref::encode(nak, {}, htonl(kApp)));
    while (recv(app_, 100)) {
    }
  }
}

// A reliable packet left unanswered is sent five times and given up (the link's schedule);
// with a patience it is sent on past the fifth and still taken by a late ACK.
TEST_F(SimTest, GivesUpAfterFiveSendingsUnlessPatient) {
  Sim sim({"--peer", "127.0.0.2", "--no-auto"});
  ASSERT_TRUE(sim.line("READY"));
  // Every sending is in our socket before the line that follows it: loopback queues a datagram
  // inside sendto.
  auto sendings = [&](unsigned short seq) {
    int n = 0;
    while (auto d = recv(app_, 0))
      if (ref::w(d->first, 6) == seq) ++n;
    return n;
  };

  sim.send("send 01");
  auto first = recv(app_, 10000);
  ASSERT_TRUE(first);
  unsigned short seq = ref::w(first->first, 6);
  ASSERT_TRUE(sim.line("GAVEUP seq=" + std::to_string(seq), std::chrono::seconds(30)));
  EXPECT_EQ(1 + sendings(seq), 5);

  sim.send("patience 600000");
  sim.send("send 02");
  first = recv(app_, 10000);
  ASSERT_TRUE(first);
  seq = ref::w(first->first, 6);
  for (int n = 2; n <= 8; ++n) {
    auto d = recv(app_, 10000);
    ASSERT_TRUE(d) << "sending " << n;
    ASSERT_EQ(ref::w(d->first, 6), seq);
  }
  ref::Header ack;
  ack.type = 0x12;
  ack.flags = PT_PKT_FLAG_ACK;
  ack.ack = seq;
  sendToSim(app_, ref::encode(ack, {}, htonl(kApp)));
  // the ACK is read before the command that follows it: the simulator reads its socket first
  sim.send("sync 1");
  sim.skipped.clear();
  ASSERT_TRUE(sim.line("SYNC 1", std::chrono::seconds(30)));
  for (const std::string& l : sim.skipped) EXPECT_NE(l.rfind("GAVEUP", 0), 0u) << l;
  sendings(seq);
  EXPECT_FALSE(recv(app_, 1000)) << "sent again after its ACK";
}

}  // namespace
