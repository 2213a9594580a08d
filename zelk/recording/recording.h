// The recording engine: the capture thread that matches captured RTP packets to channels and
// appends their audio to the channel's open file, a recording's start and stop with its files,
// folders, header and events, live audio forwarding to the channel's listeners, the conversion
// thread (sox) and the catalogue row. This header is all another part of ZELK may include; the
// data model is the core's (SonmarConf.h).
//
// Locking: every channel has a mutex of the engine's own. A start, a stop and every append to
// the channel's file take it, so a file is never written after it was closed. Callers hold
// no engine lock when they call in.
#pragma once

#include <pcap/pcap.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "SonmarConf.h"
#include "zelkcore.h"

// 1 while the channel's recording file is open (channel number as index).
extern std::atomic<int> rFileChk[MAX_CHANNEL];

// ---------------------------------------------------------------- capture
// The capture thread (thread row 14): live capture on GConfig.szLanCardName with the filter
// " ip"; a capture that cannot be opened or filtered ends the process with status 1. Returns
// when the capture fails or a stop is requested (ZelkRequestStop).
void* SipProcessThread(void* arg);

// The capture callback: checks the frame, finds the channel by its UDP port pair (own port =
// destination, far port = source) among the channels that record, and hands it on.
void got_packet(u_char* args, const struct pcap_pkthdr* header, const u_char* packet);
// The normal path for one frame of channel ch: appends the RTP payload (the whole packet for
// SRTP) to the channel's open file. Returns 1 when something was appended, else 0.
int Sonmar_New_Record_GetPacket(int ch, const struct pcap_pkthdr* header, const u_char* packet);
// Announce mode: one RTP packet (nLen bytes) of a plain call, direction 1 (far end to
// recorder) or 2 (recorder to far end); both directions are written mixed. The source
// address is not used.
void Sonmar_RtpPacketSIP_AnnounceRecord(int ch, const unsigned char* pRtp, int nLen, const char* pszSrc,
                                        int nDirection);
// Decodes the 12-byte RTP fixed header; returns the version (0 when size is below 12).
int ParseRtpHeader(const u_char* pRtp, int nSize, int* pnPayloadType, uint16_t* pnSeq, uint32_t* pnTimestamp,
                   uint32_t* pnSsrc);
// Big-endian 16- and 32-bit values at a byte offset.
uint16_t GetUint16(const u_char* pBuf, int nOffset);
uint32_t GetUint32(const u_char* pBuf, int nOffset);

// Where frames come from: the live interface (the capture thread) or a capture file (tests,
// the benchmark). Both hand every frame to got_packet.
class CCaptureSource {
public:
    // Live capture: snapshot 65535, not promiscuous, 20 ms read time-out, a kernel buffer of
    // CAPTURE_BUFFER_BYTES. Null with the library's error text.
    static std::unique_ptr<CCaptureSource> Live(const char* pszDevice, std::string& stErr);
    // A capture file, every frame as it stands (no filter). Null with the error text.
    static std::unique_ptr<CCaptureSource> File(const char* pszPath, std::string& stErr);
    ~CCaptureSource();
    // Compiles the filter expression (not optimised, netmask 0xFFFFFF) and installs it. 0, or
    // 1 when it does not compile, 2 when it cannot be installed (stErr: the library's text).
    int SetFilter(const char* pszExpr, std::string& stErr);
    CCaptureSource(const CCaptureSource&) = delete;
    CCaptureSource& operator=(const CCaptureSource&) = delete;

    // Hands frames to the callback until the file ends, the capture fails or a stop is
    // requested. Returns the number of frames handed on, or -1 after a capture error.
    long Run(pcap_handler fnHandler = got_packet, u_char* pUser = nullptr);
    const std::string& LastError() const { return m_stErr; }

private:
    explicit CCaptureSource(pcap_t* p, bool bLive) : m_p(p), m_bLive(bLive) {}
    pcap_t* m_p;
    bool m_bLive;
    std::string m_stErr;
};

