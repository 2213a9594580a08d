// The per-channel RTP buffer: classification of a call's packets into its two directions,
// their places in time by sequence number, silence for what is missing, and the readers that
// hand them back in order.
#include "TalveroRtpBuffer.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "zelkcore.h"

namespace {

constexpr int ETHER_LENGTH = sizeof(CTalveroRtpBuffer::ETHERNET_HEADER);
constexpr int VLAN_TAG = 4;
constexpr int UDP_LENGTH = sizeof(CTalveroRtpBuffer::UDP_HEADER);
constexpr uint16_t ETHERTYPE_IPV4 = 0x0800;
constexpr uint16_t ETHERTYPE_VLAN = 0x8100;

static_assert(sizeof(CTalveroRtpBuffer::ETHERNET_HEADER) == 14);
static_assert(sizeof(CTalveroRtpBuffer::IP_HEADER) == 20);
static_assert(sizeof(CTalveroRtpBuffer::UDP_HEADER) == 8);
static_assert(offsetof(CTalveroRtpBuffer::ETHERNET_HEADER, usType) == 12);
static_assert(offsetof(CTalveroRtpBuffer::IP_HEADER, usTotalLength) == 2);
static_assert(offsetof(CTalveroRtpBuffer::IP_HEADER, ucProtocol) == 9);
static_assert(offsetof(CTalveroRtpBuffer::IP_HEADER, Source) == 12);
static_assert(offsetof(CTalveroRtpBuffer::IP_HEADER, Destination) == 16);
static_assert(offsetof(CTalveroRtpBuffer::UDP_HEADER, usLength) == 4);
constexpr uint8_t G729_SILENCE[10] = {0x78, 0xAE, 0xC0, 0xA0, 0x00, 0xFA, 0xC2, 0x00, 0x07, 0xD6};

const char* DirName(CTalveroRtpBuffer::PACKET_TYPE t)
{
    return t == CTalveroRtpBuffer::PACKET_TYPE_RX ? "RX" : "TX";
}

}  // namespace

int _Sprintf_(char* pszDest, size_t nDestSize, const char* pszFormat, ...)
{
    if (!pszDest || nDestSize == 0 || !pszFormat)
        return -1;
    va_list ap;
    va_start(ap, pszFormat);
    int n = vsnprintf(pszDest, nDestSize, pszFormat, ap);
    va_end(ap);
    return n;
}

char* _StrnCpy_(char* pszDest, size_t nDestSize, const char* pszSource, size_t nCount)
{
    if (!pszDest || nDestSize == 0)
        return pszDest;
    size_t n = pszSource ? strnlen(pszSource, nCount) : 0;
    if (n > nDestSize - 1)
        n = nDestSize - 1;
    if (n > 0)
        memmove(pszDest, pszSource, n);
    pszDest[n] = '\0';
    return pszDest;
}

struct CTalveroRtpBuffer::TParsed {
    char szSrc[20];
    char szDst[20];
    int nSport;
    int nDport;
    int nPayloadType;
    int nSeq;
    unsigned int unSsrc;
    int nLength;  // payload bytes kept (at most MAX_RTP_DATA)
    const uint8_t* pRtp;
};

CTalveroRtpBuffer::CTalveroRtpBuffer()
{
    m_bLockReady = pthread_mutex_init(&m_Lock, nullptr) == 0;
    if (!m_bLockReady)
        printf("Warning! RTP buffer init set fail.\n");
    m_szLastErrorMsg[0] = '\0';
    InitVariable(true);
}

CTalveroRtpBuffer::~CTalveroRtpBuffer()
{
    if (m_bLockReady)
        pthread_mutex_destroy(&m_Lock);
}

void CTalveroRtpBuffer::ResetInfo(RTP_INFO& info)
{
    info.bStart = false;
    info.bUpdate = false;
    info.nCount = 0;
    info.nRoundOffSet = 0;
    info.nBaseSeqNo = -1;
    info.nHighSeqNo = -1;
    info.unSSRC = 0xFFFFFFFFu;
    info.nIntervalFromStart = 0;
    info.nLastGetIndex = -1;
    info.nLastInsertIndex = -1;
    info.nPort_SRC = -1;
    info.nPort_DST = -1;
    info.stIP_SRC.clear();
    info.stIP_DST.clear();
    info.stFileName.clear();
    memset(&info.TmpRtpData, 0, sizeof info.TmpRtpData);
}

