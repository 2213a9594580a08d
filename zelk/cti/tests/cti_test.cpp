// ZELK's CTI payloads and the receive callback, with the link calls captured.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cti.h"
#include "recording.h"
#include "zelk_test_main.h"

namespace {

// One captured send: the system id it went to and a copy of the payload bytes, so a test can
// compare them after the caller's buffer is gone.
struct TSent {
    int sysid;
    std::vector<unsigned char> bytes;
};
// Captured link traffic and the answers the captured link gives, shared by the capture functions
// and the tests; SetUp resets all four before each test.
std::vector<TSent> g_Sent;
std::vector<int> g_Opened;
int g_SendResult = 0;  // what the captured link answers a send
std::string g_LinkError;  // the link module's start failure text

// Records the system id of every open, in order, and always reports success (0).
int CaptureOpen(uint32_t, unsigned char ucSysID, const char*)
{
    g_Opened.push_back(ucSysID);
    return 0;
}
// Returns g_SendResult, so a test can make the link refuse every send; RefusedSendsAreLogged sets
// -1 and expects one refusal line per send.
int CaptureSend(const unsigned char* p, size_t n, unsigned char ucSysID)
{
    g_Sent.push_back({ucSysID, std::vector<unsigned char>(p, p + n)});
    return g_SendResult;
}
// snprintf cuts the text to fit the buffer, and the return value is the length actually written;
// an empty g_LinkError makes the link look running.
size_t CaptureLastError(char* psz, size_t n)
{
    snprintf(psz, n, "%s", g_LinkError.c_str());
    return strlen(psz);
}

// The search restarts one character after each hit, so overlapping hits count: "aa" in "aaa" gives
// 2. Tests take a count before and after an action because the log grows across tests.
size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Reads the text two digits at a time, so a final odd digit is dropped and "010f00000000" gives 6
// bytes; std::stoi throws on a pair that is not hex.
std::vector<unsigned char> Bytes(const std::string& hex)
{
    std::vector<unsigned char> v;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        v.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return v;
}
// Goes through CtiHex, so every expected string in these tests is lower-case hex.
std::string Hex(const std::vector<unsigned char>& v)
{
    return CtiHex(v.data(), v.size());
}

class CtiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        CtiSetLinkCalls({CaptureOpen, CaptureSend, CaptureLastError});
        g_Sent.clear();
        g_Opened.clear();
        g_SendResult = 0;
        g_LinkError.clear();
        memset(SonmarCH, 0, sizeof SonmarCH);
        memset(gvStack, 0, sizeof gvStack);
        for (auto& r : rFileChk)
            r = 0;
        // No channels until a test calls Channels.
        TOTAL_LINE = 0;
        GW_COUNT = 2;
        for (int i = 0; i < 2; ++i) {
            snprintf(gvStack[i].mpb, sizeof gvStack[i].mpb, "192.0.2.%d", 20 + i);
            snprintf(gvStack[i].SYSTEM_CODE, sizeof gvStack[i].SYSTEM_CODE, "GW00%d", i + 1);
            gvStack[i].siplogin = 1;  // no SIP stack here: the login answer must not register
        }
        pthread_mutex_init(&GV.Lock_CallBack, nullptr);
        TakeEvents();
    }
    // Channels in order, each of module m (0 or 1) with extension 3000 + its number.
    void Channels(const std::vector<int>& modules)
    {
        // Channel numbers start at 1, and chindex counts within each module. For {1,0,0}, channel
        // 1 is module 1 with chindex 1, and channels 2 and 3 are module 0 with chindex 1 and 2.
        // Every channel keeps every call (AUTO_REC 1) and starts with status "4".
        TOTAL_LINE = static_cast<int>(modules.size());
        int counts[2] = {0, 0};
        for (int c = 1; c <= TOTAL_LINE; ++c) {
            SonmarChinfo& ch = SonmarCH[c];
            int m = modules[c - 1];
            snprintf(ch.EXT_NUM, sizeof ch.EXT_NUM, "%d", 3000 + c);
            // never cut: a code that does not fit stops the test
            ASSERT_LT(snprintf(ch.V_SYS_CODE, sizeof ch.V_SYS_CODE, "GW00%d", m + 1),
                      static_cast<int>(sizeof ch.V_SYS_CODE));
            ch.sysindex = m;
            ch.chindex = ++counts[m];
            ch.AUTO_REC = 1;
            CopyField(ch.NOW_STATUS, "4");
        }
    }
    // The system id defaults to 1, which these tests treat as module 0 (system id = module + 1).
    void Receive(const std::string& hex, int sysid = 1)
    {
        std::vector<unsigned char> v = Bytes(hex);
        CallbackFuncCR(reinterpret_cast<char*>(v.data()), v.size(), static_cast<unsigned char>(sysid), nullptr);
    }
    // A page has a 10-byte header, and each entry takes 4 bytes plus its digit count, so a 4-digit
    // extension takes 8 bytes.
    static std::vector<int> EntryCounts(const std::vector<std::vector<unsigned char>>& pages)
    {
        std::vector<int> n;
        for (const auto& p : pages) {
            // entries: index(2) len(1) digits flag(1); count them by walking
            int k = 0;
            for (size_t at = 10; at < p.size(); at += 4 + p[at + 2])
                ++k;
            n.push_back(k);
        }
        return n;
    }
};