// ---------------------------------------------------------------- recording life cycle
// Opens a recording on the channel: 1 when opened, 0 when the channel does not record or
// already records, -1 when the temporary file cannot be created.
int Sonmar_New_Record_Start(int ch, const char* pszCaller);
// Sonmar_New_Record_Start only while the channel's call has its port pair (PortNo and
// RemotePortNo at least 1), decided under the same hold of the channel's mutex: -2 when it
// has not, else as Sonmar_New_Record_Start. The HTTP start of a channel that keeps every call.
int StartRecordingOfKnownCall(int ch, const char* pszCaller);
// Runs fn under the channel's mutex (the one start, stop and every append take), telling it
// whether a recording is open, and returns what fn returns (0 for no channel). For changes
// of the call's flags that must not interleave with a start or stop; fn must not start or
// stop a recording itself.
int RecordingChannelLocked(int ch, const std::function<int(bool bRecording)>& fn);
// Names, paths and start fields of a new recording, and its folders. Returns 1.
int Sonmar_StartSeting(int ch);
// Creates /var/<top>/<part>/<date>/<hour>; 1, or -1 when a level cannot be made.
int SetFolder(int nIndex, const char* pszTop, const char* pszPart, const char* pszDate, const char* pszHour);
// The file-name suffix the FILENAME_PATTERN letters give for the channel's call.
std::string CombinationFileName(int ch);
// Appends to the channel's open file (nothing when none is open). Returns 0.
int Sonmar_CfileWrite(int ch, const void* pData, int nCount);
// Stops the channel's recording and ends the call's data: 1 when a recording was stopped,
// 0 when none was open.
int Sonmar_New_Record_Stop(int ch, const char* pszCaller);
// The HTTP stop: the same, but the call's data, ports and listeners stay for the rest of
// the call, and the pause is lifted.
int Sonmar_New_Record_Stop_CCS(int ch, const char* pszCaller);
// From the answer of a module's call until its ACK (bHold): packets of the call that the
// capture sees before the recording starts are kept (about 2 s; in announce mode those of both
// directions) and go first, in the order captured, through their path when it starts (the
// normal path's file append, or the announce path's frame stores and mixer), so that audio
// sent right after the ACK is not lost while a busy SIP thread handles it. !bHold drops them
// (the call ended unacknowledged). Only for a channel that records.
void RecordingHoldUntilStart(int ch, bool bHold);
// A module's new call takes the channel (bTaking, before its first field is written) until its
// answer has been held or not (RecordingHoldUntilStart): a directory reload meanwhile leaves the
// channel alone, as it does a held or recording one.
void RecordingTakeCall(int ch, bool bTaking);
// Per-call reset of the channel's call data, flags, ports and listeners. Returns 1.
int InitRecordingInfo(int ch);
// Moves at every per-call reset of the channel (the end of its call): an announcement that
// started in a call ends with it.
uint32_t RecordingCallSerial(int ch);

// The conversion thread (thread row 2) and its pool: as many workers as processors ZELK may
// run on take finished files from the file-name ring back to back and convert each with sox
// (SOX_OPTION) into the recording folder, then queue its catalogue row. Recordings whose
// names the full ring refused, or that an earlier run left, are found in the temporary tree.
void* ConvertProcessingThread(void* arg);

// ---------------------------------------------------------------- catalogue
// For a finished recording: builds its SM_RECFILE row into row when it is kept and longer than
// 8000 bytes (true; the caller queues it once the file is in place), removes its temporary
// file when it is not kept.
bool MakeQuery(int ch, TSqlItem& row);

// ---------------------------------------------------------------- live listening
// Every captured RTP packet of a recorded call goes to this UDP port of each listener.
inline constexpr int LIVE_AUDIO_PORT = 5800;
// A listen request is refused while the call has recorded fewer bytes than this.
inline constexpr unsigned int LISTEN_MIN_BYTES = 1001;
// Results of a listen request (the digit of the live-listen server's reply).
enum : int {
    LISTEN_STARTED = 1,     // the address holds a slot of the channel
    LISTEN_NO_CHANNEL = 2,  // no such channel
    LISTEN_NO_CALL = 3,     // no call being recorded (or fewer than LISTEN_MIN_BYTES so far)
    LISTEN_FULL = 4,        // five other listeners
};
// Registers the address (dotted IPv4 text) as a listener of the channel's call. An address
// that already listens keeps its one slot; a new one takes the first free slot.
int ForwardListenStart(int ch, const char* pszIp);
// Frees the slot the address holds; 1 when it held one, else 0. MON becomes 0 with the last.
int ForwardListenStop(int ch, const char* pszIp);
// Sends one datagram (flag only logged). 1 when handed to the system, -1 on a refused
// argument or a socket or send failure (the shared socket is then made anew at the next send).
int Sonmar_TSC(int flag, const char* IP_Addr, int PORT, const unsigned char* RTP_DATA, int RTP_LENGTH);

