// Information-element searches over outside input.
#include <gtest/gtest.h>

#include "mod_main/comapi.h"
#include "mod_prot/txie.h"

namespace {

TEST(SearchIE, FindsElementsOfBothForms) {
  // 06 01 8C | 81 (single byte) | 78 01 03 | 01 06 <mac>
  const unsigned char body[] = {0x06, 0x01, 0x8C, 0x81, 0x78, 0x01, 0x03, 0x01, 0x06, 1, 2, 3, 4, 5, 6};
  EXPECT_EQ(SearchIE(body, 0x06, sizeof body), body);
  EXPECT_EQ(SearchIE(body, 0x81, sizeof body), body + 3);
  EXPECT_EQ(SearchIE(body, 0x78, sizeof body), body + 4);
  EXPECT_EQ(SearchIE(body, 0x01, sizeof body), body + 7);
  EXPECT_EQ(SearchIE(body, 0x48, sizeof body), nullptr);
  // Only the first size bytes count, and an element must fit in them whole.
  EXPECT_EQ(SearchIE(body, 0x78, 4), nullptr);
  EXPECT_EQ(SearchIE(body, 0x01, 14), nullptr);
  EXPECT_EQ(SearchIE(body, 0x78, 5), nullptr);  // tag present, length byte missing
  EXPECT_EQ(SearchIE(static_cast<const unsigned char*>(nullptr), 1, 4), nullptr);
  // A length that jumps past the end ends the walk.
  const unsigned char bad[] = {0x05, 0xF0, 0x01, 0x06};
  EXPECT_EQ(SearchIE(bad, 0x01, sizeof bad), nullptr);
}

TEST(TxIEField, IndexAndPointerWalkStopsWithFewerThanThreeBytesLeft) {
  const unsigned char info[] = {0x02, 0x04, 10, 0, 0, 9, 0x07, 0x02, 0xD4, 0x15, 0x01, 0x00};
  EXPECT_EQ(ptPktTxGetIEFieldIndex(info, sizeof info, 0x02), 0);
  EXPECT_EQ(ptPktTxGetIEFieldIndex(info, sizeof info, 0x07), 6);
  EXPECT_EQ(ptPktTxGetIEFieldIndex(info, sizeof info, 0x01), -1);  // two bytes left
  EXPECT_EQ(ptPktTxGetIEFieldIndex(info, 9, 0x07), -1);            // value would run past the end
  // The pointer form finds the same elements.
  EXPECT_EQ(ptPktTxGetIEFieldPtr(info, sizeof info, 0x07), info + 6);
  EXPECT_EQ(ptPktTxGetIEFieldPtr(info, sizeof info, 0x02), info);
  EXPECT_EQ(ptPktTxGetIEFieldPtr(info, sizeof info, 0x01), nullptr);
  EXPECT_EQ(ptPktTxGetIEFieldPtr(info, 9, 0x07), nullptr);
  EXPECT_EQ(ptPktTxGetIEFieldPtr(nullptr, 10, 0x02), nullptr);
  unsigned char mc[16];
  ASSERT_EQ(ptPktTxMakeAddrInfoMC(mc), 10);
  EXPECT_EQ(ptPktTxGetIEFieldIndex(mc, 10, 0x07), 6);
}

}  // namespace
