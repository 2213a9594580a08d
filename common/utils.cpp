#include "utils.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "logging.h"

// ---------------------------------------------------------------- catch-all convention

void CatchAllRethrow(const char* pszFunc)
{
    const char* pszName = pszFunc ? pszFunc : "";
    LogTrace("TRACE", "%s: catch(...)", pszName);
    throw std::runtime_error(std::string(pszName) + ": Exception");
}

// ---------------------------------------------------------------- MD5 (RFC 1321)

namespace {

EVP_MD_CTX* DigestOf(MD5_CTX* context)
{
    return context ? static_cast<EVP_MD_CTX*>(context->pDigest) : nullptr;
}

void DigestFailed(MD5_CTX* context, const char* pszStep)
{
    LogPrintf(0, "PRINT", "MD5", __LINE__, "MD5 %s failed", pszStep);
    EVP_MD_CTX_free(DigestOf(context));
    context->pDigest = nullptr;
}

}  // namespace

void MD5Init(MD5_CTX* context)
{
    if (!context)
        return;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    context->pDigest = ctx;
    if (!ctx || EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) != 1)
        DigestFailed(context, "init");
}

void MD5Update(MD5_CTX* context, const unsigned char* input, unsigned int inputLen)
{
    EVP_MD_CTX* ctx = DigestOf(context);
    if (!ctx || inputLen == 0)
        return;
    if (EVP_DigestUpdate(ctx, input, inputLen) != 1)
        DigestFailed(context, "update");
}

void MD5Final(unsigned char digest[16], MD5_CTX* context)
{
    memset(digest, 0, 16);
    EVP_MD_CTX* ctx = DigestOf(context);
    if (!ctx)
        return;
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx, out, &n) == 1 && n == 16)
        memcpy(digest, out, 16);
    else
        LogPrintf(0, "PRINT", "MD5", __LINE__, "MD5 final failed");
    EVP_MD_CTX_free(ctx);
    memset(context, 0, sizeof *context);
}

void MD5toString(const unsigned char digest[16], char* szOut)
{
    static const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        szOut[i * 2] = kHex[digest[i] >> 4];
        szOut[i * 2 + 1] = kHex[digest[i] & 0x0F];
    }
    szOut[32] = '\0';
}

std::string MD5toString(const unsigned char digest[16])
{
    char sz[33];
    MD5toString(digest, sz);
    return sz;
}

// ---------------------------------------------------------------- base64

const char base64[64] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P',
                         'Q', 'R', 'S', 'T', 'U', 'V', 'W', 'X', 'Y', 'Z', 'a', 'b', 'c', 'd', 'e', 'f',
                         'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p', 'q', 'r', 's', 't', 'u', 'v',
                         'w', 'x', 'y', 'z', '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', '+', '/'};

