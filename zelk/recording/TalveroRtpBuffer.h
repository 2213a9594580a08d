// CTalveroRtpBuffer: the RTP packets of one call put back in sequence order, separately for
// the call's two directions (RX, TX), with the direction that starts later aligned by
// silence, handed back in order with or without their headers for mixing into a file. GV
// holds one per channel; the buffer replay (recording.h) feeds and drains it.
//
// Frames are classified by SSRC: the first SSRC is RX, the second TX, a third and later one
// is ETC (re-bases the direction whose addresses it shares and is not stored). A packet's
// place is its sequence number extended over wraps relative to the direction's first packet:
// a wrap is seen whether or not sequence number 0 arrives, and a packet that arrives after
// later ones (even before the first) goes back to its place in time.
//
// Every public operation holds the buffer's own mutex.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

#include "FileLog.h"

// Formats into the destination, never more than its size including the terminating zero.
int _Sprintf_(char* pszDest, size_t nDestSize, const char* pszFormat, ...) __attribute__((format(printf, 3, 4)));
// Copies at most nCount characters, never more than the destination's size, always terminated.
char* _StrnCpy_(char* pszDest, size_t nDestSize, const char* pszSource, size_t nCount);

class CTalveroRtpBuffer {
public:
    class CSafeCS {
    public:
        explicit CSafeCS(pthread_mutex_t* pLock) : m_pLock(pLock)
        {
            if (m_pLock)
                pthread_mutex_lock(m_pLock);
        }
        ~CSafeCS()
        {
            if (m_pLock)
                pthread_mutex_unlock(m_pLock);
        }
        CSafeCS(const CSafeCS&) = delete;
        CSafeCS& operator=(const CSafeCS&) = delete;

    private:
        pthread_mutex_t* m_pLock;
    };

    enum PACKET_TYPE { PACKET_TYPE_RX = 1, PACKET_TYPE_TX = 2, PACKET_TYPE_ETC = 3 };

    // Wire layouts of a captured frame: network byte order, no padding (read the 16-bit
    // fields with ntohs). Frames are copied into them, never cast, so alignment never matters.
    struct ETHERNET_HEADER {
        uint8_t ucDestination[6];
        uint8_t ucSource[6];
        uint16_t usType;
    } __attribute__((packed));
    struct IP_ADDRESS {
        uint8_t ucByte1;
        uint8_t ucByte2;
        uint8_t ucByte3;
        uint8_t ucByte4;
    };
    struct IP_HEADER {
        uint8_t ucVersionHeaderLength;  // version (high nibble), length in 32-bit words (low)
        uint8_t ucTypeOfService;
        uint16_t usTotalLength;
        uint16_t usIdentification;
        uint16_t usFlagsFragmentOffset;
        uint8_t ucTimeToLive;
        uint8_t ucProtocol;
        uint16_t usChecksum;
        IP_ADDRESS Source;
        IP_ADDRESS Destination;
    } __attribute__((packed));
    struct UDP_HEADER {
        uint16_t usSourcePort;
        uint16_t usDestinationPort;
        uint16_t usLength;
        uint16_t usChecksum;
    } __attribute__((packed));

    // The headers of a captured frame of nLength bytes and where they lie.
    struct FRAME_HEADERS {
        ETHERNET_HEADER Ethernet;
        IP_HEADER Ip;
        UDP_HEADER Udp;  // the first 8 bytes after the IP header (a TCP header's ports too)
        uint16_t usEtherType;  // after an 802.1Q tag when there is one
        int nIpOffset;         // 14, or 18 after a tag
        int nIpHeaderLength;   // IHL x 4, at least 20
        int nTotalLength;      // the IP packet's total length, at least IHL + 8
        int nUdpOffset;
    };
    // Copies the Ethernet header (an 802.1Q tag after the addresses skipped), the IPv4 header
    // and the 8 bytes after it out of the frame. False (nothing read past nLength) when the
    // frame carries no IPv4 packet or these headers are not whole in it.
    static bool ReadFrameHeaders(const uint8_t* pFrame, int nLength, FRAME_HEADERS& h);

    static constexpr int MAX_RTP_DATA = 200;
    static constexpr int RTP_HEADER_SIZE = 12;

    struct RTP_DATA {
        char szIP_SRC[20];
        char szIP_DST[20];
        int nIndex;
        int nPort_SRC;
        int nPort_DST;
        int nPayloadType;
        int nSeqNo;  // -1 for a silence entry
        int nLength;
        unsigned int unSSRC;
        uint8_t ucHeader[RTP_HEADER_SIZE];
        uint8_t ucData[MAX_RTP_DATA];
    };

    struct RTP_BUFFER {
        int nIndex;
        int nRxDataSaveIs;
        int nTxDataSaveIs;
        RTP_DATA RX;
        RTP_DATA TX;
    };

    struct RTP_INFO {
        bool bStart;
        bool bUpdate;
        int nCount;
        int nRoundOffSet;     // wrap offset of the highest sequence number so far (k x 65536)
        int nBaseSeqNo;
        int nHighSeqNo;       // the highest sequence number so far (16 bits), -1 before
        unsigned int unSSRC;
        int nIntervalFromStart;
        int nLastGetIndex;
        int nLastInsertIndex;
        int nPort_SRC;
        int nPort_DST;
        std::string stIP_SRC;
        std::string stIP_DST;
        std::string stFileName;
        RTP_DATA TmpRtpData;
    };

