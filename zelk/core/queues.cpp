// The three text rings (SQL statements, file names, event-log rows) and their workers.
// Any thread may put; one worker takes from each ring, first in first out, and each worker
// pass takes every pending item. The file-name ring refuses a new item when full (logged)
// rather than overwrite one that was not taken yet.
//
// The SQL and event-log rings never lose a statement to a full ring or a database that is
// away: a full ring moves its items into its spool file and every later item is appended
// there, in order, until the worker has read the file to its end. A worker that finds the
// database away keeps the statement it holds at the head, moves everything into the spool
// file (so a stop or a crash keeps them too) and tries again a second later; a statement the
// server refuses for its content is logged under ERRSQL and dropped. A spool file left by an
// earlier run is replayed before anything new.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "core_internal.h"
#include "logging.h"
#include "paths.h"
#include "utils.h"

namespace {

// An item is packed as text NUL param1 NUL param2 NUL ...; a slot or a spool record holds
// the packed bytes and the number of parameters.
std::string Pack(const std::string& text, const std::vector<std::string>& params)
{
    std::string out = text;
    out += '\0';
    for (const auto& p : params) {
        out += p;
        out += '\0';
    }
    return out;
}

void Unpack(const char* p, size_t nLen, int nParams, std::string& text, std::vector<std::string>& params)
{
    const char* end = p + nLen;
    text.assign(p, strnlen(p, nLen));
    p += text.size() + 1;
    params.clear();
    for (int i = 0; i < nParams && p < end; ++i) {
        params.emplace_back(p, strnlen(p, static_cast<size_t>(end - p)));
        p += params.back().size() + 1;
    }
}

// The spool file of a ring: a 16-byte header (magic, offset of the oldest unread record),
// then records {magic, length, parameter count, packed bytes}. Records are appended at the
// end and read from the offset; once read to the end the file is cut back to its header.
class CSpoolFile {
public:
    ~CSpoolFile() { Close(); }

    bool IsOpen() const { return m_fd >= 0; }
    bool Active() const { return m_nCount > 0; }
    int Count() const { return m_nCount; }
    const std::string& Path() const { return m_stPath; }

    // Opens (or creates) the file and finds its unread records; a torn or damaged tail (a
    // crash while appending) is cut off. False when the file cannot be used.
    bool Open(const std::string& stPath, int nMaxRecord, std::string& stErr)
    {
        Close();
        int fd = open(stPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            stErr = strerror(errno);
            return false;
        }
        m_fd = fd;
        m_stPath = stPath;
        m_nMaxRecord = nMaxRecord;
        struct stat st;
        if (fstat(fd, &st) != 0) {
            stErr = strerror(errno);
            Close();
            return false;
        }
        unsigned char hdr[HEADER_SIZE];
        uint64_t nRead = HEADER_SIZE;
        if (st.st_size >= HEADER_SIZE && pread(fd, hdr, HEADER_SIZE, 0) == HEADER_SIZE &&
            memcmp(hdr, kMagic, 8) == 0) {
            memcpy(&nRead, hdr + 8, 8);
            if (nRead < HEADER_SIZE || nRead > static_cast<uint64_t>(st.st_size))
                nRead = HEADER_SIZE;
        } else if (st.st_size > 0) {
            stErr = "not a spool file: started anew";
        }
        // Count the whole records from the read offset; the first damaged one ends the file.
        uint64_t off = nRead;
        int n = 0;
        TRecordHead h;
        while (off + sizeof h <= static_cast<uint64_t>(st.st_size) &&
               pread(fd, &h, sizeof h, static_cast<off_t>(off)) == static_cast<ssize_t>(sizeof h) &&
               h.nMagic == kRecordMagic && h.nLen > 0 && h.nLen <= static_cast<uint32_t>(nMaxRecord) &&
               off + sizeof h + h.nLen <= static_cast<uint64_t>(st.st_size)) {
            off += sizeof h + h.nLen;
            ++n;
        }
        if (off < static_cast<uint64_t>(st.st_size) && stErr.empty())
            stErr = "damaged tail of " + std::to_string(static_cast<uint64_t>(st.st_size) - off) + " bytes cut";
        m_nRead = nRead;
        m_nWrite = off;
        m_nCount = n;
        if (n == 0)
            return Rewind();
        if (ftruncate(fd, static_cast<off_t>(off)) != 0 || !WriteHeader()) {
            stErr = strerror(errno);
            Close();
            return false;
        }
        return true;
    }

