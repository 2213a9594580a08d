// ctisim: the PBX module's side of the CTI link, for tests and the demo.
//
// It speaks the link protocol with the link module's own packet routines (header,
// checksum, MAC, duplicate check) but runs its own small engine, so that it can
// send as the PBX (sender type 0x21, class-2 commands) and break the protocol on
// purpose. One thread: a poll loop over its sockets, stdin (commands) and its
// retransmission timer. Events are printed on stdout, one line each; see README.md.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ktsprot.h"
#include "mod_main/comapi.h"
#include "mod_prot/pktrx.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

struct Options {
  uint32_t addr = 0;     // own address, network order
  uint32_t altAddr = 0;  // a second address that is not a configured module
  uint32_t peer = 0;     // the application's address (else learned from its registration)
  unsigned char sysid = 1;
  double dropPct = 0;
  unsigned seed = 1;
  bool verbose = false;
  bool autoAnswer = true;
  std::vector<std::pair<Bytes, Bytes>> rules;  // payload prefix -> reply
  std::vector<Bytes> onReg;                    // payloads sent after the registration answer
} opt;

int g_sock = -1, g_altSock = -1;
unsigned short g_seq = 0;
unsigned char g_appMac[6];
uint32_t g_callID = 0x11223344;
std::mt19937 g_rng;

// One-shot faults for the next packet sent, and the answer to the application's packets.
struct Faults {
  bool checksum = false, mac = false, length = false, shortDgram = false, oversize = false, sndrType = false,
       fromAlt = false, seqRepeat = false;
} g_fault;
enum class AckMode { Normal, Drop, Nak, Delay } g_ackMode = AckMode::Normal;
int g_ackCount = -1;  // how many packets the mode applies to (-1: until changed)
int g_ackDelayMs = 0;
// "patience MS": a reliable packet is given up no sooner than MS after its first sending, the
// last step repeated meanwhile; 0 keeps the link's schedule.
int g_patienceMs = 0;

struct Pending {
  Bytes dgram;
  uint32_t dest;
  unsigned short seq;
  int sent = 0;
  Clock::time_point due;
  Clock::time_point first;
};
struct OutItem {
  unsigned char type, flags;
  Bytes data;
};
std::deque<OutItem> g_out;
bool g_inFlight = false;
Pending g_cur;
Bytes g_lastDgram;
uint32_t g_lastDest = 0;
struct DelayedAck {
  Clock::time_point due;
  Bytes dgram;
  uint32_t dest;
  unsigned short port;
};
std::vector<DelayedAck> g_delayed;

// Flood bookkeeping: numbered payloads "FL" + 4-byte index.
long g_floodSent = 0, g_floodTotal = 0, g_floodRxNext = 0, g_floodRxExpect = -1;
bool g_floodReported = false;
unsigned long g_stReTx = 0, g_stDrop = 0, g_stInvalid = 0, g_stDup = 0;

