// The capture path: the capture thread, the per-frame checks of got_packet, the channel
// lookup by UDP port pair and the normal path that appends a packet's audio to the channel's
// open file. It runs on the capture thread only, for every IPv4 frame of the interface, so it
// allocates nothing and takes no lock but the channel's own while it appends.
//
// Every offset and length is checked against the bytes actually captured: the headers are
// copied out through the wire records of CTalveroRtpBuffer, their offsets come from the
// frame's real IHL (after an 802.1Q tag when there is one), and the UDP length must fit both
// the IP packet and the capture. A frame that does not fit is dropped.
#include <arpa/inet.h>
#include <poll.h>

#include <cerrno>
#include <cstring>

#include "TalveroRtpBuffer.h"
#include "logging.h"
#include "recording_internal.h"
#include "zelkcore.h"

namespace {

constexpr int UDP_HEADER = sizeof(CTalveroRtpBuffer::UDP_HEADER);
constexpr int RTP_HEADER = 12;
constexpr int MAX_FIRST_STAGE_PAYLOAD = HELD_PACKET_MAX;

// The headers of an IPv4 frame carrying UDP or TCP, whole in the capture (an 802.1Q tag
// honoured), with a total length that covers at least the IP header and 8 bytes.
bool FrameHeaders(const u_char* pkt, uint32_t caplen, CTalveroRtpBuffer::FRAME_HEADERS& h)
{
    const int nLength = caplen > 65535u ? 65535 : static_cast<int>(caplen);
    if (!CTalveroRtpBuffer::ReadFrameHeaders(pkt, nLength, h))
        return false;
    return h.Ip.ucProtocol == IPPROTO_UDP || h.Ip.ucProtocol == IPPROTO_TCP;
}

// The own address (SYSTEM_IP) in network order; parsed again only when the text changes.
struct TOwnAddress {
    char szText[sizeof SYSTEM_IP] = {};
    uint32_t nAddr = 0;
    bool bValid = false;
};
TOwnAddress g_Own;  // capture thread only

bool FromOwnAddress(uint32_t nSrc)
{
    if (memcmp(g_Own.szText, SYSTEM_IP, sizeof SYSTEM_IP) != 0) {
        memcpy(g_Own.szText, SYSTEM_IP, sizeof SYSTEM_IP);
        g_Own.szText[sizeof SYSTEM_IP - 1] = '\0';
        in_addr a{};
        g_Own.bValid = inet_pton(AF_INET, g_Own.szText, &a) == 1;
        g_Own.nAddr = a.s_addr;
    }
    return g_Own.bValid && nSrc == g_Own.nAddr;
}

void AnnounceRecordLocked(int ch, const unsigned char* pRtp, int nLen, int nDirection);

// A packet of the answered call whose ACK is not handled yet (the recording has not started),
// kept with its path for the start in the room reserved at the answer; past that room, or of
// another call, it is lost.
void HoldLocked(int ch, TRecChannel& rc, unsigned char nPath, const u_char* rtp, int len)
{
    if (rc.hHeldLeg && rc.hHeldLeg == ChannelCallLeg(SonmarCH[ch]) && len <= HELD_PACKET_MAX &&
        rc.held.size() + 2 + static_cast<size_t>(len) <= rc.held.capacity()) {
        rc.held.push_back(nPath);
        rc.held.push_back(static_cast<unsigned char>(len));
        rc.held.insert(rc.held.end(), rtp, rtp + len);
    }
}

// ---- the recording channels by their own port
// Each own port heads a list of the channels recording on it, in channel order, linked through
// g_PortNext (0 ends a list). Starts and stops change the lists under g_IndexLock; the capture
// thread reads them without a lock and checks every candidate's live port pair, so a change in
// progress can at worst make it miss one packet, never match a wrong channel.
std::atomic<uint16_t> g_PortHead[65536];
std::atomic<uint16_t> g_PortNext[MAX_CHANNEL];
int g_RegPort[MAX_CHANNEL];  // own port a channel is listed under, -1 when none
std::mutex g_IndexLock;
bool g_bIndexInit = false;

void IndexInitLocked()
{
    if (g_bIndexInit)
        return;
    for (int& p : g_RegPort)
        p = -1;
    g_bIndexInit = true;
}

void IndexRemoveLocked(int ch)
{
    int port = g_RegPort[ch];
    if (port < 0)
        return;
    std::atomic<uint16_t>* link = &g_PortHead[port];
    for (int guard = 0; guard < MAX_CHANNEL; ++guard) {
        uint16_t cur = link->load(std::memory_order_relaxed);
        if (cur == 0)
            break;
        if (cur == ch) {
            link->store(g_PortNext[ch].load(std::memory_order_relaxed), std::memory_order_release);
            break;
        }
        link = &g_PortNext[cur];
    }
    g_RegPort[ch] = -1;
}

}  // namespace