    void Close()
    {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = -1;
        m_nCount = 0;
        m_nRead = m_nWrite = HEADER_SIZE;
    }

    bool Append(const std::string& packed, int nParams)
    {
        if (m_fd < 0 || packed.size() > static_cast<size_t>(m_nMaxRecord) ||
            m_nWrite + sizeof(TRecordHead) + packed.size() > MAX_SPOOL_BYTES)
            return false;
        TRecordHead h{kRecordMagic, static_cast<uint32_t>(packed.size()), static_cast<uint32_t>(nParams)};
        std::string rec(reinterpret_cast<const char*>(&h), sizeof h);
        rec += packed;
        ssize_t n = pwrite(m_fd, rec.data(), rec.size(), static_cast<off_t>(m_nWrite));
        if (n != static_cast<ssize_t>(rec.size())) {
            if (ftruncate(m_fd, static_cast<off_t>(m_nWrite)) != 0) {
                // the count of whole records from the read offset still holds
            }
            return false;
        }
        m_nWrite += rec.size();
        ++m_nCount;
        return true;
    }

    bool Head(std::string& packed, int& nParams)
    {
        TRecordHead h;
        if (m_nCount == 0 || pread(m_fd, &h, sizeof h, static_cast<off_t>(m_nRead)) != static_cast<ssize_t>(sizeof h))
            return false;
        packed.resize(h.nLen);
        if (pread(m_fd, packed.data(), h.nLen, static_cast<off_t>(m_nRead + sizeof h)) != static_cast<ssize_t>(h.nLen))
            return false;
        nParams = static_cast<int>(h.nParams);
        return true;
    }

    void Pop()
    {
        TRecordHead h;
        if (m_nCount == 0 || pread(m_fd, &h, sizeof h, static_cast<off_t>(m_nRead)) != static_cast<ssize_t>(sizeof h))
            return;
        m_nRead += sizeof h + h.nLen;
        if (--m_nCount == 0)
            Rewind();
        else
            WriteHeader();
    }

private:
    struct TRecordHead {
        uint32_t nMagic;
        uint32_t nLen;
        uint32_t nParams;
    };
    static constexpr char kMagic[9] = "TVSPOOL1";
    static constexpr uint32_t kRecordMagic = 0x51525654;  // "TVRQ"
    static constexpr int HEADER_SIZE = 16;
    // A spool file stops growing here (about a day of a busy recorder's rows).
    static constexpr uint64_t MAX_SPOOL_BYTES = 1ull << 30;

    bool WriteHeader()
    {
        unsigned char hdr[HEADER_SIZE];
        memcpy(hdr, kMagic, 8);
        memcpy(hdr + 8, &m_nRead, 8);
        return pwrite(m_fd, hdr, HEADER_SIZE, 0) == HEADER_SIZE;
    }

    // Everything read: the file shrinks back to its header.
    bool Rewind()
    {
        m_nRead = m_nWrite = HEADER_SIZE;
        m_nCount = 0;
        return ftruncate(m_fd, HEADER_SIZE) == 0 && WriteHeader();
    }

    int m_fd = -1;
    std::string m_stPath;
    int m_nMaxRecord = 0;
    uint64_t m_nRead = HEADER_SIZE;   // oldest unread record
    uint64_t m_nWrite = HEADER_SIZE;  // end of the last whole record
    int m_nCount = 0;                 // unread records
};

template <int W>
struct TRingSlot {
    int UsingYN;
    int nParams;
    int nLen;
    char SQL[W];
};

// While the spool file holds items the ring itself is empty: every put goes to the file and
// the head is the file's oldest record, so the order is kept across ring and file.
template <int W>
class CTextRing {
public:
    explicit CTextRing(const char* pszName) : m_pszName(pszName) {}

