// The CTI link's receive path on any datagram: the multicast ownership test, the checks,
// the duplicate check, acting on the packet (bundle splitting, delivery to the application
// queue, echo requests), then the application layer's reading of every message delivered
// (polls, call-ID sets, application data to the callback). The first byte holds options:
// bit 0 seals the datagram first (so the later stages are reached), bit 1 takes it as come
// in on the multicast socket, bit 2 from an address that is no configured system.
#include <arpa/inet.h>
#include <sched.h>

#include <cstring>
#include <fstream>
#include <memory>

#include "fuzzsupport.h"
#include "mod_cmn/msgq.h"
#include "mod_cmn/ptmain.h"
#include "mod_main/comapi.h"
#include "mod_main/general.h"
#include "mod_prot/pktcmn.h"
#include "mod_prot/pktrx.h"

namespace {

constexpr uint32_t kSystem = 0x0A000009, kStranger = 0x0A000007;  // host order
int g_app = -1, g_prottx = -1;

// What reaches the callback lies inside the delivery buffer and the received body.
void Callback(char* p, unsigned long n, unsigned char id, char*)
{
    FUZZ_CHECK(p == g_cb && n <= IPKTS_MAX_RCV_BODY - 3 && id != 0 && id != 255);
}

void Drain(int q, bool process)
{
    char buf[PT_MSGQ_MSG_SIZE];
    int n;
    while ((n = ptMsgQReceive(q, buf, sizeof buf)) > 0)
        if (process)
            Process_IPKTS_Msg(buf, n);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    QuietStdout();
    // Queues of our own, deep enough for the link's depths.
    if (unshare(CLONE_NEWIPC) != 0)
        abort();
    std::ofstream("/proc/sys/fs/mqueue/msg_max") << 100;
    g_pszMACKeyFile = "/nonexistent/ktsprot_mac.conf";
    if (ptPktCmnInitialize() != 0)
        abort();
    g_ulPtLocalIPAddr = 0x0A000001;
    const unsigned char mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    memcpy(g_aucPtLocalMacAddr, mac, 6);
    memcpy(g_oMacAddress, mac, 6);
    g_dwLocalIpAddr = htonl(g_ulPtLocalIPAddr);
    ptMsgQInitialize();
    g_app = ptMsgQOpen(PT_MSGQ_OBJ_APPMAIN, PT_MSGQ_TYPE_RCV_NB, false);
    g_prottx = ptMsgQOpen(PT_MSGQ_OBJ_PROTTX, PT_MSGQ_TYPE_RCV_NB, false);
    g_siPktRxMsgQIDs[PT_MSGQ_OBJ_APPMAIN] = ptMsgQOpen(PT_MSGQ_OBJ_APPMAIN, PT_MSGQ_TYPE_SND_NB, false);
    g_siPktRxMsgQIDs[PT_MSGQ_OBJ_PROTTX] = ptMsgQOpen(PT_MSGQ_OBJ_PROTTX, PT_MSGQ_TYPE_SND_NB, false);
    g_atAppMainMsgQIDs[PT_MSGQ_OBJ_PROTTX] = g_siPktRxMsgQIDs[PT_MSGQ_OBJ_PROTTX];
    if (g_app < 0 || g_prottx < 0)
        abort();
    InitVal(1, kSystem, APP_ID_RECORDING, "lo");
    glpfnCallbackProc = Callback;
    ptPktRxInitDChk();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size - 1 > PT_PKT_MAX_LEN)
        return 0;
    const uint8_t opt = data[0];
    const int len = static_cast<int>(size - 1);
    std::unique_ptr<unsigned char[]> pkt(new unsigned char[size]);
    memcpy(pkt.get(), data + 1, size - 1);
    const uint32_t src = (opt & 4) ? kStranger : kSystem;
    if ((opt & 1) && len >= PT_PKT_HDR_LEN && len == PT_PKT_HDR_LEN + ((pkt[4] << 8) | pkt[5]))
        ptPktCmnSealPkt(pkt.get(), htonl(src));
    struct sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(src);
    from.sin_port = htons(PT_PKT_UNICAST_PORT);
    // The multicast socket's number is only compared: any value not the unicast one does.
    ptPktRxProcessPkt((opt & 2) ? 1000 : 1001, &from, pkt.get(), len);
    Drain(g_app, true);
    Drain(g_prottx, false);
    ptPktRxInitDChk();  // each input on its own
    return 0;
}