// ---------------------------------------------------------------- SRTP of calls
// Sets up the SRTP libraries once at start-up (libsrtp2, and the "driver" debug module on the
// ARIA side, then the lists of debug modules): 1, or 0 after logging the failure.
int SrtpLibraryInit();
// Makes sure the channel's receive context for the current call exists, made from FRTPKEY
// (SRTP_YN 1 AES, else ARIA) for the SSRC of SSRC; made again when either has changed.
// 1 when it exists, 0 on any failure (logged; a bad key once per call and key).
int Sonmar_CreateSRtp(int ch);
// Decrypts one SRTP packet of the channel's call (capture thread, channel mutex held): the
// captured 12-byte header then the clear bytes into pOut; returns the clear length (the input
// length minus the tag), or 0 when nothing was written.
int Sonmar_DecodeSRtp(int ch, const unsigned char* pPacket, int nLen, unsigned char* pOut, int nOutSize);
// The SRTP library's name of a status code ("ok", "replay_fail", ... "Unknown").
const char* GetErrorStatusMsg(int nStatus);

// ---------------------------------------------------------------- directory reload
// The guard a directory reload loads each channel through (SetChannelReloadGuard): runs fn
// under the channel's mutex, telling whether a call is being recorded on the channel, is taking
// it (RecordingTakeCall), or was answered and is held for its start (RecordingHoldUntilStart).
void RecordingChannelReloadGuard(int ch, TChannelLoadFn fn, void* ctx);

// ---------------------------------------------------------------- mixing
// Mixes count bytes of two G.711 streams (mu-law when the payload type is 0, else A-law) with
// a gain of 2 into mu-law output. Returns 0.
int Sonmar_Mixing(const unsigned char* pIn1, const unsigned char* pIn2, unsigned char* pOut, int nCount,
                  int nPayloadType);
// The sample times the gain, truncated toward zero and saturated to 16 bits.
int Sonmar_Amplification(int nSample, double dGain);

// ---------------------------------------------------------------- channel buffers and events
// GV's per-channel packet and RTP buffers (one per channel number) and the channel event
// lists' locks are made with the process; this points GV at them and gives the RTP buffers
// their log root. Idempotent.
void Sonmar_InitChannelBuffers(const char* pszLogRoot);

// Channel events, queued per list (channel modulo 100) and carried out by that list's worker.
enum ESonmarEvent {
    SONMAR_EVENT_IDLE = 0,
    SONMAR_EVENT_START = 1,
    SONMAR_EVENT_STOP = 2,
    SONMAR_EVENT_CALL_KIND = 3,
    SONMAR_EVENT_CUST_NUM = 4,
    SONMAR_EVENT_STOP_CCS = 5,
};
struct TSonmarEvent {
    int nChNo;
    ESonmarEvent Event;
    char szInfo[50];
    char szCalledFunction[50];  // the requester, at most 49 characters kept
};
struct ThreadVariable {
    pthread_t hHandle;
    std::atomic<bool> bThreadStop;
};
extern ThreadVariable GThreadList[MAX_EVENT_LIST];
// Append one event to list ch % 100 (nothing for a negative channel). Return 1.
int Sonmar_MakeEvent_Start(int ch, const char* pszCalledFunction);
int Sonmar_MakeEvent_Stop(int ch, const char* pszCalledFunction);
int Sonmar_MakeEvent_Stop_CCS(int ch, const char* pszCalledFunction);
// Events waiting in one list.
int Sonmar_EventCount(int nList);
// The worker of one list (the argument points to its number, 0..99; another number ends the
// process with status 1): carries out the list's events in order until GThreadList[n]
// .bThreadStop is set, then returns 0. ZELK starts none: its recordings start and stop
// directly.
void* Sonmar_Thread_Event_Queue(void* pArg);

// ---------------------------------------------------------------- buffer replay
// Dumps the channel's packet buffer to its file, feeds the file's records (frames) to the
// channel's RTP buffer and removes the file. Returns the records fed, -1 for no channel.
int Sonmar_GetPacketBufferData(int ch);
// Drains the channel's RTP buffer into its open recording file: an SRTP call's RX packets
// whole, a plain call's two directions mixed. Returns the bytes appended.
long Sonmar_FileWrite(int ch);
// Appends to the channel's open file (counted in its recorded bytes). Returns 1 when
// appended, 0 when no file is open.
int Sonmar_FileWrite_MIX(int ch, const unsigned char* pData, int nCount);