std::atomic<int> rFileChk[MAX_CHANNEL];
RTP_ TV_RTP[MAX_CHANNEL];

void PortIndexAdd(int ch, int nOwnPort)
{
    if (!ValidChannel(ch))
        return;
    std::lock_guard<std::mutex> lock(g_IndexLock);
    IndexInitLocked();
    IndexRemoveLocked(ch);
    if (nOwnPort < 0 || nOwnPort > 65535)
        return;
    std::atomic<uint16_t>* link = &g_PortHead[nOwnPort];
    for (int guard = 0; guard < MAX_CHANNEL; ++guard) {
        uint16_t cur = link->load(std::memory_order_relaxed);
        if (cur == 0 || cur > ch)
            break;
        link = &g_PortNext[cur];
    }
    g_PortNext[ch].store(link->load(std::memory_order_relaxed), std::memory_order_relaxed);
    link->store(static_cast<uint16_t>(ch), std::memory_order_release);
    g_RegPort[ch] = nOwnPort;
}

void PortIndexRemove(int ch)
{
    if (!ValidChannel(ch))
        return;
    std::lock_guard<std::mutex> lock(g_IndexLock);
    IndexInitLocked();
    IndexRemoveLocked(ch);
}

int FindRecordingChannel(int nOwnPort, int nFarPort)
{
    if (nOwnPort < 0 || nOwnPort > 65535)
        return -1;
    uint16_t ch = g_PortHead[nOwnPort].load(std::memory_order_acquire);
    for (int guard = 0; ch != 0 && ch < MAX_CHANNEL && guard < MAX_CHANNEL; ++guard) {
        const SonmarChinfo& c = SonmarCH[ch];
        if (ChannelPort(c.PortNo) == nOwnPort && ChannelPort(c.RemotePortNo) == nFarPort)
            return ch;
        ch = g_PortNext[ch].load(std::memory_order_acquire);
    }
    return -1;
}

// ---------------------------------------------------------------- RTP header

uint16_t GetUint16(const u_char* pBuf, int nOffset)
{
    return static_cast<uint16_t>((pBuf[nOffset] << 8) | pBuf[nOffset + 1]);
}

uint32_t GetUint32(const u_char* pBuf, int nOffset)
{
    return (static_cast<uint32_t>(pBuf[nOffset]) << 24) | (static_cast<uint32_t>(pBuf[nOffset + 1]) << 16) |
           (static_cast<uint32_t>(pBuf[nOffset + 2]) << 8) | static_cast<uint32_t>(pBuf[nOffset + 3]);
}

int ParseRtpHeader(const u_char* pRtp, int nSize, int* pnPayloadType, uint16_t* pnSeq, uint32_t* pnTimestamp,
                   uint32_t* pnSsrc)
{
    if (!pRtp || nSize < RTP_HEADER)
        return 0;
    int version = pRtp[0] >> 6;
    if (pnPayloadType)
        *pnPayloadType = pRtp[1] & 0x7F;
    if (pnSeq)
        *pnSeq = GetUint16(pRtp, 2);
    if (pnTimestamp)
        *pnTimestamp = GetUint32(pRtp, 4);
    if (pnSsrc)
        *pnSsrc = GetUint32(pRtp, 8);
    return version;
}