namespace {

constexpr int base256_char(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

constexpr std::array<unsigned char, 256> MakeB2a()
{
    std::array<unsigned char, 256> table{};
    for (int c = 0; c < 256; ++c) {
        int v = base256_char(static_cast<unsigned char>(c));
        table[c] = v < 0 ? 0xFF : static_cast<unsigned char>(v);
    }
    return table;
}

}  // namespace

const std::array<unsigned char, 256> b2a = MakeB2a();

void base64_init()
{
    // Nothing to build: both tables are constant.
}

int ast_base64decode(unsigned char* dst, const char* src, int nMax)
{
    if (!dst || !src)
        return 0;
    int nCount = 0;
    unsigned int nByte = 0;
    unsigned int nBits = 0;
    while (*src && nCount < nMax) {
        nByte = (nByte << 6) | (b2a[static_cast<unsigned char>(*src)] & 0x3F);
        nBits += 6;
        ++src;
        if (nBits >= 8) {
            nBits -= 8;
            dst[nCount++] = static_cast<unsigned char>((nByte >> nBits) & 0xFF);
            nByte &= (1u << nBits) - 1;
        }
    }
    return nCount;
}

int pj_base64_decode(const char* input, unsigned char* out, int* pnOutLen)
{
    if (!pnOutLen)
        return 0;
    int nRoom = *pnOutLen;
    *pnOutLen = 0;
    if (!input || !out || nRoom <= 0)
        return 0;

    size_t nLen = strlen(input);
    while (nLen > 0 && input[nLen - 1] == '=')
        --nLen;

    auto value = [](char c) { return base256_char(static_cast<unsigned char>(c)) & 0x3F; };
    int n = 0;
    auto put = [&](int byte) {
        if (n >= nRoom)
            return false;
        out[n++] = static_cast<unsigned char>(byte & 0xFF);
        return true;
    };

    size_t i = 0;
    for (; i + 4 <= nLen; i += 4) {
        int v0 = value(input[i]), v1 = value(input[i + 1]), v2 = value(input[i + 2]), v3 = value(input[i + 3]);
        if (!put((v0 << 2) | (v1 >> 4)) || !put(((v1 & 0x0F) << 4) | (v2 >> 2)) || !put(((v2 & 0x03) << 6) | v3)) {
            *pnOutLen = n;
            return n;
        }
    }
    size_t nRest = nLen - i;
    if (nRest >= 2) {
        int v0 = value(input[i]);
        int c1 = base256_char(static_cast<unsigned char>(input[i + 1]));
        if (c1 >= 0 && put((v0 << 2) | (c1 >> 4)) && nRest == 3) {
            int c2 = base256_char(static_cast<unsigned char>(input[i + 2]));
            if (c2 >= 0)
                put(((c1 & 0x0F) << 4) | (c2 >> 2));
        }
    }
    *pnOutLen = n;
    return n;
}

// ---------------------------------------------------------------- G.711

namespace {

// Segment ends of the mu-law encoder.
const short seg_uend[8] = {0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF};

// The first entry of the table not below the value; size when there is none.
int search(int val, const short* table, int size)
{
    for (int i = 0; i < size; ++i)
        if (val <= table[i])
            return i;
    return size;
}

}  // namespace

unsigned char linear2ulaw(short pcm_val)
{
    int nValue = pcm_val >> 2;
    int nMask;
    if (nValue < 0) {
        nValue = -nValue;
        nMask = 0x7F;
    } else {
        nMask = 0xFF;
    }
    if (nValue > 8159)
        nValue = 8159;
    nValue += 33;

    const int nSeg = search(nValue, seg_uend, 8);
    if (nSeg >= 8)
        return static_cast<unsigned char>(0x7F ^ nMask);
    int nCode = (nSeg << 4) | ((nValue >> (nSeg + 1)) & 0x0F);
    return static_cast<unsigned char>(nCode ^ nMask);
}

namespace {

constexpr short UlawToLinear(unsigned char u)
{
    int v = static_cast<unsigned char>(~u);
    int t = ((v & 0x0F) << 3) + 0x84;
    t <<= (v & 0x70) >> 4;
    return static_cast<short>((v & 0x80) ? (0x84 - t) : (t - 0x84));
}

constexpr short AlawToLinear(unsigned char a)
{
    int v = a ^ 0x55;
    int t = (v & 0x0F) << 4;
    int seg = (v & 0x70) >> 4;
    if (seg == 0)
        t += 8;
    else if (seg == 1)
        t += 0x108;
    else
        t = (t + 0x108) << (seg - 1);
    return static_cast<short>((v & 0x80) ? t : -t);
}

template <short (*Fn)(unsigned char)>
constexpr std::array<short, 256> MakeTable()
{
    std::array<short, 256> table{};
    for (int i = 0; i < 256; ++i)
        table[i] = Fn(static_cast<unsigned char>(i));
    return table;
}

}  // namespace

const std::array<short, 256> ulaw2Short = MakeTable<UlawToLinear>();
const std::array<short, 256> alaw2Short = MakeTable<AlawToLinear>();

short ulaw2linear(unsigned char u_val)
{
    return UlawToLinear(u_val);
}

short alaw2linear(unsigned char a_val)
{
    return AlawToLinear(a_val);
}

// ---------------------------------------------------------------- conversions

unsigned char dectohex(int nValue)
{
    return (nValue >= 1 && nValue <= 15) ? static_cast<unsigned char>(nValue) : 0;
}

unsigned char int_to_nibble(int nValue)
{
    return (nValue >= 0 && nValue <= 15) ? static_cast<unsigned char>(nValue) : 255;
}

unsigned char hexToAscii(const char* pszHex)
{
    if (!pszHex)
        return 0;
    unsigned int nValue = 0;
    for (int i = 0; i < 2; ++i) {
        char c = pszHex[i];
        int nDigit;
        if (c >= '0' && c <= '9')
            nDigit = c - '0';
        else if (c >= 'a' && c <= 'f')
            nDigit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            nDigit = c - 'A' + 10;
        else
            break;
        nValue = nValue * 16 + static_cast<unsigned int>(nDigit);
    }
    return static_cast<unsigned char>(nValue);
}

void StrToHexStr(const char* pszText, char* pszOut, int nOutSize)
{
    CatchAll(__func__, [&] {
        if (!pszText || !pszOut)
            return;
        size_t nLen = strlen(pszText);
        if (nOutSize < 0 || static_cast<size_t>(nOutSize) < nLen * 2 + 1) {
            printf("%s: Destination buffer size error.\n", "StrToHexStr");
            return;
        }
        memset(pszOut, 0, static_cast<size_t>(nOutSize));
        static const char kHex[] = "0123456789abcdef";
        for (size_t i = 0; i < nLen; ++i) {
            unsigned char c = static_cast<unsigned char>(pszText[i]);
            pszOut[i * 2] = kHex[c >> 4];
            pszOut[i * 2 + 1] = kHex[c & 0x0F];
        }
    });
}

int strcnt(const char* pszText, const char* pszPattern)
{
    if (!pszText || !pszPattern || !*pszText || !*pszPattern)
        return -1;
    const char* p = strstr(pszText, pszPattern);
    return p ? static_cast<int>(p - pszText) + 1 : -1;
}

std::string getValue(int nPosition, const char* pszText)
{
    return CatchAll(__func__, [&] {
        std::string stDigits;
        if (!pszText || nPosition < 0 || static_cast<size_t>(nPosition) > strlen(pszText))
            return stDigits;
        const char* p = pszText + nPosition;
        for (int i = 0; i < 20 && p[i] != '\0' && p[i] != ','; ++i)
            if (p[i] >= '0' && p[i] <= '9' && stDigits.size() < 9)
                stDigits += p[i];
        return stDigits;
    });
}

// ---------------------------------------------------------------- time and build

uint32_t GetTick()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    uint64_t nMs = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec / 1000000);
    return static_cast<uint32_t>(nMs);
}