// Each case lays out module 1's channels, then module 0's, then module 1's again, and builds
// module 0's pages. The want lists give the entry count of each page. A second, empty page appears
// only when channels of another module follow the fiftieth entry and the table does not end right
// after it.
TEST_F(CtiTest, ExtensionPagesSplitAtFiftyAsTheTableEnds)
{
    struct {
        const char* name;
        int others_before, mine, others_after;
        std::vector<int> want;
    } cases[] = {
        {"50 at the end: one page", 10, 50, 0, {50}},
        {"51 at the end: 50 and 1", 10, 51, 0, {50, 1}},
        {"50 then the table's last channel of another module: one page", 0, 50, 1, {50}},
        {"50 then two channels of another module: a second, empty page", 0, 50, 2, {50, 0}},
        {"no channel of the module: one empty page", 5, 0, 0, {0}},
    };
    for (const auto& tc : cases) {
        std::vector<int> mods(tc.others_before, 1);
        mods.insert(mods.end(), tc.mine, 0);
        mods.insert(mods.end(), tc.others_after, 1);
        Channels(mods);
        auto pages = CtiBuildExtensionPages(0);
        EXPECT_EQ(EntryCounts(pages), tc.want) << tc.name;
        for (size_t i = 0; i < pages.size(); ++i) {
            EXPECT_EQ(pages[i][5], i) << tc.name << ": page number";
            // Bytes 8 and 9 hold the big-endian body length, and the page size is that length plus
            // the 10-byte header: one 4-digit entry gives 0x0008 + 10 = 18.
            EXPECT_EQ(size_t((pages[i][8] << 8) | pages[i][9]) + 10, pages[i].size()) << tc.name << ": length";
        }
    }
    // With no channels at all there is no page, unlike the last case, where other modules'
    // channels still give one empty page.
    TOTAL_LINE = 0;
    EXPECT_TRUE(CtiBuildExtensionPages(0).empty()) << "no channels at all: nothing";
}

TEST_F(CtiTest, ExtensionPagesStayWithinTheLinksLimit)
{
    // 14-digit extensions: 18 bytes an entry, so 49 fill a page of 892 bytes and 50 would be 910.
    struct {
        const char* name;
        int mine;
        std::vector<int> want;
    } cases[] = {
        {"49 long extensions: one page", 49, {49}},
        {"50 long extensions: 49 and 1", 50, {49, 1}},
        {"100 long extensions: 49, 49 and 2", 100, {49, 49, 2}},
    };
    for (const auto& tc : cases) {
        Channels(std::vector<int>(tc.mine, 0));
        for (int c = 1; c <= TOTAL_LINE; ++c)
            snprintf(SonmarCH[c].EXT_NUM, sizeof SonmarCH[c].EXT_NUM, "%014d", 70000000 + c);
        auto pages = CtiBuildExtensionPages(0);
        EXPECT_EQ(EntryCounts(pages), tc.want) << tc.name;
        int index = 0;
        for (size_t i = 0; i < pages.size(); ++i) {
            const auto& p = pages[i];
            EXPECT_LE(p.size(), 900u) << tc.name;
            EXPECT_EQ(p[5], i) << tc.name << ": page number";
            // The bound at + 3 < size keeps the entry's index and length bytes inside the page
            // before they are read.
            for (size_t at = 10; at + 3 < p.size(); at += 4 + p[at + 2]) {
                ++index;
                // Indexes continue across pages, so the second page of the 50-extension case
                // starts at 50. Here they match channel numbers because every channel is module
                // 0's.
                EXPECT_EQ((p[at] << 8) | p[at + 1], index) << tc.name << ": entries numbered across pages";
                EXPECT_EQ(std::string(p.begin() + at + 3, p.begin() + at + 3 + p[at + 2]), SonmarCH[index].EXT_NUM)
                    << tc.name;
            }
        }
        EXPECT_EQ(index, tc.mine) << tc.name << ": every extension announced";
    }
}