// ---------------------------------------------------------------- per packet

void got_packet(u_char*, const struct pcap_pkthdr* header, const u_char* packet)
{
    try {
        if (!header || !packet)
            return;
        const uint32_t caplen = header->caplen;
        CTalveroRtpBuffer::FRAME_HEADERS h;
        if (!FrameHeaders(packet, caplen, h))
            return;
        const int ihl = h.nIpHeaderLength;
        const int sport = ntohs(h.Udp.usSourcePort);
        const int dport = ntohs(h.Udp.usDestinationPort);

        const int payloadLen = h.nTotalLength - ihl - UDP_HEADER;
        if (payloadLen > MAX_FIRST_STAGE_PAYLOAD)
            return;
        const int rtpOff = h.nUdpOffset + UDP_HEADER;
        if (payloadLen < 1 || caplen < static_cast<uint32_t>(rtpOff + payloadLen))
            return;
        if ((packet[rtpOff] & 0xC0) != 0x80)
            return;

        uint32_t src;
        memcpy(&src, &h.Ip.Source, sizeof src);
        if (GConfig.nAnnounceRecordIs == 1) {
            // Both directions: to the channel's port (1), or from it towards the far end (2).
            int nDirection = 1;
            int ch = FindRecordingChannel(dport, sport);
            if (ch <= 0) {
                ch = FindRecordingChannel(sport, dport);
                nDirection = 2;
            }
            if (ch <= 0)
                return;
            if (SonmarCH[ch].SRTP_YN == 0) {
                char szSrc[INET_ADDRSTRLEN] = "";
                inet_ntop(AF_INET, &src, szSrc, sizeof szSrc);
                Sonmar_RtpPacketSIP_AnnounceRecord(ch, packet + rtpOff, payloadLen, szSrc, nDirection);
            } else if (nDirection == 1) {
                Sonmar_New_Record_GetPacket(ch, header, packet);
            }
            return;
        }
        if (FromOwnAddress(src))
            return;
        int ch = FindRecordingChannel(dport, sport);
        if (ch > 0)
            Sonmar_New_Record_GetPacket(ch, header, packet);
    } catch (...) {
        ZelkRethrow("got_packet");
    }
}

int Sonmar_New_Record_GetPacket(int ch, const struct pcap_pkthdr* header, const u_char* packet)
{
    try {
        if (ch < 1 || ch > 599 || !header || !packet)
            return 0;
        const uint32_t caplen = header->caplen;
        CTalveroRtpBuffer::FRAME_HEADERS h;
        if (!FrameHeaders(packet, caplen, h))
            return 0;
        const int ihl = h.nIpHeaderLength;
        const int totalLen = h.nTotalLength;
        const int udpOff = h.nUdpOffset;
        const int udpLen = ntohs(h.Udp.usLength);
        // The UDP length must cover the RTP fixed header and fit the IP packet and the capture.
        if (udpLen < UDP_HEADER + RTP_HEADER || udpLen > totalLen - ihl ||
            caplen < static_cast<uint32_t>(udpOff + udpLen))
            return 0;
        const int rtpLen = udpLen - UDP_HEADER;
        const u_char* rtp = packet + udpOff + UDP_HEADER;
        if (rtp[0] != 0x80)
            return 0;
        int pt = -1;
        if (ParseRtpHeader(rtp, rtpLen, &pt, nullptr, nullptr, nullptr) != 2)
            return 0;
        if (pt != RTP_PT_PCMU && pt != RTP_PT_PCMA && pt != RTP_PT_G729)
            return 0;

        TRecChannel& rc = RecChannel(ch);
        std::lock_guard<std::mutex> lock(rc.lock);
        if (rFileChk[ch].load(std::memory_order_relaxed) != 1) {
            HoldLocked(ch, rc, HELD_NORMAL, rtp, rtpLen);
            return 0;
        }
        RecordPacketLocked(ch, rtp, rtpLen);
        return 1;
    } catch (...) {
        ZelkRethrow("Sonmar_New_Record_GetPacket");
    }
}

