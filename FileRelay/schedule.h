// When a destination is served: the turn term (how many 60-s turns between schedule tests)
// and the schedule kinds M (day of the month and hour), W (day of the week and hour) and
// D (hour), all in local time.
#pragma once

#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "FileRelay.h"

// The decimal value of a text as atoi reads it: leading blanks, an optional sign, digits;
// text that is no number gives 0; values beyond int are clamped.
int DecimalValue(const char* pszText);

// The schedule decision alone.
bool IsWorkingTime(const TDB_FTPInfo& tInfo, const struct tm& tmNow);
// The decision with its log lines.
bool Sonmar_IsFileRelayWorkingTime(const TDB_FTPInfo& tInfo, const struct tm& tmNow);

// Identity of a destination for its turn counter: system id, address, port and user, so a
// reordered or extended table keeps every destination's count.
std::string DestinationKey(const TDB_FTPInfo& tInfo);

// Turn counters, one per destination.
class CTurnCounters {
public:
    void Clear() { m_Counters.clear(); }
    // Counts one turn for the destination; true (and the counter back to 0) when the count
    // has reached the term. *pnNow gets the count before any reset.
    bool Tick(const std::string& stKey, int nTerm, int* pnNow);
    // Forgets destinations that the latest load no longer lists.
    void Retain(const std::vector<std::string>& vKeys);
    size_t Size() const { return m_Counters.size(); }

private:
    std::map<std::string, int> m_Counters;
};

// One turn over the loaded destinations: counts each distinct destination once, logs the
// term check and calls fnTransfer for each destination whose term is reached and whose
// schedule is due at tmNow.
void RunTurn(const std::vector<TDB_FTPInfo>& vRows, CTurnCounters& counters, const struct tm& tmNow,
             const std::function<void(const TDB_FTPInfo&)>& fnTransfer);
