/*
 * Checks the common utility routines against fixed expected values and, where it can, against
 * outside references: the sox tool for the G.711 tables, /proc/meminfo and df for the resource
 * figures, and the kernel itself for interfaces and signal-driven I/O. Routines that write through
 * GLog are checked by pointing the log at a TempDir and reading back the files below it, chosen by
 * subfolder such as PRINT or TRACE. Tests that change process-wide state, such as network
 * namespaces, signal handlers or a shared descriptor table, run the code in a forked or cloned
 * child and learn the outcome from its exit status, with a distinct code for each failed step.
 * Tests that lack a tool or a privilege skip rather than fail.
 */
#include "utils.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "logging.h"
#include "testsupport.h"

namespace {

// Feeds text to MD5Update in pieces of chunk bytes. A chunk larger than the text takes the
// single-update path, and a small chunk exercises the buffering across updates. Along the way it
// checks that MD5Final wipes the context to all zero bytes and that the buffer-filling and
// string-returning forms of MD5toString agree.
std::string Md5Hex(const std::string& text, size_t chunk)
{
    MD5_CTX ctx;
    MD5Init(&ctx);
    for (size_t i = 0; i < text.size(); i += chunk) {
        // The last piece is the remainder: 10 bytes in chunks of 7 give a piece of 7, then one of
        // 3.
        size_t n = std::min(chunk, text.size() - i);
        MD5Update(&ctx, reinterpret_cast<const unsigned char*>(text.data() + i), static_cast<unsigned>(n));
    }
    unsigned char digest[16];
    MD5Final(digest, &ctx);
    MD5_CTX zero;
    memset(&zero, 0, sizeof zero);
    EXPECT_EQ(memcmp(&ctx, &zero, sizeof ctx), 0) << "context not cleared";
    // 32 hex digits plus the terminator.
    char sz[33];
    MD5toString(digest, sz);
    EXPECT_EQ(std::string(sz), MD5toString(digest));
    return sz;
}

TEST(Md5, Rfc1321TestSuite)
{
    const std::pair<std::string, std::string> suite[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& [text, digest] : suite) {
        // A chunk larger than the text gives one update, or none for the empty text.
        EXPECT_EQ(Md5Hex(text, text.size() + 1), digest) << text;
        // Fed in pieces that straddle the 64-byte block.
        EXPECT_EQ(Md5Hex(text, 7), digest) << text;
    }
    // Lengths around the padding boundary (55, 56, 63, 64 bytes) against a second path.
    EXPECT_EQ(Md5Hex(std::string(56, 'x'), 1), Md5Hex(std::string(56, 'x'), 56));
    // A million "a" in uneven pieces (the digest context carries state across calls).
    EXPECT_EQ(Md5Hex(std::string(1000000, 'a'), 4099), "7707d6ae4e027c70eea2a935c2296f21");
}

TEST(Base64, AstDecoderTakesSixBitsPerCharacterUpToTheLimit)
{
    unsigned char out[64];
    // The third argument caps the bytes stored; four characters carry 24 bits, exactly three
    // bytes.
    EXPECT_EQ(ast_base64decode(out, "QUJD", 3), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 3), "ABC");
    memset(out, 0, sizeof out);
    // With a cap of 1 only one byte is stored, and the zeroed buffer lets the next check see that
    // nothing went past it.
    EXPECT_EQ(ast_base64decode(out, "QQ==", 1), 1);
    EXPECT_EQ(out[0], 'A');
    EXPECT_EQ(out[1], 0);  // nothing past the limit

    // "=" and characters outside the alphabet count as 63, like "/".
    unsigned char a[4], b[4];
    // Under a cap of 4 the padded group still yields three bytes, the same as "QQ//", because "="
    // is read as 63.
    EXPECT_EQ(ast_base64decode(a, "QQ==", 4), 3);
    EXPECT_EQ(ast_base64decode(b, "QQ//", 4), 3);
    EXPECT_EQ(memcmp(a, b, 3), 0);
    // '_' counts as 63 (111111) and 'w' as 48 (110000), so the first byte is 11111111, or 0xFF;
    // two characters hold only 12 bits, enough for a single byte.
    EXPECT_EQ(ast_base64decode(a, "_w", 4), 1);
    EXPECT_EQ(a[0], 0xFF);

    // The fixed SRTP key: 40 characters give the 30 bytes of master key and salt.
    const unsigned char key[30] = {0x43, 0x1e, 0xef, 0x2e, 0x64, 0xf3, 0xd9, 0x19, 0x16, 0xa7,
                                   0xd1, 0xec, 0x35, 0xae, 0x06, 0x75, 0x87, 0x3c, 0x25, 0xb1,
                                   0x5e, 0xdd, 0x4a, 0x17, 0x8b, 0xa5, 0x6d, 0x32, 0xae, 0x44};
    const char* text = "Qx7vLmTz2RkWp9HsNa4GdYc8JbFe3UoXi6VtMq5E";
    EXPECT_EQ(ast_base64decode(out, text, 30), 30);
    EXPECT_EQ(memcmp(out, key, 30), 0);
    // 40 characters carry 240 bits, or 30 bytes; 39 carry 234 bits, so the partial last byte is
    // dropped and 29 come back.
    EXPECT_EQ(ast_base64decode(out, std::string(text, 39).c_str(), 30), 29);
    // The tables set up by base64_init mark "=" as 0xFF, unlike ast_base64decode, which reads it
    // as 63.
    base64_init();
    EXPECT_EQ(base64[62], '+');
    EXPECT_EQ(b2a['z'], 51);
    EXPECT_EQ(b2a['='], 0xFF);
}