    enum { PUT_OK, PUT_FULL, PUT_WIDE, PUT_SPOOL_FAIL };

    int Put(const std::string& text, const std::vector<std::string>& params)
    {
        size_t nNeed = text.size() + 1;
        for (const auto& p : params)
            nNeed += p.size() + 1;
        if (nNeed > static_cast<size_t>(W))
            return PUT_WIDE;
        std::lock_guard<std::mutex> lock(m_Lock);
        if (m_Spool.IsOpen() && (m_Spool.Active() || m_nCount == RING_SLOTS)) {
            if (!SpillLocked() || !m_Spool.Append(Pack(text, params), static_cast<int>(params.size())))
                return PUT_SPOOL_FAIL;
            m_nYN = 1;
            return PUT_OK;
        }
        if (m_nCount == RING_SLOTS)
            return PUT_FULL;
        TRingSlot<W>& slot = m_Slots[(m_nHead + m_nCount) % RING_SLOTS];
        char* out = slot.SQL;
        memcpy(out, text.data(), text.size());
        out += text.size();
        *out++ = '\0';
        for (const auto& p : params) {
            memcpy(out, p.data(), p.size());
            out += p.size();
            *out++ = '\0';
        }
        slot.nLen = static_cast<int>(out - slot.SQL);
        slot.nParams = static_cast<int>(params.size());
        slot.UsingYN = 1;
        ++m_nCount;
        m_nYN = 1;
        return PUT_OK;
    }

    // A copy of the oldest item, left in place. False (and the data flag cleared) when empty.
    bool Peek(std::string& text, std::vector<std::string>& params)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return PeekLocked(text, params);
    }

    // Removes the oldest item.
    void Pop()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        PopLocked();
    }

    // Peek and Pop in one hold of the lock: takers side by side each get their own item.
    bool Take(std::string& text, std::vector<std::string>& params)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        if (!PeekLocked(text, params))
            return false;
        PopLocked();
        return true;
    }

    // Moves every item of the ring into the spool file (behind nothing: the file holds items
    // only while the ring is empty). False when there is no spool file or it cannot be written.
    bool Spill()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return SpillLocked();
    }

    int Pending()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_nCount + m_Spool.Count();
    }

    bool HasData() const { return m_nYN.load() != 0; }

    bool OpenSpool(const std::string& stPath, std::string& stErr)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        if (!m_Spool.Open(stPath, W, stErr))
            return false;
        if (m_Spool.Active())
            m_nYN = 1;
        return true;
    }
    std::string SpoolPath()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Spool.IsOpen() ? m_Spool.Path() : std::string();
    }

    void Reset()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_nHead = 0;
        m_nCount = 0;
        m_nYN = 0;
        for (auto& s : m_Slots)
            s.UsingYN = 0;
        m_Spool.Close();
    }

    const char* Name() const { return m_pszName; }