void CTalveroRtpBuffer::InitVariable(bool bFirst)
{
    CSafeCS cs(m_bLockReady ? &m_Lock : nullptr);
    if (bFirst) {
        m_nLogCh = 999;
        m_stLogName = "RTP_BUFF_DEBUG";
    }
    m_stLastErrorMsg.clear();
    m_szLastErrorMsg[0] = '\0';
    m_nMaxLastInsertIndex = 0;
    ResetInfo(m_RX);
    ResetInfo(m_TX);
    m_RtpBufferMap.clear();
    m_RtpSsrcMap.clear();
}

void CTalveroRtpBuffer::SetLogPath(const std::string& stRoot)
{
    m_Log.SetLogPath(stRoot);
}

void CTalveroRtpBuffer::Log(const char* pszFormat, ...)
{
    char szText[1024];
    va_list ap;
    va_start(ap, pszFormat);
    vsnprintf(szText, sizeof szText, pszFormat, ap);
    va_end(ap);
    m_Log.WriteLog(m_stLogName.c_str(), "%s", szText);
}

void CTalveroRtpBuffer::Warn(const char* pszFormat, ...)
{
    va_list ap;
    va_start(ap, pszFormat);
    vsnprintf(m_szLastErrorMsg, sizeof m_szLastErrorMsg, pszFormat, ap);
    va_end(ap);
    m_stLastErrorMsg = m_szLastErrorMsg;
    m_Log.WriteLog(m_stLogName.c_str(), "%s", m_szLastErrorMsg);
}

std::string CTalveroRtpBuffer::GetLastErrorMsg()
{
    CSafeCS cs(m_bLockReady ? &m_Lock : nullptr);
    return m_stLastErrorMsg;
}

// ---------------------------------------------------------------- small routines

uint16_t CTalveroRtpBuffer::GetUint16(const uint8_t* pBuf, int nOffset)
{
    return static_cast<uint16_t>((pBuf[nOffset] << 8) | pBuf[nOffset + 1]);
}

uint32_t CTalveroRtpBuffer::GetUint32(const uint8_t* pBuf, int nOffset)
{
    return (static_cast<uint32_t>(pBuf[nOffset]) << 24) | (static_cast<uint32_t>(pBuf[nOffset + 1]) << 16) |
           (static_cast<uint32_t>(pBuf[nOffset + 2]) << 8) | static_cast<uint32_t>(pBuf[nOffset + 3]);
}

int CTalveroRtpBuffer::ParseRtpHeader(const uint8_t* pRtp, int nSize, int* pnPayloadType, uint16_t* pnSeq,
                                      uint32_t* pnTimestamp, uint32_t* pnSsrc)
{
    if (!pRtp || nSize < RTP_HEADER_SIZE)
        return 0;
    if (pnPayloadType)
        *pnPayloadType = pRtp[1] & 0x7F;
    if (pnSeq)
        *pnSeq = GetUint16(pRtp, 2);
    if (pnTimestamp)
        *pnTimestamp = GetUint32(pRtp, 4);
    if (pnSsrc)
        *pnSsrc = GetUint32(pRtp, 8);
    return pRtp[0] >> 6;
}

void CTalveroRtpBuffer::MakeSilence(uint8_t* pBuffer, int nSize, int nPayloadType)
{
    if (!pBuffer || nSize <= 0)
        return;
    if (nPayloadType == 0) {
        memset(pBuffer, 0xFF, static_cast<size_t>(nSize));
    } else if (nPayloadType == 18) {
        for (int i = 0; i < nSize; ++i)
            pBuffer[i] = G729_SILENCE[i % 10];
    } else {
        memset(pBuffer, 0x55, static_cast<size_t>(nSize));
    }
}

int CTalveroRtpBuffer::GetIndexBySeqNo(int nBaseSeqNo, int nSeqNo, int& nRoundOffSet, int& nHighSeqNo)
{
    if (nBaseSeqNo < 0 || nBaseSeqNo > 65535) {
        Warn("%s : Warning! Set BaseSeqNo size over. (%d)", __func__, nBaseSeqNo);
        return -1;
    }
    if (nSeqNo < 0 || nSeqNo > 65535) {
        Warn("%s : Warning! Sequence number range over. (%d)", __func__, nSeqNo);
        return -1;
    }
    if (nHighSeqNo < 0 || nHighSeqNo > 65535) {
        nHighSeqNo = nBaseSeqNo;
        nRoundOffSet = 0;
    }
    // The distance from the highest sequence number so far, taken the short way round the
    // 16-bit circle: a wrap shows as a small step forward whichever packet follows 65535.
    const int nDelta = static_cast<int16_t>(static_cast<uint16_t>(nSeqNo - nHighSeqNo));
    const int nExtended = nRoundOffSet + nHighSeqNo + nDelta;
    if (nDelta > 0) {
        nRoundOffSet = nExtended - nSeqNo;
        nHighSeqNo = nSeqNo;
    }
    return nExtended - nBaseSeqNo;
}