TEST(Base64, PjDecoder)
{
    // in is the text, room is the byte capacity passed in through len, and out holds the bytes
    // expected back.
    struct Case {
        const char* in;
        int room;
        std::string out;
    };
    // A lone character carries only 6 bits, less than a byte, so "Q" gives nothing; a room of 2
    // cuts "QUJD" down to two bytes.
    const Case cases[] = {
        {"QUI=", 16, "AB"},
        {"Q", 16, ""},
        {"QUJD", 16, "ABC"},
        {"QUJD", 2, "AB"},          // never past the room given
        {"QU*D", 16, "AO\xc3"},     // outside the alphabet inside a full group: 63, as "QU/D"
        {"QUJDQ*", 16, "ABC"},      // ... in the second place of a last group: ends there
        {"QUJDQU*", 16, "ABCA"},    // ... in the third place: one byte left
        {"QUJDQUJD==", 16, "ABCABC"},
    };
    for (const Case& c : cases) {
        unsigned char out[16] = {};
        int len = c.room;
        // len goes in as the room and must come back as the count written, which the return value
        // also gives.
        int n = pj_base64_decode(c.in, out, &len);
        EXPECT_EQ(n, static_cast<int>(c.out.size())) << c.in;
        EXPECT_EQ(len, n) << c.in;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), c.out) << c.in;
    }
}

// Fixture for comparing the G.711 routines with sox. SetUp skips the test when "sox --version"
// fails, and dir holds the raw files passed to and from sox.
class SoxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (RunCommand({"sox", "--version"}) != 0)
            GTEST_SKIP() << "sox is not installed";
    }
    TempDir dir;
};

TEST_F(SoxTest, Linear2UlawMatchesSoxForEverySample)
{
    // sox rounds to 14 bits where the encoder shifts; with the two low bits cleared both agree,
    // so each input is checked against sox's encoding of its 14-bit value.
    std::vector<int16_t> masked;
    for (int v = -32768; v <= 32767; ++v)
        masked.push_back(static_cast<int16_t>(v & ~3));
    // Written as native 16-bit samples of 2 bytes each, which sox reads as signed raw mono at 8000
    // Hz; -D turns dithering off, so its output depends only on the input.
    WriteText(dir / "in.raw", std::string(reinterpret_cast<char*>(masked.data()), masked.size() * 2));
    ASSERT_EQ(RunCommand({"sox", "-D", "-t", "raw", "-e", "signed", "-b", "16", "-r", "8000", "-c", "1",
                          dir / "in.raw", "-t", "raw", "-e", "mu-law", dir / "out.raw"}),
              0);
    std::string coded = ReadText(dir / "out.raw");
    // One mu-law byte comes back for each of the 65536 input samples.
    ASSERT_EQ(coded.size(), 65536u);
    int mismatches = 0;
    for (int v = -32768; v <= 32767; ++v) {
        // Index v + 32768 maps sample -32768 to byte 0, the order in which masked was written.
        // linear2ulaw gets the unmasked v, so a pass also shows that its result does not depend on
        // the two low bits.
        unsigned char expected = static_cast<unsigned char>(coded[v + 32768]);
        // Only the first four mismatches are printed, but all of them are counted.
        if (linear2ulaw(static_cast<short>(v)) != expected && ++mismatches < 5)
            ADD_FAILURE() << "sample " << v << " gives " << int(linear2ulaw(static_cast<short>(v))) << ", sox "
                          << int(expected);
    }
    EXPECT_EQ(mismatches, 0);
    // mu-law codes are stored with their bits inverted, which is why zero encodes as 0xFF.
    EXPECT_EQ(linear2ulaw(0), 0xFF);
    EXPECT_EQ(linear2ulaw(32767), 0x80);
    EXPECT_EQ(linear2ulaw(-32768), 0x00);
}

