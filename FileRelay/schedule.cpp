/*
 * Decides in each turn which loaded destinations are served. RunTurn keys each row with
 * DestinationKey, drops counters of keys that are no longer listed, and ticks each distinct key
 * once. It then calls the transfer only when the key's term is reached and the row's M, W or D
 * schedule matches the given local time, with schedule fields read through DecimalValue. The same
 * CTurnCounters object must be passed on every turn, because it carries the counts between turns.
 */
#include "schedule.h"

#include <cctype>
#include <climits>
#include <set>

#include "relaylog.h"

int DecimalValue(const char* pszText)
{
    if (!pszText)
        return 0;
    const char* p = pszText;
    // Skips the space and the characters from tab to carriage return, the blanks that isspace
    // accepts in the C locale.
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    bool bNegative = false;
    if (*p == '+' || *p == '-') {
        bNegative = *p == '-';
        ++p;
    }
    long long nValue = 0;
    while (isdigit(static_cast<unsigned char>(*p))) {
        // Accumulation stops once the value passes INT_MAX+1, so the long long cannot overflow
        // while the remaining digits are still consumed; keeping INT_MAX+1 lets "-2147483648" come
        // out as INT_MIN, and "99999999999" clamps to INT_MAX.
        if (nValue <= static_cast<long long>(INT_MAX) + 1)
            nValue = nValue * 10 + (*p - '0');
        ++p;
    }
    if (bNegative)
        nValue = -nValue;
    if (nValue > INT_MAX)
        return INT_MAX;
    if (nValue < INT_MIN)
        return INT_MIN;
    return static_cast<int>(nValue);
}

bool IsWorkingTime(const TDB_FTPInfo& tInfo, const struct tm& tmNow)
{
    // Only the first character counts; a lowercase letter, an empty type or any other letter is
    // never due.
    switch (tInfo.szR_CHECK_TYPE[0]) {
    case 'M':
        return DecimalValue(tInfo.szR_M_DAY) == tmNow.tm_mday && DecimalValue(tInfo.szR_M_TIME) == tmNow.tm_hour;
    case 'W':
        // tm_wday counts from 0 for Sunday, so W_NUM must use the same numbering.
        return DecimalValue(tInfo.szR_W_NUM) == tmNow.tm_wday && DecimalValue(tInfo.szR_W_TIME) == tmNow.tm_hour;
    case 'D':
        return DecimalValue(tInfo.szR_D_TIME) == tmNow.tm_hour;
    default:
        return false;
    }
}

bool Sonmar_IsFileRelayWorkingTime(const TDB_FTPInfo& tInfo, const struct tm& tmNow)
{
    static const char kFunc[] = "Sonmar_IsFileRelayWorkingTime()";
    // The decision is made before logging; unknown kinds log nothing and return false.
    bool bDue = IsWorkingTime(tInfo, tmNow);
    switch (tInfo.szR_CHECK_TYPE[0]) {
    case 'M':
        LogPrintf(LOG_KIND_PRINT, "%s: SYS_ID[%s] Set check type[%s] Day[%s] Time[%s]", kFunc, tInfo.szR_SYS_ID,
                  tInfo.szR_CHECK_TYPE, tInfo.szR_M_DAY, tInfo.szR_M_TIME);
        if (bDue)
            LogPrintf(LOG_KIND_PRINT, "%s: Working time now. Day[%d] Hour[%d]", kFunc, tmNow.tm_mday, tmNow.tm_hour);
        break;
    case 'W':
        LogPrintf(LOG_KIND_PRINT, "%s: SYS_ID[%s] Set check type[%s] Day of the week[%s] Time[%s]", kFunc,
                  tInfo.szR_SYS_ID, tInfo.szR_CHECK_TYPE, tInfo.szR_W_NUM, tInfo.szR_W_TIME);
        if (bDue)
            LogPrintf(LOG_KIND_PRINT, "%s: Working time now. Day of the week[%d] Hour[%d]", kFunc, tmNow.tm_wday,
                      tmNow.tm_hour);
        break;
    case 'D':
        LogPrintf(LOG_KIND_PRINT, "%s: SYS_ID[%s] Set check type[%s] Time[%s]", kFunc, tInfo.szR_SYS_ID,
                  tInfo.szR_CHECK_TYPE, tInfo.szR_D_TIME);
        if (bDue)
            LogPrintf(LOG_KIND_PRINT, "%s: Working time now. Hour[%d]", kFunc, tmNow.tm_hour);
        break;
    default:
        break;
    }
    return bDue;
}

