// Datagram checksum and message authentication code.
#include <arpa/inet.h>

#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "ktsprot.h"
#include "mod_prot/pktcmn.h"

namespace {

// Checksum written from the datagram rules, independently of the module: a sum
// of big-endian words without words 5 and 6, an odd last byte as a low-order
// value, folded twice and complemented.
unsigned short referenceChecksum(const std::vector<unsigned char>& pkt) {
  size_t total = 14 + ((pkt[4] << 8) | pkt[5]);
  unsigned long sum = 0;
  for (size_t off = 0; off + 1 < total; off += 2) {
    if (off == 10 || off == 12) continue;
    sum += (pkt[off] << 8) | pkt[off + 1];
  }
  if (total % 2) sum += pkt[total - 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<unsigned short>(~sum & 0xFFFF);
}

std::vector<unsigned char> makePacket(unsigned char msgType, unsigned char ctl, int dataLen, unsigned seed) {
  std::vector<unsigned char> pkt(PT_PKT_MAX_LEN, 0);
  ptPktTxSetPktHeader(pkt.data(), PT_PKT_SNDR_TYPE_OWN, msgType, ctl, static_cast<unsigned short>(dataLen),
                       static_cast<unsigned short>(seed & 0xFFFF), PT_PKT_NO_ACK_SEQ_NO);
  std::mt19937 rng(seed);
  for (int i = 0; i < dataLen; ++i) pkt[14 + i] = static_cast<unsigned char>(rng());
  return pkt;
}

unsigned short storedChecksum(const std::vector<unsigned char>& pkt) { return (pkt[10] << 8) | pkt[11]; }

void restoreChecksum(std::vector<unsigned char>& pkt) {
  unsigned short cs = ptPktCmnBuildChecksum(pkt.data());
  memcpy(&pkt[10], &cs, 2);
}

uint32_t addr(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

const uint32_t kSender = addr("192.0.2.20");
const uint32_t kOther = addr("192.0.2.21");

class PacketTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ptPktCmnInitialize(), 0);
    ptPktCmnUseDefaultMACKey();
  }
  void TearDown() override {
    ptPktCmnUseDefaultMACKey();
    ptPktCmnTerminate();
  }
  int check(const std::vector<unsigned char>& pkt, uint32_t src) {
    int len = 14 + ((pkt[4] << 8) | pkt[5]);
    return ptPktRxCheckPktValidity(pkt.data(), len, src);
  }
};

// ---------------------------------------------------------------------------
// Checksum

TEST_F(PacketTest, ChecksumMatchesIndependentComputation) {
  for (int len : {0, 1, 2, 7, 8, 9, 10, 33, 500, 1005, 1006}) {
    for (unsigned seed = 1; seed <= 20; ++seed) {
      auto pkt = makePacket(0x22, PT_PKT_FLAG_RELIABLE, len, seed * 131 + len);
      unsigned short cs = ptPktCmnBuildChecksum(pkt.data());
      EXPECT_EQ(ntohs(cs), referenceChecksum(pkt)) << "length " << len;
    }
  }
}

TEST_F(PacketTest, ChecksumKnownValues) {
  // Header only: 12 22 22 04 0000 0001 ffff -> words 1222, 2204, 0000, 0001, ffff.
  std::vector<unsigned char> pkt(PT_PKT_MAX_LEN, 0);
  ptPktTxSetPktHeader(pkt.data(), 0x22, 0x22, 0x04, 0, 1, 0xFFFF);
  // 0x1222 + 0x2204 + 0x0001 + 0xFFFF = 0x13426 -> 0x3427 -> ~ = 0xCBD8
  EXPECT_EQ(ntohs(ptPktCmnBuildChecksum(pkt.data())), 0xCBD8);
  // Nine data bytes: the ninth (offset 22) counts as a low-order value, not a high one.
  ptPktTxSetPktHeader(pkt.data(), 0x22, 0x22, 0x04, 9, 1, 0xFFFF);
  pkt[22] = 0x80;
  // 0x1222 + 0x2204 + 0x0009 + 0x0001 + 0xFFFF + 0x0080 = 0x134AF -> 0x34B0 -> ~ = 0xCB4F
  EXPECT_EQ(ntohs(ptPktCmnBuildChecksum(pkt.data())), 0xCB4F);
}