private:
    bool PeekLocked(std::string& text, std::vector<std::string>& params)
    {
        if (m_nCount > 0) {
            const TRingSlot<W>& slot = m_Slots[m_nHead];
            Unpack(slot.SQL, static_cast<size_t>(slot.nLen), slot.nParams, text, params);
            return true;
        }
        std::string packed;
        int nParams = 0;
        if (m_Spool.Active() && m_Spool.Head(packed, nParams)) {
            Unpack(packed.data(), packed.size(), nParams, text, params);
            return true;
        }
        m_nYN = 0;
        return false;
    }

    void PopLocked()
    {
        if (m_nCount > 0) {
            TRingSlot<W>& slot = m_Slots[m_nHead];
            slot.UsingYN = 0;
            slot.nLen = 0;
            slot.SQL[0] = '\0';
            m_nHead = (m_nHead + 1) % RING_SLOTS;
            --m_nCount;
        } else {
            m_Spool.Pop();
        }
    }

    bool SpillLocked()
    {
        if (!m_Spool.IsOpen())
            return false;
        while (m_nCount > 0) {
            const TRingSlot<W>& slot = m_Slots[m_nHead];
            if (!m_Spool.Append(std::string(slot.SQL, static_cast<size_t>(slot.nLen)), slot.nParams))
                return false;
            m_nHead = (m_nHead + 1) % RING_SLOTS;
            --m_nCount;
        }
        return true;
    }

    const char* m_pszName;
    std::mutex m_Lock;
    std::array<TRingSlot<W>, RING_SLOTS> m_Slots{};
    int m_nHead = 0;   // oldest item
    int m_nCount = 0;  // items waiting in the ring
    std::atomic<int> m_nYN{0};
    CSpoolFile m_Spool;
};

CTextRing<SQL_RING_WIDTH> SQLLOG("SQL");
CTextRing<FILE_RING_WIDTH> FILELOG("FILE");
CTextRing<SQLM_RING_WIDTH> SQLMLOG("LOG SQL");

// A statement with its parameters, for log lines.
std::string Describe(const std::string& stmt, const std::vector<std::string>& params)
{
    std::string s = stmt;
    if (!params.empty()) {
        s += " /*";
        for (size_t i = 0; i < params.size(); ++i)
            s += " $" + std::to_string(i + 1) + "='" + params[i] + "'";
        s += " */";
    }
    return s;
}

template <int W>
int PutItem(const char* func, CTextRing<W>& ring, const std::string& text, const std::vector<std::string>& params)
{
    LogTrace("TRACE", "[%s] IN. Type[%d]", func, 1);
    int r = ring.Put(text, params);
    if (r == CTextRing<W>::PUT_FULL)
        LogPrintf(0, "PRINT", func, __LINE__, "%s queue full (%d). Item refused [%s]", ring.Name(), RING_SLOTS,
                  Describe(text, params).c_str());
    else if (r == CTextRing<W>::PUT_WIDE)
        LogPrintf(0, "PRINT", func, __LINE__, "%s queue item wider than %d bytes. Item refused [%s]", ring.Name(), W,
                  Describe(text, params).c_str());
    else if (r == CTextRing<W>::PUT_SPOOL_FAIL)
        LogPrintf(0, "PRINT", func, __LINE__, "%s queue spool file [%s] cannot be written. Item refused [%s]",
                  ring.Name(), ring.SpoolPath().c_str(), Describe(text, params).c_str());
    LogTrace("TRACE", "[%s] OUT. Type[%d]", func, 1);
    return r == CTextRing<W>::PUT_OK ? 1 : 0;
}

// What a worker knows of its database between passes.
struct TDbWorker {
    const char* pszName;
    bool bAway = false;        // the database did not answer the last statement
    uint64_t nRetryAtMs = 0;   // monotonic time of the next try while away
    uint64_t nAwaySinceMs = 0;
};
TDbWorker g_SqlWorker{"SQL"};
TDbWorker g_LogWorker{"LOG SQL"};

constexpr uint64_t kAwayRetryMs = 1000;