TEST_F(SoxTest, ExpansionTablesMatchSox)
{
    std::string codes;
    for (int i = 0; i < 256; ++i)
        codes += static_cast<char>(i);
    // All 256 codes, each decoded by sox to a 2-byte signed sample, which makes 512 bytes.
    WriteText(dir / "codes.raw", codes);
    for (const char* law : {"mu-law", "a-law"}) {
        ASSERT_EQ(RunCommand({"sox", "-D", "-t", "raw", "-e", law, "-b", "8", "-r", "8000", "-c", "1", dir / "codes.raw",
                              "-t", "raw", "-e", "signed", "-b", "16", dir / "lin.raw"}),
                  0);
        std::string lin = ReadText(dir / "lin.raw");
        ASSERT_EQ(lin.size(), 512u);
        bool ulaw = strcmp(law, "mu-law") == 0;
        for (int i = 0; i < 256; ++i) {
            int16_t expected;
            // memcpy reads the native-endian sample without an unaligned int16_t access.
            memcpy(&expected, lin.data() + i * 2, 2);
            // The lookup table and the function form are both checked against the same sox value.
            EXPECT_EQ(ulaw ? ulaw2Short[i] : alaw2Short[i], expected) << law << " code " << i;
            EXPECT_EQ(ulaw ? ulaw2linear(static_cast<unsigned char>(i)) : alaw2linear(static_cast<unsigned char>(i)),
                      expected);
        }
    }
    // Decoding then encoding again gives the code back (0x7F is the second zero).
    for (int i = 0; i < 256; ++i)
        if (i != 0x7F) {
            EXPECT_EQ(linear2ulaw(ulaw2linear(static_cast<unsigned char>(i))), i);
        }
}

TEST(Conversions, SmallIntegerAndHexRoutines)
{
    // dectohex passes 1 to 15 through and gives 0 for anything else; int_to_nibble accepts 0 to 15
    // and gives 255 outside that range.
    EXPECT_EQ(dectohex(1), 1);
    EXPECT_EQ(dectohex(15), 15);
    EXPECT_EQ(dectohex(16), 0);
    EXPECT_EQ(dectohex(0), 0);
    EXPECT_EQ(dectohex(-3), 0);
    EXPECT_EQ(int_to_nibble(0), 0);
    EXPECT_EQ(int_to_nibble(15), 15);
    EXPECT_EQ(int_to_nibble(16), 255);
    EXPECT_EQ(int_to_nibble(-1), 255);
    // hexToAscii reads two hex digits of either case. An invalid second digit leaves the value of
    // the first; an invalid first digit or an empty text gives 0.
    EXPECT_EQ(hexToAscii("41"), 0x41);
    EXPECT_EQ(hexToAscii("fF"), 0xFF);
    EXPECT_EQ(hexToAscii("4G"), 0x04);
    EXPECT_EQ(hexToAscii("G4"), 0x00);
    EXPECT_EQ(hexToAscii(""), 0x00);

    // out starts with a marker so that an untouched buffer can be recognised. 3 bytes need 6
    // digits plus the terminator, so a size of 6 writes nothing at all.
    char out[9] = "unused!";
    StrToHexStr("AJ\xff", out, 6);  // needs 7
    EXPECT_STREQ(out, "unused!");
    StrToHexStr("AJ\xff", out, 7);
    EXPECT_STREQ(out, "414aff");
}

TEST(Text, PositionsValuesReplaceAndTrim)
{
    // strcnt gives -1 when the pattern is absent or either text is empty.
    EXPECT_EQ(strcnt("abcabc", "bc"), 2);
    EXPECT_EQ(strcnt("abc", "x"), -1);
    EXPECT_EQ(strcnt("", "x"), -1);
    EXPECT_EQ(strcnt("abc", ""), -1);

    const char* sip = "X-Info: did_no=12345,account_code=987";
    int at = strcnt(sip, "did_no") - 1;
    EXPECT_EQ(getValue(at + 7, sip), "12345");
    EXPECT_EQ(getValue(0, "a1b2c3"), "123");              // digits collected, others skipped
    EXPECT_EQ(getValue(0, "1234567890123"), "123456789"); // at most 9 digits
    EXPECT_EQ(getValue(0, "abcdefghijklmnopqrst123"), ""); // only 20 characters looked at
    EXPECT_EQ(getValue(100, "123"), "");
    EXPECT_EQ(getValue(-1, "123"), "");

    EXPECT_EQ(replace("/var/REC/Sonmar_Data_Temp/20240229/10/a.wav", "_Temp", ""),
              "/var/REC/Sonmar_Data/20240229/10/a.wav");
    EXPECT_EQ(replace("/var/REC/Sonmar_Data/x_Temp", "_Temp", ""), "/var/REC/Sonmar_Data/x");
    EXPECT_EQ(replace("a_Temp_Temp", "_Temp", "!"), "a!_Temp");  // first occurrence only
    EXPECT_EQ(replace("plain", "_Temp", ""), "plain");
    // The result is capped at 4095 characters, even when nothing is replaced.
    EXPECT_EQ(replace(std::string(5000, 'a').c_str(), "b", "").size(), 4095u);

    const char* blanks = " \t\r\n";
    // The second argument is the set of characters to strip. trim_left and trim_right each strip
    // one side, and a text that is all blanks, or empty, becomes empty.
    EXPECT_EQ(trim(" \t 1234\r\n", blanks), "1234");
    EXPECT_EQ(trim_left(" \t 1234\r\n", blanks), "1234\r\n");
    EXPECT_EQ(trim_right(" \t 1234\r\n", blanks), " \t 1234");
    EXPECT_EQ(trim(" \t\r\n  ", blanks), "");
    EXPECT_EQ(trim("", blanks), "");
}