// A type of class 0 or kind 0 names no packet: its header is refused and nothing is written.
TEST_F(PacketTest, HeaderOfClassOrKindZeroIsRefused) {
  const std::vector<unsigned char> untouched(PT_PKT_HDR_LEN, 0xAA);
  for (unsigned char type : {0x00, 0x02, 0x20}) {
    std::vector<unsigned char> pkt = untouched;
    EXPECT_EQ(ptPktTxSetPktHeader(pkt.data(), 0x22, type, 0, 0, 1, 0xFFFF), -1) << std::hex << int(type);
    EXPECT_EQ(pkt, untouched) << std::hex << int(type);
  }
  std::vector<unsigned char> pkt = untouched;
  EXPECT_EQ(ptPktTxSetPktHeader(pkt.data(), 0x22, 0x12, PT_PKT_FLAG_ACK, 0, 7, 3), 0);
  EXPECT_EQ(pkt, (std::vector<unsigned char>{18, 0x22, 0x12, PT_PKT_FLAG_ACK, 0, 0, 0, 7, 0, 3, 0, 0, 0, 0}));
}

TEST_F(PacketTest, ChecksumSkipsChecksumAndMacWordsAndBytesBeyondLength) {
  auto pkt = makePacket(0x22, 0, 21, 7);
  unsigned short before = ptPktCmnBuildChecksum(pkt.data());
  pkt[10] = 0xAB;
  pkt[11] = 0xCD;
  pkt[12] = 0x12;
  pkt[13] = 0x34;
  pkt[14 + 21] = 0x55;  // beyond the length field
  EXPECT_EQ(ptPktCmnBuildChecksum(pkt.data()), before);
  EXPECT_EQ(ptPktCmnBuildChecksum(nullptr), 0);
}

// ---------------------------------------------------------------------------
// MAA arithmetic

TEST_F(PacketTest, MaaMultiplicationsAreModularProducts) {
  std::mt19937 rng(42);
  for (int i = 0; i < 20000; ++i) {
    unsigned short a = static_cast<unsigned short>(rng()), b = static_cast<unsigned short>(rng());
    uint64_t product = static_cast<uint64_t>(a) * b;
    EXPECT_EQ(ptPktCmnMul1(a, b) % 65535, product % 65535) << a << "*" << b;
    EXPECT_EQ(ptPktCmnMul2(a, b) % 65534, product % 65534) << a << "*" << b;
  }
  EXPECT_EQ(ptPktCmnMul1(0xFFFF, 0xFFFF) % 65535, 0u);
}

TEST_F(PacketTest, BytReplacesZeroAndFullBytes) {
  unsigned short x = 0x00FF, y = 0x1200, pat = 0;
  ptPktCmnByt(&x, &y, &pat);
  // B0=00 -> P=1, B0=1; B1=FF -> P=3, B1=252; B2 stays; B3=00 -> P=13, B3=13
  EXPECT_EQ(x, 0x01FC);
  EXPECT_EQ(y, 0x120D);
  EXPECT_EQ(pat, 13);
  x = 0x1234;
  y = 0x5678;
  ptPktCmnByt(&x, &y, &pat);
  EXPECT_EQ(x, 0x1234);
  EXPECT_EQ(y, 0x5678);
  EXPECT_EQ(pat, 0);
}