uint64_t GetMonotonicMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec / 1000000);
}

std::string GetCompileDate(const char* pszBuildDate)
{
    static const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char szMonth[4] = "";
    int nDay = 0, nYear = 0;
    if (!pszBuildDate || sscanf(pszBuildDate, "%3s %d %d", szMonth, &nDay, &nYear) != 3)
        return std::string();
    int nMonth = 0;
    for (int i = 0; i < 12; ++i)
        if (strcmp(szMonth, kMonths[i]) == 0)
            nMonth = i + 1;
    char sz[32];
    snprintf(sz, sizeof sz, "%04u.%02u.%02u", static_cast<unsigned>(nYear) % 10000u, static_cast<unsigned>(nMonth),
             static_cast<unsigned>(nDay) % 100u);
    return sz;
}

// ---------------------------------------------------------------- host

int GetLocalHostIP(std::string& stIP)
{
    struct ifaddrs* pList = nullptr;
    if (getifaddrs(&pList) != 0) {
        perror("getifaddrs");
        return 1;
    }
    int nResult = 0;
    for (struct ifaddrs* p = pList; p; p = p->ifa_next) {
        if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET)
            continue;
        char szAddr[INET_ADDRSTRLEN];
        const auto* pIn = reinterpret_cast<const struct sockaddr_in*>(p->ifa_addr);
        if (!inet_ntop(AF_INET, &pIn->sin_addr, szAddr, sizeof szAddr)) {
            nResult = 1;
            break;
        }
        if (strncmp(szAddr, "127.", 4) == 0)
            continue;
        stIP = szAddr;
        break;
    }
    freeifaddrs(pList);
    return nResult;
}