std::string hex(const unsigned char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

bool unhex(const std::string& s, Bytes* out) {
  out->clear();
  if (s.size() % 2) return false;
  for (size_t i = 0; i < s.size(); i += 2) {
    char b[3] = {s[i], s[i + 1], 0};
    char* e;
    long v = strtol(b, &e, 16);
    if (*e) return false;
    out->push_back(static_cast<unsigned char>(v));
  }
  return true;
}

std::string dotted(uint32_t net) {
  char b[INET_ADDRSTRLEN];
  struct in_addr a{net};
  inet_ntop(AF_INET, &a, b, sizeof b);
  return b;
}

void emit(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void emit(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
  putchar('\n');
  fflush(stdout);
}

long long nowUs() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

unsigned short nextSeq() {
  if (g_fault.seqRepeat) {
    g_fault.seqRepeat = false;
    return g_seq;
  }
  g_seq = static_cast<unsigned short>(g_seq + 1);
  if (g_seq == 0xFFFF) g_seq = 0;
  return g_seq;
}

// The checksum fault can damage what only the checksum covers: a data byte past a short MAC's span.
bool checksumOnlyDamage(size_t dataLen) { return dataLen > PT_PKT_SHORT_MAC_DATA_LEN; }

// A sealed datagram as the PBX sends it, with the one-shot faults applied.
Bytes build(unsigned char type, unsigned char flags, const Bytes& data, unsigned short seq, unsigned short ack,
            uint32_t keyAddr) {
  Bytes d(PT_PKT_HDR_LEN + data.size());
  unsigned char sndr = PT_PKT_SNDR_TYPE_GWBX;
  if (g_fault.sndrType) sndr = PT_PKT_SNDR_TYPE_OWN;
  // Damage that only the checksum sees: a short MAC, and a change past its span (below).
  if (g_fault.checksum && checksumOnlyDamage(data.size())) flags |= PT_PKT_FLAG_SHORT_MAC;
  ptPktTxSetPktHeader(d.data(), sndr, type, flags, static_cast<unsigned short>(data.size()), seq, ack);
  if (!data.empty()) memcpy(d.data() + PT_PKT_HDR_LEN, data.data(), data.size());
  ptPktCmnSealPkt(d.data(), keyAddr);
  return d;
}

void applyWireFaults(Bytes& d) {
  if (g_fault.checksum) {
    if (checksumOnlyDamage(d.size() - PT_PKT_HDR_LEN))
      d.back() ^= 0x5A;  // the last data byte, which the short MAC (set in build) leaves out
    else
      d[10] ^= 0x5A;  // too short for that: the stored checksum, which the MAC covers as well
  }
  if (g_fault.mac) d[13] ^= 0xA5;
  if (g_fault.length) {
    unsigned short len = static_cast<unsigned short>(((d[4] << 8) | d[5]) + 10);
    d[4] = static_cast<unsigned char>(len >> 8);
    d[5] = static_cast<unsigned char>(len);
  }
  if (g_fault.shortDgram) d.resize(13);
  if (g_fault.oversize) d.resize(1100, 0x55);
}

void clearPacketFaults() {
  bool seqRepeat = g_fault.seqRepeat;
  g_fault = Faults{};
  g_fault.seqRepeat = seqRepeat;
}

void sendRaw(const Bytes& d, uint32_t dest, unsigned short port, bool alt) {
  struct sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = dest;
  to.sin_port = htons(port);
  sendto(alt ? g_altSock : g_sock, d.data(), d.size(), 0, reinterpret_cast<struct sockaddr*>(&to), sizeof to);
}

// One packet out now: reliable ones become the packet in flight.
void transmit(unsigned char type, unsigned char flags, const Bytes& data, uint32_t dest, unsigned short port) {
  bool alt = g_fault.fromAlt && g_altSock >= 0;
  unsigned short seq = nextSeq();
  Bytes d = build(type, flags, data, seq, PT_PKT_NO_ACK_SEQ_NO, alt ? opt.altAddr : opt.addr);
  applyWireFaults(d);
  clearPacketFaults();
  sendRaw(d, dest, port, alt);
  g_lastDgram = d;
  g_lastDest = dest;
  if (opt.verbose) emit("SENT seq=%u type=%02x flags=%02x len=%zu", seq, type, flags, d.size());
  if (flags & PT_PKT_FLAG_RELIABLE) {
    g_inFlight = true;
    auto now = Clock::now();
    g_cur = Pending{d, dest, seq, 1, now + std::chrono::milliseconds(300), now};
  }
}

uint32_t peer() { return opt.peer; }

void pump() {
  while (!g_inFlight && !g_out.empty()) {
    if (peer() == 0) return;
    OutItem it = g_out.front();
    g_out.pop_front();
    transmit(it.type, it.flags, it.data, peer(), PT_PKT_UNICAST_PORT);
  }
}

void queueReliable(unsigned char type, const Bytes& data) {
  g_out.push_back({type, PT_PKT_FLAG_RELIABLE, data});
  pump();
}

Bytes ipkts(unsigned char cmdEvt, const Bytes& body, unsigned char slot = 7) {
  Bytes m(9);
  memcpy(m.data(), &g_callID, 4);
  m[4] = slot;
  m[5] = 2;
  m[6] = cmdEvt;
  m[7] = static_cast<unsigned char>(body.size() >> 8);
  m[8] = static_cast<unsigned char>(body.size());
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

Bytes appData(const Bytes& payload) {
  Bytes body = {0x78, 0x01, opt.sysid};
  body.insert(body.end(), payload.begin(), payload.end());
  return ipkts(225, body);
}

Bytes callIDSet(const unsigned char* mac) {
  Bytes body = {0x01, 0x06};
  body.insert(body.end(), mac, mac + 6);
  Bytes rest = {0x48, 0x02, 0x00, 0x01, 0x78, 0x01, opt.sysid, 0x03, 0x05, 0x00};
  body.insert(body.end(), rest.begin(), rest.end());
  const auto* c = reinterpret_cast<const unsigned char*>(&g_callID);
  body.insert(body.end(), c, c + 4);
  return ipkts(31, body);
}

Bytes floodPayload(long i) {
  Bytes p = {'F', 'L', static_cast<unsigned char>(i >> 24), static_cast<unsigned char>(i >> 16),
             static_cast<unsigned char>(i >> 8), static_cast<unsigned char>(i)};
  for (int k = 0; k < 10; ++k) p.push_back(static_cast<unsigned char>('a' + (i + k) % 26));
  return p;
}

void sendAck(const unsigned char* rx, const struct sockaddr_in& src, bool nak) {
  unsigned short seq = static_cast<unsigned short>((rx[6] << 8) | rx[7]);
  unsigned char flags = nak ? PT_PKT_FLAG_NAK : PT_PKT_FLAG_ACK;
  if (rx[3] & PT_PKT_FLAG_SHORT_MAC) flags |= PT_PKT_FLAG_SHORT_MAC;
  Bytes d = build(ptPktMsgType(PT_PKT_CLASS_CONTROL, PT_PKT_KIND_EVT), flags, {}, nextSeq(), seq, opt.addr);
  sendRaw(d, src.sin_addr.s_addr, ntohs(src.sin_port), false);
}

// The answer to a reliable packet from the application, as the ACK switch says.
// False when it was refused (NAK): the packet counts as damaged and is not used.
bool answerReliable(const unsigned char* rx, const struct sockaddr_in& src) {
  AckMode mode = g_ackMode;
  if (g_ackCount == 0) mode = AckMode::Normal;
  if (g_ackCount > 0 && --g_ackCount == 0) g_ackMode = AckMode::Normal;
  switch (mode) {
    case AckMode::Normal: sendAck(rx, src, false); break;
    case AckMode::Nak: sendAck(rx, src, true); return false;
    case AckMode::Drop: break;
    case AckMode::Delay: {
      unsigned short seq = static_cast<unsigned short>((rx[6] << 8) | rx[7]);
      unsigned char flags = PT_PKT_FLAG_ACK | (rx[3] & PT_PKT_FLAG_SHORT_MAC);
      Bytes d = build(0x12, flags, {}, nextSeq(), seq, opt.addr);
      g_delayed.push_back({Clock::now() + std::chrono::milliseconds(g_ackDelayMs), d, src.sin_addr.s_addr,
                           ntohs(src.sin_port)});
      break;
    }
  }
  return true;
}

void onAppPayload(const unsigned char* p, size_t n) {
  if (n >= 6 && p[0] == 'F' && p[1] == 'L') {
    long i = (static_cast<long>(p[2]) << 24) | (p[3] << 16) | (p[4] << 8) | p[5];
    if (i != g_floodRxNext) {
      emit("FLOODERR got=%ld want=%ld", i, g_floodRxNext);
      g_floodRxNext = i + 1;
      return;
    }
    ++g_floodRxNext;
    if (g_floodRxExpect >= 0 && g_floodRxNext == g_floodRxExpect) emit("FLOODRX count=%ld", g_floodRxNext);
    return;
  }
  emit("APP %s", hex(p, n).c_str());
  for (auto& r : opt.rules)
    if (n >= r.first.size() && memcmp(p, r.first.data(), r.first.size()) == 0) queueReliable(0x21, appData(r.second));
}

void onIpkts(const unsigned char* m, size_t n, const struct sockaddr_in& src) {
  if (n < 9) return;
  size_t size = (m[7] << 8) | m[8];
  if (9 + size > n) return;
  const unsigned char* body = m + 9;
  switch (m[6]) {
    case 31: {
      const unsigned char* mac = SearchIE(body, 0x01, static_cast<unsigned short>(size));
      const unsigned char* ip = SearchIE(body, 0x02, static_cast<unsigned short>(size));
      const unsigned char* id = SearchIE(body, 0x78, static_cast<unsigned short>(size));
      if (mac == nullptr || mac[1] != 6 || id == nullptr || id[1] != 1) return;
      memcpy(g_appMac, mac + 2, 6);
      uint32_t stated = 0;
      if (ip != nullptr && ip[1] == 4) memcpy(&stated, ip + 2, 4);
      emit("REG sysid=%u mac=%s ip=%s from=%s", id[2], hex(mac + 2, 6).c_str(), dotted(stated).c_str(),
           dotted(src.sin_addr.s_addr).c_str());
      if (opt.peer == 0) opt.peer = src.sin_addr.s_addr;
      if (opt.autoAnswer) {
        queueReliable(0x21, callIDSet(g_appMac));
        for (auto& p : opt.onReg) queueReliable(0x21, appData(p));
      }
      break;
    }
    case 0: {
      const unsigned char* id = SearchIE(body, 0x78, static_cast<unsigned short>(size));
      emit("STATUS sysid=%u callid=%s", id != nullptr && id[1] == 1 ? id[2] : 0, hex(m, 4).c_str());
      break;
    }
    case 29: {
      const unsigned char* id = SearchIE(body, 0x78, static_cast<unsigned short>(size));
      emit("POLLREPLY sysid=%u body=%s", id != nullptr && id[1] == 1 ? id[2] : 0, hex(body, size).c_str());
      break;
    }
    case 224:
    case 225:
      onAppPayload(body, size);
      break;
    default:
      emit("IPKTS cmd=%u %s", m[6], hex(body, size).c_str());
  }
}

void onDatagram(const unsigned char* d, int len, const struct sockaddr_in& src, long long tUs) {
  if (opt.dropPct > 0 && std::uniform_real_distribution<double>(0, 100)(g_rng) < opt.dropPct) {
    ++g_stDrop;
    return;
  }
  if (len < PT_PKT_HDR_LEN || len > PT_PKT_MAX_LEN) return;
  unsigned short seq = static_cast<unsigned short>((d[6] << 8) | d[7]);
  unsigned char type = d[2], flags = d[3];
  int r = ptPktRxCheckPktValidity(d, len, src.sin_addr.s_addr);
  if (opt.verbose)
    emit("RX t=%lld seq=%u type=%02x flags=%02x len=%d check=%d", tUs, seq, type, flags, len, r);
  bool reliable = flags & PT_PKT_FLAG_RELIABLE;
  if (r != PT_PKT_VALID) {
    ++g_stInvalid;
    emit("INVALID seq=%u reason=%d", seq, r);
    if (reliable) sendAck(d, src, true);
    return;
  }
  const unsigned char* data = d + PT_PKT_HDR_LEN;
  size_t n = static_cast<size_t>(len - PT_PKT_HDR_LEN);
  unsigned short checksum = static_cast<unsigned short>((d[10] << 8) | d[11]);
  if (reliable) {
    bool dup = ptPktRxCheckDupMsg(src.sin_addr.s_addr, src.sin_port, seq, checksum);
    if (!answerReliable(d, src)) {
      ptPktRxForgetDupMsg(src.sin_addr.s_addr, src.sin_port, seq, checksum);
      return;
    }
    if (dup) {
      ++g_stDup;
      if (opt.verbose) emit("DUP seq=%u", seq);
      return;
    }
  }
  unsigned char cls = ptPktMsgClass(type), kind = ptPktMsgKind(type);
  if (cls == PT_PKT_CLASS_CONTROL && kind == PT_PKT_KIND_EVT) {
    unsigned short ack = static_cast<unsigned short>((d[8] << 8) | d[9]);
    bool isAck = flags & PT_PKT_FLAG_ACK;
    if (opt.verbose || !g_floodTotal) emit("%s seq=%u", isAck ? "ACK" : "NAK", ack);
    if (g_inFlight && ack == g_cur.seq && src.sin_addr.s_addr == g_cur.dest) {
      if (isAck) {
        g_inFlight = false;
        pump();
      } else {
        g_cur.due = Clock::now();  // resent at once
      }
    }
    return;
  }
  if (cls == PT_PKT_CLASS_MPPP && (d[1] & PT_PKT_SNDR_TYPE_MASK) == PT_PKT_SNDR_TYPE_OWN) {
    onIpkts(data, n, src);
    return;
  }
  if (cls == PT_PKT_CLASS_GENERAL && kind == PT_PKT_KIND_RPL) {
    if (flags & PT_PKT_FLAG_ECHO_RPL) emit("ECHO %s", hex(data, n).c_str());
    if ((flags & PT_PKT_FLAG_SUBCTL) && n >= 2 && data[0] == PT_PKT_SUBCTL_PARAM) {
      unsigned char rlen;
      const unsigned char* rv;
      int result = -1;
      if (n > 2 + PT_PARAM_HDR_LEN &&
          ptPktCmnFindAndGetParamTLV(data + 2 + PT_PARAM_HDR_LEN, static_cast<unsigned short>(n - 2 - PT_PARAM_HDR_LEN),
                                     PT_PARAM_IE_RESULT, &rlen, &rv) >= 0)
        result = rv[0];
      PT_PARAM_HDR_T h;
      ptPktCmnGetParamHeader(data + 2, static_cast<unsigned short>(n - 2), &h, true);
      emit("PARAM code=%u result=%d session=%u reliable=%d", data[1], result, h.usSessionID, reliable ? 1 : 0);
    }
    return;
  }
  emit("OTHER type=%02x flags=%02x %s", type, flags, hex(data, n).c_str());
}

// A device-management request to the application.
Bytes paramRequest(unsigned char code, unsigned short session, bool unicast) {
  Bytes m(2 + PT_PARAM_HDR_LEN + 3);
  m[0] = PT_PKT_SUBCTL_PARAM;
  m[1] = code;
  PT_PARAM_HDR_T h{};
  h.usSessionID = session;
  h.usDstDevType = PT_PARAM_MY_DEV_TYPE;
  memcpy(h.aucDstMACAddr, g_appMac, 6);
  h.ulDstIPAddr = ntohl(peer());
  h.usSrcDevType = 0x0400;
  const unsigned char srcMac[6] = {0x02, 0, 0, 0, 0, 0x09};
  memcpy(h.aucSrcMACAddr, srcMac, 6);
  h.ulSrcIPAddr = ntohl(opt.addr);
  ptPktCmnSetParamHeader(m.data() + 2, &h);
  unsigned char u = unicast ? 1 : 0;
  ptPktCmnSetParamTLV(m.data() + 2 + PT_PARAM_HDR_LEN, PT_PARAM_IE_REQ_UNICAST, 1, &u);
  return m;
}

void command(const std::string& line) {
  char verb[32] = {};
  char a1[2048] = {}, a2[2048] = {};
  int n = sscanf(line.c_str(), "%31s %2047s %2047s", verb, a1, a2);
  if (n < 1) return;
  std::string v = verb;
  Bytes b;
  if (v == "send" && n >= 2 && unhex(a1, &b)) {
    queueReliable(0x21, appData(b));
  } else if (v == "flood" && n >= 2) {
    long count = atol(a1);
    g_floodTotal = count;
    for (long i = 0; i < count; ++i) g_out.push_back({0x21, PT_PKT_FLAG_RELIABLE, appData(floodPayload(i))});
    g_floodSent = count;
    g_floodReported = false;
    pump();
  } else if (v == "expect" && n >= 2) {
    g_floodRxExpect = atol(a1);
    if (g_floodRxNext == g_floodRxExpect) emit("FLOODRX count=%ld", g_floodRxNext);
  } else if (v == "callid") {
    queueReliable(0x21, callIDSet(g_appMac));
  } else if (v == "mcallid" && n >= 2) {
    // Multicast call-ID set naming a hardware address ("peer": the application's).
    unsigned char mac[6];
    if (std::string(a1) == "peer")
      memcpy(mac, g_appMac, 6);
    else if (unhex(a1, &b) && b.size() == 6)
      memcpy(mac, b.data(), 6);
    else
      return;
    transmit(0x21, PT_PKT_FLAG_MULTICAST, callIDSet(mac), htonl(PT_PKT_MC_GROUP_ADDR), PT_PKT_MC_PORT);
  } else if (v == "poll") {
    unsigned char id = static_cast<unsigned char>(n >= 2 ? atoi(a1) : opt.sysid);
    queueReliable(0x21, ipkts(29, {id}));
  } else if (v == "bundle" && n >= 2) {
    int count = atoi(a1);
    Bytes inner;
    for (int i = 0; i < count; ++i) {
      Bytes p = {'B', static_cast<unsigned char>('0' + i / 10), static_cast<unsigned char>('0' + i % 10)};
      Bytes m = appData(p);
      inner.insert(inner.end(), m.begin(), m.end());
    }
    queueReliable(0x21, ipkts(28, inner));
  } else if (v == "echo" && n >= 2 && unhex(a1, &b)) {
    transmit(0x53, PT_PKT_FLAG_ECHO_REQ, b, peer(), PT_PKT_UNICAST_PORT);
  } else if (v == "param" && n >= 2) {
    // param CODE [SESSION]: reply requested unicast
    Bytes m = paramRequest(static_cast<unsigned char>(atoi(a1)), static_cast<unsigned short>(n >= 3 ? atoi(a2) : 0), true);
    transmit(0x53, PT_PKT_FLAG_SUBCTL, m, peer(), PT_PKT_UNICAST_PORT);
  } else if (v == "dup") {
    sendRaw(g_lastDgram, g_lastDest, PT_PKT_UNICAST_PORT, false);
  } else if (v == "fault" && n >= 2) {
    std::string f = a1;
    if (f == "checksum") g_fault.checksum = true;
    else if (f == "mac") g_fault.mac = true;
    else if (f == "length") g_fault.length = true;
    else if (f == "short") g_fault.shortDgram = true;
    else if (f == "oversize") g_fault.oversize = true;
    else if (f == "sndrtype") g_fault.sndrType = true;
    else if (f == "fromalt") g_fault.fromAlt = true;
    else if (f == "seqrepeat") g_fault.seqRepeat = true;
    else if (f == "none") g_fault = Faults{};
  } else if (v == "ack" && n >= 2) {
    std::string m = a1;
    g_ackCount = -1;
    if (m == "normal") g_ackMode = AckMode::Normal;
    else if (m == "drop") g_ackMode = AckMode::Drop;
    else if (m == "nak") g_ackMode = AckMode::Nak;
    else if (m == "delay") {
      g_ackMode = AckMode::Delay;
      g_ackDelayMs = n >= 3 ? atoi(a2) : 100;
      return;
    }
    if (n >= 3) g_ackCount = atoi(a2);
  } else if (v == "drop" && n >= 2) {
    opt.dropPct = atof(a1);
  } else if (v == "patience" && n >= 2) {
    g_patienceMs = atoi(a1);
  } else if (v == "rule" && n >= 3) {
    Bytes r;
    if (unhex(a1, &b) && unhex(a2, &r)) opt.rules.push_back({b, r});
  } else if (v == "sync") {
    emit("SYNC %s", a1);
  } else if (v == "resetflood") {
    g_floodRxNext = 0;
    g_floodRxExpect = -1;
    g_floodTotal = 0;
    g_floodReported = false;
  } else if (v == "verbose" && n >= 2) {
    opt.verbose = atoi(a1) != 0;
  } else if (v == "stats") {
    emit("STATS retx=%lu dropped=%lu invalid=%lu dup=%lu queued=%zu", g_stReTx, g_stDrop, g_stInvalid, g_stDup,
         g_out.size() + (g_inFlight ? 1 : 0));
  } else if (v == "quit") {
    exit(0);
  } else {
    emit("ERR %s", line.c_str());
  }
}

void timers() {
  auto now = Clock::now();
  for (size_t i = 0; i < g_delayed.size();) {
    if (g_delayed[i].due <= now) {
      sendRaw(g_delayed[i].dgram, g_delayed[i].dest, g_delayed[i].port, false);
      g_delayed.erase(g_delayed.begin() + static_cast<long>(i));
    } else {
      ++i;
    }
  }
  if (g_inFlight && g_cur.due <= now) {
    // The link's schedule: sent again 300, 170, 190 and 210 ms after each sending, given up
    // 230 ms after the fifth.
    static const int kSteps[] = {300, 170, 190, 210, 230};
    bool patient = now - g_cur.first < std::chrono::milliseconds(g_patienceMs);
    if (g_cur.sent >= 5 && !patient) {
      emit("GAVEUP seq=%u", g_cur.seq);
      g_inFlight = false;
      pump();
      return;
    }
    sendRaw(g_cur.dgram, g_cur.dest, PT_PKT_UNICAST_PORT, false);
    ++g_stReTx;
    g_cur.due = now + std::chrono::milliseconds(kSteps[std::min(g_cur.sent, 4)]);
    ++g_cur.sent;
  }
  if (g_floodTotal > 0 && !g_floodReported && g_out.empty() && !g_inFlight) {
    g_floodReported = true;
    emit("FLOODDONE sent=%ld retx=%lu", g_floodSent, g_stReTx);
  }
}

int openSocket(uint32_t addr) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
  int big = 1 << 20;
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  struct sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = addr;
  a.sin_port = htons(PT_PKT_UNICAST_PORT);
  if (bind(s, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  struct in_addr ifa{addr};
  setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof ifa);
  return s;
}

void readSocket(int s) {
  unsigned char buf[2048];
  struct sockaddr_in src{};
  char ctrl[256];
  struct iovec iov{buf, sizeof buf};
  struct msghdr mh{};
  mh.msg_name = &src;
  mh.msg_namelen = sizeof src;
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = ctrl;
  mh.msg_controllen = sizeof ctrl;
  ssize_t n = recvmsg(s, &mh, MSG_DONTWAIT);
  if (n < 0) return;
  long long t = nowUs();
  for (struct cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c))
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      struct timespec ts;
      memcpy(&ts, CMSG_DATA(c), sizeof ts);
      t = ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
    }
  onDatagram(buf, static_cast<int>(n), src, t);
}

uint32_t parseAddr(const char* s) {
  struct in_addr a{};
  if (inet_pton(AF_INET, s, &a) != 1) {
    fprintf(stderr, "ctisim: bad address %s\n", s);
    exit(2);
  }
  return a.s_addr;
}

void usage() {
  fprintf(stderr,
          "usage: ctisim --addr A [--alt-addr B] [--peer A] [--sysid N] [--drop PCT] [--seed N]\n"
          "              [--rule PREFIXHEX REPLYHEX]... [--onreg HEX]... [--no-auto] [--verbose]\n");
  exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    Bytes b, r;
    if (a == "--addr") opt.addr = parseAddr(next());
    else if (a == "--alt-addr") opt.altAddr = parseAddr(next());
    else if (a == "--peer") opt.peer = parseAddr(next());
    else if (a == "--sysid") opt.sysid = static_cast<unsigned char>(atoi(next()));
    else if (a == "--drop") opt.dropPct = atof(next());
    else if (a == "--seed") opt.seed = static_cast<unsigned>(atol(next()));
    else if (a == "--verbose") opt.verbose = true;
    else if (a == "--no-auto") opt.autoAnswer = false;
    else if (a == "--rule") {
      const char* p = next();
      const char* q = next();
      if (!unhex(p, &b) || !unhex(q, &r)) usage();
      opt.rules.push_back({b, r});
    } else if (a == "--onreg") {
      if (!unhex(next(), &b)) usage();
      opt.onReg.push_back(b);
    } else usage();
  }
  if (opt.addr == 0) usage();
  g_rng.seed(opt.seed);
  if (ptPktCmnInitialize() != 0) {
    char text[512];
    ptKTSProtGetLastErrorText(text, sizeof text);
    fprintf(stderr, "ctisim: %s\n", text);
    return 1;
  }
  ptPktRxInitDChk();
  g_sock = openSocket(opt.addr);
  if (g_sock < 0) {
    fprintf(stderr, "ctisim: cannot bind %s:%u: %s\n", dotted(opt.addr).c_str(), PT_PKT_UNICAST_PORT, strerror(errno));
    return 1;
  }
  if (opt.altAddr != 0 && (g_altSock = openSocket(opt.altAddr)) < 0) {
    fprintf(stderr, "ctisim: cannot bind %s: %s\n", dotted(opt.altAddr).c_str(), strerror(errno));
    return 1;
  }
  emit("READY %s", dotted(opt.addr).c_str());

  std::string pending;
  for (;;) {
    struct pollfd fds[3] = {{g_sock, POLLIN, 0}, {0, POLLIN, 0}, {g_altSock, POLLIN, 0}};
    int nfds = g_altSock >= 0 ? 3 : 2;
    int wait = 5;
    if (poll(fds, static_cast<nfds_t>(nfds), wait) > 0) {
      if (fds[0].revents & POLLIN) {
        for (int k = 0; k < 64; ++k) {
          struct pollfd p{g_sock, POLLIN, 0};
          if (poll(&p, 1, 0) <= 0) break;
          readSocket(g_sock);
        }
      }
      if (nfds == 3 && (fds[2].revents & POLLIN)) readSocket(g_altSock);
      if (fds[1].revents & (POLLIN | POLLHUP)) {
        char buf[4096];
        ssize_t n = read(0, buf, sizeof buf);
        if (n <= 0) return 0;  // the controller is gone
        pending.append(buf, static_cast<size_t>(n));
        size_t pos;
        while ((pos = pending.find('\n')) != std::string::npos) {
          std::string line = pending.substr(0, pos);
          pending.erase(0, pos + 1);
          if (!line.empty()) command(line);
        }
      }
    }
    timers();
  }
}
