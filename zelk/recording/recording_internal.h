// Internals of the recording engine shared by its source files and its tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "recording.h"

// RTP payload types the normal path records.
// Kernel buffer of the live capture: about 2 s of 600 channels' RTP both ways.
inline constexpr int CAPTURE_BUFFER_BYTES = 32 * 1024 * 1024;
inline constexpr int RTP_PT_PCMU = 0;
inline constexpr int RTP_PT_PCMA = 8;
inline constexpr int RTP_PT_G729 = 18;

// WAV format tags of the 44-byte header.
inline constexpr uint16_t WAV_FORMAT_ALAW = 6;
inline constexpr uint16_t WAV_FORMAT_MULAW = 7;
inline constexpr uint16_t WAV_FORMAT_G729 = 0x0083;
inline constexpr int WAV_HEADER_SIZE = 44;

// The header at the start of a plain call's file, field for field as it lies there; the
// numbers are little-endian in the file (BuildWavHeader stores them so).
struct TWavHeader {
    char RiffID[4];            // "RIFF"
    uint32_t RiffSize;         // data bytes + 36; 1 while recording
    char WaveID[4];            // "WAVE"
    char FmtID[4];             // "fmt "
    uint32_t FmtSize;          // 16
    uint16_t wFormatTag;
    uint16_t nChannels;
    uint32_t nSamplesPerSec;
    uint32_t nAvgBytesPerSec;
    uint16_t nBlockAlign;
    uint16_t wBitsPerSample;
    char DataID[4];            // "data"
    uint32_t nDataBytes;       // 0xFFFFFFFF while recording
};
static_assert(sizeof(TWavHeader) == WAV_HEADER_SIZE, "the header is 44 bytes");
static_assert(offsetof(TWavHeader, RiffSize) == 4 && offsetof(TWavHeader, WaveID) == 8 &&
                  offsetof(TWavHeader, FmtID) == 12 && offsetof(TWavHeader, FmtSize) == 16 &&
                  offsetof(TWavHeader, wFormatTag) == 20 && offsetof(TWavHeader, nChannels) == 22 &&
                  offsetof(TWavHeader, nSamplesPerSec) == 24 && offsetof(TWavHeader, nAvgBytesPerSec) == 28 &&
                  offsetof(TWavHeader, nBlockAlign) == 32 && offsetof(TWavHeader, wBitsPerSample) == 34 &&
                  offsetof(TWavHeader, DataID) == 36 && offsetof(TWavHeader, nDataBytes) == 40,
              "each field at its offset, without padding");

// Recordings shorter than this many bytes get no catalogue row.
inline constexpr unsigned int MIN_CATALOGUE_BYTES = 8001;

// The engine's own state of one channel. `lock` guards the file handle, rFileChk, kcnt, the
// fields below and the channel's frame stores (TV_RTP); the capture path holds it while it
// appends.
struct TRecChannel {
    std::mutex lock;
    int nPayloadType = -1;                // of the first packet recorded, -1 before
    // Packets of the answered call on hHeldLeg, not yet recording, in the order captured, each
    // as [path][length][RTP packet]: path HELD_NORMAL for the normal path, 1 or 2 for the
    // announce path's direction. Room for HeldBytes() is reserved at the answer: the capture
    // path never allocates.
    TSipKitHandle hHeldLeg = nullptr;
    std::vector<unsigned char> held;
    // A new call is taking the channel: its answer is being built and not yet held
    bool bTaking = false;
};
inline constexpr int HELD_PACKETS = 100;     // per direction recorded
inline constexpr int HELD_PACKET_MAX = 200;  // the capture path's largest UDP payload
inline constexpr unsigned char HELD_NORMAL = 0;
static_assert(HELD_PACKET_MAX <= 255, "a held packet's length is one byte");

// Announce mode: the frame stores of one channel, frames of each direction waiting to be mixed
// (rx 1: far end -> recorder, tx 2: recorder -> far end); at most 4 are ever held. Emptied at
// each start.
inline constexpr int ANNOUNCE_FRAME = 160;   // one 20-ms G.711 frame
inline constexpr int ANNOUNCE_FRAMES = 20;  // store size
struct RTP_ {
    unsigned char rx_buff[ANNOUNCE_FRAMES][ANNOUNCE_FRAME];
    unsigned char tx_buff[ANNOUNCE_FRAMES][ANNOUNCE_FRAME];
    unsigned rx_buff_cnt;
    unsigned tx_buff_cnt;
};
// By channel number, each under its channel's lock.
extern RTP_ TV_RTP[MAX_CHANNEL];
TRecChannel& RecChannel(int ch);

// True for 1 .. MAX_CHANNEL - 1.
inline bool ValidChannel(int ch)
{
    return ch >= 1 && ch < MAX_CHANNEL;
}

// ---- capture.cpp
// The normal path's handling of one RTP packet (rtpLen >= 12, a recorded payload type) of a
// recording channel, under its lock: counts, SRTP tracking, listeners, the file.
void RecordPacketLocked(int ch, const unsigned char* rtp, int rtpLen);
// Drops what the channel held for an unacknowledged call (under its lock).
void HeldClearLocked(TRecChannel& rc);
// The room held packets may take: both directions' in announce mode.
size_t HeldBytes();
// At the start (under the lock, the file open): each held packet through its path, in the
// order captured.
void HeldRecordLocked(int ch);

