// Small stateless routines shared by the programs: MD5 (SIP digest), two base64 decoders
// (SRTP keys, announcement key), G.711 mu-law/A-law, hexadecimal conversions for the CTI
// payloads, the millisecond tick and a monotonic clock, the build date, the host's address
// and hardware address, text replacement and trimming; further conversions, the resource
// figures (/proc, sysinfo, statvfs) and the signal-driven input routines that ZELK keeps for
// later callers.
//
// Catch-all convention: the text, host and further routines run their bodies inside
// CatchAll, so an exception leaving one is traced ("<name>: catch(...)", kind "TRACE") and
// thrown on as std::runtime_error("<name>: Exception"); each wrapped routine up a call chain
// adds its own line.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// ---- catch-all convention
// Traces "<pszFunc>: catch(...)" and throws std::runtime_error("<pszFunc>: Exception"); call
// it only inside a catch (...).
[[noreturn]] void CatchAllRethrow(const char* pszFunc);
// Runs body() and returns what it returns; an exception leaving it goes through CatchAllRethrow.
template <class F>
auto CatchAll(const char* pszFunc, F&& body) -> decltype(body())
{
    try {
        return body();
    } catch (...) {
        CatchAllRethrow(pszFunc);
    }
}

// ---- MD5 (RFC 1321), computed by OpenSSL's digest interface ----
// Every MD5Init is followed by one MD5Final, which releases the digest state and zeroes the
// context. When the library cannot give MD5 the digest comes out as 16 zero bytes (an
// authentication that uses it then fails) and the failure is logged.
struct MD5_CTX {
    void* pDigest;  // the library's digest context, null outside Init..Final
};
void MD5Init(MD5_CTX* context);
void MD5Update(MD5_CTX* context, const unsigned char* input, unsigned int inputLen);
void MD5Final(unsigned char digest[16], MD5_CTX* context);  // zeroes the context
// Writes 32 lower-case hexadecimal digits and a NUL (33 bytes) to szOut.
void MD5toString(const unsigned char digest[16], char* szOut);
std::string MD5toString(const unsigned char digest[16]);

// ---- base64 ----
// The alphabet and its reverse table (0xFF outside the alphabet) are built at compile time;
// base64_init has nothing left to do and is kept for the start-up sequence that calls it.
extern const char base64[64];
extern const std::array<unsigned char, 256> b2a;
void base64_init();
// 6 bits per character (outside the alphabet, "=" included: 63), a byte whenever 8 bits are
// pending; stops at the end of the text or after nMax bytes. Returns the bytes written.
int ast_base64decode(unsigned char* dst, const char* src, int nMax);
// Drops trailing "=", decodes groups of four, then a last group of three or two characters.
// *pnOutLen gives the room of out on entry (at most that many bytes are written) and the
// number of bytes written on return, which is also the result.
int pj_base64_decode(const char* input, unsigned char* out, int* pnOutLen);

// ---- G.711 ----
unsigned char linear2ulaw(short pcm_val);
short ulaw2linear(unsigned char u_val);
short alaw2linear(unsigned char a_val);
// Expansion tables: index by the coded byte.
extern const std::array<short, 256> ulaw2Short;
extern const std::array<short, 256> alaw2Short;

// ---- conversions ----
unsigned char dectohex(int nValue);      // 1..15 as they are, else 0
unsigned char int_to_nibble(int nValue); // 0..15 as they are, else 255
unsigned char hexToAscii(const char* pszHex);  // up to two hex digits, stops at a non-digit
// Every byte of the text as two lower-case hex digits; an output smaller than twice the
// text plus one is left unchanged and reported on standard output.
void StrToHexStr(const char* pszText, char* pszOut, int nOutSize);
int strcnt(const char* pszText, const char* pszPattern);  // 1-based position, -1 when absent
// The decimal digits found from nPosition over at most 20 characters, up to the first ",";
// at most 9 digits.
std::string getValue(int nPosition, const char* pszText);

// ---- time and build ----
// Seconds since the epoch times 1000 plus milliseconds, modulo 2^32 (for stored and printed
// values). Intervals use GetMonotonicMs.
uint32_t GetTick();
// Milliseconds of a clock that never jumps (CLOCK_MONOTONIC).
uint64_t GetMonotonicMs();
// "Mmm dd yyyy" (as __DATE__ gives it) as "yyyy.mm.dd"; by default the date the calling
// source file was compiled.
std::string GetCompileDate(const char* pszBuildDate = __DATE__);