void RecordPacketLocked(int ch, const u_char* rtp, int rtpLen)
{
    TRecChannel& rc = RecChannel(ch);
    SonmarChinfo& c = SonmarCH[ch];
    const int payloadLen = rtpLen - RTP_HEADER;
    SONMAR_CH[ch].kcnt += static_cast<unsigned int>(payloadLen);
    if (rc.nPayloadType < 0)
        rc.nPayloadType = rtp[1] & 0x7F;
    if (c.SRTP_YN != 0)
        SrtpTrackLocked(ch, rtp);
    // Listeners hear the packet as captured, before any blanking below.
    if (c.MON == 1)
        ForwardPacketLocked(ch, rtp, rtpLen);

    const u_char* data;
    int count;
    if (c.SRTP_YN != 0) {
        // The SSRC as its bytes stand, read as a little-endian number.
        c.SSRC = static_cast<uint32_t>(rtp[8]) | (static_cast<uint32_t>(rtp[9]) << 8) |
                 (static_cast<uint32_t>(rtp[10]) << 16) | (static_cast<uint32_t>(rtp[11]) << 24);
        data = rtp;
        count = rtpLen;
    } else {
        data = rtp + RTP_HEADER;
        count = payloadLen;
    }
    if (c.SECRET == 1 || c.PAUSE_YN == 1) {
        // Blanked from a buffer of our own: the captured frame is never written to.
        static const struct TBlank {
            u_char b[256];
            TBlank() { memset(b, 0xFF, sizeof b); }
        } blank;
        for (int left = count; left > 0;) {
            int n = left < static_cast<int>(sizeof blank.b) ? left : static_cast<int>(sizeof blank.b);
            WriteLocked(ch, blank.b, static_cast<size_t>(n));
            left -= n;
        }
    } else {
        WriteLocked(ch, data, static_cast<size_t>(count));
    }
}

void HeldClearLocked(TRecChannel& rc)
{
    rc.hHeldLeg = nullptr;
    std::vector<unsigned char>().swap(rc.held);
}

size_t HeldBytes()
{
    const size_t nOneWay = static_cast<size_t>(HELD_PACKETS) * (2 + HELD_PACKET_MAX);
    return GConfig.nAnnounceRecordIs == 1 ? 2 * nOneWay : nOneWay;
}

void HeldRecordLocked(int ch)
{
    TRecChannel& rc = RecChannel(ch);
    if (!rc.hHeldLeg || rc.hHeldLeg != ChannelCallLeg(SonmarCH[ch]))
        return;
    for (size_t at = 0; at + 2 <= rc.held.size();) {
        const unsigned char nPath = rc.held[at];
        const int len = rc.held[at + 1];
        const u_char* rtp = rc.held.data() + at + 2;
        if (nPath == HELD_NORMAL)
            RecordPacketLocked(ch, rtp, len);
        else
            AnnounceRecordLocked(ch, rtp, len, nPath);
        at += 2 + static_cast<size_t>(len);
    }
}

// ---------------------------------------------------------------- packet sources

std::unique_ptr<CCaptureSource> CCaptureSource::Live(const char* pszDevice, std::string& stErr)
{
    char szErr[PCAP_ERRBUF_SIZE] = "";
    pcap_t* p = pcap_create(pszDevice ? pszDevice : "", szErr);
    if (!p) {
        stErr = szErr;
        return nullptr;
    }
    pcap_set_snaplen(p, 65535);
    pcap_set_promisc(p, 0);
    pcap_set_timeout(p, 20);
    // The kernel hands packets over in blocks closed every 20 ms; the library's default
    // buffer holds a few of them, so a capture thread held up for 0.3 s on a busy server lost
    // audio. This one covers seconds of every channel's packets.
    pcap_set_buffer_size(p, CAPTURE_BUFFER_BYTES);
    const int r = pcap_activate(p);
    if (r < 0) {
        const char* pszErr = pcap_geterr(p);
        stErr = pszErr && *pszErr ? pszErr : pcap_statustostr(r);
        pcap_close(p);
        return nullptr;
    }
    return std::unique_ptr<CCaptureSource>(new CCaptureSource(p, true));
}