// With every send refused, SendRegUserInfo sends one page (10 + 2 × 8 = 26 bytes), and the system
// login sends the registration, so exactly two refusals are logged.
TEST_F(CtiTest, RefusedSendsAreLogged)
{
    Channels({0, 0});
    g_SendResult = -1;
    const size_t before = Count(PrintLogText(), "refused by the CTI link");
    SendRegUserInfo(0);
    Receive("010f00000000");
    ASSERT_EQ(g_Sent.size(), 2u);
    const std::string log = PrintLogText();
    EXPECT_EQ(Count(log, "refused by the CTI link"), before + 2);
    EXPECT_NE(log.find("[E]"), std::string::npos);
    EXPECT_NE(log.find("Error! GWBX[0] IP[192.0.2.20] extension page 0 (26 bytes) refused by the CTI link"),
              std::string::npos);
    EXPECT_NE(log.find("Error! GWBX[0] IP[192.0.2.20] registration 0105"), std::string::npos);
    // A module without a link (system id 0) sends nothing, and that is no refusal.
    g_SendResult = 1;
    SendRegUserInfo(0);
    EXPECT_EQ(Count(PrintLogText(), "refused by the CTI link"), before + 2);
}

// A start failure is logged once per failing stretch. A repeat while the reason stands says
// nothing, a restart that fails again with the same reason says nothing, and a failure after a
// successful open is logged again.
TEST_F(CtiTest, LinkModuleStartFailureIsLogged)
{
    const std::string reason = "cannot create message queue \"/appmain\": fs.mqueue.msg_max is 10";
    const std::string line = "Error! CTI link module start fail: " + reason;
    Sonmar_Quorlix_CreateConnectionEx(0);  // running: nothing to say
    const size_t before = Count(PrintLogText(), line);
    g_LinkError = reason;
    Sonmar_Quorlix_CreateConnectionEx(1);  // system 2 starts nothing
    EXPECT_EQ(Count(PrintLogText(), line), before);
    Sonmar_Quorlix_CreateConnectionEx(0);
    EXPECT_EQ(Count(PrintLogText(), line), before + 1);
    Receive("010e00000000");  // the restart opens system 1 again: the same reason once is enough
    EXPECT_EQ(Count(PrintLogText(), line), before + 1);
    g_LinkError.clear();
    Sonmar_Quorlix_CreateConnectionEx(0);
    g_LinkError = reason;  // failing again after it ran: said again
    Sonmar_Quorlix_CreateConnectionEx(0);
    EXPECT_EQ(Count(PrintLogText(), line), before + 2);
}