std::string DestinationKey(const TDB_FTPInfo& tInfo)
{
    // The unit separator cannot occur in the fields' text as the table is filled.
    std::string stKey = tInfo.szR_SYS_ID;
    // The parts are joined with the 0x1f unit separator, so different field splits give different
    // keys.
    for (const char* psz : {tInfo.szR_FTP_IP, tInfo.szR_FTP_PORT, tInfo.szR_FTP_USER})
        stKey.append(1, '\x1f').append(psz);
    return stKey;
}

bool CTurnCounters::Tick(const std::string& stKey, int nTerm, int* pnNow)
{
    int& nCount = m_Counters[stKey];
    // The count saturates at INT_MAX instead of overflowing.
    if (nCount < INT_MAX)
        ++nCount;
    if (pnNow)
        *pnNow = nCount;
    // With a term of 3 the counts go 1, 2, 3 and the third turn fires and resets to 0; a term of 0
    // or 1, which includes a blank or non-numeric term, fires on every turn.
    if (nCount >= nTerm) {
        nCount = 0;
        return true;
    }
    return false;
}

void CTurnCounters::Retain(const std::vector<std::string>& vKeys)
{
    std::set<std::string> keep(vKeys.begin(), vKeys.end());
    // erase returns the next iterator, so removal during the loop stays valid.
    for (auto it = m_Counters.begin(); it != m_Counters.end();) {
        if (keep.count(it->first))
            ++it;
        else
            it = m_Counters.erase(it);
    }
}

void RunTurn(const std::vector<TDB_FTPInfo>& vRows, CTurnCounters& counters, const struct tm& tmNow,
             const std::function<void(const TDB_FTPInfo&)>& fnTransfer)
{
    static const char kFunc[] = "Sonmar_Thread_FileRelay()";
    // Returning before Retain keeps every counter when a load yields no rows.
    if (vRows.empty())
        return;  // a turn without destinations leaves every count as it was
    std::vector<std::string> vKeys;
    vKeys.reserve(vRows.size());
    for (const TDB_FTPInfo& tRow : vRows)
        vKeys.push_back(DestinationKey(tRow));
    counters.Retain(vKeys);

    // A destination listed twice is counted once per turn; both rows follow its decision.
    std::map<std::string, std::pair<bool, int>> decided;
    for (size_t i = 0; i < vRows.size(); ++i) {
        const TDB_FTPInfo& tRow = vRows[i];
        int nTerm = DecimalValue(tRow.szR_CHECK_TERM);
        auto it = decided.find(vKeys[i]);
        if (it == decided.end()) {
            int nNow = 0;
            // The tick happens whether or not the schedule is due, so with a term of 2 and a daily
            // hour, the term is reached every other turn and a send follows only if that turn also
            // falls in the set hour.
            bool bReached = counters.Tick(vKeys[i], nTerm, &nNow);
            it = decided.emplace(vKeys[i], std::make_pair(bReached, nNow)).first;
        }
        LogPrintf(LOG_KIND_PRINT, "%s: Check term. SYS_ID[%s] Set[%d] Now[%d]", kFunc, tRow.szR_SYS_ID, nTerm,
                  it->second.second);
        // Because of short-circuit evaluation the schedule is tested and logged only for rows
        // whose term was reached.
        if (it->second.first && Sonmar_IsFileRelayWorkingTime(tRow, tmNow))
            fnTransfer(tRow);
    }
}
