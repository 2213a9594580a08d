// The ZELK core: settings from the database, the directory, the text rings with their SQL
// workers, the event log and the ways the process ends. The data model is in SonmarConf.h.
#pragma once

#include <libpq-fe.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "SonmarConf.h"
#include "paths.h"

// ---------------------------------------------------------------- fixed fields
// Copies at most N - 1 bytes and terminates; true when the whole text fitted. A null source
// empties the field. Decide on a value (compare it) before copying it into a field.
template <size_t N>
bool CopyField(char (&dst)[N], const char* src)
{
    if (!src) {
        dst[0] = '\0';
        return true;
    }
    size_t n = strnlen(src, N);
    bool fits = n < N;
    if (!fits)
        n = N - 1;
    memmove(dst, src, n);
    dst[n] = '\0';
    return fits;
}
template <size_t N>
bool CopyField(char (&dst)[N], const std::string& src)
{
    return CopyField(dst, src.c_str()) && src.size() < N;
}

// ---------------------------------------------------------------- port pair
// The capture thread matches packets to channels by PortNo and RemotePortNo without a lock,
// while the SIP and recording threads change them: both sides use these (relaxed atomics).
inline int ChannelPort(const int& nPort)
{
    return std::atomic_ref<int>(const_cast<int&>(nPort)).load(std::memory_order_relaxed);
}
inline void SetChannelPort(int& nPort, int nValue)
{
    std::atomic_ref<int>(nPort).store(nValue, std::memory_order_relaxed);
}

// ---------------------------------------------------------------- call leg
// A channel's call leg (g_hCallLeg) is set by the SIP loop for each INVITE it answers, cleared
// by a recording's stop on whichever thread stops it (an HTTP command's among them) and read by
// the ACK watchdog and the capture thread. Every access holds GLock_CallLeg, which the SIP layer
// also keeps each channel's ACK watch under. Nothing else is taken while it is held.
extern std::mutex GLock_CallLeg;
inline TSipKitHandle ChannelCallLeg(const SonmarChinfo& c)
{
    std::lock_guard<std::mutex> lock(GLock_CallLeg);
    return c.g_hCallLeg;
}
inline void SetChannelCallLeg(SonmarChinfo& c, TSipKitHandle hLeg)
{
    std::lock_guard<std::mutex> lock(GLock_CallLeg);
    c.g_hCallLeg = hLeg;
}

// ---------------------------------------------------------------- database
extern PGconn* conn;       // main connection: start-up reads, version rows, SQL ring
extern PGconn* dummyconn;  // keep-alive connection
extern PGconn* logconn;    // event-log connection
extern std::mutex GLock_Conn;  // taken around every use of conn once the SQL worker runs

// Fills pghost .. pgpass from the database settings (defaults: localhost, 5432, sonmar,
// postgres and its password; overridden by the settings file or the PG* variables).
void SetConnectionParams();
// A new connection with those parameters (check PQstatus).
PGconn* ZelkConnect();
// Runs a statement with text parameters. A statement that fails because the connection was
// lost is run once more after PQreset. The result is the caller's to PQclear.
PGresult* ZelkExec(PGconn* pConn, const std::string& stmt, const std::vector<std::string>& params = {});
// True for a result that completed (command or rows).
bool ZelkResultOk(const PGresult* res);

// ---------------------------------------------------------------- configuration
int SetLogConfig();      // log folder, retention, log start; ends the process on failure
void SetDefaultConfig();
int DBGetConfig();       // 1, or -1 when the database cannot be read (defaults stay)
void parse_user_input(); // capture interface, keep-alive switch, own row, SIP accounts (on conn)
bool KeepAliveIsOn();    // bKeepAlive is exactly "Y"
// The recorder's .cfg file (CRegMap format; nothing calls it at start-up): empties SONMAR_CH,
// then [SERVER] SERVER_CODE ("0001") into SERVER_CODE and [DATABASE] DB_IP ("localhost"),
// DB_DSN ("sonmar"), DB_USER ("postgres"), DB_PASS (the built-in database password) into the
// globals of those names. A missing section logs "No [SERVER] Tab in cfg file...!" or
// "No [DATABASE] Tab in cfg file...!" (SERVER first; DATABASE is not read then) and gives -1;
// else 1.
int Sonmar_Load_Inifile(const char* pszPath = PATH_ZELK_CFG);

