#include "utils.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "logging.h"

// ---------------------------------------------------------------- MD5 (RFC 1321)

namespace {

const unsigned char kMD5Padding[64] = {0x80};

inline uint32_t RotateLeft(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

void MD5Transform(uint32_t state[4], const unsigned char block[64])
{
    static const uint32_t kT[64] = {
        0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
        0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
        0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
        0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
        0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
        0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
        0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
        0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
    static const int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

    uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = uint32_t(block[i * 4]) | (uint32_t(block[i * 4 + 1]) << 8) | (uint32_t(block[i * 4 + 2]) << 16) |
               (uint32_t(block[i * 4 + 3]) << 24);

    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        int round = i / 16;
        uint32_t f;
        int k;
        switch (round) {
        case 0:
            f = F(b, c, d);
            k = i;
            break;
        case 1:
            f = G(b, c, d);
            k = (5 * i + 1) % 16;
            break;
        case 2:
            f = H(b, c, d);
            k = (3 * i + 5) % 16;
            break;
        default:
            f = I(b, c, d);
            k = (7 * i) % 16;
            break;
        }
        uint32_t tmp = d;
        d = c;
        c = b;
        b = b + RotateLeft(a + f + kT[i] + x[k], kShift[round][i % 4]);
        a = tmp;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

}  // namespace

void MD5Init(MD5_CTX* context)
{
    context->count[0] = context->count[1] = 0;
    context->state[0] = 0x67452301;
    context->state[1] = 0xefcdab89;
    context->state[2] = 0x98badcfe;
    context->state[3] = 0x10325476;
    memset(context->buffer, 0, sizeof context->buffer);
}

void MD5Update(MD5_CTX* context, const unsigned char* input, unsigned int inputLen)
{
    unsigned int index = (context->count[0] >> 3) & 0x3F;
    uint32_t bits = static_cast<uint32_t>(inputLen) << 3;
    context->count[0] += bits;
    if (context->count[0] < bits)
        context->count[1]++;
    context->count[1] += static_cast<uint32_t>(inputLen) >> 29;

    unsigned int partLen = 64 - index;
    unsigned int i = 0;
    if (inputLen >= partLen) {
        memcpy(&context->buffer[index], input, partLen);
        MD5Transform(context->state, context->buffer);
        for (i = partLen; i + 63 < inputLen; i += 64)
            MD5Transform(context->state, &input[i]);
        index = 0;
    }
    if (inputLen > i)
        memcpy(&context->buffer[index], &input[i], inputLen - i);
}

void MD5Final(unsigned char digest[16], MD5_CTX* context)
{
    unsigned char bits[8];
    for (int i = 0; i < 8; ++i)
        bits[i] = static_cast<unsigned char>(context->count[i / 4] >> ((i % 4) * 8));
    unsigned int index = (context->count[0] >> 3) & 0x3F;
    unsigned int padLen = (index < 56) ? (56 - index) : (120 - index);
    MD5Update(context, kMD5Padding, padLen);
    MD5Update(context, bits, 8);
    for (int i = 0; i < 16; ++i)
        digest[i] = static_cast<unsigned char>(context->state[i / 4] >> ((i % 4) * 8));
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

constexpr int Base256Char(unsigned char c)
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
        int v = Base256Char(static_cast<unsigned char>(c));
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

    auto value = [](char c) { return Base256Char(static_cast<unsigned char>(c)) & 0x3F; };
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
        int c1 = Base256Char(static_cast<unsigned char>(input[i + 1]));
        if (c1 >= 0 && put((v0 << 2) | (c1 >> 4)) && nRest == 3) {
            int c2 = Base256Char(static_cast<unsigned char>(input[i + 2]));
            if (c2 >= 0)
                put(((c1 & 0x0F) << 4) | (c2 >> 2));
        }
    }
    *pnOutLen = n;
    return n;
}

// ---------------------------------------------------------------- G.711

unsigned char linear2ulaw(short pcm_val)
{
    static const short seg_uend[8] = {0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF};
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

    int nSeg = 8;
    for (int i = 0; i < 8; ++i) {
        if (nValue <= seg_uend[i]) {
            nSeg = i;
            break;
        }
    }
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
    std::string stDigits;
    if (!pszText || nPosition < 0 || static_cast<size_t>(nPosition) > strlen(pszText))
        return stDigits;
    const char* p = pszText + nPosition;
    for (int i = 0; i < 20 && p[i] != '\0' && p[i] != ','; ++i)
        if (p[i] >= '0' && p[i] <= '9' && stDigits.size() < 9)
            stDigits += p[i];
    return stDigits;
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
        LogPrintf(0, "PRINT", __FUNCTION__, __LINE__, "%s", "ERROR getMacAddr");
        return 1;
    }
    close(fd);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(ifr.ifr_hwaddr.sa_data);
    char sz[13];
    snprintf(sz, sizeof sz, "%02X%02X%02X%02X%02X%02X", p[0], p[1], p[2], p[3], p[4], p[5]);
    stMac = sz;
    return 0;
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
}

std::string trim_right(const std::string& stText, const char* pszSet)
{
    size_t nEnd = stText.find_last_not_of(pszSet ? pszSet : "");
    return nEnd == std::string::npos ? std::string() : stText.substr(0, nEnd + 1);
}

std::string trim_left(const std::string& stText, const char* pszSet)
{
    size_t nBegin = stText.find_first_not_of(pszSet ? pszSet : "");
    return nBegin == std::string::npos ? std::string() : stText.substr(nBegin);
}

std::string trim(const std::string& stText, const char* pszSet)
{
    return trim_left(trim_right(stText, pszSet), pszSet);
}
