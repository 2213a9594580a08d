// Duplicate check: a sender's last reliable packet is a repeat for 3000 ms.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "fake_clock.h"
#include "mod_prot/pktrx.h"

namespace {

uint32_t addr(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

int poolFree() {
  int n = 0;
  for (auto* p = g_pstrDChkStcFreeList; p != nullptr; p = p->pstrNextNode) ++n;
  return n;
}

int chainLength(int bucket) {
  int n = 0;
  for (auto* p = g_astrDChkHashTab[bucket].pstrNextNode; p != nullptr; p = p->pstrNextNode) ++n;
  return n;
}

class DupCheckTest : public testing::Test {
 protected:
  void SetUp() override {
    fake_clock::install(10, 600000);
    ptPktRxInitDChk();
  }
  void TearDown() override {
    // Heap entries are not freed by the module; release what a test left.
    for (auto& head : g_astrDChkHashTab) {
      auto* p = head.pstrNextNode;
      while (p != nullptr) {
        auto* next = p->pstrNextNode;
        if (p < g_astrDChkStcPool || p >= g_astrDChkStcPool + PT_DCHK_POOL_SIZE) delete p;
        p = next;
      }
    }
    fake_clock::uninstall();
  }
};

const uint32_t kA = addr("10.0.0.9");  // byte sum 19: bucket 1

TEST_F(DupCheckTest, RepeatWithin3000msIsADuplicateAndNotAfter) {
  EXPECT_FALSE(ptPktRxCheckDupMsg(kA, htons(5588), 7, 0x1234));
  fake_clock::advanceMs(2999);
  EXPECT_TRUE(ptPktRxCheckDupMsg(kA, htons(5588), 7, 0x1234));
  // Each sighting renews the entry: 2999 ms after the repeat it still counts.
  fake_clock::advanceMs(2999);
  EXPECT_TRUE(ptPktRxCheckDupMsg(kA, htons(5588), 7, 0x1234));
  fake_clock::advanceMs(3000);
  EXPECT_FALSE(ptPktRxCheckDupMsg(kA, htons(5588), 7, 0x1234));
}

TEST_F(DupCheckTest, AgeTruncatesTowardsZero) {
  fake_clock::set(1, 900000);
  EXPECT_FALSE(ptPktRxCheckDupMsg(kA, 1, 7, 1));
  fake_clock::set(4, 899999);  // 2999.999 ms, counted as 3000
  EXPECT_FALSE(ptPktRxCheckDupMsg(kA, 1, 7, 1));
}

TEST_F(DupCheckTest, OtherChecksumPortOrSequenceIsNew) {
  EXPECT_FALSE(ptPktRxCheckDupMsg(kA, 100, 7, 0x1111));
  EXPECT_FALSE(ptPktRxCheckDupMsg(kA, 100, 7, 0x2222));  // replaces the entry
  EXPECT_TRUE(ptPktRxCheckDupMsg(kA, 100, 7, 0x2222));
  EXPECT_FALSE(ptPktRxCheckDupMsg(kA, 100, 7, 0x1111));
  EXPECT_FALSE(ptPktRxCheckDupMsg(kA, 100, 8, 0x1111));
  EXPECT_FALSE(ptPktRxCheckDupMsg(kA, 101, 8, 0x1111));  // another port: another sender
  EXPECT_TRUE(ptPktRxCheckDupMsg(kA, 100, 8, 0x1111));
  EXPECT_TRUE(ptPktRxCheckDupMsg(kA, 101, 8, 0x1111));
}

TEST_F(DupCheckTest, EntriesComeFromBucketsThenPoolThenHeap) {
  // Byte sums 10+0+0+2k are even: all share bucket 0.
  const uint32_t even[] = {addr("10.0.0.2"), addr("10.0.0.4"), addr("10.0.0.6"), addr("10.0.0.8"),
                           addr("10.0.0.10")};
  EXPECT_FALSE(ptPktRxCheckDupMsg(kA, 1, 1, 1));  // the other bucket holds a single sender
  EXPECT_FALSE(ptPktRxCheckDupMsg(even[0], 1, 1, 1));
  EXPECT_EQ(poolFree(), 3);
  EXPECT_FALSE(ptPktRxCheckDupMsg(even[1], 1, 1, 1));
  EXPECT_EQ(poolFree(), 2);
  EXPECT_FALSE(ptPktRxCheckDupMsg(even[2], 1, 1, 1));
  EXPECT_FALSE(ptPktRxCheckDupMsg(even[3], 1, 1, 1));  // the fourth still finds a pool entry
  EXPECT_EQ(poolFree(), 0);
  EXPECT_FALSE(ptPktRxCheckDupMsg(even[4], 1, 1, 1));  // the fifth needs the heap
  EXPECT_EQ(chainLength(0), 4);
  for (uint32_t a : even) EXPECT_TRUE(ptPktRxCheckDupMsg(a, 1, 1, 1));
  EXPECT_EQ(chainLength(0), 4);  // each sender keeps exactly one entry
}

TEST_F(DupCheckTest, ExpiredEntriesAreCleanedAndPoolEntriesReturn) {
  const uint32_t even[] = {addr("10.0.0.2"), addr("10.0.0.4"), addr("10.0.0.6")};
  for (uint32_t a : even) ptPktRxCheckDupMsg(a, 1, 1, 1);
  EXPECT_EQ(poolFree(), 1);
  fake_clock::advanceMs(3000);
  // A packet of the same bucket frees every expired entry of the chain it walks.
  EXPECT_FALSE(ptPktRxCheckDupMsg(addr("10.0.0.12"), 1, 1, 1));
  EXPECT_EQ(chainLength(0), 0);
  EXPECT_EQ(poolFree(), 3);

  // The periodic cleaning (every sixth check, bucket 1 first) frees expired chain
  // entries of the other bucket.
  ptPktRxInitDChk();
  const uint32_t odd[] = {addr("10.0.0.1"), addr("10.0.0.3"), addr("10.0.0.5")};
  for (uint32_t a : odd) ptPktRxCheckDupMsg(a, 1, 1, 1);  // checks 1-3
  EXPECT_EQ(chainLength(1), 2);
  fake_clock::advanceMs(3000);
  ptPktRxCheckDupMsg(addr("10.0.0.2"), 1, 1, 1);  // 4
  ptPktRxCheckDupMsg(addr("10.0.0.2"), 1, 1, 1);  // 5
  EXPECT_EQ(chainLength(1), 2);
  ptPktRxCheckDupMsg(addr("10.0.0.2"), 1, 1, 1);  // 6: cleans bucket 1
  EXPECT_EQ(chainLength(1), 0);
}

}  // namespace