TEST_F(CtiTest, KeepAliveCheckSupervisesOnlyModulesWithALink)
{
    // The loop gives every module an address and marks both its logins up, so the test can see
    // which ones the pass resets.
    GW_COUNT = 17;  // modules 15 and 16 have system id 0: no link, no ping answer ever
    for (int i = 0; i < GW_COUNT; ++i) {
        snprintf(gvStack[i].mpb, sizeof gvStack[i].mpb, "192.0.2.%d", 20 + i);
        gvStack[i].siplogin = 1;
        gvStack[i].syslogin = 1;
    }
    // now is 10^7 s on the monotonic clock. Module 3 answered 5 s before it, and every other
    // module keeps the time 0 from SetUp. The failures come out in module order, each as event
    // 1180, and each failing module's siplogin and syslogin drop to 0.
    const long long now = 10000000000LL;
    gvStack[3].STATUS_PING_TIME = static_cast<int>(now / 1000) - 5;  // answered lately
    TakeEvents();
    CtiAliveCheckPass(now);
    std::vector<std::string> failed;
    for (const auto& e : TakeEvents()) {
        EXPECT_EQ(e.code, 1180);
        failed.push_back(e.text);
    }
    std::vector<std::string> want;
    for (int i = 0; i < 15; ++i)
        if (i != 3)
            want.push_back("GWBX[" + std::to_string(i) + "] IP[192.0.2." + std::to_string(20 + i) +
                           "] Keep alive check fail");
    EXPECT_EQ(failed, want);
    for (int i = 0; i < GW_COUNT; ++i) {
        const bool kept = i == 3 || i >= 15;
        EXPECT_EQ(gvStack[i].siplogin, kept ? 1 : 0) << i;
        EXPECT_EQ(gvStack[i].syslogin, kept ? 1 : 0) << i;
    }
}

// Module 0 holds channels 2 and 3. The header length 0x001a = 26 = 18 + 8 covers one 14-digit
// entry and one 4-digit entry. Each entry's index is its chindex, so channel 2 gets 0001. The flag
// is 00 for AUTO_REC 1 and 01 for AUTO_REC 0.
TEST_F(CtiTest, ExtensionEntriesCarryIndexDigitsAndFlag)
{
    Channels({1, 0, 0});
    SonmarCH[3].AUTO_REC = 0;
    CopyField(SonmarCH[2].EXT_NUM, "12345678901234");  // 14 digits, the most an entry holds
    auto pages = CtiBuildExtensionPages(0);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(Hex(pages[0]), "010b000000000d38001a"
                             "00010e" + Hex(std::vector<unsigned char>(SonmarCH[2].EXT_NUM, SonmarCH[2].EXT_NUM + 14)) + "00"
                             "0002043330303301");
}

// Channels 1–2 belong to module 0 and channels 3–4 to module 1. Channel 4's code GW009 matches no
// module, and channel 2 is the one kept on demand. Unlike the pages, the index sent here is the
// channel number, so channel 3 is sent as 0003 although it is module 1's first channel.
TEST_F(CtiTest, AddedExtensionIsAnnouncedToItsModuleAlone)
{
    struct {
        const char* name;
        const char* ext;
        int want_sysid;  // 0: nothing sent
        const char* want_hex;
        const char* want_event;  // the text of event 1160 and its log line; null: neither
    } cases[] = {
        {"module 1's first channel: its channel number is the index", "3003", 2,
         "010b000000000d380008" "0003" "04" "33303033" "00", "REGISTERING NEW USER(3003) -> 192.0.2.21"},
        {"a channel kept on demand only: flag 1", "3002", 1,
         "010b000000000d380008" "0002" "04" "33303032" "01", "REGISTERING NEW USER(3002) -> 192.0.2.20"},
        {"no module has its system code", "3004", 0, "", "Find GWBX index fail. Ext[3004]"},
        {"no channel has the extension", "4000", 0, "", nullptr},
    };
    for (const auto& tc : cases) {
        Channels({0, 0, 1, 1});
        SonmarCH[2].AUTO_REC = 0;
        CopyField(SonmarCH[4].V_SYS_CODE, "GW009");
        g_Sent.clear();
        TakeEvents();
        // The result is 0 in every case, whether it sent or not.
        EXPECT_EQ(SendAddRegUserInfo(tc.ext), 0) << tc.name;
        if (tc.want_sysid == 0) {
            EXPECT_TRUE(g_Sent.empty()) << tc.name;
        } else {
            ASSERT_EQ(g_Sent.size(), 1u) << tc.name;
            EXPECT_EQ(g_Sent[0].sysid, tc.want_sysid) << tc.name;
            EXPECT_EQ(Hex(g_Sent[0].bytes), tc.want_hex) << tc.name;
        }
        const auto ev = TakeEvents();
        if (tc.want_event == nullptr) {
            EXPECT_TRUE(ev.empty()) << tc.name;
            continue;
        }
        ASSERT_EQ(ev.size(), 1u) << tc.name;
        EXPECT_EQ(ev[0].code, 1160) << tc.name;
        EXPECT_EQ(ev[0].ext, "") << tc.name;
        EXPECT_EQ(ev[0].text, tc.want_event) << tc.name;
        EXPECT_NE(PrintLogText().find(tc.want_event), std::string::npos) << tc.name;
    }
}