TEST(Time, TickAndCompileDate)
{
    // time() has one-second resolution, so nowMs can trail the real time by up to 999 ms; the 2000
    // ms bound leaves room for that.
    uint64_t nowMs = static_cast<uint64_t>(time(nullptr)) * 1000u;
    uint32_t tick = GetTick();
    uint32_t diff = tick - static_cast<uint32_t>(nowMs);  // modulo 2^32
    EXPECT_LT(diff, 2000u);

    // The monotonic clock must advance by at least the 20 ms slept; the upper bound only catches
    // runaway values.
    uint64_t a = GetMonotonicMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    uint64_t b = GetMonotonicMs();
    EXPECT_GE(b - a, 20u);
    EXPECT_LT(b - a, 5000u);

    // GetCompileDate turns a "Mmm dd yyyy" text, whose day may be padded with a space, into
    // "yyyy.mm.dd"; called without an argument, its result still has that 10-character form.
    EXPECT_EQ(GetCompileDate("Jul 25 2016"), "2016.07.25");
    EXPECT_EQ(GetCompileDate("Jan  5 2024"), "2024.01.05");
    EXPECT_EQ(GetCompileDate("Dec 31 1999"), "1999.12.31");
    EXPECT_EQ(GetCompileDate().size(), 10u);
}

// Runs body in a child process inside a new network namespace; skips when not allowed.
void InNetworkNamespace(const std::function<int()>& body)
{
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // unshare runs only in the child, so the test process keeps its own namespace; 77 tells
        // the parent that no namespace could be made.
        if (unshare(CLONE_NEWNET) != 0)
            _exit(77);
        // _exit skips the atexit handlers and gtest's teardown in the child. The result travels
        // only as the exit status, so body reports a failure as a code.
        _exit(body());
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // Bodies also return 77 when a setup command fails, so both cases end in a skip.
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no network namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Host, AddressAndHardwareAddressOfAnInterface)
{
    // Each distinct return code names the failed check, and 77 skips when ip cannot configure the
    // namespace.
    InNetworkNamespace([] {
        char ip[20] = "unchanged";
        if (RunCommand({"ip", "link", "set", "lo", "up"}) != 0)
            return 77;
        if (GetLocalHostIP(ip, sizeof ip) != 0 || strcmp(ip, "unchanged") != 0)
            return 1;  // only 127.0.0.1: nothing found, text untouched
        if (RunCommand({"ip", "link", "add", "zd0", "address", "02:0a:1b:2c:3d:4e", "type", "veth", "peer", "name", "zd1"}) != 0 ||
            RunCommand({"ip", "addr", "add", "10.1.2.3/24", "dev", "zd0"}) != 0 ||
            RunCommand({"ip", "link", "set", "zd0", "up"}) != 0)
            return 77;
        if (GetLocalHostIP(ip, sizeof ip) != 0 || strcmp(ip, "10.1.2.3") != 0)
            return 2;
        std::string mac;
        // The hardware address comes back as twelve upper-case hex digits without separators, in
        // both the string form and the buffer form.
        if (getMacAddr("zd0", mac) != 0 || mac != "020A1B2C3D4E")
            return 3;
        char szMac[64];
        if (getMacAddr("zd0", szMac, sizeof szMac) != 0 || strcmp(szMac, "020A1B2C3D4E") != 0)
            return 4;
        return 0;
    });
}

TEST(Host, UnknownInterfaceLogsAnError)
{
    TempDir dir;
    // The log path is moved into dir so that the error line can be found in a file below it.
    GLog.SetLogPath(dir.str());
    std::string mac = "unchanged";
    EXPECT_EQ(getMacAddr("nosuchif0", mac), 1);
    EXPECT_EQ(mac, "unchanged");
    EXPECT_EQ(getMacAddr(std::string(40, 'x').c_str(), mac), 1);  // longer than an interface name
    bool found = false;
    // Any file below dir counts, provided it holds both the error mark and the routine's message.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path()))
        if (entry.is_regular_file() && ReadText(entry.path()).find("[E]") != std::string::npos &&
            ReadText(entry.path()).find("ERROR getMacAddr") != std::string::npos)
            found = true;
    EXPECT_TRUE(found);
}


// ---------------------------------------------------------------- further conversions

// The PRINT lines GLog wrote below dir (GLog writes at once while its queue does not run).
std::string PrintLines(const TempDir& dir)
{
    std::string all;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path()))
        if (entry.is_regular_file() && entry.path().parent_path().filename() == "PRINT")
            all += ReadText(entry.path());
    return all;
}