int GetLocalHostIP(char* pszIP, size_t nSize)
{
    if (!pszIP || nSize == 0)
        return 1;
    std::string stIP;
    int nResult = GetLocalHostIP(stIP);
    if (!stIP.empty())
        snprintf(pszIP, nSize, "%s", stIP.c_str());
    return nResult;
}

int getMacAddr(const char* pszInterface, std::string& stMac)
{
    return CatchAll(__func__, [&] {
        struct ifreq ifr;
        memset(&ifr, 0, sizeof ifr);
        int fd = -1;
        if (pszInterface && strlen(pszInterface) < sizeof ifr.ifr_name) {
            memcpy(ifr.ifr_name, pszInterface, strlen(pszInterface));
            fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        }
        if (fd < 0 || ioctl(fd, SIOCGIFHWADDR, &ifr) != 0) {
            if (fd >= 0)
                close(fd);
            LogPrintf(0, "PRINT", "getMacAddr", __LINE__, "%s", "ERROR getMacAddr");
            return 1;
        }
        close(fd);
        const unsigned char* p = reinterpret_cast<const unsigned char*>(ifr.ifr_hwaddr.sa_data);
        char sz[13];
        snprintf(sz, sizeof sz, "%02X%02X%02X%02X%02X%02X", p[0], p[1], p[2], p[3], p[4], p[5]);
        stMac = sz;
        return 0;
    });
}

int getMacAddr(const char* pszInterface, char* pszMac, size_t nSize)
{
    if (!pszMac || nSize == 0)
        return 1;
    std::string stMac;
    int nResult = getMacAddr(pszInterface, stMac);
    if (nResult == 0)
        snprintf(pszMac, nSize, "%s", stMac.c_str());
    return nResult;
}

// ---------------------------------------------------------------- text

std::string replace(const char* pszText, const char* pszSearch, const char* pszReplace)
{
    return CatchAll(__func__, [&] {
        const size_t kMax = 4095;
        std::string stText = pszText ? pszText : "";
        if (pszSearch && *pszSearch) {
            size_t nAt = stText.find(pszSearch);
            if (nAt != std::string::npos)
                stText.replace(nAt, strlen(pszSearch), pszReplace ? pszReplace : "");
        }
        if (stText.size() > kMax)
            stText.resize(kMax);
        return stText;
    });
}

std::string trim_right(const std::string& stText, const char* pszSet)
{
    return CatchAll(__func__, [&] {
        size_t nEnd = stText.find_last_not_of(pszSet ? pszSet : "");
        return nEnd == std::string::npos ? std::string() : stText.substr(0, nEnd + 1);
    });
}

std::string trim_left(const std::string& stText, const char* pszSet)
{
    return CatchAll(__func__, [&] {
        size_t nBegin = stText.find_first_not_of(pszSet ? pszSet : "");
        return nBegin == std::string::npos ? std::string() : stText.substr(nBegin);
    });
}

std::string trim(const std::string& stText, const char* pszSet)
{
    return CatchAll(__func__, [&] { return trim_left(trim_right(stText, pszSet), pszSet); });
}

// ---------------------------------------------------------------- further conversions