// Each element is a tag (2 bytes), a big-endian length (2) and the value. The MAC and IP texts go
// as raw bytes, the password as its 12 characters, the total as "512", and the version as only its
// first four characters.
TEST_F(CtiTest, RegistrationPayloadAndMaskedLog)
{
    CopyField(sMacAddr, "0A1B2C3D4E5F");
    CopyField(myip, "c000020a");
    CopyField(gvStack[0].desired_id, "5001");
    CopyField(gvStack[0].desired_number, "5001");
    CopyField(gvStack[0].pass, "Secret#12345");  // 12 characters
    CopyField(GConfig.szZelkVersion, "1234567");
    auto v = CtiBuildRegistration(0);
    EXPECT_EQ(Hex(v), "010500000000"
                      "0e0100060a1b2c3d4e5f"
                      "0e020004c000020a"
                      "0d36000435303031"
                      "0d06000435303031"
                      "0d37000c536563726574233132333435"
                      "0e0600033531320d320004" "31323334");

    // The system login sends it; the password never reaches a log line.
    Receive("010f00000000");
    ASSERT_EQ(g_Sent.size(), 1u);
    EXPECT_EQ(g_Sent[0].bytes, v);
    EXPECT_EQ(gvStack[0].syslogin, 1);
    EXPECT_STREQ(gvStack[0].tot_ch, "512");
    // The dump is in the PRINT log, which is written whatever SIP_LOG says.
    const std::string print = PrintLogText();
    EXPECT_NE(print.find("[SEND][192.0.2.20]-010500000000"), std::string::npos);
    // Each of the password's 12 value bytes becomes "**", 24 asterisks, between its length 000c
    // and the next tag 0e06.
    EXPECT_NE(print.find("0d37000c************************0e06"), std::string::npos);
    // Both the PRINT and IPKTS logs are searched, for the password as hex and as plain text.
    const std::string all = print + LogKindText("IPKTS");
    EXPECT_EQ(all.find("536563726574233132333435"), std::string::npos);
    EXPECT_EQ(all.find("Secret#12345"), std::string::npos);
    auto ev = TakeEvents();
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back().code, 1110);
    EXPECT_EQ(ev.back().text, "010f00000000");
}

TEST_F(CtiTest, LoginAnswerSendsPagesAndPresenceAndReadsItsElements)
{
    // The elements are: result 0d2d 0000, total channels 0418 = 0x012c = 300, 0d2f with 12
    // characters, and version 0d32. network_code is char[9], so only 8 characters are kept. The
    // answer sends module 0's page (length 0x0010 = two 4-digit entries), then the header-only
    // presence request 0308.
    Channels({0, 0, 1});
    // result, 0418 = 300, 0d2f text longer than its 9-character global (cut), 0d32 version
    Receive("0106000000000d2d00020000"
            "041800020" "12c"
            "0d2f000c" "414243444546474849505152"
            "0d320003" "763132");
    EXPECT_EQ(TOTAL_CHANNEL, 300);
    EXPECT_STREQ(network_code, "ABCDEFGH");
    EXPECT_STREQ(qvt_version, "v12");
    ASSERT_EQ(g_Sent.size(), 2u);
    EXPECT_EQ(Hex(g_Sent[0].bytes).substr(0, 20), "010b000000000d380010");
    EXPECT_EQ(Hex(g_Sent[1].bytes), "030800000000");
    EXPECT_NE(PrintLogText().find("[SEND][192.0.2.20]-0308"), std::string::npos);
    auto ev = TakeEvents();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].code, 1121);
    EXPECT_EQ(ev[1].code, 1130);
    EXPECT_EQ(ev[1].text, "PRESENCE START REQUEST");
}