// Executes the pending items of a ring on a connection, oldest first. A statement refused
// for its content is logged and dropped; when the database is away the statement stays at
// the head, the ring moves into its spool file and the pass ends (bForce: try at once).
template <int W>
void Drain(CTextRing<W>& ring, TDbWorker& w, PGconn* pConn, std::mutex* pConnLock, bool bForce)
{
    if (w.bAway && !bForce && GetMonotonicMs() < w.nRetryAtMs)
        return;
    TSqlItem item;
    while (ring.HasData() && ring.Peek(item.SQL, item.params)) {
        if (item.SQL.empty()) {
            ring.Pop();
            continue;
        }
        std::unique_lock<std::mutex> lock;
        if (pConnLock)
            lock = std::unique_lock<std::mutex>(*pConnLock);
        PGresult* res = ZelkExec(pConn, item.SQL, item.params);
        if (!ZelkResultOk(res)) {
            const bool bConnOk = pConn && PQstatus(pConn) == CONNECTION_OK;
            const char* pszState = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
            if (ClassifySqlFailure(bConnOk, pszState) == ESqlFailure::DatabaseAway) {
                if (!w.bAway) {
                    w.bAway = true;
                    w.nAwaySinceMs = GetMonotonicMs();
                    std::string err = pConn ? PQerrorMessage(pConn) : "no connection";
                    while (!err.empty() && (err.back() == '\n' || err.back() == '\r'))
                        err.pop_back();
                    LogPrintf(1, "PRINT", __func__, __LINE__,
                              "%s worker: database away [%s] SQLSTATE[%s]. Statements kept in order and retried",
                              w.pszName, err.c_str(), pszState ? pszState : "");
                }
                PQclear(res);
                if (!ring.Spill() && ring.SpoolPath().empty())
                    LogTrace("TRACE", "[%s] %s queue has no spool file", __func__, ring.Name());
                w.nRetryAtMs = GetMonotonicMs() + kAwayRetryMs;
                return;
            }
            std::string q = Describe(item.SQL, item.params);
            LogPrintf(0, "PRINT", __func__, __LINE__, "ErrMsg[%s] Query[%s]", pConn ? PQerrorMessage(pConn) : "",
                      q.c_str());
            LogPrintf(0, "ERRSQL", __func__, __LINE__, "Query[%s]", q.c_str());
        }
        PQclear(res);
        ring.Pop();
        if (w.bAway) {
            w.bAway = false;
            LogPrintf(1, "PRINT", __func__, __LINE__, "%s worker: database back after %llu ms. Replaying %d statements",
                      w.pszName, static_cast<unsigned long long>(GetMonotonicMs() - w.nAwaySinceMs),
                      ring.Pending());
        }
    }
}

// At a stop: one more pass, and whatever the database did not take stays in the spool file
// for the next start.
template <int W>
void FinalDrain(CTextRing<W>& ring, TDbWorker& w, PGconn* pConn, std::mutex* pConnLock)
{
    Drain(ring, w, pConn, pConnLock, true);
    int n = ring.Pending();
    if (n == 0)
        return;
    if (ring.Spill())
        LogPrintf(1, "PRINT", __func__, __LINE__, "%s worker: %d statements kept in [%s] for the next start",
                  w.pszName, n, ring.SpoolPath().c_str());
    else
        LogPrintf(0, "PRINT", __func__, __LINE__, "%s worker: %d statements not written", w.pszName, n);
}

std::atomic<bool> g_bSqlWorkerRan{false};
std::atomic<bool> g_bSqlWorkerEnded{false};
std::atomic<bool> g_bLogWorkerRan{false};
std::atomic<bool> g_bLogWorkerEnded{false};

}  // namespace

int QueueWriteRead(int Type, TSqlItem& SQlData)
{
    try {
        if (Type == 1)
            return PutItem(__func__, SQLLOG, SQlData.SQL, SQlData.params);
        if (!SQLLOG.Take(SQlData.SQL, SQlData.params))
            return 0;
        LogTrace("TRACE", "[%s] Return(2) Type[%d]", __func__, Type);
        return 1;
    } catch (...) {
        ZelkRethrow(__func__);
    }
}

int FileQueueWriteRead(int Type, std::string& FileData)
{
    try {
        std::vector<std::string> none;
        if (Type == 1)
            return PutItem(__func__, FILELOG, FileData, none);
        if (!FILELOG.Take(FileData, none))
            return 0;
        LogTrace("TRACE", "[%s] Return(2) Type[%d]", __func__, Type);
        return 1;
    } catch (...) {
        ZelkRethrow(__func__);
    }
}