// ---------------------------------------------------------------- insertion

bool CTalveroRtpBuffer::ReadFrameHeaders(const uint8_t* pFrame, int nLength, FRAME_HEADERS& h)
{
    if (!pFrame || nLength < ETHER_LENGTH)
        return false;
    memcpy(&h.Ethernet, pFrame, sizeof h.Ethernet);
    h.usEtherType = ntohs(h.Ethernet.usType);
    h.nIpOffset = ETHER_LENGTH;
    if (h.usEtherType == ETHERTYPE_VLAN) {
        if (nLength < ETHER_LENGTH + VLAN_TAG)
            return false;
        h.usEtherType = GetUint16(pFrame, ETHER_LENGTH + 2);
        h.nIpOffset += VLAN_TAG;
    }
    if (h.usEtherType != ETHERTYPE_IPV4 || nLength < h.nIpOffset + static_cast<int>(sizeof h.Ip))
        return false;
    memcpy(&h.Ip, pFrame + h.nIpOffset, sizeof h.Ip);
    if ((h.Ip.ucVersionHeaderLength >> 4) != 4)
        return false;
    h.nIpHeaderLength = (h.Ip.ucVersionHeaderLength & 0x0F) * 4;
    h.nTotalLength = ntohs(h.Ip.usTotalLength);
    h.nUdpOffset = h.nIpOffset + h.nIpHeaderLength;
    if (h.nIpHeaderLength < static_cast<int>(sizeof h.Ip) || nLength < h.nUdpOffset + UDP_LENGTH ||
        h.nTotalLength < h.nIpHeaderLength + UDP_LENGTH)
        return false;
    memcpy(&h.Udp, pFrame + h.nUdpOffset, sizeof h.Udp);
    return true;
}

bool CTalveroRtpBuffer::Parse(const uint8_t* pFrame, int nLength, TParsed& p)
{
    FRAME_HEADERS h;
    if (!ReadFrameHeaders(pFrame, nLength, h) || h.Ip.ucProtocol != 17)
        return false;
    const int nUdpLen = ntohs(h.Udp.usLength);
    // The datagram holds the RTP fixed header and lies inside both the IP packet and the frame.
    if (nUdpLen < UDP_LENGTH + RTP_HEADER_SIZE || nUdpLen > h.nTotalLength - h.nIpHeaderLength ||
        h.nUdpOffset + nUdpLen > nLength)
        return false;
    const uint8_t* pRtp = pFrame + h.nUdpOffset + UDP_LENGTH;
    if (pRtp[0] != 0x80)
        return false;
    uint16_t nSeq = 0;
    uint32_t unSsrc = 0;
    int nPt = -1;
    if (ParseRtpHeader(pRtp, nUdpLen - UDP_LENGTH, &nPt, &nSeq, nullptr, &unSsrc) != 2)
        return false;
    if (nPt != 0 && nPt != 8 && nPt != 18)
        return false;
    inet_ntop(AF_INET, &h.Ip.Source, p.szSrc, sizeof p.szSrc);
    inet_ntop(AF_INET, &h.Ip.Destination, p.szDst, sizeof p.szDst);
    p.nSport = ntohs(h.Udp.usSourcePort);
    p.nDport = ntohs(h.Udp.usDestinationPort);
    p.nPayloadType = nPt;
    p.nSeq = nSeq;
    p.unSsrc = unSsrc;
    p.nLength = std::min(nUdpLen - UDP_LENGTH - RTP_HEADER_SIZE, MAX_RTP_DATA);
    p.pRtp = pRtp;
    return true;
}

void CTalveroRtpBuffer::FillData(RTP_DATA& d, const TParsed& p, int nIndex)
{
    memset(&d, 0, sizeof d);
    _StrnCpy_(d.szIP_SRC, sizeof d.szIP_SRC, p.szSrc, sizeof p.szSrc);
    _StrnCpy_(d.szIP_DST, sizeof d.szIP_DST, p.szDst, sizeof p.szDst);
    d.nIndex = nIndex;
    d.nPort_SRC = p.nSport;
    d.nPort_DST = p.nDport;
    d.nPayloadType = p.nPayloadType;
    d.nSeqNo = p.nSeq;
    d.nLength = p.nLength;
    d.unSSRC = p.unSsrc;
    memcpy(d.ucHeader, p.pRtp, RTP_HEADER_SIZE);
    MakeSilence(d.ucData, MAX_RTP_DATA, p.nPayloadType);
    memcpy(d.ucData, p.pRtp + RTP_HEADER_SIZE, static_cast<size_t>(p.nLength));
}