// ---- files.cpp
// Appends under the channel lock already held.
void WriteLocked(int ch, const void* pData, size_t nCount);
// Fills the header: provisional (nDataBytes < 0) or final with the data size.
void BuildWavHeader(TWavHeader& hdr, uint16_t wFormatTag, long long nDataBytes);
// The call text as it may appear in a file name: letters, digits and "+-_.@" stay, every
// other byte becomes "_".
std::string FileNameSafe(const char* pszText);
// The final path of a temporary one (its first "_Temp" removed).
std::string FinalPathOf(const std::string& stTempPath);
// Moves a file: rename(2), or copy and unlink across file systems. False when it failed.
bool MoveFile(const std::string& stFrom, const std::string& stTo, std::string& stErr);
// Root under which the "REC" tree lives: "/var" in the program; tests point it elsewhere.
void SetRecordingBaseForTest(const std::string& stBase);

// ---- capture.cpp
// The recording channels by their own port (registered at a start, removed at a stop).
void PortIndexAdd(int ch, int nOwnPort);
void PortIndexRemove(int ch);
// The recording channel whose PortNo and RemotePortNo are the pair, else -1.
int FindRecordingChannel(int nOwnPort, int nFarPort);

// ---- forward.cpp
// The forwarding step of the capture path, under the channel's mutex: the RTP packet as
// captured to every listener of a plain call.
void ForwardPacketLocked(int ch, const unsigned char* pRtp, int nRtpLen);
// Frees all five listener slots and clears MON (the end of a call).
void ClearListenersLocked(int ch);

// ---- srtp.cpp
inline constexpr int RTP_HEADER_BYTES = 12;
struct srtp_ctx_t_;
namespace srtp_aria {
struct srtp_ctx_t;
}
// One decryption's work area: a 12-byte RTP header and a 16384-byte body.
struct rtp_msg_t {
    unsigned char header[RTP_HEADER_BYTES];
    unsigned char body[16384];
};
// The library context of a channel: one of the two suites, and what it was made for.
struct TSrtpContext {
    srtp_ctx_t_* aes = nullptr;              // libsrtp2 (SRTP_YN 1)
    srtp_aria::srtp_ctx_t* aria = nullptr;   // srtp_aria (SRTP_YN 2)
    int nSuite = 0;
    uint32_t ssrc = 0;  // host order
    char szKey[64] = "";
};
// The roll-over counter of the call's stream, followed on every captured packet (RFC 3711's
// estimate), so that a context made late in the call starts at the sender's counter. A new
// SSRC or a new key (a sender makes a new context for it) starts again at 0.
struct TSrtpRollover {
    bool bSeen = false;
    uint32_t ssrc = 0;     // host order
    uint16_t nHighSeq = 0;
    uint32_t nRoc = 0;
    char szKey[64] = "";   // the FRTPKEY it follows
};
struct rtp_rcv_ctx_t {
    rtp_msg_t message;
    TSrtpContext srtp_ctx;
    TSrtpRollover rollover;
    bool bKeyReported = false;   // a bad key of this call was logged
    char szReportedKey[64] = "";
};
// Indexed by channel number; entry 0 stays empty.
extern rtp_rcv_ctx_t ch_srtp_ctx[MAX_CHANNEL];
// The per-call reset under the channel's mutex: INITRTP 0, the key report allowed again, the
// roll-over counter back to the start.
void SrtpCallResetLocked(int ch);
// Every captured packet of an SRTP call, under the channel's mutex: follows its stream's
// roll-over counter (a few integer operations; no context is made).
void SrtpTrackLocked(int ch, const unsigned char* pRtp);

// ---- convert.cpp
// Converts one finished temporary file with sox (renamed to its source name first). True when
// sox ran and reported success.
bool ConvertOneFile(const std::string& stTempName);
// SOX_OPTION split into words at blanks and tabs.
std::vector<std::string> SplitWords(const char* pszText);
// Runs a program (searched on PATH) with the arguments and waits; its exit status, or -1
// when it could not be started or did not exit normally.
int RunProgram(const std::vector<std::string>& args);
// What is left to do for a kept recording: convert it with sox, or move it as it is.
enum class EFinish { Convert, Move };
// The note beside a kept recording ("<temporary path>.row") naming what is left to do and its
// catalogue row (null: none is due). Written whole or not at all; false when it cannot be.
bool WritePendingRecording(const std::string& stTempPath, EFinish kind, const TSqlItem* pRow);
std::string PendingPathOf(const std::string& stTempPath);
// Finishes one kept recording as its note says (a name without a note is handled as
// eWithoutNote says, without a row): the file into the recording folder, then its row on the
// SQL ring, then the note removed. A recording another worker is finishing is left to it
// (false). False when it failed: the file and its note stay until the next start.
bool FinishRecording(const std::string& stTempPath, EFinish eWithoutNote = EFinish::Convert);
// A name the file-name ring refused: the workers look through the temporary tree once the
// ring is empty.
void ConvertLater();
// The look through the temporary tree: queues every noted recording that no worker has and
// that did not fail in this run. Returns how many.
int FindFinishedRecordings();
// One step of a conversion worker: the next recording (found ones first, then the ring) is
// finished, or the tree is looked through when that is due. False when there was nothing.
bool ConvertNext();
void ResetConversionForTest();

// ---- files.cpp (the recording tree's root)
const std::string& RecordingBase();

// ---- events.cpp
class CTalveroRtpBuffer;
// Feeds the whole records of nRecord bytes of the file to the RTP buffer, pausing nPauseMs
// after each. Returns the records fed.
int FeedDumpRecords(CTalveroRtpBuffer& rtp, FILE* pFile, int nRecord, int nPauseMs);
