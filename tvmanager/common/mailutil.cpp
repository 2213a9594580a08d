#include "mailutil.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "paths.h"
#include "tvlog.h"

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void LogMail(const char* pszFormat)
{
    char szText[512];
    snprintf(szText, sizeof szText, pszFormat, strerror(errno));
    LogMailFile(PATH_TVDAEMON_LOG_PREFIX, szText, nullptr);
}

int Value(char c)
{
    const char* p = strchr(kAlphabet, c);
    return c != '\0' && p ? static_cast<int>(p - kAlphabet) : -1;
}

}  // namespace

void* xmalloc(size_t nSize)
{
    void* p = malloc(nSize ? nSize : 1);
    if (!p)
        LogMail("sendmail: malloc failed -- %s");
    return p;
}

void* xcalloc(size_t nCount, size_t nSize)
{
    void* p = calloc(nCount ? nCount : 1, nSize ? nSize : 1);
    if (!p)
        LogMail("sendmail: malloc failed -- %s\n");
    return p;
}

void* xresize(void* p, size_t nSize)
{
    if (!p)
        return xmalloc(nSize);
    void* q = realloc(p, nSize ? nSize : 1);
    if (!q)
        LogMail("sendmail : realloc failed -- %s\n");
    return q;
}

char* xstrdup(const char* psz)
{
    if (!psz)
        return nullptr;
    size_t n = strlen(psz) + 1;
    char* p = static_cast<char*>(xmalloc(n));
    if (p)
        memcpy(p, psz, n);
    return p;
}

char* Util_formatString(const char* pszFormat, va_list ap, long* npLength)
{
    if (!pszFormat)
        return nullptr;
    size_t nSize = 256;
    char* p = static_cast<char*>(xmalloc(nSize));
    while (p) {
        va_list aq;
        va_copy(aq, ap);
        int n = vsnprintf(p, nSize, pszFormat, aq);
        va_end(aq);
        if (n < 0) {
            free(p);
            return nullptr;
        }
        if (static_cast<size_t>(n) < nSize) {
            if (npLength)
                *npLength = n;
            return p;
        }
        nSize = static_cast<size_t>(n) + 1;
        char* q = static_cast<char*>(xresize(p, nSize));
        if (!q)
            free(p);
        p = q;
    }
    return nullptr;
}

char* Util_getRFC822Date(const time_t* tpTime, char* pszBuffer, int nSize)
{
    if (!pszBuffer || nSize <= 0)
        return nullptr;
    time_t t = tpTime && *tpTime > 0 ? *tpTime : time(nullptr);
    struct tm tm;
    if (!localtime_r(&t, &tm) || strftime(pszBuffer, static_cast<size_t>(nSize), "%a, %d %b %Y %H:%M:%S %z", &tm) == 0)
        return nullptr;
    return pszBuffer;
}

void Util_chomp(char* psz)
{
    if (psz)
        psz[strcspn(psz, "\r\n")] = '\0';
}

bool is_base64(char c)
{
    return Value(c) >= 0 || c == '=';
}

char* encode_base64(int nSize, const unsigned char* bpSrc)
{
    if (!bpSrc)
        return nullptr;
    size_t n = nSize > 0 ? static_cast<size_t>(nSize) : strlen(reinterpret_cast<const char*>(bpSrc));
    char* pOut = static_cast<char*>(xmalloc((n + 2) / 3 * 4 + 1));
    if (!pOut)
        return nullptr;
    char* p = pOut;
    for (size_t i = 0; i < n; i += 3) {
        unsigned v = static_cast<unsigned>(bpSrc[i]) << 16;
        if (i + 1 < n)
            v |= static_cast<unsigned>(bpSrc[i + 1]) << 8;
        if (i + 2 < n)
            v |= bpSrc[i + 2];
        *p++ = kAlphabet[(v >> 18) & 63];
        *p++ = kAlphabet[(v >> 12) & 63];
        *p++ = i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
        *p++ = i + 2 < n ? kAlphabet[v & 63] : '=';
    }
    *p = '\0';
    return pOut;
}

int decode_base64(unsigned char* pDest, size_t nDestSize, const char* pszSrc)
{
    if (!pDest || !pszSrc)
        return 0;
    std::string strClean;
    for (const char* p = pszSrc; *p; ++p) {
        if (is_base64(*p))
            strClean += *p;
    }
    size_t nOut = 0;
    auto put = [&](unsigned v) {
        if (nOut >= nDestSize)
            return false;
        pDest[nOut++] = static_cast<unsigned char>(v);
        return true;
    };
    for (size_t i = 0; i < strClean.size(); i += 4) {
        char c[4];
        for (int k = 0; k < 4; ++k)
            c[k] = i + k < strClean.size() ? strClean[i + k] : 'A';  // a short last group counts as 'A'
        if (c[0] == '=' || c[1] == '=')
            break;
        unsigned v = static_cast<unsigned>(Value(c[0])) << 18 | static_cast<unsigned>(Value(c[1])) << 12;
        if (!put(v >> 16) || c[2] == '=')
            break;
        v |= static_cast<unsigned>(Value(c[2])) << 6;
        if (!put(v >> 8) || c[3] == '=')
            break;
        v |= static_cast<unsigned>(Value(c[3]));
        if (!put(v))
            break;
    }
    return static_cast<int>(nOut);
}