void CTalveroRtpBuffer::RebaseLocked(RTP_INFO& me, RTP_INFO& other, const TParsed& p, int nInterval)
{
    me.nBaseSeqNo = p.nSeq;
    me.nHighSeqNo = -1;
    me.nRoundOffSet = 0;
    me.unSSRC = p.unSsrc;
    me.nPort_SRC = p.nSport;
    me.nPort_DST = p.nDport;
    me.stIP_SRC = p.szSrc;
    me.stIP_DST = p.szDst;
    me.nIntervalFromStart = nInterval;
    other.nPort_SRC = p.nDport;
    other.nPort_DST = p.nSport;
    other.stIP_SRC = p.szDst;
    other.stIP_DST = p.szSrc;
}

CTalveroRtpBuffer::PACKET_TYPE CTalveroRtpBuffer::ClassifyLocked(const TParsed& p, bool& bDrop)
{
    const char* fn = "InsertRtpList";
    bDrop = false;
    bool bNew = true;
    for (const auto& e : m_RtpSsrcMap)
        if (e.second == p.unSsrc)
            bNew = false;
    if (bNew) {
        Log("%s : New SSRC. IP_SRC[%s:%u] IP_DST[%s:%u] SSRC[%u] SeqNo[%d]", fn, p.szSrc, p.nSport, p.szDst, p.nDport,
            p.unSsrc, p.nSeq);
        bool bInserted = false;
        try {
            bInserted = m_RtpSsrcMap.emplace(static_cast<int>(m_RtpSsrcMap.size()) + 1, p.unSsrc).second;
        } catch (...) {
            bInserted = false;
        }
        if (!bInserted) {
            Log("%s : Insert new SSRC fail. IP_SRC[%s:%u] IP_DST[%s:%u] SSRC[%u] SeqNo[%d]", fn, p.szSrc, p.nSport,
                p.szDst, p.nDport, p.unSsrc, p.nSeq);
            bDrop = true;
            return PACKET_TYPE_ETC;
        }
    }
    const size_t nTotal = m_RtpSsrcMap.size();
    if (nTotal == 0) {
        Log("%s : GetTotalSSRC() retrun. IP_SRC[%s:%u] IP_DST[%s:%u] SSRC[%u] SeqNo[%d]", fn, p.szSrc, p.nSport,
            p.szDst, p.nDport, p.unSsrc, p.nSeq);
        bDrop = true;
        return PACKET_TYPE_ETC;
    }
    if (nTotal == 1)
        return p.unSsrc == m_RX.unSSRC ? PACKET_TYPE_RX : PACKET_TYPE_TX;
    if (nTotal == 2) {
        if (m_TX.bStart && !m_RX.bStart)
            return p.unSsrc == m_TX.unSSRC ? PACKET_TYPE_TX : PACKET_TYPE_RX;
        return p.unSsrc == m_RX.unSSRC ? PACKET_TYPE_RX : PACKET_TYPE_TX;
    }
    if (p.unSsrc == m_RX.unSSRC)
        return PACKET_TYPE_RX;
    if (p.unSsrc == m_TX.unSSRC)
        return PACKET_TYPE_TX;
    return PACKET_TYPE_ETC;
}

namespace {

// The interval a direction is re-based with: where the other direction has got to while it
// was alone, and never back over what the direction itself holds.
int RebaseInterval(int nMaxLastInsertIndex, const std::map<int, CTalveroRtpBuffer::RTP_DATA>* pSingle,
                   const std::map<int, CTalveroRtpBuffer::RTP_BUFFER>& paired, bool bStarted)
{
    int n = nMaxLastInsertIndex;
    if (!bStarted)
        return n;
    if (pSingle && !pSingle->empty())
        n = std::max(n, pSingle->rbegin()->first + 1);
    if (!pSingle && !paired.empty())
        n = std::max(n, paired.rbegin()->first + 1);
    return n;
}

}  // namespace