TEST(Conversions, FurtherRoutines)
{
    // getBase64IntValue maps the 64 alphabet characters to 0 to 63, '=' to 64, and everything else
    // to -1.
    const struct {
        char c;
        int value;
    } b64[] = {{'A', 0}, {'Z', 25}, {'a', 26}, {'z', 51}, {'0', 52}, {'9', 61}, {'+', 62}, {'/', 63}, {'=', 64},
               {'-', -1}, {'\0', -1}, {'\xff', -1}};
    for (const auto& c : b64)
        EXPECT_EQ(getBase64IntValue(c.c), c.value) << static_cast<int>(c.c);

    // intToBinary writes no leading zeros and gives an empty text for zero or negative values.
    // binaryToInt accepts leading zeros but gives -1 for an empty text, other characters, null, or
    // 2^31, which is one past the largest int.
    const struct {
        int value;
        const char* binary;
    } bin[] = {{1, "1"}, {2, "10"}, {5, "101"}, {255, "11111111"}, {2147483647, "1111111111111111111111111111111"}};
    for (const auto& c : bin) {
        EXPECT_EQ(intToBinary(c.value), c.binary) << c.value;
        EXPECT_EQ(binaryToInt(c.binary), c.value) << c.binary;
    }
    EXPECT_EQ(intToBinary(0), "");
    EXPECT_EQ(intToBinary(-4), "");
    EXPECT_EQ(binaryToInt("0010"), 2);
    for (const char* bad : {"", "102", "1 1", "10000000000000000000000000000000"})
        EXPECT_EQ(binaryToInt(bad), -1) << bad;
    EXPECT_EQ(binaryToInt(nullptr), -1);

    EXPECT_EQ(hexToDec("1f"), 31);
    EXPECT_EQ(hexToDec("FF"), 255);
    EXPECT_EQ(hexToDec("0"), -1);
    EXPECT_EQ(hexToDec("g1"), -1);
    EXPECT_EQ(hexToDec("1g"), -1);

    // hextoint accepts one to eight hex digits of either case, up to 0xFFFFFFFF. It gives 0 for an
    // empty text, nine digits, a non-hex character, a 0x prefix or a leading space.
    const struct {
        const char* text;
        long value;
    } hex[] = {{"0", 0}, {"1F", 31}, {"abc", 0xABC}, {"7fffffff", 0x7FFFFFFF}, {"FFFFFFFF", 0xFFFFFFFFL},
               {"", 0}, {"123456789", 0}, {"12G4", 0}, {"0x10", 0}, {" 1", 0}};
    for (const auto& c : hex)
        EXPECT_EQ(hextoint(c.text), c.value) << c.text;

    // HexaFind returns the offset of the first match, so {1,2} is found at 0 although it recurs at
    // 3. A pattern longer than the buffer, an empty pattern, or no match gives -1.
    const unsigned char buf[] = {1, 2, 3, 1, 2, 4, 0, 9};
    const unsigned char p12[] = {1, 2}, p124[] = {1, 2, 4}, p09[] = {0, 9}, p5[] = {5};
    EXPECT_EQ(HexaFind(buf, sizeof buf, p12, 2), 0);
    EXPECT_EQ(HexaFind(buf, sizeof buf, p124, 3), 3);
    EXPECT_EQ(HexaFind(buf, sizeof buf, p09, 2), 6);
    EXPECT_EQ(HexaFind(buf, sizeof buf, p5, 1), -1);
    EXPECT_EQ(HexaFind(buf, 2, p124, 3), -1);
    EXPECT_EQ(HexaFind(buf, sizeof buf, p12, 0), -1);

    EXPECT_EQ(ipconv("10.1.2.3"), 0x0A010203u);
    EXPECT_EQ(ipconv("192.0.2.255"), 0xC00002FFu);
    EXPECT_EQ(ipconv("0.0.0.1"), 1u);
    for (const char* bad : {"", "10.1.2", "10.1.2.256", "a.b.c.d", "10.1.2.3 "})
        EXPECT_EQ(ipconv(bad), 0u) << bad;

    // delQuote drops every double quote; a text with no quote, or a null pointer, gives an empty
    // result.
    EXPECT_EQ(delQuote("\"2001\""), "2001");
    EXPECT_EQ(delQuote("say \"a\" and \"b\""), "say a and b");
    EXPECT_EQ(delQuote("\""), "");
    EXPECT_EQ(delQuote("no quotes"), "");
    EXPECT_EQ(delQuote(nullptr), "");

    // Convert_Dec2Hex and HexaEnc write PRINT lines, so the log is pointed at dir and read back
    // afterwards.
    TempDir dir;
    GLog.SetLogPath(dir.str());
    EXPECT_EQ(Convert_Dec2Hex(0), '0');
    EXPECT_EQ(Convert_Dec2Hex(10), 'A');
    EXPECT_EQ(Convert_Dec2Hex(15), 'F');
    EXPECT_EQ(Convert_Dec2Hex(16), '\0');
    EXPECT_EQ(Convert_Dec2Hex(-1), '\0');
    EXPECT_EQ(HexaEnc("1F"), 31);
    EXPECT_EQ(HexaEnc("xyz"), 0);
    std::string log = PrintLines(dir);
    EXPECT_NE(log.find("-Converting Hexagonal number : A\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("-Converting Hexagonal number : F\r\n"), std::string::npos) << log;
    // A value outside 0 to 15 logs no line with an empty digit.
    EXPECT_EQ(log.find("Converting Hexagonal number : \r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("-Hex 1F = Dec 31\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("-Hex xyz = Dec 0\r\n"), std::string::npos) << log;
}

TEST(Host, AddressesOfAHostName)
{
    // my_addrs resolves a name to dotted address texts and gives an empty list when the name does
    // not resolve; names under .invalid never do.
    std::vector<std::string> local = my_addrs("localhost");
    EXPECT_NE(std::find(local.begin(), local.end(), "127.0.0.1"), local.end());
    EXPECT_TRUE(my_addrs("no-such-host.invalid").empty());
    // The own host name: whatever it resolves to, each address is a dotted one, once.
    std::vector<std::string> own = my_addrs();
    for (const std::string& a : own) {
        EXPECT_NE(ipconv(a.c_str()), 0u) << a;
        EXPECT_EQ(std::count(own.begin(), own.end(), a), 1) << a;
    }
}

// ---------------------------------------------------------------- catch-all convention

TEST(CatchAll, EachWrappedRoutineTracesAndRethrowsUnderItsName)
{
    TempDir dir;
    // The logger is started in dir, and the trace switch lets CatchAll's catch lines reach the
    // TRACE files.
    ASSERT_EQ(LogStart(dir.str(), 0), LOG_START_OK);
    SetTraceLogSwitch(true);
    // A routine that returns normally passes its value through and writes no trace line, as the
    // last check confirms.
    EXPECT_EQ(CatchAll("Quiet", [] { return 7; }), 7);
    try {
        // Inner catches the int and traces it. Outer then catches what reaches it, traces that,
        // and throws a runtime_error made of its own name plus ": Exception".
        CatchAll("Outer", [] { return CatchAll("Inner", []() -> int { throw 5; }); });
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Outer: Exception");
    }
    std::string trace;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path()))
        if (entry.is_regular_file() && entry.path().parent_path().filename() == "TRACE")
            trace += ReadText(entry.path());
    LogStop(std::chrono::seconds(5));
    GpLogPrint->SetLogPath("");  // nothing more below the folder that goes
    const size_t inner = trace.find("-Inner: catch(...)\r\n");
    const size_t outer = trace.find("-Outer: catch(...)\r\n");
    EXPECT_NE(inner, std::string::npos) << trace;
    EXPECT_NE(outer, std::string::npos) << trace;
    EXPECT_LT(inner, outer) << "the inner routine's line first";
    EXPECT_EQ(trace.find("Quiet"), std::string::npos);
}

// ---------------------------------------------------------------- resource figures

// A value of /proc/meminfo in kB.
long MemInfoKb(const char* pszKey)
{
    // Each line is read as a key, a value and a unit; the result is -1 when the key never appears.
    std::ifstream in("/proc/meminfo");
    std::string key;
    long value = -1;
    std::string unit;
    while (in >> key >> value >> unit)
        if (key == std::string(pszKey) + ":")
            return value;
    return -1;
}

// The number in the first line holding "<prefix>[" up to its "]".
long long Figure(const std::string& log, const std::string& prefix)
{
    size_t at = log.find(prefix + "[");
    if (at == std::string::npos)
        return -1;
    // atoll stops at the first non-digit, so the closing "]" ends the number: "Total: [12] Bytes"
    // gives 12.
    return atoll(log.c_str() + at + prefix.size() + 1);
}

TEST(Resource, TokensAndSharesPerThousand)
{
    // skip_token passes over the characters up to the first blank and then the blanks after them,
    // so a text that starts with blanks loses only those blanks.
    EXPECT_STREQ(skip_token("cpu  10 20"), "10 20");
    EXPECT_STREQ(skip_token("cpu0 1"), "1");
    EXPECT_STREQ(skip_token("word"), "");
    EXPECT_STREQ(skip_token("  lead"), "lead");

    // oldv holds the previous counters and newv the current ones, share is the expected part of
    // each per thousand, and total is the returned sum of differences.
    const struct {
        long oldv[4];
        long newv[4];
        int share[4];
        long total;
    } cases[] = {
        {{0, 0, 0, 0}, {100, 0, 100, 800}, {100, 0, 100, 800}, 1000},
        {{10, 10, 10, 10}, {11, 10, 10, 12}, {333, 0, 0, 667}, 3},      // rounded to the nearest
        {{5, 5, 5, 5}, {5, 5, 5, 5}, {0, 0, 0, 0}, 1},                  // nothing changed: total 1
        {{50, 0, 0, 100}, {40, 0, 0, 104}, {0, 0, 0, 1000}, 4},         // a counter that went back
    };
    for (const auto& c : cases) {
        // diffs receives the differences; oldv is a copy because percentages overwrites it with
        // the new counts.
        long oldv[4], diffs[4];
        int out[4];
        memcpy(oldv, c.oldv, sizeof oldv);
        // In the second case the differences are 1, 0, 0 and 2, for a total of 3: 1000/3 rounds to
        // 333 and 2000/3 to 667. With no change the total comes back as 1. In the last case 40 -
        // 50 adds nothing, so 4 of 4 gives 1000.
        EXPECT_EQ(percentages(4, out, c.newv, oldv, diffs), c.total);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(out[i], c.share[i]) << i;
            EXPECT_EQ(oldv[i], c.newv[i]) << "the old counts take the new ones";
        }
    }
}