std::unique_ptr<CCaptureSource> CCaptureSource::File(const char* pszPath, std::string& stErr)
{
    char szErr[PCAP_ERRBUF_SIZE] = "";
    pcap_t* p = pcap_open_offline(pszPath ? pszPath : "", szErr);
    if (!p) {
        stErr = szErr;
        return nullptr;
    }
    return std::unique_ptr<CCaptureSource>(new CCaptureSource(p, false));
}

CCaptureSource::~CCaptureSource()
{
    if (m_p)
        pcap_close(m_p);
}

int CCaptureSource::SetFilter(const char* pszExpr, std::string& stErr)
{
    struct bpf_program fp;
    if (pcap_compile(m_p, &fp, pszExpr, 0, 0xFFFFFF) == -1) {
        stErr = pcap_geterr(m_p);
        return 1;
    }
    int r = pcap_setfilter(m_p, &fp);
    pcap_freecode(&fp);
    if (r == -1) {
        stErr = pcap_geterr(m_p);
        return 2;
    }
    return 0;
}

long CCaptureSource::Run(pcap_handler fnHandler, u_char* pUser)
{
    long total = 0;
    if (!m_bLive) {
        for (;;) {
            int n = pcap_dispatch(m_p, -1, fnHandler, pUser);
            if (n == 0 || n == PCAP_ERROR_BREAK)
                return total;
            if (n < 0) {
                m_stErr = pcap_geterr(m_p);
                return -1;
            }
            total += n;
        }
    }
    // Live: wait for frames at most 100 ms at a time so that a stop request is seen.
    char szErr[PCAP_ERRBUF_SIZE] = "";
    int fd = pcap_get_selectable_fd(m_p);
    if (fd < 0 || pcap_setnonblock(m_p, 1, szErr) == -1) {
        m_stErr = fd < 0 ? "no selectable descriptor" : szErr;
        return -1;
    }
    while (!ZelkStopRequested()) {
        struct pollfd pfd = {fd, POLLIN, 0};
        int r = poll(&pfd, 1, 100);
        if (r < 0 && errno != EINTR) {
            m_stErr = strerror(errno);
            return -1;
        }
        int n = pcap_dispatch(m_p, -1, fnHandler, pUser);
        if (n == PCAP_ERROR_BREAK)
            break;
        if (n < 0) {
            m_stErr = pcap_geterr(m_p);
            return -1;
        }
        total += n;
    }
    return total;
}

// ---------------------------------------------------------------- capture thread

void* SipProcessThread(void*)
{
    LogTrace("TRACE", "%s", __func__);
    std::string stErr;
    std::unique_ptr<CCaptureSource> src = CCaptureSource::Live(GConfig.szLanCardName, stErr);
    if (!src) {
        LogPrintf(2, "PRINT", __func__, __LINE__, "pcap_open_live failed: [%s]", stErr.c_str());
        ZelkTerminate(1);
    }
    LogPrintf(2, "PRINT", __func__, __LINE__, "Device: [%s]", GConfig.szLanCardName);
    int r = src->SetFilter(" ip", stErr);
    if (r == 1) {
        LogPrintf(2, "PRINT", __func__, __LINE__, "pcap_compile failed");
        ZelkTerminate(1);
    }
    if (r == 2) {
        LogPrintf(2, "PRINT", __func__, __LINE__, "pcap_setfilter failed");
        ZelkTerminate(1);
    }
    LogPrintf(2, "PRINT", __func__, __LINE__, "START pcap_loop <-- got_packet");
    if (src->Run() < 0)
        LogPrintf(0, "PRINT", __func__, __LINE__, "Capture error [%s]", src->LastError().c_str());
    LogPrintf(2, "PRINT", __func__, __LINE__, "END pcap_loop <-- got_packet");
    LogPrintf(2, "PRINT", __func__, __LINE__, "Bye sip process thread");
    src.reset();
    return nullptr;
}