void CTalveroRtpBuffer::HandleEtcLocked(const TParsed& p)
{
    const char* fn = "InsertRtpList";
    if ((m_RX.stIP_SRC == p.szSrc && m_RX.nPort_SRC == p.nSport) ||
        (m_RX.stIP_DST == p.szDst && m_RX.nPort_DST == p.nDport)) {
        int n = RebaseInterval(m_nMaxLastInsertIndex, &m_RtpSingleBufferMap_RX, m_RtpBufferMap, m_RX.bStart);
        RebaseLocked(m_RX, m_TX, p, n);
        m_RX.bUpdate = false;
        m_TX.bUpdate = true;
        Log("%s : ETC Packet. RX new setting. IP_SRC[%s:%u] IP_DST[%s:%u] SSRC[%u] SeqNo[%d] InterverFromStart[%d]", fn,
            p.szSrc, p.nSport, p.szDst, p.nDport, p.unSsrc, p.nSeq, m_RX.nIntervalFromStart);
    } else if ((m_TX.stIP_SRC == p.szSrc && m_TX.nPort_SRC == p.nSport) ||
               (m_TX.stIP_DST == p.szDst && m_TX.nPort_DST == p.nDport)) {
        int n = RebaseInterval(m_nMaxLastInsertIndex, &m_RtpSingleBufferMap_TX, m_RtpBufferMap, m_TX.bStart);
        RebaseLocked(m_TX, m_RX, p, n);
        m_TX.bUpdate = false;
        m_RX.bUpdate = true;
        Log("%s : ETC Packet. TX new setting. IP_SRC[%s:%u] IP_DST[%s:%u] SSRC[%u] SeqNo[%d] InterverFromStart[%d]", fn,
            p.szSrc, p.nSport, p.szDst, p.nDport, p.unSsrc, p.nSeq, m_TX.nIntervalFromStart);
    } else {
        m_RX.bUpdate = true;
        m_TX.bUpdate = true;
        Log("%s : ETC Packet. All new setting. IP_SRC[%s:%u] IP_DST[%s:%u] SSRC[%u] SeqNo[%d]", fn, p.szSrc, p.nSport,
            p.szDst, p.nDport, p.unSsrc, p.nSeq);
    }
}

bool CTalveroRtpBuffer::InsertLocked(const TParsed& p, bool bPaired)
{
    const char* fn = bPaired ? "InsertRtpList" : "InsertRtpListDoubleBuffer";
    // The first packet of the call sets up the direction it belongs to.
    if (!m_RX.bStart && !m_TX.bStart) {
        RTP_INFO& first = (m_RX.stIP_DST.empty() || m_RX.stIP_DST == p.szDst) ? m_RX : m_TX;
        RTP_INFO& other = &first == &m_RX ? m_TX : m_RX;
        RebaseLocked(first, other, p, 0);
    }
    bool bDrop = false;
    const PACKET_TYPE type = ClassifyLocked(p, bDrop);
    if (bDrop)
        return false;
    if (type == PACKET_TYPE_ETC) {
        HandleEtcLocked(p);
        return false;
    }
    RTP_INFO& me = type == PACKET_TYPE_RX ? m_RX : m_TX;
    RTP_INFO& other = type == PACKET_TYPE_RX ? m_TX : m_RX;
    std::map<int, RTP_DATA>* pSingle =
        bPaired ? nullptr : (type == PACKET_TYPE_RX ? &m_RtpSingleBufferMap_RX : &m_RtpSingleBufferMap_TX);
    const char* dir = DirName(type);

    if (!me.bStart || me.bUpdate) {
        const bool bNew = !me.bStart;
        RebaseLocked(me, other, p, RebaseInterval(m_nMaxLastInsertIndex, pSingle, m_RtpBufferMap, me.bStart));
        if (bNew) {
            Log("%s : New %s. SeqNo[%d] SSRC[%u] IntervalFromStart[%d] SRC_IP[%s:%d] DST_IP[%s:%d]", fn, dir, p.nSeq,
                p.unSsrc, me.nIntervalFromStart, p.szSrc, p.nSport, p.szDst, p.nDport);
            Log("%s : %s Make silence IntervalFromStart[%d]", fn, dir, me.nIntervalFromStart);
            // The direction that starts later begins with silence up to where the other is.
            for (int i = 0; pSingle && i < me.nIntervalFromStart; ++i) {
                RTP_DATA d;
                FillData(d, p, i);
                d.nSeqNo = -1;
                d.unSSRC = 0;
                memset(d.ucHeader, 0, sizeof d.ucHeader);
                MakeSilence(d.ucData, MAX_RTP_DATA, p.nPayloadType);
                (*pSingle)[i] = d;
                Log("%s : %s Make silence Index[%d] SeqNo[%d] PayloadType[%d] Length[%d] SSRC[%u] IP SRC[%s:%d] "
                    "DST[%s:%d]",
                    fn, dir, i, d.nSeqNo, d.nPayloadType, d.nLength, d.unSSRC, d.szIP_SRC, d.nPort_SRC, d.szIP_DST,
                    d.nPort_DST);
            }
        } else {
            Log("%s : Update %s. SeqNo[%d] SSRC[%u] IntervalFromStart[%d] SRC_IP[%s:%d] DST_IP[%s:%d]", fn, dir, p.nSeq,
                p.unSsrc, me.nIntervalFromStart, p.szSrc, p.nSport, p.szDst, p.nDport);
        }
        me.bStart = true;
        me.bUpdate = false;
    }

    const int nIndex = GetIndexBySeqNo(me.nBaseSeqNo, p.nSeq, me.nRoundOffSet, me.nHighSeqNo) + me.nIntervalFromStart;
    if (pSingle) {
        FillData((*pSingle)[nIndex], p, nIndex);
        ++me.nCount;
        me.nLastInsertIndex = nIndex;
        if (!(m_RX.bStart && m_TX.bStart))
            m_nMaxLastInsertIndex = std::max(m_nMaxLastInsertIndex, nIndex);
        return true;
    }
    auto it = m_RtpBufferMap.find(nIndex);
    if (it == m_RtpBufferMap.end()) {
        try {
            RTP_BUFFER slot;
            memset(&slot, 0, sizeof slot);
            slot.nIndex = nIndex;
            RTP_DATA& silent = type == PACKET_TYPE_RX ? slot.TX : slot.RX;
            FillData(silent, p, nIndex);
            silent.nSeqNo = -1;
            silent.unSSRC = 0;
            memset(silent.ucHeader, 0, sizeof silent.ucHeader);
            MakeSilence(silent.ucData, MAX_RTP_DATA, p.nPayloadType);
            it = m_RtpBufferMap.emplace(nIndex, slot).first;
        } catch (...) {
            Log("%s : %s. Insert fail. FileName[%s] SeqNo[%d] Index[%d] SSRC[%u] IP SRC[%s:%d] DST[%s:%d]", fn, dir,
                me.stFileName.c_str(), p.nSeq, nIndex, p.unSsrc, p.szSrc, p.nSport, p.szDst, p.nDport);
            throw std::runtime_error(std::string(fn) + ": Exception");
        }
        m_nMaxLastInsertIndex = nIndex;
    }
    if (type == PACKET_TYPE_RX) {
        FillData(it->second.RX, p, nIndex);
        it->second.nRxDataSaveIs = 1;
    } else {
        FillData(it->second.TX, p, nIndex);
        it->second.nTxDataSaveIs = 1;
    }
    ++me.nCount;
    me.nLastInsertIndex = nIndex;
    return true;
}