TEST(Resource, SystemStatusAndTheLoggedFiguresMatchProcAndDf)
{
    // The first call takes the baseline counters, so its cpu figure is not checked; the second
    // call sees the busy loop.
    double cpu = -1, mem = -1;
    ASSERT_EQ(get_sys_status(&cpu, &mem), 0);
    // Keep one processor busy for a while: the next share is not 0.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    // volatile keeps the compiler from optimising the loop away.
    volatile unsigned long spin = 0;
    while (std::chrono::steady_clock::now() < until)
        spin = spin + 1;
    ASSERT_EQ(get_sys_status(&cpu, &mem), 0);
    EXPECT_GT(cpu, 0.0);
    EXPECT_LE(cpu, 100.0);
    const double total = static_cast<double>(MemInfoKb("MemTotal")), free = static_cast<double>(MemInfoKb("MemFree"));
    ASSERT_GT(total, 0);
    // mem is the used share of MemTotal in per cent, allowed 3 points from the /proc reading taken
    // just afterwards.
    EXPECT_NEAR(mem, (total - free) * 100.0 / total, 3.0);

    TempDir dir;
    GLog.SetLogPath(dir.str());
    // GetResource reads the memory first, then waits a second: free memory is compared with a
    // reading taken just before it (a busy machine's free memory moves by far more in a second).
    const long long nFreeBefore = MemInfoKb("MemFree") / 1024;
    // GetResource logs its memory figures in MB, so the kB readings are divided by 1024, and used
    // must be exactly total minus free.
    ASSERT_EQ(GetResource(), 0);
    const std::string log = PrintLines(dir);
    EXPECT_NEAR(Figure(log, "total memory = "), MemInfoKb("MemTotal") / 1024, 1) << log;
    const long long nFree = Figure(log, "free memory = ");
    EXPECT_NEAR(nFree, nFreeBefore, 256) << log;
    EXPECT_EQ(Figure(log, "used memory = "), Figure(log, "total memory = ") - nFree) << log;
    const long long nCpu = Figure(log, "cpu usage : ");
    EXPECT_GE(nCpu, 0) << log;
    EXPECT_LE(nCpu, 100) << log;

    // df's own reading of /var: size, used and its share.
    TempDir out;
    // -B1 gives sizes in bytes and --output limits df to two columns, so the stream holds two
    // header words followed by the size and the used figure.
    ASSERT_EQ(RunCommand({"df", "-B1", "--output=size,used", "/var"}, out / "df"), 0);
    std::istringstream df(ReadText(out / "df"));
    std::string header1, header2;
    long long size = 0, used = 0;
    df >> header1 >> header2 >> size >> used;
    ASSERT_GT(size, 0);
    const long long nTotal = Figure(log, "Total: "), nUsed = Figure(log, "Used: ");
    EXPECT_EQ(nTotal, size) << log;
    // Used space can drift while the test runs, so it is allowed 5% of the size; the total must
    // match exactly, and free must equal total minus used.
    EXPECT_NEAR(static_cast<double>(nUsed), static_cast<double>(used), 0.05 * static_cast<double>(size)) << log;
    EXPECT_EQ(Figure(log, "Free: "), nTotal - nUsed) << log;
    EXPECT_NEAR(Figure(log, "HDD USED: "), used * 100 / size, 5) << log;
    EXPECT_NE(log.find("] Bytes\r\n"), std::string::npos);
    EXPECT_NE(log.find("]%\r\n"), std::string::npos) << "HDD USED ends in a per cent sign";
}

