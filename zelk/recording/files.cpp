// A recording's life from its start to its stop: names, dated folders, the temporary WAV
// file with its provisional and final 44-byte header, appends on behalf of the capture path,
// the events, the keep rule and the per-call reset. Start, stop and appends of one channel are
// serialised by the channel's mutex. A kept recording is handed on after the mutex is
// released, so the capture thread never waits for a copy across file systems: a note of what
// is left to do (with its catalogue row) goes beside the file, then SRTP and G.729 files are
// moved at once and plain ones go to the conversion workers; the row is queued only once the
// file is in place.
#include <endian.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>

#include "logging.h"
#include "paths.h"
#include "recording_internal.h"
#include "utils.h"
#include "zelkcore.h"

namespace {

TRecChannel g_Channels[MAX_CHANNEL];
std::string g_stBase = "/var";

// printf into a text of our own, then copied bounded into a field.
std::string Fmt(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));
std::string Fmt(const char* pszFormat, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, pszFormat);
    vsnprintf(buf, sizeof buf, pszFormat, ap);
    va_end(ap);
    return buf;
}

// Two decimal digits of a calendar field (0..99).
unsigned D2(int v)
{
    return static_cast<unsigned>(v) % 100u;
}

// Creates one folder level (an existing folder is fine).
bool MakeDir(const std::string& stPath)
{
    if (mkdir(stPath.c_str(), 0777) == 0)
        return true;
    struct stat st;
    return errno == EEXIST && stat(stPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The milliseconds since start: the call's duration as whole seconds of the tick, measured on
// the monotonic clock so a clock step during the call does not change it.
struct TStartClock {
    uint32_t nTick = 0;
    uint64_t nMono = 0;
};
TStartClock g_StartClock[MAX_CHANNEL];

std::atomic<uint32_t> g_CallSerial[MAX_CHANNEL];

uint16_t FormatTagOf(int nPayloadType)
{
    if (nPayloadType == RTP_PT_PCMA)
        return WAV_FORMAT_ALAW;
    if (nPayloadType == RTP_PT_G729)
        return WAV_FORMAT_G729;
    return WAV_FORMAT_MULAW;
}

void InitRecordingInfoLocked(int ch)
{
    LogTrace("TRACE", "%s", "InitRecordingInfo");
    SonmarChinfo& c = SonmarCH[ch];
    SubSonmarChinfo& s = SSonmarCH[ch];
    c.CUST_PHONE1[0] = c.CUST_PHONE2[0] = c.CUST_PHONE3[0] = '\0';
    c.RECEIPT_NUM[0] = '\0';
    c.CALL_KIND1[0] = c.CALL_KIND2[0] = '\0';
    c.CALL_ID1[0] = c.CALL_ID2[0] = '\0';
    c.REC_VISIBLE[0] = '\0';
    c.CUST_NAME[0] = '\0';
    c.RTPKEY[0] = c.FRTPKEY[0] = '\0';
    c.CALLID[0] = '\0';
    c.CO_NUM[0] = c.DID_NUM[0] = '\0';
    s.CUST_SOCIAL_NUM[0] = s.CONTRACT_NUM[0] = s.COUNSEL_CODE[0] = '\0';
    s.COUNSEL_CONTENT[0] = s.CUST_ADDRESS[0] = '\0';
    s.BUFFER1[0] = s.BUFFER2[0] = s.BUFFER3[0] = '\0';
    s.R_CUST_ID[0] = s.R_REGI_DATE[0] = s.R_MANAGER[0] = '\0';
    c.PART_START = c.PART_END = c.PART_YN = 0;
    c.MARKING1 = c.MARKING2 = c.MARKING3 = c.MARKING4 = 0;
    c.BLOCK_YN = 0;
    c.ZELK_REC = 0;
    c.RTP_COUNT = 0;
    c.AVAIL_TIME = 0;
    SetChannelPort(c.PortNo, 0);
    SetChannelPort(c.RemotePortNo, 0);
    c.NOWSTATUS = 0;
    c.SRTP_YN = 0;
    c.SSRC = 0;
    SrtpCallResetLocked(ch);  // INITRTP 0; the library context is left to the capture thread
    c.SECRET = 0;
    c.last_rtp_send_seqno = 0;
    c.last_rtp_send_timestamp = 0;
    g_CallSerial[ch].fetch_add(1);  // an announcement of this call ends
    c.PAUSE_YN = 0;
    ClearListenersLocked(ch);  // a new call needs new listen requests
    HeldClearLocked(g_Channels[ch]);
}

// A kept recording after its stop: the note of what is left, then a move at once or the
// file-name ring. A name the full ring refuses stays with its note and is found later.
void HandOn(int ch, const std::string& stTemp, EFinish eFinish, const TSqlItem* pRow, const char* func)
{
    if (!WritePendingRecording(stTemp, eFinish, pRow)) {
        // Without a note the row cannot wait for the file: it goes now, as it would have.
        LogPrintf(0, "PRINT", func, __LINE__, "CH[%d] Note of [%s] cannot be written [%s]", ch, stTemp.c_str(),
                  strerror(errno));
        if (pRow) {
            TSqlItem row = *pRow;
            QueueWriteRead(1, row);
        }
    }
    if (eFinish == EFinish::Move) {
        FinishRecording(stTemp, EFinish::Move);
        return;
    }
    std::string stName = stTemp;
    if (FileQueueWriteRead(1, stName) != 1) {
        LogPrintf(1, "PRINT", func, __LINE__, "CH[%d] [%s] waits in the temporary folder and is converted later", ch,
                  stTemp.c_str());
        ConvertLater();
    }
}

enum class EStop { Full, Ccs };

int StopImpl(int ch, const char* pszCaller, EStop kind, const char* func)
{
    const char* caller = pszCaller ? pszCaller : "";
    LogTrace("TRACE", "%s", func);
    LogPrintf(2, "PRINT", func, __LINE__, "CH[%d] IN. Called[%s]", ch, caller);
    if (!ValidChannel(ch)) {
        LogPrintf(0, "PRINT", func, __LINE__, "CH[%d] is no channel. Called[%s]", ch, caller);
        return 0;
    }
    TRecChannel& rc = g_Channels[ch];
    SonmarChinfo& c = SonmarCH[ch];
    std::string stKeptPath;  // a kept recording to hand on once the lock is released
    EFinish eFinish = EFinish::Convert;
    TSqlItem row;
    bool bRow = false;
    {
        std::lock_guard<std::mutex> lock(rc.lock);
        time_t now = time(nullptr);
        struct tm tmNow;
        localtime_r(&now, &tmNow);
        CopyField(c.NOW_STATUS, "4");

        if (rFileChk[ch] == 0) {
            LogPrintf(2, "PRINT", func, __LINE__, "CH[%d] OUT(1). Called[%s]", ch, caller);
            if (kind != EStop::Ccs && c.rFIle) {
                fclose(c.rFIle);
                c.rFIle = nullptr;
            }
            if (kind == EStop::Full) {
                // The call is over though nothing records it (an HTTP stop came first, or its ACK
                // never came): its data goes, or a later HTTP start would record an ended call
                // that nothing stops any more.
                const bool bHeld = rc.hHeldLeg != nullptr;
                InitRecordingInfoLocked(ch);
                if (bHeld)
                    PortIndexRemove(ch);
            }
            return 0;
        }
        rFileChk[ch] = 0;
        PortIndexRemove(ch);
        SetChannelCallLeg(c, nullptr);

        const unsigned int kcnt = SONMAR_CH[ch].kcnt;
        if (kcnt < MIN_CATALOGUE_BYTES) {
            c.DELETE_YN = 1;
            char szText[256];
            snprintf(szText, sizeof szText, "[%s]-FileName: %s", c.EXT_NUM, c.V_FILENAME);
            LogPrintf(2, "PRINT", func, __LINE__, "%s", szText);
            MakeLogDB(1210, c.EXT_NUM, szText);
        } else {
            c.DELETE_YN = 0;
        }

        CopyField(c.CALL_ETIME, Fmt("%02u%02u%02u", D2(tmNow.tm_hour), D2(tmNow.tm_min), D2(tmNow.tm_sec)));
        const TStartClock& sc = g_StartClock[ch];
        uint64_t nElapsed = GetMonotonicMs() - sc.nMono;
        c.END_TIME = static_cast<int>((sc.nTick % 1000 + nElapsed) / 1000);
        c.STATUS_START_TIME = static_cast<int>(GetTick() / 1000);
        CopyField(c.CALL_TTIME, std::to_string(c.END_TIME));
        if (c.CALL_KIND1[0] == '\0')
            CopyField(c.CALL_KIND1, c.CUST_PHONE1[0] != '\0' ? "O" : "I");

        bRow = MakeQuery(ch, row);
        const std::string stFinal = FinalPathOf(c.TMP_FILE_PATH);
        MakeLogDB(1011, c.EXT_NUM, stFinal.c_str());

        const bool bKept = c.AUTO_REC == 1 || c.BLOCK_YN == 1;
        const uint16_t wTag = FormatTagOf(rc.nPayloadType);
        if (bKept && c.SRTP_YN == 0) {
            if (c.rFIle) {
                TWavHeader hdr;
                BuildWavHeader(hdr, wTag, kcnt);
                if (fseek(c.rFIle, 0, SEEK_SET) != 0 || fwrite(&hdr, sizeof hdr, 1, c.rFIle) != 1)
                    LogPrintf(0, "PRINT", func, __LINE__, "CH[%d] Header write fail [%s] [%s]", ch, c.TMP_FILE_PATH,
                              strerror(errno));
                if (fclose(c.rFIle) != 0)
                    LogPrintf(0, "PRINT", func, __LINE__, "CH[%d] File close fail [%s] [%s]", ch, c.TMP_FILE_PATH,
                              strerror(errno));
                c.rFIle = nullptr;
                // sox cannot decode G.729: the recording keeps its own header, unconverted.
                eFinish = wTag == WAV_FORMAT_G729 ? EFinish::Move : EFinish::Convert;
                stKeptPath = c.TMP_FILE_PATH;
            }
        } else if (bKept) {
            if (c.rFIle) {
                fclose(c.rFIle);
                c.rFIle = nullptr;
            }
            eFinish = EFinish::Move;
            stKeptPath = c.TMP_FILE_PATH;
        } else if (c.rFIle) {
            fclose(c.rFIle);
            c.rFIle = nullptr;
        }

        SONMAR_CH[ch].qcnt = 0;
        SONMAR_CH[ch].kcnt = 0;
        SONMAR_CH[ch].RTP_YN = 0;
        c.NOW_RECORD = 0;
        c.CUST_TEMP[0] = '\0';
        rc.nPayloadType = -1;
        if (kind == EStop::Ccs)
            c.PAUSE_YN = 0;
        else
            InitRecordingInfoLocked(ch);
        LogPrintf(2, "PRINT", func, __LINE__, "CH[%d] OUT. Called[%s]", ch, caller);
    }
    if (!stKeptPath.empty())
        HandOn(ch, stKeptPath, eFinish, bRow ? &row : nullptr, func);
    else if (bRow)
        QueueWriteRead(1, row);  // no file was open: nothing to wait for
    return 1;
}

}  // namespace

TRecChannel& RecChannel(int ch)
{
    return g_Channels[ValidChannel(ch) ? ch : 0];
}

void RecordingChannelReloadGuard(int ch, TChannelLoadFn fn, void* ctx)
{
    if (!fn)
        return;
    if (!ValidChannel(ch)) {
        fn(ch, false, ctx);
        return;
    }
    TRecChannel& rc = g_Channels[ch];
    std::lock_guard<std::mutex> lock(rc.lock);
    // A call that is taking the channel, or answered and held for its start, is as much in the
    // call as a recording one: a reset now would drop its Call-ID and port pair, and the start
    // would record none of its audio.
    fn(ch, rFileChk[ch].load() == 1 || rc.bTaking || rc.hHeldLeg != nullptr, ctx);
}

void SetRecordingBaseForTest(const std::string& stBase)
{
    g_stBase = stBase;
}

const std::string& RecordingBase()
{
    return g_stBase;
}

// ---------------------------------------------------------------- helpers

void BuildWavHeader(TWavHeader& hdr, uint16_t wFormatTag, long long nDataBytes)
{
    uint16_t nBlockAlign = 1, wBits = 8;
    uint32_t nAvgBytes = 8000;
    if (wFormatTag == WAV_FORMAT_G729) {
        nBlockAlign = 10;  // one 10-ms frame
        wBits = 0;
        nAvgBytes = 1000;
    }
    memcpy(hdr.RiffID, "RIFF", 4);
    hdr.RiffSize = htole32(nDataBytes < 0 ? 1u : static_cast<uint32_t>(nDataBytes + 36));
    memcpy(hdr.WaveID, "WAVE", 4);
    memcpy(hdr.FmtID, "fmt ", 4);
    hdr.FmtSize = htole32(16);
    hdr.wFormatTag = htole16(wFormatTag);
    hdr.nChannels = htole16(1);
    hdr.nSamplesPerSec = htole32(8000);
    hdr.nAvgBytesPerSec = htole32(nAvgBytes);
    hdr.nBlockAlign = htole16(nBlockAlign);
    hdr.wBitsPerSample = htole16(wBits);
    memcpy(hdr.DataID, "data", 4);
    hdr.nDataBytes = htole32(nDataBytes < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(nDataBytes));
}

std::string FileNameSafe(const char* pszText)
{
    std::string s = pszText ? pszText : "";
    for (char& ch : s) {
        unsigned char u = static_cast<unsigned char>(ch);
        bool ok = (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u == '+' ||
                  u == '-' || u == '_' || u == '.' || u == '@';
        if (!ok)
            ch = '_';
    }
    return s;
}

std::string FinalPathOf(const std::string& stTempPath)
{
    return replace(stTempPath.c_str(), PATH_REC_TEMP_SUFFIX, "");
}

bool MoveFile(const std::string& stFrom, const std::string& stTo, std::string& stErr)
{
    if (rename(stFrom.c_str(), stTo.c_str()) == 0)
        return true;
    if (errno != EXDEV) {
        stErr = strerror(errno);
        return false;
    }
    std::error_code ec;
    std::filesystem::copy_file(stFrom, stTo, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) {
        stErr = ec.message();
        std::filesystem::remove(stTo, ec);
        return false;
    }
    std::filesystem::remove(stFrom, ec);
    return true;
}

void WriteLocked(int ch, const void* pData, size_t nCount)
{
    FILE* f = SonmarCH[ch].rFIle;
    if (rFileChk[ch].load(std::memory_order_relaxed) == 1 && f && nCount > 0)
        fwrite(pData, 1, nCount, f);  // a failed append loses that packet only
}

// ---------------------------------------------------------------- names and folders

std::string CombinationFileName(int ch)
{
    LogTrace("TRACE", "%s", __func__);
    try {
        std::string s;
        if (!ValidChannel(ch))
            return s;
        const SonmarChinfo& c = SonmarCH[ch];
        for (const char* p = GConfig.szCombinationFileName; *p && p < GConfig.szCombinationFileName +
                                                                   sizeof GConfig.szCombinationFileName; ++p) {
            switch (*p) {
            case 'A':
            case 'a':
                s += "-";
                s += FileNameSafe(c.CUST_PHONE1);
                break;
            case 'B':
            case 'b':
                s += "-";
                if (strcmp(c.CALL_KIND1, "O") == 0)
                    s += "Outgoing";
                else if (strcmp(c.CALL_KIND1, "Z") == 0)
                    s += "Internal";
                else if (strcmp(c.CALL_KIND1, "I") == 0)
                    s += "Incoming";
                break;
            case 'C':
            case 'c':
                s += "-";
                s += FileNameSafe(c.USER_ID);
                break;
            default:
                break;
            }
        }
        return s;
    } catch (...) {
        ZelkRethrow(__func__);
    }
}

int SetFolder(int, const char* pszTop, const char* pszPart, const char* pszDate, const char* pszHour)
{
    LogTrace("TRACE", "%s", __func__);
    try {
        if (!pszTop || !pszPart || !pszDate || !pszHour)
            return -1;
        std::string path = g_stBase;
        struct stat st;
        if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            fprintf(stderr, "chdir failed: %s\n", strerror(errno ? errno : ENOTDIR));
            return -1;
        }
        path += "/";
        path += pszTop;
        if (!MakeDir(path)) {
            fprintf(stderr, "chdir failed: %s\n", strerror(errno));
            return -1;
        }
        path += "/";
        path += pszPart;
        if (!MakeDir(path)) {
            MakeLogDB(1003, "", pszPart);
            fprintf(stderr, "chdir failed: %s\n", strerror(errno));
            return -1;
        }
        path += "/";
        path += pszDate;
        if (!MakeDir(path)) {
            MakeLogDB(1003, "", pszDate);
            fprintf(stderr, "chdir failed: %s\n", strerror(errno));
            return -1;
        }
        path += "/";
        path += pszHour;
        mkdir(path.c_str(), 0777);  // a failure shows when the file cannot be opened
        return 1;
    } catch (...) {
        ZelkRethrow(__func__);
    }
}

int Sonmar_StartSeting(int ch)
{
    LogTrace("TRACE", "%s", __func__);
    try {
        if (!ValidChannel(ch))
            return 1;
        SonmarChinfo& c = SonmarCH[ch];
        SONMAR_CH[ch].kcnt = 0;

        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        struct tm t;
        localtime_r(&ts.tv_sec, &t);
        const unsigned ms = static_cast<unsigned>(ts.tv_nsec / 1000000) % 1000u;
        const unsigned year = static_cast<unsigned>(t.tm_year + 1900) % 10000u;
        CopyField(c.REC_DATE, Fmt("%04u%02u%02u", year, D2(t.tm_mon + 1), D2(t.tm_mday)));
        CopyField(c.REC_TIME, Fmt("%02u%02u%02u", D2(t.tm_hour), D2(t.tm_min), D2(t.tm_sec)));
        CopyField(c.REC_RTIME, Fmt("%02u", D2(t.tm_hour)));
        CopyField(c.CALL_STIME, c.REC_TIME);
        g_StartClock[ch].nTick = GetTick();
        g_StartClock[ch].nMono = GetMonotonicMs();
        c.BEGIN_TIME = c.STATUS_START_TIME = static_cast<int>(g_StartClock[ch].nTick / 1000);
        c.V_FILENAME[0] = c.S_FILENAME[0] = c.T_FILENAME[0] = '\0';

        const std::string stamp = Fmt("%04u%02u%02u%02u%02u%02u%03u", year, D2(t.tm_mon + 1), D2(t.tm_mday),
                                      D2(t.tm_hour), D2(t.tm_min), D2(t.tm_sec), ms);
        const std::string ext = SonmarEX[ch].EXT_NUM;
        const std::string date = c.REC_DATE, hour = c.REC_RTIME;
        std::string stem = stamp + "-" + ext + CombinationFileName(ch);
        if (stem.size() > 95)
            stem.resize(95);
        CopyField(c.V_FILENAME, stem + ".wav");
        CopyField(c.T_FILENAME, stem + ".xml");
        CopyField(c.S_FILENAME, std::string(c.S_FILENOEXT) + ".swf");
        CopyField(c.M_FILENAME, stamp + "-" + ext + ".ulaw");
        CopyField(c.G_FILENAME, stamp + "-" + ext + ".gsm");
        CopyField(c.szPacketFileName, stem + ".pkt");
        CopyField(c.PARTNAME, PATH_REC_PART);
        c.VOC_CHECK = 0;
        const std::string finalDir = g_stBase + "/" + PATH_REC_TOP + "/" + PATH_REC_PART + "/" + date + "/" + hour;
        const std::string webDir = std::string("/") + PATH_REC_TOP + "/" + PATH_REC_PART + "/" + date + "/" + hour;
        CopyField(c.M_TMP_FILE_PATH, finalDir + "/" + c.M_FILENAME);
        CopyField(c.G_TMP_FILE_PATH, finalDir + "/" + c.G_FILENAME);
        CopyField(c.CLI_FILE_PATH, webDir + "/" + c.V_FILENAME);
        CopyField(c.SCE_FILE_PATH, webDir + "/" + c.S_FILENAME);
        CopyField(c.VDO_FILE_PATH, webDir + "/" + stamp + "-" + ext);
        CopyField(c.VDO_URL, std::string("http://") + SYSTEM_IP + webDir + "/" + stamp + "-" + ext);

        const std::string stTempPart = std::string(PATH_REC_PART) + GConfig.szAddTempDirName;
        if (SetFolder(0, PATH_REC_TOP, PATH_REC_PART, c.REC_DATE, c.REC_RTIME) != 1)
            MakeLogDB(1003, "", "SET FOLDER ERROR 1");
        if (SetFolder(1, PATH_REC_TOP, stTempPart.c_str(), c.REC_DATE, c.REC_RTIME) != 1)
            MakeLogDB(1003, "", "SET FOLDER ERROR 2");

        c.NOW_RECORD = 1;
        c.PAUSE_YN = 0;
        const std::string temp = g_stBase + "/" + PATH_REC_TOP + "/" + stTempPart + "/" + date + "/" + hour + "/" +
                                 c.V_FILENAME;
        if (!CopyField(c.TMP_FILE_PATH, temp))
            LogPrintf(0, "PRINT", __func__, __LINE__, "CH[%d] Path too long [%s]", ch, temp.c_str());
        CopyField(SONMAR_CH[ch].TMP_FILE_PATH, c.TMP_FILE_PATH);
        CopyField(c.LISTEN_URL, std::string("http://") + SYSTEM_IP + webDir + "/" + c.V_FILENAME);
        return 1;
    } catch (...) {
        ZelkRethrow(__func__);
    }
}

// ---------------------------------------------------------------- start, append, stop

namespace {

// The start, bKnownCall: only while the call's port pair is known (-2 otherwise), decided
// under the same hold of the channel's mutex as the start itself.
int StartImpl(int ch, const char* pszCaller, bool bKnownCall, const char* func)
{
    const char* caller = pszCaller ? pszCaller : "";
    LogTrace("TRACE", "%s", func);
    try {
        LogPrintf(2, "PRINT", func, __LINE__, "CH[%d] IN. Called[%s]", ch, caller);
        if (!ValidChannel(ch)) {
            LogPrintf(0, "PRINT", func, __LINE__, "CH[%d] is no channel. Called[%s]", ch, caller);
            return 0;
        }
        TRecChannel& rc = g_Channels[ch];
        std::lock_guard<std::mutex> lock(rc.lock);
        SonmarChinfo& c = SonmarCH[ch];
        const int nOwnPort = ChannelPort(c.PortNo), nFarPort = ChannelPort(c.RemotePortNo);
        if (bKnownCall && (nOwnPort < 1 || nFarPort < 1)) {
            LogPrintf(2, "PRINT", func, __LINE__, "CH[%d] OUT(2). No call ports SPORT[%d] DPORT[%d]. Called[%s]", ch,
                      nOwnPort, nFarPort, caller);
            return -2;
        }
        if (c.REC_YN == 0)
            return 0;
        if (rFileChk[ch] == 1) {
            LogPrintf(2, "PRINT", func, __LINE__, "CH[%d] OUT(1). Called[%s]", ch, caller);
            return 0;
        }
        Sonmar_StartSeting(ch);
        if (c.rFIle) {  // left open by an earlier failure
            fclose(c.rFIle);
            c.rFIle = nullptr;
        }
        c.rFIle = fopen(c.TMP_FILE_PATH, "w+be");
        if (!c.rFIle) {
            LogPrintf(2, "PRINT", func, __LINE__, "CH[%d] File open fail.[%s]", ch, c.TMP_FILE_PATH);
            MakeLogDB(1002, c.EXT_NUM, c.TMP_FILE_PATH);
            LogPrintf(2, "PRINT", func, __LINE__, "CH[%d] OUT(3). Called[%s]", ch, caller);
            return -1;
        }
        if (c.SRTP_YN == 0) {
            TWavHeader hdr;
            BuildWavHeader(hdr, WAV_FORMAT_MULAW, -1);
            fwrite(&hdr, sizeof hdr, 1, c.rFIle);
        }
        rc.nPayloadType = -1;
        // Frames left from the previous call must not open this one.
        TV_RTP[ch].rx_buff_cnt = 0;
        TV_RTP[ch].tx_buff_cnt = 0;
        rFileChk[ch] = 1;
        PortIndexAdd(ch, nOwnPort);
        HeldRecordLocked(ch);  // what the call sent while its ACK waited
        HeldClearLocked(rc);
        LogPrintf(2, "PRINT", func, __LINE__, "CH[%d] RECORDING START FROM EXT[%s] SPORT[%d] DPORT[%d] CALLID [%s]",
                  ch, c.EXT_NUM, nOwnPort, nFarPort, c.CALL_ID1);
        MakeLogDB(1001, c.EXT_NUM, FinalPathOf(c.TMP_FILE_PATH).c_str());
        CopyField(c.NOW_STATUS, "5");
        LogPrintf(2, "PRINT", func, __LINE__, "CH[%d] OUT. Called[%s]", ch, caller);
        return 1;
    } catch (...) {
        ZelkRethrow(func);
    }
}

}  // namespace

int Sonmar_New_Record_Start(int ch, const char* pszCaller)
{
    return StartImpl(ch, pszCaller, false, __func__);
}

int StartRecordingOfKnownCall(int ch, const char* pszCaller)
{
    // logged under the start's own name: it is that start with one more condition
    return StartImpl(ch, pszCaller, true, "Sonmar_New_Record_Start");
}

int RecordingChannelLocked(int ch, const std::function<int(bool bRecording)>& fn)
{
    if (!ValidChannel(ch) || !fn)
        return 0;
    std::lock_guard<std::mutex> lock(g_Channels[ch].lock);
    return fn(rFileChk[ch].load() == 1);
}

int Sonmar_CfileWrite(int ch, const void* pData, int nCount)
{
    try {
        if (!ValidChannel(ch) || !pData || nCount <= 0)
            return 0;
        std::lock_guard<std::mutex> lock(g_Channels[ch].lock);
        WriteLocked(ch, pData, static_cast<size_t>(nCount));
        return 0;
    } catch (...) {
        ZelkRethrow(__func__);
    }
}

int Sonmar_New_Record_Stop(int ch, const char* pszCaller)
{
    try {
        return StopImpl(ch, pszCaller, EStop::Full, __func__);
    } catch (...) {
        ZelkRethrow(__func__);
    }
}

int Sonmar_New_Record_Stop_CCS(int ch, const char* pszCaller)
{
    try {
        return StopImpl(ch, pszCaller, EStop::Ccs, __func__);
    } catch (...) {
        ZelkRethrow(__func__);
    }
}

uint32_t RecordingCallSerial(int ch)
{
    return ValidChannel(ch) ? g_CallSerial[ch].load() : 0;
}

void RecordingHoldUntilStart(int ch, bool bHold)
{
    if (!ValidChannel(ch))
        return;
    TRecChannel& rc = g_Channels[ch];
    std::lock_guard<std::mutex> lock(rc.lock);
    if (rFileChk[ch] == 1)
        return;  // recording already (a call that replaces another goes on in its file)
    const SonmarChinfo& c = SonmarCH[ch];
    HeldClearLocked(rc);
    const TSipKitHandle hLeg = ChannelCallLeg(c);
    if (bHold && c.REC_YN != 0 && hLeg) {
        rc.held.reserve(HeldBytes());
        rc.hHeldLeg = hLeg;
        PortIndexAdd(ch, ChannelPort(c.PortNo));
    } else {
        PortIndexRemove(ch);
    }
}

void RecordingTakeCall(int ch, bool bTaking)
{
    if (!ValidChannel(ch))
        return;
    TRecChannel& rc = g_Channels[ch];
    std::lock_guard<std::mutex> lock(rc.lock);
    rc.bTaking = bTaking;
}

int InitRecordingInfo(int ch)
{
    try {
        if (!ValidChannel(ch))
            return 1;
        std::lock_guard<std::mutex> lock(g_Channels[ch].lock);
        InitRecordingInfoLocked(ch);
        return 1;
    } catch (...) {
        ZelkRethrow(__func__);
    }
}