// The MAC feeds an odd last byte first, the covered words from the last down to
// word 7, then words 5..0, then S and T. Recompute that order here from the public
// MAA steps and compare.
TEST_F(PacketTest, MacFeedsWordsInTheDefinedOrder) {
  for (int len : {0, 1, 8, 9, 10, 11, 40, 1006}) {
    for (bool shortMac : {false, true}) {
      auto pkt = makePacket(0x22, shortMac ? PT_PKT_FLAG_SHORT_MAC : 0, len, 900 + len);
      restoreChecksum(pkt);
      int covered = 14 + (shortMac ? std::min(len, 9) : len);
      std::vector<unsigned short> feed;
      if (covered % 2) feed.push_back(pkt[covered - 1]);
      for (int w = covered / 2 - 1; w >= 7; --w) feed.push_back((pkt[2 * w] << 8) | pkt[2 * w + 1]);
      for (int w = 5; w >= 0; --w) feed.push_back((pkt[2 * w] << 8) | pkt[2 * w + 1]);

      unsigned short j, k;
      ptPktCmnBuildJK(pkt.data(), kSender, &j, &k);
      ptPktCmnPrelude(j, k);
      g_usX = g_usX0;
      g_usY = g_usY0;
      g_usV = g_usV0;
      ptPktCmnABCD();
      for (unsigned short m : feed) ptPktCmnMainLoop(m);
      ptPktCmnMainLoop(g_usS);
      ptPktCmnMainLoop(g_usT);
      ptPktCmnCoda();
      unsigned short expected = g_usZ;
      EXPECT_EQ(ntohs(ptPktCmnBuildMAC(pkt.data(), kSender, !shortMac)), expected)
          << "length " << len << " short " << shortMac;
    }
  }
}

// ---------------------------------------------------------------------------
// MAC accepted and refused

TEST_F(PacketTest, SealedPacketsAreAccepted) {
  for (unsigned char type : {0x22, 0x23, 0x24, 0x31, 0x12, 0x41, 0x53, 0x54}) {
    for (unsigned char ctl : {0x00, 0x04, 0x80, 0x84, 0x01, 0x81}) {
      auto pkt = makePacket(type, ctl, 37, type * 7 + ctl);
      ptPktCmnSealPkt(pkt.data(), kSender);
      EXPECT_EQ(storedChecksum(pkt), referenceChecksum(pkt));
      EXPECT_EQ(check(pkt, kSender), PT_PKT_VALID) << std::hex << int(type) << " " << int(ctl);
    }
  }
}

TEST_F(PacketTest, HeaderChangeIsRefusedEvenWithAFreshChecksum) {
  for (bool shortMac : {false, true}) {
    auto sealed = makePacket(0x22, PT_PKT_FLAG_RELIABLE | (shortMac ? PT_PKT_FLAG_SHORT_MAC : 0), 30, 5);
    ptPktCmnSealPkt(sealed.data(), kSender);
    for (int off : {0, 1, 2, 3, 6, 7, 8, 9}) {
      auto pkt = sealed;
      pkt[off] ^= 0x01;
      EXPECT_EQ(check(pkt, kSender), PT_PKT_INVALID_CHECKSUM) << "offset " << off;
      restoreChecksum(pkt);
      EXPECT_EQ(check(pkt, kSender), PT_PKT_INVALID_MAC) << "offset " << off << " short " << shortMac;
    }
  }
}

TEST_F(PacketTest, DataChangesInsideAndOutsideTheShortMacSpan) {
  struct Case {
    bool shortMac;
    int offset;  // data byte changed
  };
  for (Case c : {Case{false, 0}, Case{false, 8}, Case{false, 9}, Case{false, 40}, Case{true, 0}, Case{true, 8},
                 Case{true, 9}, Case{true, 40}}) {
    auto pkt = makePacket(0x22, c.shortMac ? PT_PKT_FLAG_SHORT_MAC : 0, 60, 77);
    ptPktCmnSealPkt(pkt.data(), kSender);
    pkt[14 + c.offset] ^= 0x40;
    restoreChecksum(pkt);
    // Outside the short span the change still reaches the MAC through the checksum.
    EXPECT_EQ(check(pkt, kSender), PT_PKT_INVALID_MAC) << "offset " << c.offset << " short " << c.shortMac;
  }
}