bool CTalveroRtpBuffer::InsertRtpListDoubleBuffer(const uint8_t* pFrame, int nLength)
{
    TParsed p;
    if (!Parse(pFrame, nLength, p))
        return false;
    CSafeCS cs(m_bLockReady ? &m_Lock : nullptr);
    return InsertLocked(p, false);
}

bool CTalveroRtpBuffer::InsertRtpList(const uint8_t* pFrame, int nLength)
{
    TParsed p;
    if (!Parse(pFrame, nLength, p))
        return false;
    CSafeCS cs(m_bLockReady ? &m_Lock : nullptr);
    return InsertLocked(p, true);
}

// ---------------------------------------------------------------- readers

int CTalveroRtpBuffer::DrainLocked(std::map<int, RTP_DATA>& map, RTP_INFO& info, const char* pszDir,
                                   uint8_t* pBuffer, int nSize, bool bHeader, const char* pszFunc)
{
    int n = 0;
    if (!pBuffer || nSize <= 0)
        return 0;
    while (!map.empty()) {
        auto it = map.begin();
        const RTP_DATA& d = it->second;
        const int nNeed = d.nLength + (bHeader ? RTP_HEADER_SIZE : 0);
        if (n + nNeed > nSize)
            break;
        if (it->first > info.nLastGetIndex + 1) {
            const RTP_DATA& b = info.TmpRtpData;
            Log("%s : FileName[%s] %s Loss packet. RTP_DATA(Before) : SeqNo[%d] Index[%d] SSRC[%u] IP SRC[%s:%d] "
                "DST[%s:%d]",
                pszFunc, info.stFileName.c_str(), pszDir, b.nSeqNo, b.nIndex, b.unSSRC, b.szIP_SRC, b.nPort_SRC,
                b.szIP_DST, b.nPort_DST);
        }
        if (bHeader) {
            memcpy(pBuffer + n, d.ucHeader, RTP_HEADER_SIZE);
            n += RTP_HEADER_SIZE;
        }
        memcpy(pBuffer + n, d.ucData, static_cast<size_t>(d.nLength));
        n += d.nLength;
        info.TmpRtpData = d;
        info.nLastGetIndex = it->first;
        map.erase(it);
    }
    return n;
}