// ---------------------------------------------------------------- directory
int DBGetChannelInfo();
int DBGetUserInfo();
int MatchingChannelInfo();
int FindLoginID(const char* UserID, int Channel);
// A reload of the channels (the agent server's) loads each channel through a guard that the
// recording engine supplies: the guard runs fn(ch, bInCall, ctx) while no call can start or
// end on the channel, bInCall telling whether a call is being recorded on it or was answered
// and waits for its recording's start. A channel in such a call is not reset: its file, ports,
// call data and listeners stay, and it takes from its reloaded row only the settings (flags,
// codes, addresses), and only when the row is still the same extension. Without a guard every
// channel counts as idle.
typedef void (*TChannelLoadFn)(int ch, bool bInCall, void* ctx);
typedef void (*TChannelReloadGuard)(int ch, TChannelLoadFn fn, void* ctx);
void SetChannelReloadGuard(TChannelReloadGuard guard);
int FindBGCode(const char* Code, int Index);
int FindMGCode(const char* Code1, const char* Code2, int Index);
int FindSGCode(const char* Code1, const char* Code2, const char* Code3, int Index);
void SonmarChinit(SonmarChinfo* pCh);
void SonmarChinit(int chdev);
int FindChannelByDN(const char* Extension);      // 0 when none
int FindChannelByDN2(const char* Extension);     // 0 when none
int FindChannelByPortNo(int SPortNo, int DPortNo);  // -1 when none
int FindChannelByPortNo(int SPortNo);               // -1 when none
int FindChannelByCallID(const char* szCallID);   // 0 when none; an empty Call-ID matches nothing
int FindChannelByAgent(const char* UserID);      // -1 when none
// INDEX_CODE equal to the code (which no loader fills); -1 when none or the code is empty.
int FindChannelByIndex(const char* IndexCode);
// Loads the sm_ch_info row of the extension (the first by r_ch_num) into the channel that has
// the extension, or appends it as channel TOTAL_LINE + 1, through the reload guard (a channel
// recording a call takes only the row's settings). The row's system must be a module's. 1 when
// loaded, 0 when there is no such row, its system is no module's or the table is full, -1 for
// an empty extension or a database failure. The caller opens an appended channel's RTP
// endpoints (Sonmar_RvRtpOpen) and tells the module its extensions.
int DBGetChannelInfoByExt(const char* Extension);
// Refreshes the channel of the extension (DBGetChannelInfoByExt; skipped for an empty one) and
// the sm_ruser_info row of the user (its entry, or a new one after TOTAL_USER; a user no longer
// in the table keeps its entry), then binds users to channels again (MatchingChannelInfo).
// 1, or -1 on a database failure.
int UpdateAgentInfomation(const char* Extension, const char* UserID);

// ---------------------------------------------------------------- text rings
inline constexpr int RING_SLOTS = 1000;
inline constexpr int SQL_RING_WIDTH = 4096;     // statement and parameters of one SQL item
inline constexpr int FILE_RING_WIDTH = 200;     // one file name
inline constexpr int SQLM_RING_WIDTH = 8192;    // statement and parameters of one event row

// One queued statement and its text parameters ($1, $2, ...).
struct TSqlItem {
    std::string SQL;
    std::vector<std::string> params;
};

// Type 1 puts, any other Type takes. Put: 1 when queued, 0 when refused (ring full without a
// spool file, spool file not writable, or item wider than a slot; all logged). Take: 1 with
// the oldest item, 0 when the ring is empty.
int QueueWriteRead(int Type, TSqlItem& SQlData);        // SQL ring (main connection)
int FileQueueWriteRead(int Type, std::string& FileData); // file-name ring (conversion)
int LogQueueWriteRead(int Type, TSqlItem& SQlData);     // event-log ring
int QueuePending(int nRing);  // items waiting: 0 SQL, 1 file names, 2 event log

// Gives the SQL and event-log rings their spool files in the folder (made when missing):
// a full ring, or one whose database is away, keeps its statements there in order, and a
// file left by an earlier run is written before anything new. Without them a full ring
// refuses items. False when a file cannot be used (logged).
bool ZelkOpenRingSpools(const char* pszFolder);