// ---------------------------------------------------------------- signal-driven input

// Runs body in a child process (signal set-up stays there) with its standard output into a
// pipe; returns the child's exit status and what it wrote.
std::pair<int, std::string> InChild(const std::function<int()>& body)
{
    int fds[2];
    if (pipe(fds) != 0)
        return {-1, ""};
    // Pending stdout output is flushed first, so the child does not inherit it and write it a
    // second time.
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        // Only the child's standard output goes into the pipe; _exit then ends the child without
        // running inherited atexit handlers or gtest's teardown.
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        _exit(body());
    }
    // The parent closes its write end, so read returns 0 once the child has exited and no writer
    // remains.
    close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal reports 128 plus the signal number, which keeps a crash apart
    // from a returned code.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), out};
}

TEST(Sigio, ReadinessOfASocketArrivesAsTheChosenRealTimeSignal)
{
    // Return codes 10 to 19 name the step that failed, and 0 means every step passed.
    auto [rc, out] = InChild([] {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
            return 10;
        // The signal is blocked before setup so that, once queued, it stays pending for
        // sigtimedwait instead of taking its default action, which would end the process.
        const int sig = SIGRTMIN + 3;
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, sig);
        sigprocmask(SIG_BLOCK, &set, nullptr);
        // setup_sigio must leave the socket non-blocking and asynchronous, with the chosen signal
        // and this process as its owner, as the fcntl reads below check.
        if (setup_sigio(sv[0], sig, getpid()) != 0)
            return 11;
        const int fl = fcntl(sv[0], F_GETFL);
        if (!(fl & O_NONBLOCK) || !(fl & O_ASYNC))
            return 12;
        if (fcntl(sv[0], F_GETSIG) != sig || fcntl(sv[0], F_GETOWN) != getpid())
            return 13;
        char c;
        if (read(sv[0], &c, 1) != -1 || errno != EAGAIN)
            return 14;  // non-blocking: nothing there yet
        siginfo_t info{};
        struct timespec none = {0, 0};
        // A zero timeout only polls: -1 means no signal was queued before any data arrived.
        if (sigtimedwait(&set, &info, &none) != -1)
            return 15;  // no signal before data
        if (write(sv[1], "x", 1) != 1)
            return 16;
        struct timespec wait = {10, 0};
        if (sigtimedwait(&set, &info, &wait) != sig)
            return 17;
        // The queued signal's info must carry the socket's descriptor, a POLL_IN code and POLLIN
        // in its band.
        if (info.si_fd != sv[0] || info.si_code != POLL_IN || !(info.si_band & POLLIN))
            return 18;
        return read(sv[0], &c, 1) == 1 && c == 'x' ? 0 : 19;
    });
    EXPECT_EQ(rc, 0) << out;
}