// Each case sends key message 0d38 with index 2 and a flag, and checks channel 3. The channel
// changes only when AUTO_REC and ZELK_REC are both 0. Flag 01 blocks it with status "7". Flag 00
// sets status "5" while rFileChk shows recording, and leaves "4" otherwise.
TEST_F(CtiTest, RecordKeyAndSecretChangeTheChannel)
{
    struct {
        const char* name;
        int auto_rec, zelk_rec, recording;
        const char* flag;
        int want_block;
        const char* want_status;
    } cases[] = {
        {"keeps every call: nothing", 1, 0, 0, "01", 0, "4"},
        {"ZELK_REC set: nothing", 0, 1, 0, "01", 0, "4"},
        {"flag 01: kept", 0, 0, 0, "01", 1, "7"},
        {"flag 00 while recording", 0, 0, 1, "00", 0, "5"},
        {"flag 00 idle", 0, 0, 0, "00", 0, "4"},
    };
    for (const auto& tc : cases) {
        Channels({1, 0, 0});
        SonmarCH[3].AUTO_REC = tc.auto_rec;
        SonmarCH[3].ZELK_REC = tc.zelk_rec;
        SonmarCH[3].BLOCK_YN = 0;
        rFileChk[3] = tc.recording;
        Receive(std::string("010d000000000d380003") + "0002" + tc.flag);  // module 0, index 2 = channel 3
        EXPECT_EQ(SonmarCH[3].BLOCK_YN, tc.want_block) << tc.name;
        EXPECT_STREQ(SonmarCH[3].NOW_STATUS, tc.want_status) << tc.name;
    }
    Channels({1, 0, 0});
    SonmarCH[3].AUTO_REC = 0;
    // An index with no channel and a tag other than 0d38 change nothing; the second is logged as
    // "ODR Record" with the whole message.
    Receive("010d000000000d3800030009" "01");  // no channel with index 9
    Receive("010d000000000d3700030002" "01");  // another tag
    EXPECT_EQ(SonmarCH[3].BLOCK_YN, 0);
    EXPECT_NE(PrintLogText().find("ODR Record [010d000000000d370003000201]"), std::string::npos);

    Receive("0110000000000d39000300011" "0", 2);  // module 1, index 1 = channel 1, flag "10" = 10
    EXPECT_EQ(SonmarCH[1].SECRET, 10);
    Receive("0110000000000d3900030001" "00", 2);
    EXPECT_EQ(SonmarCH[1].SECRET, 0);
}

// Only a ping answer whose result is 0000 refreshes STATUS_PING_TIME. System ids 0 and above
// GW_COUNT, and payloads shorter than a header, send nothing and leave the login unset.
TEST_F(CtiTest, PingAnswersSystemIdsAndShortPayloads)
{
    gvStack[0].STATUS_PING_TIME = 5;
    Receive("010a000000000d2d00020001");
    EXPECT_EQ(gvStack[0].STATUS_PING_TIME, 5) << "a failed ping answer refreshes nothing";
    Receive("010a000000000d2d0002");
    EXPECT_EQ(gvStack[0].STATUS_PING_TIME, 5) << "an answer that ends before its result is no success";
    Receive("010a000000000d2d00020000");
    EXPECT_GE(gvStack[0].STATUS_PING_TIME, CtiNowSec() - 1);

    Receive("010f00000000", 0);
    Receive("010f00000000", 3);  // above GW_COUNT
    Receive("01");
    Receive("010d");
    Receive("0110000000");
    EXPECT_TRUE(g_Sent.empty());
    EXPECT_EQ(gvStack[0].syslogin, 0);
}

TEST_F(CtiTest, RestartReopensTheLinkAndAddressConversion)
{
    Receive("010e00000000", 2);
    ASSERT_EQ(g_Opened, std::vector<int>{2});
    EXPECT_EQ(CtiAddressOf("192.0.2.21"), 0xC0000215u);
    EXPECT_EQ(CtiAddressOf("10.1"), 0x0A010000u);
    EXPECT_EQ(CtiAddressOf(""), 0u);
    Sonmar_Quorlix_CreateConnectionEx(0);
    EXPECT_EQ(g_Opened.back(), 1);
    auto ev = TakeEvents();
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back().code, 1111);
}

}  // namespace