TEST_F(PacketTest, ShortMacLeavesChecksumNeutralChangesAfterTheNinthByteUnseen) {
  // Swapping two words beyond the ninth data byte keeps the checksum: the short
  // MAC does not see it, the full MAC does.
  for (bool shortMac : {true, false}) {
    auto pkt = makePacket(0x22, shortMac ? PT_PKT_FLAG_SHORT_MAC : 0, 60, 99);
    pkt[14 + 20] = 0x11;
    pkt[14 + 21] = 0x22;
    pkt[14 + 30] = 0x33;
    pkt[14 + 31] = 0x44;
    ptPktCmnSealPkt(pkt.data(), kSender);
    std::swap(pkt[14 + 20], pkt[14 + 30]);
    std::swap(pkt[14 + 21], pkt[14 + 31]);
    EXPECT_EQ(check(pkt, kSender), shortMac ? PT_PKT_VALID : PT_PKT_INVALID_MAC);
  }
}

TEST_F(PacketTest, WrongKeyAddressIsRefused) {
  auto pkt = makePacket(0x22, PT_PKT_FLAG_RELIABLE, 12, 3);
  ptPktCmnSealPkt(pkt.data(), kSender);
  EXPECT_EQ(check(pkt, kSender), PT_PKT_VALID);
  EXPECT_EQ(check(pkt, kOther), PT_PKT_INVALID_MAC);
  // Each byte of the key address matters (J takes bytes 0 and 3, K bytes 1 and 2).
  for (int b = 0; b < 4; ++b) {
    uint32_t wrong = kSender;
    reinterpret_cast<unsigned char*>(&wrong)[b] ^= 0x01;
    EXPECT_EQ(check(pkt, wrong), PT_PKT_INVALID_MAC) << "byte " << b;
  }
}

TEST_F(PacketTest, MacComputedBeforeTheChecksumIsRefused) {
  auto pkt = makePacket(0x22, 0, 12, 4);
  unsigned short mac = ptPktCmnBuildMAC(pkt.data(), kSender, true);
  memcpy(&pkt[12], &mac, 2);
  restoreChecksum(pkt);
  EXPECT_EQ(check(pkt, kSender), PT_PKT_INVALID_MAC);
}

TEST_F(PacketTest, LengthMustMatchTheDatagram) {
  auto pkt = makePacket(0x22, 0, 20, 8);
  ptPktCmnSealPkt(pkt.data(), kSender);
  EXPECT_EQ(ptPktRxCheckPktValidity(pkt.data(), 34, kSender), PT_PKT_VALID);
  EXPECT_EQ(ptPktRxCheckPktValidity(pkt.data(), 33, kSender), PT_PKT_INVALID_LENGTH);
  EXPECT_EQ(ptPktRxCheckPktValidity(pkt.data(), 13, kSender), PT_PKT_INVALID_LENGTH);
  EXPECT_EQ(ptPktRxCheckPktValidity(pkt.data(), 1021, kSender), PT_PKT_INVALID_LENGTH);
  // A header claiming more than 1006 data bytes is never read past the packet.
  pkt[4] = 0xFF;
  pkt[5] = 0xFF;
  EXPECT_EQ(ptPktCmnBuildChecksum(pkt.data()), 0);
  EXPECT_EQ(ptPktCmnBuildMAC(pkt.data(), kSender, true), 0);
}

// Class 3, class 4 and short-MAC ACK/NAK packets are keyed by a fixed word, not an
// address: any sender address passes, and a peer with another word fails.
TEST_F(PacketTest, FixedKeyWords) {
  struct Case {
    unsigned char type, ctl;
    uint32_t PT_MAC_KEY_T::*word;
  };
  const Case cases[] = {
      {0x31, PT_PKT_FLAG_RELIABLE | PT_PKT_FLAG_SHORT_MAC, &PT_MAC_KEY_T::ulKeyPPPP},
      {0x41, 0, &PT_MAC_KEY_T::ulKeyMPMP},
      {0x12, PT_PKT_FLAG_ACK | PT_PKT_FLAG_SHORT_MAC, &PT_MAC_KEY_T::ulKeyAckNak},
      {0x12, PT_PKT_FLAG_NAK | PT_PKT_FLAG_SHORT_MAC, &PT_MAC_KEY_T::ulKeyAckNak},
  };
  for (const Case& c : cases) {
    ptPktCmnUseDefaultMACKey();
    auto pkt = makePacket(c.type, c.ctl, c.type == 0x12 ? 0 : 25, c.type);
    ptPktCmnSealPkt(pkt.data(), kSender);
    EXPECT_EQ(ptPktCmnGetMACKeyAddr(pkt.data(), kSender, true), htonl(g_strDefaultMACKey.*c.word));
    EXPECT_EQ(check(pkt, kOther), PT_PKT_VALID) << std::hex << int(c.type);

    PT_MAC_KEY_T other = g_strDefaultMACKey;
    other.*c.word ^= 0x00010000u;
    g_strMACKey = other;
    EXPECT_EQ(check(pkt, kSender), PT_PKT_INVALID_MAC) << std::hex << int(c.type);
  }
  // An ACK without the short-MAC flag is keyed by its sender's address.
  ptPktCmnUseDefaultMACKey();
  auto ack = makePacket(0x12, PT_PKT_FLAG_ACK, 0, 1);
  ptPktCmnSealPkt(ack.data(), kSender);
  EXPECT_EQ(check(ack, kSender), PT_PKT_VALID);
  EXPECT_EQ(check(ack, kOther), PT_PKT_INVALID_MAC);
}