int LogQueueWriteRead(int Type, TSqlItem& SQlData)
{
    try {
        if (Type == 1)
            return PutItem(__func__, SQLMLOG, SQlData.SQL, SQlData.params);
        if (!SQLMLOG.Take(SQlData.SQL, SQlData.params))
            return 0;
        LogTrace("TRACE", "[%s] Return. Type[%d]", __func__, Type);
        return 1;
    } catch (...) {
        ZelkRethrow(__func__);
    }
}

int QueuePending(int nRing)
{
    switch (nRing) {
    case 0:
        return SQLLOG.Pending();
    case 1:
        return FILELOG.Pending();
    case 2:
        return SQLMLOG.Pending();
    default:
        return 0;
    }
}

void ResetRingsForTest()
{
    SQLLOG.Reset();
    FILELOG.Reset();
    SQLMLOG.Reset();
    g_SqlWorker = TDbWorker{"SQL"};
    g_LogWorker = TDbWorker{"LOG SQL"};
}

int MakeLogDB(int Code, const char* Extension, const char* Log)
{
    try {
        if (Code == 2001)
            return 1;  // never stored: nothing to build
        std::string text = Log ? Log : "";
        if (text.size() > 2000) {
            // Cut at 2000 bytes, not inside a UTF-8 sequence (the database refuses a broken one).
            size_t n = 2000;
            while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
                --n;
            text.resize(n);
        }
        time_t now = time(nullptr);
        struct tm tmNow;
        localtime_r(&now, &tmNow);
        char szDate[32], szTime[32];
        snprintf(szDate, sizeof szDate, "%04d%02d%02d", tmNow.tm_year + 1900, tmNow.tm_mon + 1, tmNow.tm_mday);
        snprintf(szTime, sizeof szTime, "%02d%02d%02d", tmNow.tm_hour, tmNow.tm_min, tmNow.tm_sec);
        TSqlItem item;
        item.SQL = std::string("INSERT INTO sm_log_info(") + "r_log_date, r_log_time, r_log_type, r_log_ext, r_log_contents" +
                   ") " + "VALUES ($1,$2,$3,$4,$5)";
        item.params = {szDate, szTime, std::to_string(Code), Extension ? Extension : "", text};
        LogQueueWriteRead(1, item);
        return 1;
    } catch (...) {
        ZelkRethrow(__func__);
    }
}

int MakeLogFileTo(const char* pszRoot, int nType, int nDirection, const char* pszAddress, const char* pszText)
{
    try {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        struct tm tmNow;
        localtime_r(&ts.tv_sec, &tmNow);
        char szPath[1024];
        snprintf(szPath, sizeof szPath, "%s/%04d%02d%02d.%s", pszRoot ? pszRoot : "", tmNow.tm_year + 1900,
                 tmNow.tm_mon + 1, tmNow.tm_mday, nType == 1 ? "IPKTS" : "SIP");
        char szStamp[64];
        snprintf(szStamp, sizeof szStamp, "%04d/%02d/%02d/%02d-%02d-%02d-%04d:", tmNow.tm_year + 1900,
                 tmNow.tm_mon + 1, tmNow.tm_mday, tmNow.tm_hour, tmNow.tm_min, tmNow.tm_sec,
                 static_cast<int>(ts.tv_nsec / 1000000));
        std::string stLine = szStamp;
        stLine.append(nDirection == 1 ? "[SEND]" : "[RECV]").append("[").append(pszAddress ? pszAddress : "");
        stLine.append("] ").append(pszText ? pszText : "").append("\r\n");
        FILE* fp = fopen(szPath, "ae");
        if (!fp)
            return 0;
        const bool bWritten = fwrite(stLine.data(), 1, stLine.size(), fp) == stLine.size();
        return (fclose(fp) == 0 && bWritten) ? 1 : 0;
    } catch (...) {
        ZelkRethrow("MakeLogFile");
    }
}

int MakeLogFile(int nType, int nDirection, const char* pszAddress, const char* pszText)
{
    return MakeLogFileTo(PATH_LOG_ROOT, nType, nDirection, pszAddress, pszText);
}