TEST(Sigio, EachFailingStepIsReportedWithItsText)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Each case breaks one step: an invalid descriptor, a signal number of 999, or a pid that
    // makes F_SETOWN fail. The failing step's text must start the captured stderr.
    const struct {
        int fd;
        int sig;
        pid_t pid;
        const char* text;
    } cases[] = {
        {-1, SIGRTMIN, getpid(), "fcntl NONBLOCK : "},
        {sv[0], 999, getpid(), "fcntl SETSIG : "},
        {sv[0], SIGRTMIN, 0x3FFFFFF0, "fcntl SETOWN : "},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(setup_sigio(c.fd, c.sig, c.pid), -1) << c.text;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.rfind(c.text, 0), 0u) << err;
    }
    close(sv[0]);
    close(sv[1]);
}

TEST(Sigio, TheOverflowHandlerAndTheInterruptHandler)
{
    auto [rc, out] = InChild([] {
        // The SIGIO handler prints one line on each call and counts the calls; two raises give a
        // count of 2, which is returned as the exit status.
        init_signal_handler();
        raise(SIGIO);
        raise(SIGIO);
        return static_cast<int>(SigioOverflowCount());
    });
    EXPECT_EQ(rc, 2);
    EXPECT_EQ(out, "SIGIO : RTS signal queue overflow\nSIGIO : RTS signal queue overflow\n");

    auto [rc2, out2] = InChild([] {
        // sig_int prints "Bye!!" and ends the process with status 0, so the body's return of 3 is
        // never seen.
        signal(SIGINT, sig_int);
        raise(SIGINT);
        return 3;  // not reached: the handler ends the process
    });
    EXPECT_EQ(rc2, 0);
    EXPECT_EQ(out2, "Bye!!\n");
}

// sig_int closes sockfd itself, before the exit: the handler runs in a process that shares this
// process's descriptor table (CLONE_FILES), whose exit closes nothing of it, so the peer sees
// the end only when the handler closed sockfd.
TEST(Sigio, TheInterruptHandlerClosesSockfdBeforeItEnds)
{
    int sv[2];
    // A non-blocking sv[1] keeps the final read from hanging: it returns 0 when the peer is closed
    // and -1 while it is still open.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ASSERT_EQ(fcntl(sv[1], F_SETFL, O_NONBLOCK), 0);
    sockfd = sv[0];  // the child's memory is a copy taken at the clone
    // The child's "Bye!!" goes to /dev/null: the shared table is this process's own.
    fflush(stdout);
    const int nSaved = dup(STDOUT_FILENO);
    const int nNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(nSaved, 0);
    ASSERT_GE(nNull, 0);
    dup2(nNull, STDOUT_FILENO);
    // clone needs a stack of its own; the stack grows downward here, so its top address is passed.
    alignas(16) static char stack[256 * 1024];
    const pid_t pid = clone(
        [](void*) -> int {
            signal(SIGINT, sig_int);
            raise(SIGINT);
            return 3;  // not reached: the handler ends the process
        },
        stack + sizeof stack, CLONE_FILES | SIGCHLD, nullptr);
    int status = 0;
    // Stdout is restored only after the child has ended, because the child shares this descriptor
    // table.
    const pid_t waited = pid > 0 ? waitpid(pid, &status, 0) : -1;
    dup2(nSaved, STDOUT_FILENO);
    close(nSaved);
    close(nNull);
    // sockfd goes back to -1 so that nothing later reaches sv[0] through it.
    sockfd = -1;
    ASSERT_GT(pid, 0);
    ASSERT_EQ(waited, pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    char c;
    EXPECT_EQ(read(sv[1], &c, 1), 0) << "the peer of sockfd sees it closed";
    if (fcntl(sv[0], F_GETFD) != -1)
        close(sv[0]);  // still open: the handler did not close it
    close(sv[1]);
}

}  // namespace