TEST_F(PacketTest, EveryKeyValueChangesTheMac) {
  unsigned short PT_MAC_KEY_T::*const fields16[] = {&PT_MAC_KEY_T::usA, &PT_MAC_KEY_T::usB, &PT_MAC_KEY_T::usC,
                                                   &PT_MAC_KEY_T::usD, &PT_MAC_KEY_T::usJSeed,
                                                   &PT_MAC_KEY_T::usKSeed};
  auto pkt = makePacket(0x22, 0, 50, 11);
  ptPktCmnSealPkt(pkt.data(), kSender);
  for (auto field : fields16) {
    PT_MAC_KEY_T other = g_strDefaultMACKey;
    other.*field ^= 0x0100;
    g_strMACKey = other;
    EXPECT_EQ(check(pkt, kSender), PT_PKT_INVALID_MAC);
  }
}

TEST_F(PacketTest, StunSubControlIsKeyedByItsStatedSourceAddress) {
  // class 5 request, sub-control STUN: 01 01, then element 1: len 8, 0, family 1, port, address
  auto pkt = makePacket(0x53, PT_PKT_FLAG_SUBCTL, 12, 0);
  const unsigned char data[12] = {1, 1, 1, 8, 0, 1, 0x15, 0xD4, 198, 51, 100, 7};
  memcpy(&pkt[14], data, sizeof data);
  uint32_t stated = addr("198.51.100.7");
  ptPktCmnSealPkt(pkt.data(), stated);
  EXPECT_EQ(ptPktCmnGetMACKeyAddr(pkt.data(), kOther, true), stated);
  EXPECT_EQ(check(pkt, kOther), PT_PKT_VALID);
}

TEST_F(PacketTest, HexPairs) {
  struct Case {
    const char* text;
    unsigned char value;
  };
  for (Case c : {Case{"7f", 127}, Case{"G1", 1}, Case{"1G", 16}, Case{"FF", 255}, Case{"a0", 160}, Case{"", 0}}) {
    EXPECT_EQ(ptPktCmnGetByteValueFromByteHexString(c.text), c.value) << c.text;
  }
  EXPECT_EQ(ptPktCmnGetByteValueFromByteHexString(nullptr), 0);
}

TEST_F(PacketTest, AddressInformationLayout) {
  unsigned char buf[PT_PKT_ADDR_INFO_LEN];
  ASSERT_EQ(ptPktCmnMakeAddrInfo(buf, 0xC0000214u, 5588), 10);
  uint32_t a;
  unsigned short p;
  memcpy(&a, buf + 2, 4);
  memcpy(&p, buf + 8, 2);
  EXPECT_EQ(buf[0], 0x02);
  EXPECT_EQ(buf[1], 4);
  EXPECT_EQ(a, 0xC0000214u);
  EXPECT_EQ(buf[6], 0x07);
  EXPECT_EQ(buf[7], 2);
  EXPECT_EQ(p, 5588);
  EXPECT_EQ(ptPktCmnMakeAddrInfo(nullptr, 1, 2), 0);
}

}  // namespace