// Queues one sm_log_info row (code 2001 is never stored). Returns 1.
int MakeLogDB(int Code, const char* Extension, const char* Log);
// Appends "YYYY/MM/DD/hh-mm-ss-mmmm:" then "[SEND]" (nDirection 1) or "[RECV]" (any other), the
// address in brackets, a blank, the text and CR LF to /usr/talvero/log/YYYYMMDD.IPKTS (nType
// 1) or /usr/talvero/log/YYYYMMDD.SIP (any other). 1 when written, 0 when the file cannot be
// opened. Nothing calls it yet.
int MakeLogFile(int nType, int nDirection, const char* pszAddress, const char* pszText);
// MakeLogFile below another root (tests).
int MakeLogFileTo(const char* pszRoot, int nType, int nDirection, const char* pszAddress, const char* pszText);

void* SQLProcessingThread(void* arg);
void* LogSQLProcessingThread(void* arg);
void* DummyProcessThread(void* arg);

// ---------------------------------------------------------------- worker threads
// A row of the thread table. The program lists its rows in start order; each subsystem
// adds the rows of its threads in their places.
struct TThreadRow {
    int nRow;
    const char* szHandle;          // name of the handle, for logs
    pthread_t* pHandle;            // the handle global
    void* (*pfnThread)(void*);
    const char* szCreateFail;      // logged before the process aborts
    const char* szJoinFail;        // logged when the end-sequence wait fails
    bool bKeepAliveOnly;           // started only while the keep-alive switch is on
};

// Registers the table and the order in which the end sequence waits (row numbers; rows not
// in the table are skipped, rows not listed are not waited for).
void ZelkSetThreadTable(const TThreadRow* pRows, size_t nRows, const int* pJoinOrder, size_t nJoin);
// Starts, in table order, the rows numbered first..last. A thread that cannot be created
// aborts the process after the row's message.
void ZelkStartThreads(int nFirst, int nLast);
// Asks every worker to stop and waits for the listed rows in order, all within the bound.
// False when a wait failed or timed out (its message is logged).
bool ZelkStopThreads(std::chrono::milliseconds bound);

// Workers loop until a stop is asked; their sleeps end early when it is.
bool ZelkStopRequested();
bool ZelkSleepMs(long ms);  // false when a stop was asked
void ZelkRequestStop();
// Tests only: takes a stop request back once its workers have ended, so that the next test of
// the program can start threads again (in ZELK a stop is final).
void ZelkResetStopForTest();

// ---------------------------------------------------------------- process life
// Event 9999 "APP EXIT", "BYE...", the bounded stop of the workers (the SQL and event-log
// workers write what is queued), then the end of the process with status 0.
[[noreturn]] void exit_program(int sig);
// Status 1 after the wait (below 0 or above 60: 60 s). Queued log lines are written first.
[[noreturn]] void ExitProgram(int nWaitSec);
// Writes queued log lines within the bound and ends the process at once with the status.
[[noreturn]] void ZelkTerminate(int nStatus);
// In a catch (...) of ZELK's routines: traces "<func>: catch(...)" and throws a runtime_error
// "<func>: Exception" in place of what was caught.
[[noreturn]] void ZelkRethrow(const char* func);
void* TraceLogCheckThread(void* arg);
void* RegistarThread(void* arg);
// Logs "Test Print" every 3 s until ZELK is asked to stop (a thread function; nothing starts it).
void* TestThread(void* arg);
// Runs RegistarThread (or the routine given) in a thread of its own and waits for it; aborts
// after "Error Creating RE-REGISTAR Check Thread!..." or "Error Join RegistarThread Thread!..."
// when either fails.
void TestFunc(void* (*pfnRoutine)(void*) = RegistarThread);

// Writes the pid file (mode 0644, replaced through a rename). False when it cannot.
bool WritePidFile(const char* pszPath);
// Blocks SIGINT in every thread and lets one thread wait for it and call exit_program.
// Returns false when SIGINT was already blocked when the process started (as under the
// process manager): the signal then stays blocked and does not end the process.
bool InstallSigintThread();

// Bound of the end-sequence waits.
inline constexpr std::chrono::milliseconds STOP_BOUND{5000};