void* SQLProcessingThread(void*)
{
    LogTrace("TRACE", "%s", __func__);
    g_bSqlWorkerRan = true;
    do {
        Drain(SQLLOG, g_SqlWorker, conn, &GLock_Conn, false);
    } while (ZelkSleepMs(200));
    FinalDrain(SQLLOG, g_SqlWorker, conn, &GLock_Conn);  // what was queued before the stop
    g_bSqlWorkerEnded = true;
    return nullptr;
}

void* LogSQLProcessingThread(void*)
{
    LogTrace("TRACE", "%s", __func__);
    g_bLogWorkerRan = true;
    do {
        Drain(SQLMLOG, g_LogWorker, logconn, nullptr, false);
    } while (ZelkSleepMs(1000));
    FinalDrain(SQLMLOG, g_LogWorker, logconn, nullptr);
    g_bLogWorkerEnded = true;
    return nullptr;
}

// Items queued after a worker has ended (the last event of the end sequence, a row of a
// conversion that finished during the stop) are written by the caller, on the worker's
// connection, which nothing else uses any more.
void DrainRingsAfterWorkers()
{
    if (g_bSqlWorkerRan && g_bSqlWorkerEnded)
        FinalDrain(SQLLOG, g_SqlWorker, conn, &GLock_Conn);
    if (g_bLogWorkerRan && g_bLogWorkerEnded)
        FinalDrain(SQLMLOG, g_LogWorker, logconn, nullptr);
}

ESqlFailure ClassifySqlFailure(bool bConnectionOk, const char* pszSqlState)
{
    // No answer from the server at all, or a lost connection: the database is away.
    if (!bConnectionOk || !pszSqlState || strlen(pszSqlState) != 5)
        return ESqlFailure::DatabaseAway;
    const std::string st = pszSqlState;
    const std::string cls = st.substr(0, 2);
    // Connection trouble, too few resources (disk full, out of memory, too many clients), a
    // system error, a transaction rolled back by a conflict (deadlock, serialisation), a
    // server shutting down or starting up, a read-only standby not yet promoted.
    if (cls == "08" || cls == "53" || cls == "58" || cls == "40" || st == "57P01" || st == "57P02" ||
        st == "57P03" || st == "25006" || st == "55P03")
        return ESqlFailure::DatabaseAway;
    return ESqlFailure::Refused;
}

bool ZelkOpenRingSpools(const char* pszFolder)
{
    const std::string folder = pszFolder ? pszFolder : "";
    if (folder.empty())
        return false;
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        LogPrintf(0, "PRINT", __func__, __LINE__, "Spool folder [%s] cannot be made [%s]: full queues refuse items",
                  folder.c_str(), strerror(errno));
        return false;
    }
    bool bOk = true;
    auto open = [&](auto& ring, const char* pszFile) {
        const std::string path = folder + "/" + pszFile;
        std::string err;
        if (!ring.OpenSpool(path, err)) {
            LogPrintf(0, "PRINT", "ZelkOpenRingSpools", __LINE__, "Spool file [%s] cannot be used [%s]", path.c_str(),
                      err.c_str());
            bOk = false;
            return;
        }
        if (!err.empty())
            LogPrintf(1, "PRINT", "ZelkOpenRingSpools", __LINE__, "Spool file [%s]: %s", path.c_str(), err.c_str());
        if (int n = ring.Pending())
            LogPrintf(1, "PRINT", "ZelkOpenRingSpools", __LINE__, "Spool file [%s]: %d statements of an earlier run "
                      "are written first", path.c_str(), n);
    };
    open(SQLLOG, "ZELK_SQL.spool");
    open(SQLMLOG, "ZELK_LOGSQL.spool");
    return bOk;
}

void* DummyProcessThread(void*)
{
    LogTrace("TRACE", "%s", __func__);
    do {
        PGresult* res = ZelkExec(dummyconn, "select to_char(current_timestamp, 'HH12:MI:SS')");
        PQclear(res);
    } while (ZelkSleepMs(60000));
    return nullptr;
}