    CTalveroRtpBuffer();
    ~CTalveroRtpBuffer();
    CTalveroRtpBuffer(const CTalveroRtpBuffer&) = delete;
    CTalveroRtpBuffer& operator=(const CTalveroRtpBuffer&) = delete;

    void InitVariable(bool bFirst);
    // Root of the buffer's own log ("RTP_BUFF_DEBUG"); nothing is logged without one.
    void SetLogPath(const std::string& stRoot);

    // One captured frame of nLength bytes (nothing is read past them): single mode stores it
    // in the RX or TX map, paired mode in the slot of its index. True when stored.
    bool InsertRtpListDoubleBuffer(const uint8_t* pFrame, int nLength);
    bool InsertRtpList(const uint8_t* pFrame, int nLength);

    // Single mode: drain one direction in index order into the buffer (12-byte header and
    // payload, or payload only); stop before the first packet that would not fit. Bytes written.
    int GetRtp_SingleBuffer_RX(uint8_t* pBuffer, int nSize);
    int GetRtp_SingleBuffer_TX(uint8_t* pBuffer, int nSize);
    int GetRtpData_SingleBuffer_RX(uint8_t* pBuffer, int nSize);
    int GetRtpData_SingleBuffer_TX(uint8_t* pBuffer, int nSize);

    // Paired mode: the payloads of one direction in index order, slots kept.
    int GetRtpData_RX(int nMaxCount, uint8_t* pBuffer, int nSize);
    int GetRtpData_TX(int nMaxCount, uint8_t* pBuffer, int nSize);
    void ClearRtpList();
    void DeleteRtpList(int nCount);
    int GetRtpListCount();  // slots of the paired map

    // Fill the gaps of the single-mode maps with silence entries.
    void LossPacketMakeSilence_RX();
    void LossPacketMakeSilence_TX();
    void LossPacketMakeSilence();

    int GetListCount_RX();
    int GetListCount_TX();
    bool IsNewSSRC(unsigned int unSSRC);
    bool InsertSSRC(unsigned int unSSRC);
    int GetTotalSSRC();
    void SetFileName(const std::string& stName);
    std::string GetFileName_RX();
    std::string GetFileName_TX();
    std::string GetLastErrorMsg();

    static void MakeSilence(uint8_t* pBuffer, int nSize, int nPayloadType);
    // The index of a sequence number relative to the base; the wrap offset and the highest
    // sequence number so far (nHighSeqNo, -1 at the first) are carried from call to call.
    // -1 (with a warning) when the base or the sequence number is outside 0..65535.
    int GetIndexBySeqNo(int nBaseSeqNo, int nSeqNo, int& nRoundOffSet, int& nHighSeqNo);

    static uint16_t GetUint16(const uint8_t* pBuf, int nOffset);
    static uint32_t GetUint32(const uint8_t* pBuf, int nOffset);
    static int ParseRtpHeader(const uint8_t* pRtp, int nSize, int* pnPayloadType, uint16_t* pnSeq,
                              uint32_t* pnTimestamp, uint32_t* pnSsrc);

private:
    struct TParsed;  // one frame's fields
    bool Parse(const uint8_t* pFrame, int nLength, TParsed& p);
    PACKET_TYPE ClassifyLocked(const TParsed& p, bool& bDrop);
    void ResetInfo(RTP_INFO& info);
    void RebaseLocked(RTP_INFO& me, RTP_INFO& other, const TParsed& p, int nInterval);
    void StartDirectionLocked(PACKET_TYPE type, const TParsed& p, std::map<int, RTP_DATA>* pSingle);
    void FillData(RTP_DATA& d, const TParsed& p, int nIndex);
    void HandleEtcLocked(const TParsed& p);
    int IndexLocked(RTP_INFO& info, const TParsed& p);
    int DrainLocked(std::map<int, RTP_DATA>& map, RTP_INFO& info, const char* pszDir, uint8_t* pBuffer, int nSize,
                    bool bHeader, const char* pszFunc);
    void MakeSilenceLocked(std::map<int, RTP_DATA>& map, RTP_INFO& info, const char* pszDir, const char* pszFunc);
    int PairedReadLocked(bool bRx, int nMaxCount, uint8_t* pBuffer, int nSize, const char* pszFunc);
    bool InsertLocked(const TParsed& p, bool bPaired);
    void Log(const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));
    void Warn(const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));

    pthread_mutex_t m_Lock;
    bool m_bLockReady = false;
    CFileLog m_Log;
    std::string m_stLastErrorMsg;
    char m_szLastErrorMsg[256];
    int m_nLogCh = 999;
    int m_nMaxLastInsertIndex = 0;
    std::string m_stLogName;
    RTP_INFO m_RX;
    RTP_INFO m_TX;
    std::map<int, RTP_BUFFER> m_RtpBufferMap;
    std::map<int, unsigned int> m_RtpSsrcMap;
    std::map<int, RTP_DATA> m_RtpSingleBufferMap_RX;
    std::map<int, RTP_DATA> m_RtpSingleBufferMap_TX;
};