// ---- host ----
// The first IPv4 address of the interfaces that does not begin with "127.". 0 also when none
// is found (the output is then unchanged); 1 when the list cannot be read.
int GetLocalHostIP(char* pszIP, size_t nSize);
int GetLocalHostIP(std::string& stIP);
// The interface's hardware address as 12 upper-case hex digits; 0, or 1 on failure.
int getMacAddr(const char* pszInterface, char* pszMac, size_t nSize);
int getMacAddr(const char* pszInterface, std::string& stMac);

// ---- text ----
// The first occurrence of pszSearch replaced; the result holds at most 4095 characters.
std::string replace(const char* pszText, const char* pszSearch, const char* pszReplace);
std::string trim_right(const std::string& stText, const char* pszSet);
std::string trim_left(const std::string& stText, const char* pszSet);
std::string trim(const std::string& stText, const char* pszSet);

// ---- further conversions (ZELK keeps them for later callers; nothing calls them yet)
int getBase64IntValue(char c);             // a base64 character's value, "=" 64, anything else -1
std::string intToBinary(int nValue);       // binary digits of a positive number; empty for 0 or less
// The value of a text made only of binary digits; -1 for an empty text, any other character or
// a value past 2^31 - 1.
int binaryToInt(const char* pszBinary);
// The hexadecimal digit ('0'..'9', 'A'..'F') of 0 to 15, logged as "Converting Hexagonal
// number : %c"; '\0' for any other value (none has one digit).
char Convert_Dec2Hex(int nValue);
// hextoint of the text, logged as "Hex %s = Dec %d"; 0 for a text that is none.
long HexaEnc(const char* pszHex);
int hexToDec(const char* pszHex);          // value of two hex digits; -1 when either is none
// First position (from 0) of the pattern in the buffer; -1 when absent or either is empty.
int HexaFind(const unsigned char* pBuffer, int nLength, const unsigned char* pPattern, int nPatternLength);
// The value of 1 to 8 hexadecimal digits; 0 for an empty, longer or invalid text.
long hextoint(const char* pszHex);
// A dotted IPv4 address as a number, first part highest (10.1.2.3: 0x0A010203); 0 for a text
// that is no dotted address.
uint32_t ipconv(const char* pszDotted);
// The text without its double quotes; empty when it had none.
std::string delQuote(const char* pszText);
// The IPv4 addresses (dotted) of the host name, the own host's by default, in the order the
// resolver gives them, each once; empty when it cannot be resolved.
std::vector<std::string> my_addrs(const char* pszHost = nullptr);

// ---- resource figures (no shell: /proc/stat, sysinfo, statvfs)
// The text after the word at p and the blanks that follow it.
const char* skip_token(const char* p);
// For cnt counters: each change since pOld (a counter that went back counts 0) as a share per
// thousand of the total change, rounded, into pOut; pOld takes the new values and pDiffs the
// changes. Returns the total change, 1 when nothing changed.
long percentages(int cnt, int* pOut, const long* pNew, long* pOld, long* pDiffs);
// The busy share of the processors since the previous call (since boot at the first; the
// user, nice, system and idle counts of /proc/stat's first line) and the share of memory in
// use (total minus free of sysinfo), both in per cent. 0, or -1 when either cannot be read.
int get_sys_status(double* pdCpuUsage, double* pdMemUsage);
// Logs ("PRINT", level 2) the memory in MB, the processor use measured twice one second apart
// and the use of the file system of pszDisk ("/var"). 0, or -1 when a figure cannot be read
// (what could be read is still logged).
int GetResource(const char* pszDisk = "/var");

// ---- signal-driven input (for later callers)
// The descriptor sig_int closes; -1 while none.
extern int sockfd;
// SIGIO handler: the real-time signal queue overflowed. Writes "SIGIO : RTS signal queue
// overflow" to standard output with write(2) (a handler must take no lock, so not through
// the log) and counts it.
void do_sigio(int sig);
unsigned long SigioOverflowCount();
// Installs do_sigio for SIGIO; when that fails prints "sigaction SIGIO " with the reason and
// ends the process with status 1.
void init_signal_handler();
// Makes fd non-blocking and asynchronous, its readiness signalled by signal nSig to process
// pid. 0, or -1 after printing "fcntl NONBLOCK ", "fcntl SETSIG " or "fcntl SETOWN " with
// the reason.
int setup_sigio(int fd, int nSig, pid_t pid);
// SIGINT handler: "Bye!!" (write(2) to standard output), sockfd closed, status 0.
void sig_int(int sig);
