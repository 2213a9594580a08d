// The three text rings (SQL statements, file names, event-log rows) and their workers.
// Any thread may put; one worker takes from each ring, first in first out. A full ring
// refuses a new item (logged) rather than overwrite one that was not taken yet, and each
// worker pass takes every pending item.
#include <array>
#include <atomic>
#include <cstdio>
#include <ctime>

#include "core_internal.h"
#include "logging.h"

namespace {

// An item is packed into one fixed slot as text NUL param1 NUL param2 NUL ...; the slot
// width bounds the whole item.
template <int W>
struct TRingSlot {
    int UsingYN;
    int nParams;
    int nLen;
    char SQL[W];
};

template <int W>
class CTextRing {
public:
    explicit CTextRing(const char* pszName) : m_pszName(pszName) {}

    enum { PUT_OK, PUT_FULL, PUT_WIDE };

    int Put(const std::string& text, const std::vector<std::string>& params)
    {
        size_t nNeed = text.size() + 1;
        for (const auto& p : params)
            nNeed += p.size() + 1;
        if (nNeed > static_cast<size_t>(W))
            return PUT_WIDE;
        std::lock_guard<std::mutex> lock(m_Lock);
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

    bool Take(std::string& text, std::vector<std::string>& params)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        if (m_nCount == 0) {
            m_nYN = 0;
            return false;
        }
        TRingSlot<W>& slot = m_Slots[m_nHead];
        const char* p = slot.SQL;
        const char* end = slot.SQL + slot.nLen;
        text.assign(p);
        p += text.size() + 1;
        params.clear();
        for (int i = 0; i < slot.nParams && p < end; ++i) {
            params.emplace_back(p);
            p += params.back().size() + 1;
        }
        slot.UsingYN = 0;
        slot.nLen = 0;
        slot.SQL[0] = '\0';
        m_nHead = (m_nHead + 1) % RING_SLOTS;
        --m_nCount;
        return true;
    }

    int Pending()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_nCount;
    }

    bool HasData() const { return m_nYN.load() != 0; }

    void Reset()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_nHead = 0;
        m_nCount = 0;
        m_nYN = 0;
        for (auto& s : m_Slots)
            s.UsingYN = 0;
    }

    const char* Name() const { return m_pszName; }

private:
    const char* m_pszName;
    std::mutex m_Lock;
    std::array<TRingSlot<W>, RING_SLOTS> m_Slots{};
    int m_nHead = 0;   // oldest item
    int m_nCount = 0;  // items waiting
    std::atomic<int> m_nYN{0};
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
    LogTrace("TRACE", "[%s] OUT. Type[%d]", func, 1);
    return r == CTextRing<W>::PUT_OK ? 1 : 0;
}

// Executes every pending item of a ring on a connection, logging the failures.
template <int W>
void Drain(CTextRing<W>& ring, int (*take)(int, TSqlItem&), PGconn* pConn, std::mutex* pConnLock)
{
    TSqlItem item;
    while (ring.HasData() && take(0, item)) {
        if (item.SQL.empty())
            continue;
        std::unique_lock<std::mutex> lock;
        if (pConnLock)
            lock = std::unique_lock<std::mutex>(*pConnLock);
        PGresult* res = ZelkExec(pConn, item.SQL, item.params);
        if (!ZelkResultOk(res)) {
            std::string q = Describe(item.SQL, item.params);
            LogPrintf(0, "PRINT", __func__, __LINE__, "ErrMsg[%s] Query[%s]", pConn ? PQerrorMessage(pConn) : "",
                      q.c_str());
            LogPrintf(0, "ERRSQL", __func__, __LINE__, "Query[%s]", q.c_str());
        }
        PQclear(res);
    }
}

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

void* SQLProcessingThread(void*)
{
    LogTrace("TRACE", "%s", __func__);
    do {
        Drain(SQLLOG, QueueWriteRead, conn, &GLock_Conn);
    } while (ZelkSleepMs(200));
    Drain(SQLLOG, QueueWriteRead, conn, &GLock_Conn);  // what was queued before the stop
    return nullptr;
}

void* LogSQLProcessingThread(void*)
{
    LogTrace("TRACE", "%s", __func__);
    g_bLogWorkerRan = true;
    do {
        Drain(SQLMLOG, LogQueueWriteRead, logconn, nullptr);
    } while (ZelkSleepMs(1000));
    Drain(SQLMLOG, LogQueueWriteRead, logconn, nullptr);
    g_bLogWorkerEnded = true;
    return nullptr;
}

// Rows queued after the event-log worker has ended (the last event of the end sequence) are
// written by the caller, on the worker's connection, which nothing else uses any more.
void DrainEventLogAfterWorker()
{
    if (g_bLogWorkerRan && g_bLogWorkerEnded)
        Drain(SQLMLOG, LogQueueWriteRead, logconn, nullptr);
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
