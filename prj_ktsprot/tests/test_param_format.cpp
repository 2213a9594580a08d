// Parameter message format: elements, header, builders, device identity.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "ktsprot.h"
#include "mod_cmn/ptmain.h"
#include "mod_prot/pktcmn.h"
#include "mod_prot/pktrx.h"

namespace {

const unsigned char kMyMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr uint32_t kMyAddr = 0x0A000001;  // 10.0.0.1

class ParamFormatTest : public testing::Test {
 protected:
  void SetUp() override {
    g_ulPtLocalIPAddr = kMyAddr;
    memcpy(g_aucPtLocalMacAddr, kMyMac, 6);
    ptPktCmnResetParam();
  }
};

TEST_F(ParamFormatTest, ElementsAreWrittenReadAndFoundWithinBounds) {
  unsigned char buf[32];
  const unsigned char v[3] = {7, 8, 9};
  EXPECT_EQ(ptPktCmnSetParamTLV(buf, 65, 3, v), 5);
  EXPECT_EQ(ptPktCmnSetParamTLV(buf + 5, 17, 0, nullptr), 2);
  EXPECT_EQ(ptPktCmnSetParamTLV(nullptr, 1, 0, nullptr), 0);
  EXPECT_EQ(ptPktCmnSetParamTLV(buf, 1, 2, nullptr), 0);

  unsigned char type, len;
  const unsigned char* value;
  EXPECT_EQ(ptPktCmnGetParamTLV(buf, 7, &type, &len, &value), 5);
  EXPECT_EQ(type, 65);
  EXPECT_EQ(len, 3);
  EXPECT_EQ(value[2], 9);
  EXPECT_EQ(ptPktCmnGetParamTLV(buf, 4, &type, &len, &value), 0);  // value runs past the bytes given

  EXPECT_EQ(ptPktCmnFindAndGetParamTLV(buf, 7, 17, &len, &value), 5);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(ptPktCmnFindAndGetParamTLV(buf, 7, 33, &len, &value), -1);
  EXPECT_EQ(ptPktCmnFindAndGetParamTLV(buf, 6, 17, &len, &value), -1);  // truncated element
}

TEST_F(ParamFormatTest, HeaderRoundTripsInHostAndWireOrder) {
  PT_PARAM_HDR_T hdr{};
  hdr.usSessionID = 0x1234;
  hdr.usDstDevType = 0x0522;
  memcpy(hdr.aucDstMACAddr, kMyMac, 6);
  hdr.ulDstIPAddr = kMyAddr;
  hdr.usSrcDevType = 0x0400;
  hdr.aucSrcMACAddr[5] = 9;
  hdr.ulSrcIPAddr = 0x0A000009;
  unsigned char buf[64];
  ASSERT_EQ(ptPktCmnSetParamHeader(buf, &hdr), PT_PARAM_HDR_LEN);
  // Elements 49..55 in order, values big-endian.
  const unsigned char expectedStart[] = {49, 2, 0x12, 0x34, 50, 2, 0x05, 0x22, 51, 6};
  EXPECT_EQ(memcmp(buf, expectedStart, sizeof expectedStart), 0);
  EXPECT_EQ(buf[16], 52);
  EXPECT_EQ(buf[18], 0x0A);
  EXPECT_EQ(buf[21], 0x01);

  PT_PARAM_HDR_T back;
  EXPECT_EQ(ptPktCmnGetParamHeader(buf, PT_PARAM_HDR_LEN, &back, true), PT_PARAM_HDR_LEN);
  EXPECT_EQ(memcmp(&back, &hdr, sizeof hdr), 0);
  ptPktCmnGetParamHeader(buf, PT_PARAM_HDR_LEN, &back, false);
  EXPECT_EQ(back.usSessionID, 0x3412);
  EXPECT_EQ(back.ulSrcIPAddr, 0x0900000Au);
}

TEST_F(ParamFormatTest, HeaderReaderTakesAnyOrderAndStopsAtOtherElements) {
  unsigned char buf[64];
  int n = 0;
  const unsigned char ip[4] = {10, 0, 0, 9};
  const unsigned char sess[2] = {0, 7};
  n += ptPktCmnSetParamTLV(buf + n, 55, 4, ip);
  n += ptPktCmnSetParamTLV(buf + n, 49, 2, sess);
  unsigned char one = 1;
  n += ptPktCmnSetParamTLV(buf + n, 17, 1, &one);
  n += ptPktCmnSetParamTLV(buf + n, 50, 2, sess);  // after the stop: not read
  PT_PARAM_HDR_T hdr;
  EXPECT_EQ(ptPktCmnGetParamHeader(buf, static_cast<unsigned short>(n), &hdr, true), 10);
  EXPECT_EQ(hdr.ulSrcIPAddr, 0x0A000009u);
  EXPECT_EQ(hdr.usSessionID, 7);
  EXPECT_EQ(hdr.usDstDevType, 0);

  // At most seven header elements are read.
  n = 0;
  for (int i = 0; i < 8; ++i) n += ptPktCmnSetParamTLV(buf + n, 49, 2, sess);
  EXPECT_EQ(ptPktCmnGetParamHeader(buf, static_cast<unsigned short>(n), &hdr, true), 28);
}

TEST_F(ParamFormatTest, GeneralBuilderLayout) {
  unsigned char buf[PT_PARAM_GENERAL_MSG_LEN];
  const unsigned char peerMac[6] = {0, 0, 0, 0, 0, 0x99};
  ASSERT_EQ(ptPktCmnMakeParamGeneralMsg(buf, false, PT_PARAM_SESSION_START_RPL, 0x0042, 0x0400, peerMac, 0x0A000009,
                                        true),
            PT_PARAM_GENERAL_MSG_LEN);
  EXPECT_EQ(buf[0], 2);
  EXPECT_EQ(buf[1], PT_PARAM_SESSION_START_RPL);
  PT_PARAM_HDR_T hdr;
  ASSERT_EQ(ptPktCmnGetParamHeader(buf + 2, PT_PARAM_HDR_LEN + 3, &hdr, true), PT_PARAM_HDR_LEN);
  EXPECT_EQ(hdr.usSessionID, 0x42);
  EXPECT_EQ(hdr.usDstDevType, 0x0400);
  EXPECT_EQ(hdr.aucDstMACAddr[5], 0x99);
  EXPECT_EQ(hdr.ulDstIPAddr, 0x0A000009u);
  EXPECT_EQ(hdr.usSrcDevType, PT_PARAM_MY_DEV_TYPE);
  EXPECT_EQ(memcmp(hdr.aucSrcMACAddr, kMyMac, 6), 0);
  EXPECT_EQ(hdr.ulSrcIPAddr, kMyAddr);
  // Reply: element 33 with 0 when the flag is set.
  EXPECT_EQ(buf[42], PT_PARAM_IE_RESULT);
  EXPECT_EQ(buf[43], 1);
  EXPECT_EQ(buf[44], 0);
  ptPktCmnMakeParamGeneralMsg(buf, true, PT_PARAM_PRESENCE_REQ, 0, 0, nullptr, 0, false);
  EXPECT_EQ(buf[42], PT_PARAM_IE_REQ_UNICAST);
  EXPECT_EQ(buf[44], 1);
}

TEST_F(ParamFormatTest, NamedBuildersUseCodeSessionAndStoredPeer) {
  using Builder = int (*)(unsigned char*, bool, bool);
  struct Case {
    Builder build;
    unsigned char reqCode, rplCode;
    bool currentSession;
  };
  const Case cases[] = {
      {ptPktCmnMakeParamPresenceMsg, 17, 20, false},       {ptPktCmnMakeParamSessionStartMsg, 33, 36, true},
      {ptPktCmnMakeParamSessionEndMsg, 34, 40, true},      {ptPktCmnMakeParamRestartMsg, 130, 136, true},
      {ptPktCmnMakeParamCommonValueSetMsg, 65, 68, true}, {ptPktCmnMakeParamCommonValueGetMsg, 66, 72, true},
  };
  const unsigned char peerMac[6] = {1, 2, 3, 4, 5, 6};
  ptPktCmnSetParamSessionID(0x0777);
  ptPktCmnSetParamDstInfo(0x0401, peerMac, 0x0A000007);
  for (const Case& c : cases) {
    for (bool request : {true, false}) {
      unsigned char buf[PT_PARAM_GENERAL_MSG_LEN];
      ASSERT_EQ(c.build(buf, true, request), PT_PARAM_GENERAL_MSG_LEN);
      EXPECT_EQ(buf[1], request ? c.reqCode : c.rplCode);
      PT_PARAM_HDR_T hdr;
      ptPktCmnGetParamHeader(buf + 2, PT_PARAM_HDR_LEN, &hdr, true);
      EXPECT_EQ(hdr.usSessionID, c.currentSession ? 0x0777 : 0) << int(c.reqCode);
      EXPECT_EQ(hdr.usDstDevType, 0x0401);
      EXPECT_EQ(hdr.ulDstIPAddr, 0x0A000007u);
      EXPECT_EQ(memcmp(hdr.aucDstMACAddr, peerMac, 6), 0);
    }
  }
}

TEST_F(ParamFormatTest, SessionCounterWrapsAfter65520AndValuesAreNeverApplied) {
  g_usParamSessionSeqNum = 65519;
  ptPktCmnInstallParamNewSessionID();
  EXPECT_EQ(ptPktCmnGetParamSessionID(), 65520);
  ptPktCmnInstallParamNewSessionID();
  EXPECT_EQ(ptPktCmnGetParamSessionID(), 1);

  const unsigned char values[] = {65, 1, 5, 66, 2, 0, 1};
  EXPECT_EQ(ptPktCmnWriteParamFromMsgData(values, sizeof values), -1);
  EXPECT_EQ(ptPktCmnWriteParamFromMsgData(nullptr, 0), 0);
  unsigned char out[8];
  EXPECT_EQ(ptPktCmnReadParamIntoMsgBuf(out, sizeof out), 0);
}

TEST_F(ParamFormatTest, DeviceChecks) {
  struct Case {
    unsigned short devType;
    uint32_t addr;
    bool myMac;
    bool loose, strict;
  };
  const Case cases[] = {
      {0x0522, kMyAddr, true, true, true},
      {0x0000, 0, false, true, false},           // presence to anybody
      {0x0021, 0, false, false, false},          // application type 33
      {0x0400, 0, false, true, false},           // CPU configuration 1, any number and application
      {0x0122, 0, false, true, false},           // CPU number 1, application 34
      {0x0222, 0, false, false, false},          // CPU number 2
      {0x0822, 0, false, false, false},          // CPU configuration 2
      {0x0C22, 0, false, true, false},           // configuration 3 shares a bit with 1
      {0x0522, 0x0A000002, true, false, false},  // another address
      {0x0523, kMyAddr, true, false, false},
  };
  for (const Case& c : cases) {
    PT_PARAM_HDR_T hdr{};
    hdr.usDstDevType = c.devType;
    hdr.ulDstIPAddr = c.addr;
    if (c.myMac) memcpy(hdr.aucDstMACAddr, kMyMac, 6);
    EXPECT_EQ(ptPktRxProcessSubCtlParamCheckHdrMyDevID(&hdr, true), c.loose) << std::hex << c.devType;
    EXPECT_EQ(ptPktRxProcessSubCtlParamCheckHdrMyDevID(&hdr, false), c.strict) << std::hex << c.devType;
  }
  PT_PARAM_HDR_T foreignMac{};
  foreignMac.aucDstMACAddr[0] = 0x0E;
  EXPECT_FALSE(ptPktRxProcessSubCtlParamCheckHdrMyDevID(&foreignMac, true));
}

}  // namespace