namespace {

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

int getBase64IntValue(char c)
{
    return CatchAll(__func__, [&] { return c == '=' ? 64 : base256_char(static_cast<unsigned char>(c)); });
}

std::string intToBinary(int nValue)
{
    return CatchAll(__func__, [&] {
        std::string stDigits;
        for (unsigned int n = nValue > 0 ? static_cast<unsigned int>(nValue) : 0u; n != 0; n >>= 1)
            stDigits.insert(stDigits.begin(), static_cast<char>('0' + (n & 1u)));
        return stDigits;
    });
}

int binaryToInt(const char* pszBinary)
{
    return CatchAll(__func__, [&] {
        if (!pszBinary || !*pszBinary)
            return -1;
        long long nValue = 0;
        for (const char* p = pszBinary; *p; ++p) {
            if (*p != '0' && *p != '1')
                return -1;
            nValue = nValue * 2 + (*p - '0');
            if (nValue > INT32_MAX)
                return -1;
        }
        return static_cast<int>(nValue);
    });
}

char Convert_Dec2Hex(int nValue)
{
    return CatchAll(__func__, [&] {
        if (nValue < 0 || nValue > 15)
            return '\0';
        const char c = "0123456789ABCDEF"[nValue];
        LogPrintf(2, "PRINT", "Convert_Dec2Hex", __LINE__, "Converting Hexagonal number : %c", c);
        return c;
    });
}

long hextoint(const char* pszHex)
{
    return CatchAll(__func__, [&] {
        if (!pszHex)
            return 0L;
        size_t nLen = strlen(pszHex);
        if (nLen == 0 || nLen > 8)
            return 0L;
        long nValue = 0;
        for (size_t i = 0; i < nLen; ++i) {
            int d = HexDigit(pszHex[i]);
            if (d < 0)
                return 0L;
            nValue = nValue * 16 + d;
        }
        return nValue;
    });
}

long HexaEnc(const char* pszHex)
{
    return CatchAll(__func__, [&] {
        long nValue = hextoint(pszHex);
        LogPrintf(2, "PRINT", "HexaEnc", __LINE__, "Hex %s = Dec %ld", pszHex ? pszHex : "", nValue);
        return nValue;
    });
}

int hexToDec(const char* pszHex)
{
    return CatchAll(__func__, [&] {
        if (!pszHex)
            return -1;
        int nHigh = HexDigit(pszHex[0]);
        int nLow = nHigh < 0 ? -1 : HexDigit(pszHex[1]);
        return nLow < 0 ? -1 : nHigh * 16 + nLow;
    });
}

int HexaFind(const unsigned char* pBuffer, int nLength, const unsigned char* pPattern, int nPatternLength)
{
    return CatchAll(__func__, [&] {
        if (!pBuffer || !pPattern || nLength <= 0 || nPatternLength <= 0 || nPatternLength > nLength)
            return -1;
        for (int i = 0; i + nPatternLength <= nLength; ++i)
            if (memcmp(pBuffer + i, pPattern, static_cast<size_t>(nPatternLength)) == 0)
                return i;
        return -1;
    });
}

uint32_t ipconv(const char* pszDotted)
{
    return CatchAll(__func__, [&] {
        in_addr a{};
        if (!pszDotted || inet_pton(AF_INET, pszDotted, &a) != 1)
            return 0u;
        return static_cast<uint32_t>(ntohl(a.s_addr));
    });
}

std::string delQuote(const char* pszText)
{
    return CatchAll(__func__, [&] {
        std::string stText = pszText ? pszText : "";
        if (stText.find('"') == std::string::npos)
            return std::string();
        stText.erase(std::remove(stText.begin(), stText.end(), '"'), stText.end());
        return stText;
    });
}

std::vector<std::string> my_addrs(const char* pszHost)
{
    return CatchAll(__func__, [&] {
        std::vector<std::string> addrs;
        char szHost[256] = "";
        if (!pszHost) {
            if (gethostname(szHost, sizeof szHost - 1) != 0)
                return addrs;
            pszHost = szHost;
        }
        struct addrinfo hints;
        memset(&hints, 0, sizeof hints);
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        struct addrinfo* pList = nullptr;
        if (getaddrinfo(pszHost, nullptr, &hints, &pList) != 0)
            return addrs;
        for (struct addrinfo* p = pList; p; p = p->ai_next) {
            char sz[INET_ADDRSTRLEN];
            const auto* pIn = reinterpret_cast<const struct sockaddr_in*>(p->ai_addr);
            if (!inet_ntop(AF_INET, &pIn->sin_addr, sz, sizeof sz))
                continue;
            if (std::find(addrs.begin(), addrs.end(), sz) == addrs.end())
                addrs.emplace_back(sz);
        }
        freeaddrinfo(pList);
        return addrs;
    });
}