int CTalveroRtpBuffer::GetRtp_SingleBuffer_RX(uint8_t* pBuffer, int nSize)
{
    CSafeCS cs(m_bLockReady ? &m_Lock : nullptr);
    return DrainLocked(m_RtpSingleBufferMap_RX, m_RX, "RX", pBuffer, nSize, true, __func__);
}

int CTalveroRtpBuffer::GetRtp_SingleBuffer_TX(uint8_t* pBuffer, int nSize)
{
    CSafeCS cs(m_bLockReady ? &m_Lock : nullptr);
    return DrainLocked(m_RtpSingleBufferMap_TX, m_TX, "TX", pBuffer, nSize, true, __func__);
}

int CTalveroRtpBuffer::GetRtpData_SingleBuffer_RX(uint8_t* pBuffer, int nSize)
{
    CSafeCS cs(m_bLockReady ? &m_Lock : nullptr);
    return DrainLocked(m_RtpSingleBufferMap_RX, m_RX, "RX", pBuffer, nSize, false, __func__);
}

int CTalveroRtpBuffer::GetRtpData_SingleBuffer_TX(uint8_t* pBuffer, int nSize)
{
    CSafeCS cs(m_bLockReady ? &m_Lock : nullptr);
    return DrainLocked(m_RtpSingleBufferMap_TX, m_TX, "TX", pBuffer, nSize, false, __func__);
}

int CTalveroRtpBuffer::PairedReadLocked(bool bRx, int nMaxCount, uint8_t* pBuffer, int nSize, const char* pszFunc)
{
    RTP_INFO& info = bRx ? m_RX : m_TX;
    int n = 0, nSlots = 0;
    if (!pBuffer || nSize <= 0)
        return 0;
    for (const auto& e : m_RtpBufferMap) {
        if (nSlots >= nMaxCount)
            break;
        const RTP_DATA& d = bRx ? e.second.RX : e.second.TX;
        const bool bPresent = bRx ? e.second.nRxDataSaveIs == 1 : e.second.nTxDataSaveIs == 1;
        if (n + d.nLength > nSize)
            break;
        if (!bPresent || e.first > info.nLastGetIndex + 1) {
            const RTP_DATA& b = info.TmpRtpData;
            Log("%s : FileName[%s] %s Loss packet. RTP_DATA(Before) : SeqNo[%d] Index[%d] SSRC[%u] IP SRC[%s:%d] "
                "DST[%s:%d]",
                pszFunc, info.stFileName.c_str(), bRx ? "RX" : "TX", b.nSeqNo, b.nIndex, b.unSSRC, b.szIP_SRC,
                b.nPort_SRC, b.szIP_DST, b.nPort_DST);
        }
        memcpy(pBuffer + n, d.ucData, static_cast<size_t>(d.nLength));
        n += d.nLength;
        info.TmpRtpData = d;
        info.nLastGetIndex = e.first;
        ++nSlots;
    }
    return n;
}

int CTalveroRtpBuffer::GetRtpData_RX(int nMaxCount, uint8_t* pBuffer, int nSize)
{
    CSafeCS cs(m_bLockReady ? &m_Lock : nullptr);
    return PairedReadLocked(true, nMaxCount, pBuffer, nSize, __func__);
}

int CTalveroRtpBuffer::GetRtpData_TX(int nMaxCount, uint8_t* pBuffer, int nSize)
{
    CSafeCS cs(m_bLockReady ? &m_Lock : nullptr);
    return PairedReadLocked(false, nMaxCount, pBuffer, nSize, __func__);
}

void CTalveroRtpBuffer::ClearRtpList()
{
    CSafeCS cs(m_bLockReady ? &m_Lock : nullptr);
    m_RtpBufferMap.clear();
}

void CTalveroRtpBuffer::DeleteRtpList(int nCount)
{
    CSafeCS cs(m_bLockReady ? &m_Lock : nullptr);
    for (int i = 0; i < nCount && !m_RtpBufferMap.empty(); ++i)
        m_RtpBufferMap.erase(m_RtpBufferMap.begin());
}

int CTalveroRtpBuffer::GetRtpListCount()
{
    CSafeCS cs(m_bLockReady ? &m_Lock : nullptr);
    return static_cast<int>(m_RtpBufferMap.size());
}

// ---------------------------------------------------------------- gaps