// ---------------------------------------------------------------- announce mode

namespace {

// The announce path's handling of one packet of a recording channel, under its lock: the
// packet's tests, the listeners, the frame stores and the mix.
void AnnounceRecordLocked(int ch, const unsigned char* pRtp, int nLen, int nDirection)
{
    constexpr int kPacket = RTP_HEADER + ANNOUNCE_FRAME;  // 172: one 20-ms G.711 frame
    if (nLen < 2 || nLen > 182)
        return;
    const int pt = pRtp[1] & 0x7F;
    if (pRtp[0] != 0x80 || (pt != RTP_PT_PCMU && pt != RTP_PT_PCMA))
        return;
    SONMAR_CH[ch].CODEC_TYPE = pt;
    SONMAR_CH[ch].SIG_CHK = 1;
    SonmarChinfo& c = SonmarCH[ch];
    if (c.SRTP_YN != 0 || nLen != kPacket)
        return;
    if (c.MON == 1)
        ForwardPacketLocked(ch, pRtp, nLen);

    RTP_& tv = TV_RTP[ch];
    unsigned char (*store)[ANNOUNCE_FRAME] = nDirection == 1 ? tv.rx_buff : tv.tx_buff;
    unsigned& count = nDirection == 1 ? tv.rx_buff_cnt : tv.tx_buff_cnt;
    if (c.SECRET == 1)
        memset(store[count], 0xFF, ANNOUNCE_FRAME);
    else
        memcpy(store[count], pRtp + RTP_HEADER, ANNOUNCE_FRAME);
    ++count;

    unsigned char mixed[4 * ANNOUNCE_FRAME];
    if (tv.rx_buff_cnt > 1 && tv.tx_buff_cnt > 1) {
        // frames 0 and 1 of each direction; a third frame already stored is dropped
        Sonmar_Mixing(tv.rx_buff[0], tv.tx_buff[0], mixed, 2 * ANNOUNCE_FRAME, pt);
        WriteLocked(ch, mixed, 2 * ANNOUNCE_FRAME);
        SONMAR_CH[ch].kcnt += 2 * ANNOUNCE_FRAME;
        tv.rx_buff_cnt = tv.tx_buff_cnt = 0;
    }
    if (tv.rx_buff_cnt > 3 || tv.tx_buff_cnt > 3) {
        // one direction only: the other's missing frames are 0xFF filler
        for (unsigned pos = 0; pos < 4; ++pos) {
            if (pos >= tv.rx_buff_cnt)
                memset(tv.rx_buff[pos], 0xFF, ANNOUNCE_FRAME);
            if (pos >= tv.tx_buff_cnt)
                memset(tv.tx_buff[pos], 0xFF, ANNOUNCE_FRAME);
        }
        Sonmar_Mixing(tv.rx_buff[0], tv.tx_buff[0], mixed, 4 * ANNOUNCE_FRAME, pt);
        WriteLocked(ch, mixed, 4 * ANNOUNCE_FRAME);
        SONMAR_CH[ch].kcnt += 4 * ANNOUNCE_FRAME;
        tv.rx_buff_cnt = tv.tx_buff_cnt = 0;
    }
}

}  // namespace

void Sonmar_RtpPacketSIP_AnnounceRecord(int ch, const unsigned char* pRtp, int nLen, const char*, int nDirection)
{
    try {
        if ((nDirection != 1 && nDirection != 2) || nLen <= 0 || !pRtp || !ValidChannel(ch))
            return;
        TRecChannel& rc = RecChannel(ch);
        std::lock_guard<std::mutex> lock(rc.lock);
        if (rFileChk[ch].load(std::memory_order_relaxed) != 1) {
            // Answered, the ACK not handled yet: both directions wait for the start.
            HoldLocked(ch, rc, static_cast<unsigned char>(nDirection), pRtp, nLen);
            return;
        }
        AnnounceRecordLocked(ch, pRtp, nLen, nDirection);
    } catch (...) {
        ZelkRethrow(__func__);
    }
}
