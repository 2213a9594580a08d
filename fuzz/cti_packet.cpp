// The CTI link's packet checks on any datagram (length, checksum, MAC and its key address),
// and what the receive side does with a packet that passes them: the duplicate check and the
// device-management sub-control requests, whose replies are read back from the transmit path.
// The first byte holds options: bit 0 seals the datagram first (so the later stages are
// reached), bits 1-2 pick the sender's address, bit 3 its port.
#include <arpa/inet.h>

#include <cstring>
#include <memory>

#include "fuzzsupport.h"
#include "mod_cmn/msgq.h"
#include "mod_cmn/ptmain.h"
#include "mod_prot/pktcmn.h"
#include "mod_prot/pktrx.h"
#include "mod_prot/pkttx.h"

namespace {

constexpr uint32_t kSenders[] = {0x0A000009, 0x0A000001, 0xC0000214, 0};  // host order
constexpr unsigned short kPorts[] = {PT_PKT_UNICAST_PORT, PT_PKT_MC_PORT};

// The transmit path: each reply must be a well-formed type-3 message with the address
// information and a parameter message whose header reads back.
int CheckReply(const char* msg, unsigned char, unsigned char)
{
    unsigned int subMsg;
    const char *info, *param;
    unsigned short infoLen, paramLen;
    FUZZ_CHECK(ptMsgQGetParamType3(msg, &subMsg, &info, &infoLen, &param, &paramLen) == 0);
    FUZZ_CHECK(infoLen == PT_PKT_ADDR_INFO_LEN && paramLen >= 2 && paramLen <= PT_PARAM_GENERAL_MSG_LEN);
    PT_PARAM_HDR_T hdr;
    FUZZ_CHECK(ptPktCmnGetParamHeader(reinterpret_cast<const unsigned char*>(param) + 2,
                                      static_cast<unsigned short>(paramLen - 2), &hdr, true) == PT_PARAM_HDR_LEN);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The built-in key: no key file is read.
    g_pszMACKeyFile = "/nonexistent/ktsprot_mac.conf";
    if (ptPktCmnInitialize() != 0)
        abort();
    g_ulPtLocalIPAddr = 0x0A000001;
    const unsigned char mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    memcpy(g_aucPtLocalMacAddr, mac, 6);
    ptPktRxInitDChk();
    g_pfnPtPktTxMakeAndSendPkt = CheckReply;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t opt = data[0];
    const uint32_t ulSrc = kSenders[(opt >> 1) & 3];
    const unsigned short usPort = kPorts[(opt >> 3) & 1];
    const int len = static_cast<int>(size - 1);
    // The datagram alone in a block of its own size, as the receive call fills it.
    std::unique_ptr<unsigned char[]> pkt(new unsigned char[size - 1]);
    memcpy(pkt.get(), data + 1, size - 1);
    unsigned char* p = pkt.get();

    bool bSealed = false;
    if ((opt & 1) && len >= PT_PKT_HDR_LEN && len == PT_PKT_HDR_LEN + ((p[4] << 8) | p[5])) {
        ptPktCmnSealPkt(p, htonl(ulSrc));
        bSealed = true;
    }
    int r = ptPktRxCheckPktValidity(p, len, htonl(ulSrc));
    FUZZ_CHECK(r >= PT_PKT_VALID && r <= PT_PKT_INVALID_MAC);
    // A packet sealed with the sender's address is valid, but for a STUN packet, whose key
    // address the receiver takes from the packet itself.
    const bool bStun = len > PT_PKT_HDR_LEN && ptPktMsgClass(p[2]) == PT_PKT_CLASS_GENERAL && (p[3] & PT_PKT_FLAG_SUBCTL) &&
                       p[PT_PKT_HDR_LEN] == PT_PKT_SUBCTL_STUN;
    if (bSealed && !bStun)
        FUZZ_CHECK(r == PT_PKT_VALID);
    if (r != PT_PKT_VALID)
        return 0;

    // As the receive task keeps a valid packet: header fields in host order, then the data.
    PT_PKT_RX_BUF_T rx;
    memset(&rx, 0, sizeof rx);
    rx.siRxSocket = 0;
    rx.strAddr.sin_family = AF_INET;
    rx.strAddr.sin_addr.s_addr = htonl(ulSrc);
    rx.strAddr.sin_port = htons(usPort);
    rx.siPktLen = len;
    memcpy(&rx.strPktBuf, p, static_cast<size_t>(len));
    PT_PKT_RX_PKT_BUF_T& b = rx.strPktBuf;
    b.usMsgLength = ntohs(b.usMsgLength);
    b.usMsgSeqNo = ntohs(b.usMsgSeqNo);
    b.usAckSeqNo = ntohs(b.usAckSeqNo);

    if (b.ucCtlFlags & PT_PKT_FLAG_RELIABLE)
        (void)ptPktRxCheckDupMsg(htonl(ulSrc), htons(usPort), b.usMsgSeqNo, b.usChecksum);
    if ((b.ucCtlFlags & PT_PKT_FLAG_SUBCTL) && b.usMsgLength >= 1 && b.aucPktBuf[0] == PT_PKT_SUBCTL_PARAM) {
        ptPktCmnResetParam();  // every run starts without a session
        ptPktCmnSetParamTAReqNotifyMode(opt & 0x10);
        (void)ptPktRxProcessSubCtlParamMsg(&rx);
    }
    return 0;
}