void CTalveroRtpBuffer::MakeSilenceLocked(std::map<int, RTP_DATA>& map, RTP_INFO& info, const char* pszDir,
                                          const char* pszFunc)
{
    Log("%s : %s Total[%d] Last Insert Index[%d]", pszFunc, pszDir, static_cast<int>(map.size()),
        info.nLastInsertIndex);
    if (map.empty())
        return;
    // From the highest entry (a late packet may have been inserted last) down to the first
    // place not yet handed out.
    const int nTop = map.rbegin()->first;
    const int nLow = std::max(1, info.nLastGetIndex + 1);
    for (int i = nTop; i >= nLow; --i) {
        if (map.count(i))
            continue;
        auto next = map.upper_bound(i);
        if (next == map.end())
            continue;
        RTP_DATA d;
        memset(&d, 0, sizeof d);
        const RTP_DATA& h = next->second;
        memcpy(d.szIP_SRC, h.szIP_SRC, sizeof d.szIP_SRC);
        memcpy(d.szIP_DST, h.szIP_DST, sizeof d.szIP_DST);
        d.nPort_SRC = h.nPort_SRC;
        d.nPort_DST = h.nPort_DST;
        d.unSSRC = h.unSSRC;
        d.nPayloadType = h.nPayloadType;
        d.nLength = h.nLength;
        d.nSeqNo = -1;
        d.nIndex = i;
        MakeSilence(d.ucData, MAX_RTP_DATA, d.nPayloadType);
        map.emplace(i, d);
        Log("%s : FileName[%s] %s Loss packet. SeqNo[%d] Index[%d] SSRC[%u] IP SRC[%s:%d] DST[%s:%d]", pszFunc,
            info.stFileName.c_str(), pszDir, d.nSeqNo, i, d.unSSRC, d.szIP_SRC, d.nPort_SRC, d.szIP_DST, d.nPort_DST);
    }
}

void CTalveroRtpBuffer::LossPacketMakeSilence_RX()
{
    CSafeCS cs(m_bLockReady ? &m_Lock : nullptr);
    MakeSilenceLocked(m_RtpSingleBufferMap_RX, m_RX, "RX", __func__);
}

void CTalveroRtpBuffer::LossPacketMakeSilence_TX()
{
    CSafeCS cs(m_bLockReady ? &m_Lock : nullptr);
    MakeSilenceLocked(m_RtpSingleBufferMap_TX, m_TX, "TX", __func__);
}

void CTalveroRtpBuffer::LossPacketMakeSilence()
{
    LossPacketMakeSilence_RX();
    LossPacketMakeSilence_TX();
}

// ---------------------------------------------------------------- counts, SSRCs, names

int CTalveroRtpBuffer::GetListCount_RX()
{
    CSafeCS cs(m_bLockReady ? &m_Lock : nullptr);
    return static_cast<int>(m_RtpSingleBufferMap_RX.size());
}

int CTalveroRtpBuffer::GetListCount_TX()
{
    CSafeCS cs(m_bLockReady ? &m_Lock : nullptr);
    return static_cast<int>(m_RtpSingleBufferMap_TX.size());
}

bool CTalveroRtpBuffer::IsNewSSRC(unsigned int unSSRC)
{
    CSafeCS cs(m_bLockReady ? &m_Lock : nullptr);
    for (const auto& e : m_RtpSsrcMap)
        if (e.second == unSSRC)
            return false;
    return true;
}

bool CTalveroRtpBuffer::InsertSSRC(unsigned int unSSRC)
{
    CSafeCS cs(m_bLockReady ? &m_Lock : nullptr);
    try {
        return m_RtpSsrcMap.emplace(static_cast<int>(m_RtpSsrcMap.size()) + 1, unSSRC).second;
    } catch (...) {
        return false;
    }
}

int CTalveroRtpBuffer::GetTotalSSRC()
{
    CSafeCS cs(m_bLockReady ? &m_Lock : nullptr);
    return static_cast<int>(m_RtpSsrcMap.size());
}

void CTalveroRtpBuffer::SetFileName(const std::string& stName)
{
    CSafeCS cs(m_bLockReady ? &m_Lock : nullptr);
    const size_t nAt = stName.size() >= 4 ? stName.size() - 4 : 0;
    m_RX.stFileName = stName.substr(0, nAt) + "_RX" + stName.substr(nAt);
    m_TX.stFileName = stName.substr(0, nAt) + "_TX" + stName.substr(nAt);
}

std::string CTalveroRtpBuffer::GetFileName_RX()
{
    CSafeCS cs(m_bLockReady ? &m_Lock : nullptr);
    return m_RX.stFileName;
}

std::string CTalveroRtpBuffer::GetFileName_TX()
{
    CSafeCS cs(m_bLockReady ? &m_Lock : nullptr);
    return m_TX.stFileName;
}
