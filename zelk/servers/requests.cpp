// A "/SONMAR/" request: the bytes of one read, its words and its fields at fixed positions.
// A request must reach every one-byte position its command reads and the first byte of each
// text field it reads; a text field ends early at the request's end or a zero byte. Callers
// check the length first and ignore a request that is too short.
#include <cstring>

#include "servers_internal.h"
#include "zelkcore.h"

bool TRequest::Contains(const char* pszWord) const
{
    if (!p || !pszWord || n <= 0)
        return false;
    return memmem(p, static_cast<size_t>(n), pszWord, strlen(pszWord)) != nullptr;
}

std::string TRequest::Field(int nFirst, int nLast) const
{
    std::string s;
    for (int i = nFirst; i <= nLast && i < n && i >= 0; ++i) {
        if (p[i] == '\0')
            break;
        s += p[i];
    }
    return s;
}

std::string TRequest::Trimmed(int nFirst, int nLast) const
{
    std::string s = Field(nFirst, nLast);
    const char* blanks = " \t\r\n";
    size_t b = s.find_first_not_of(blanks);
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(blanks);
    return s.substr(b, e - b + 1);
}

std::string TRequest::Text() const
{
    return p ? std::string(p, strnlen(p, static_cast<size_t>(n > 0 ? n : 0))) : std::string();
}

std::string PolicyIfAsked(const TRequest& r)
{
    return r.Contains("policy") ? std::string(POLICY_ANSWER, sizeof POLICY_ANSWER - 1) : std::string();
}

int ChannelOfExtension(const std::string& stExt)
{
    // An empty field names no channel (an emptied channel has an empty extension too).
    if (stExt.empty())
        return 0;
    return FindChannelByDN(stExt.c_str());
}
