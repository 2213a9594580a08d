// Requests of the "/SONMAR/" protocol apart from their sockets: fields at fixed positions,
// trimming, short and garbage requests, and what each server replies and changes.
#include <atomic>
#include <chrono>
#include <thread>

#include "test_util.h"

namespace {

// The 88-byte policy answer without its terminating zero: the exact bytes a server writes back
// when a request contains "policy".
const std::string kPolicy(POLICY_ANSWER, sizeof POLICY_ANSWER - 1);

// Each case wraps its string's own bytes, embedded zeros included. Field and Trimmed are thus seen
// stopping at a zero byte or the request's end, while Contains searches all n bytes and still
// finds a word after a zero byte.
TEST(ServersRequestTest, FieldsAtFixedPositions)
{
    struct TCase {
        const char* name;
        std::string bytes;
        int first, last;
        std::string field, trimmed;
        bool sonmar;
    };
    // The literal is split after "\0" so the digits that follow are not read into an octal escape.
    // That gives 10 bytes of "/SONMAR/20", the zero at 10 and "01 ", 14 in all, and Field(8, 21)
    // stops at the zero with "20".
    const std::string zero("/SONMAR/20\0" "01 ", 14);
    const std::vector<TCase> cases = {
        {"right-aligned extension", "/SONMAR/          2001/R/S/", 8, 21, "          2001", "2001", true},
        {"left-aligned with CR LF", "/SONMAR/2001\r\n        /R/S/", 8, 21, "2001\r\n        ", "2001", true},
        {"tabs around", "/SONMAR/\t2001\t", 8, 21, "\t2001\t", "2001", true},
        {"blank field", "/SONMAR/              /R/S/", 8, 21, "              ", "", true},
        {"field beyond the request", "/SONMAR/", 8, 21, "", "", true},
        {"field cut by the request's end", "/SONMAR/20", 8, 21, "20", "20", true},
        {"a zero byte ends the field", zero, 8, 21, "20", "20", true},
        {"inner blanks stay", "/SONMAR/ 20 01 ", 8, 21, " 20 01 ", "20 01", true},
        {"SONMAR anywhere", "xxSONMARyy", 0, 1, "xx", "xx", true},
        {"SONMAR after a zero byte", std::string("ab\0SONMAR", 9), 0, 3, "ab", "ab", true},
        {"lower case is no SONMAR", "/sonmar/2001", 8, 11, "2001", "2001", false},
        {"empty request", "", 0, 5, "", "", false},
    };
    for (const TCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        // c_str supplies the zero after the last byte that TRequest expects at p[n]. The empty
        // case has n 0, for which Contains returns false before any search.
        TRequest r{tc.bytes.c_str(), static_cast<int>(tc.bytes.size())};
        EXPECT_EQ(r.Field(tc.first, tc.last), tc.field);
        EXPECT_EQ(r.Trimmed(tc.first, tc.last), tc.trimmed);
        EXPECT_EQ(r.Contains("SONMAR"), tc.sonmar);
    }
    // Eight bytes: Reaches(8) holds because every position below 8 is present. Position 8 and
    // position -1 both read as 0 through At's bounds check.
    TRequest r{"/SONMAR/", 8};
    EXPECT_TRUE(r.Reaches(8));
    EXPECT_FALSE(r.Reaches(9));
    EXPECT_EQ(r.At(7), '/');
    EXPECT_EQ(r.At(8), '\0');
    EXPECT_EQ(r.At(-1), '\0');
}

class ServersListenTest : public ServersTest {};

TEST_F(ServersListenTest, RepliesOfTheLiveListenServer)
{
    Channels(3);
    Recording(1);
    // Channel 3 gets extension 301 in both records, so a lookup by "301" finds it however the
    // field is aligned. The reply writes it right-aligned in positions 8..21.
    CopyField(SonmarCH[3].EXT_NUM, "301");
    CopyField(SonmarEX[3].EXT_NUM, "301");
    Recording(3);
    struct TCase {
        const char* name;
        std::string req;
        const char* peer;
        std::string reply;
    };
    // "/SONMAR/          2001/R/" is 25 bytes and ends just before the option letter at 25.
    // "/SONMAR/2001/R/S/" is only 17, so neither gets a reply.
    const std::vector<TCase> cases = {
        {"start: result 1", ListenReq("2001", 'S'), "192.0.2.41", "/SONMAR/          2001/R/S/1/"},
        {"same address again: 1, same slot", ListenReq("2001", 'S'), "192.0.2.41", "/SONMAR/          2001/R/S/1/"},
        {"three digits, left-aligned", "/SONMAR/301           /R/S/", "192.0.2.41", "/SONMAR/           301/R/S/1/"},
        {"three digits, right-aligned", ListenReq("301", 'S'), "192.0.2.42", "/SONMAR/           301/R/S/1/"},
        {"no such extension: 2", ListenReq("9999", 'S'), "192.0.2.41", "/SONMAR/              /R/S/2/"},
        {"blank extension: 2", ListenReq("", 'S'), "192.0.2.41", "/SONMAR/              /R/S/2/"},
        {"no call: 3", ListenReq("2002", 'S'), "192.0.2.41", "/SONMAR/          2002/R/S/3/"},
        {"stop from an address without a slot", ListenReq("2001", 'E'), "192.0.2.49", ""},
        {"stop", ListenReq("2001", 'E'), "192.0.2.41", "/SONMAR/          2001/R/E/1/"},
        {"stop again: no slot any more", ListenReq("2001", 'E'), "192.0.2.41", ""},
        {"any other option letter stops", ListenReq("301", 'X'), "192.0.2.42", "/SONMAR/           301/R/E/1/"},
        {"other command", ListenReq("2001", 'S', 'Q'), "192.0.2.41", ""},
        {"too short for the option", "/SONMAR/          2001/R/", "192.0.2.41", ""},
        {"too short", "/SONMAR/2001/R/S/", "192.0.2.41", ""},
        {"no SONMAR", "/XXXXXX/          2001/R/S/", "192.0.2.41", ""},
        {"garbage", std::string("\x00\xff\x80SONMAR\x00\x01", 11), "192.0.2.41", ""},
        {"policy", "<policy-file-request/>", "192.0.2.41", kPolicy},
        {"policy and a request", ListenReq("2001", 'S') + "<policy-file-request/>", "192.0.2.43",
         kPolicy + "/SONMAR/          2001/R/S/1/"},
    };
    for (const TCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        TReq q{tc.req};
        EXPECT_EQ(HandleRealtimeRequest(q.Get(), tc.peer), tc.reply);
    }
    // Every reply for an extension of up to 14 characters is 29 bytes, the digit at 27.
    EXPECT_EQ(std::string("/SONMAR/          2001/R/S/1/").size(), 29u);
    EXPECT_EQ(SonmarCH[1].MON, 1);  // 192.0.2.43 still listens
    EXPECT_STREQ(SonmarCH[1].monclient[0].IPAddress, "192.0.2.43");
    EXPECT_EQ(SonmarCH[3].MON, 1);

    const std::vector<TEvent> ev = TakeEvents();
    ASSERT_GE(ev.size(), 2u);
    EXPECT_EQ(ev[0].code, 3311);
    EXPECT_EQ(ev[0].ext, "2001");
    EXPECT_EQ(ev[0].text, "Realtime send start. Extension[2001] RequestIP[192.0.2.41]");
    int n3312 = 0;
    for (const TEvent& e : ev)
        n3312 += e.code == 3312;
    EXPECT_EQ(n3312, 4);
    EXPECT_NE(PrintLogText().find("Realtime send stop. Extension[2001] RequestIP[192.0.2.49]"), std::string::npos);
}

TEST_F(ServersListenTest, ASixthListenerGetsFour)
{
    Channels(1);
    Recording(1);
    for (int i = 1; i <= 5; ++i) {
        std::string peer = "192.0.2.4" + std::to_string(i);
        EXPECT_EQ(HandleRealtimeRequest(TReq{ListenReq("2001", 'S')}.Get(), peer.c_str()),
                  "/SONMAR/          2001/R/S/1/");
    }
    EXPECT_EQ(HandleRealtimeRequest(TReq{ListenReq("2001", 'S')}.Get(), "192.0.2.46"), "/SONMAR/          2001/R/S/4/");
    // A listener that holds a slot is not refused.
    EXPECT_EQ(HandleRealtimeRequest(TReq{ListenReq("2001", 'S')}.Get(), "192.0.2.43"), "/SONMAR/          2001/R/S/1/");
    HandleRealtimeRequest(TReq{ListenReq("2001", 'E')}.Get(), "192.0.2.42");
    EXPECT_EQ(HandleRealtimeRequest(TReq{ListenReq("2001", 'S')}.Get(), "192.0.2.46"), "/SONMAR/          2001/R/S/1/");
}

class ServersMonitoringTest : public ServersTest {
protected:
    // Wraps BuildMonitoringReply. It returns the reply bytes as a string, empty when none was
    // built, and, when asked, whether the connection would close.
    static std::string Reply(const std::string& req, bool* pClose = nullptr)
    {
        std::vector<char> reply;
        TReq q{req};
        bool bClose = BuildMonitoringReply(q.Get(), reply);
        if (pClose)
            *pClose = bClose;
        return std::string(reply.begin(), reply.end());
    }
    // The text before the zero bytes, after checking the reply is 40960 bytes of it and zeros.
    static std::string Text(const std::string& reply)
    {
        // When there is no zero byte, the expectation fails and the whole reply is returned so the
        // comparison still shows it. Otherwise every byte from the first zero on must be zero.
        EXPECT_EQ(reply.size(), static_cast<size_t>(MONITORING_REPLY_SIZE));
        size_t z = reply.find('\0');
        EXPECT_NE(z, std::string::npos);
        if (z == std::string::npos)
            return reply;
        EXPECT_EQ(reply.find_first_not_of('\0', z), std::string::npos);
        return reply.substr(0, z);
    }
};

// An entry runs "|/", user id left-aligned in 15, extension right-aligned in 14, status, seconds
// right-aligned in 5, phone right-aligned in 15, and call kind. So e1 is 59 bytes. The kind sits
// at 10 and the group code from 12 to the request's end or a zero byte, which is why "B01X" and
// "B01 " match no channel.
TEST_F(ServersMonitoringTest, KindsGroupsAndEntries)
{
    Channels(3);
    auto user = [](int ch, const char* id, const char* bg, const char* mg, const char* sg) {
        CopyField(SonmarCH[ch].USER_ID, id);
        CopyField(SonmarCH[ch].BG_CODE, bg);
        CopyField(SonmarCH[ch].MG_CODE, mg);
        CopyField(SonmarCH[ch].SG_CODE, sg);
    };
    user(1, "agent01", "B01", "M01", "S01");
    user(2, "agent02", "B01", "M02", "S01");
    user(3, "", "B02", "M02", "S02");
    Recording(1);
    CopyField(SonmarCH[1].CUST_PHONE1, "3001");
    CopyField(SonmarCH[1].CALL_KIND1, "O");
    SonmarCH[2].AUTO_REC = 1;
    const int now = static_cast<int>(GetTick() / 1000);
    SonmarCH[1].STATUS_START_TIME = now - 42;
    SonmarCH[2].STATUS_START_TIME = now - 100000;  // past the cap: counted again from now
    SonmarCH[3].STATUS_START_TIME = now;

    const std::string e1 = "|/agent01        /          2001/5/   42/           3001/O/";
    const std::string e2 = "|/agent02        /          2002/4/99999/               / /";
    const std::string e3 = "|/               /          2003/4/    0/               / /";
    struct TCase {
        const char* name;
        std::string req;
        std::string text;
    };
    const std::vector<TCase> cases = {
        {"A: every channel", "/SONMAR/M/A/    ", "/SONMAR/M" + e1 + e2 + e3},
        {"A without a group code", "/SONMAR/M/A", "/SONMAR/M" + e1 + e2 + e3},
        {"B01", std::string("/SONMAR/M/B/B01\0", 16), "/SONMAR/M" + e1 + e2},
        {"M02", std::string("/SONMAR/M/M/M02\0", 16), "/SONMAR/M" + e2 + e3},
        {"S02", std::string("/SONMAR/M/S/S02\0", 16), "/SONMAR/M" + e3},
        {"a four-character code", "/SONMAR/M/B/B01X", "/SONMAR/M"},
        {"a code ending the request", "/SONMAR/M/M/M02", "/SONMAR/M" + e2 + e3},
        {"a code ending at a zero byte", std::string("/SONMAR/M/S/S02\0", 16), "/SONMAR/M" + e3},
        {"a code with a blank is compared as it stands", "/SONMAR/M/B/B01 ", "/SONMAR/M"},
        {"group code of no channel", std::string("/SONMAR/M/B/B09\0", 16), "/SONMAR/M"},
        {"T: short entries", "/SONMAR/M/T/    ",
         "/SONMAR/M|/agent01        /          2001/O/|/agent02        /          2002/A/|/               /          "
         "2003/O/"},
        {"other kind", "/SONMAR/M/X/    ", "/SONMAR/M"},
    };
    for (const TCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Times are set again before each case because a reply that finds channel 2 past the cap
        // restarts its start time at now. Without this, the next case would show about 0 seconds
        // for channel 2.
        SonmarCH[1].STATUS_START_TIME = now - 42;
        SonmarCH[2].STATUS_START_TIME = now - 100000;
        SonmarCH[3].STATUS_START_TIME = now;
        bool bClose = false;
        std::string reply = Reply(tc.req, &bClose);
        EXPECT_TRUE(bClose);
        // A second may pass between setting the times and the reply.
        std::string text = Text(reply);
        std::string want = tc.text;
        // Only texts of equal length are patched, and only where the reply holds a digit. A drift
        // of a second in a seconds column passes, while any other difference still fails.
        if (text != want && text.size() == want.size())
            for (size_t i = 0; i < text.size(); ++i)
                if (text[i] != want[i] && isdigit(static_cast<unsigned char>(text[i])))
                    want[i] = text[i];
        EXPECT_EQ(text, want);
    }
    // restarted at the cap, during the last reply
    EXPECT_GE(SonmarCH[2].STATUS_START_TIME, now);
    EXPECT_LE(SonmarCH[2].STATUS_START_TIME, static_cast<int>(GetTick() / 1000));
}

TEST_F(ServersMonitoringTest, ShortAndForeignRequests)
{
    Channels(2);
    bool bClose = true;
    // A request without SONMAR builds nothing and keeps the connection open. One with SONMAR but
    // too short for its kind closes it with no reply. "/SONMAR/M/T" is 11 bytes, enough for kind
    // T, which needs no group code.
    EXPECT_EQ(Reply("/XXXXXX/M/A/    ", &bClose), "");
    EXPECT_FALSE(bClose);  // no request: the connection stays open
    EXPECT_EQ(Reply("/SONMAR/M/", &bClose), "");  // no kind
    EXPECT_TRUE(bClose);
    EXPECT_EQ(Reply("/SONMAR/M/B/", &bClose), "");  // no group code
    EXPECT_TRUE(bClose);
    EXPECT_EQ(Text(Reply("/SONMAR/M/T")), "/SONMAR/M|/               /          2001/O/|/               /          2002/O/");
}

TEST_F(ServersMonitoringTest, AReplyThatWouldPassItsSizeStopsAddingEntries)
{
    // With 49-character ids and phones, each full entry is 127 bytes. n = (40960 - 1 - 9) / 127 =
    // 322, so the text is 9 + 322 * 127 = 40903 bytes, and a 323rd entry, ending at 41030, is left
    // out. The "|/" count equals n because neither field holds that pair.
    Channels(MAX_CHANNEL - 1);
    std::string longId(49, 'u'), longPhone(49, '9');
    for (int ch = 1; ch < MAX_CHANNEL; ++ch) {
        CopyField(SonmarCH[ch].USER_ID, longId);
        CopyField(SonmarCH[ch].CUST_PHONE1, longPhone);
        CopyField(SonmarCH[ch].CALL_KIND1, "I");
    }
    const std::string text = Text(Reply("/SONMAR/M/A/    "));
    // Entries of 127 bytes: as many whole ones as fit before the last byte.
    const size_t entry = 127;
    const size_t n = (MONITORING_REPLY_SIZE - 1 - 9) / entry;
    EXPECT_EQ(text.size(), 9 + n * entry);
    EXPECT_EQ(text.substr(text.size() - entry, 2 + longId.size()), "|/" + longId);
    size_t count = 0;
    for (size_t p = text.find("|/"); p != std::string::npos; p = text.find("|/", p + 1))
        ++count;
    EXPECT_EQ(count, n);
    // Short entries of 69 bytes: 593 of the 599 fit.
    const std::string t = Text(Reply("/SONMAR/M/T/    "));
    // 9 + 593 * 69 = 40926 stays below 40959, while 594 entries would reach 40995.
    EXPECT_EQ(t.size(), 9 + 593 * 69u);
}

class ServersSignalTest : public ServersTest {};

TEST_F(ServersSignalTest, CallSignalsChangeTheChannel)
{
    Channels(3);
    Recording(1);
    // Each field goes at the position signals.cpp reads: extension 8, command 23, kind 25, number
    // 27 and key 48, with slashes between them.
    auto req = [](const char* ext, char cmd, char kind, const char* number, const char* key) {
        std::string s = "/SONMAR/";
        s = Place(s, 8, ext);
        s = Place(s, 22, "/");
        s = Place(s, 23, std::string(1, cmd));
        s = Place(s, 24, "/");
        s = Place(s, 25, std::string(1, kind));
        s = Place(s, 26, "/");
        s = Place(s, 27, number);
        s = Place(s, 47, "/");
        s = Place(s, 48, key);
        s = Place(s, 68, "/");
        return s;
    };
    auto send = [](const std::string& s) { HandleSignalRequest(TReq{s}.Get()); };

    // Call start with kind C on a recording channel: the call data; on an idle one: status 5.
    send(req("2001", 'S', 'C', "  01099998888 ", " KEY-1 "));
    // Number and key are stored trimmed of their blanks.
    EXPECT_STREQ(SonmarCH[1].CALL_ID2, "KEY-1");
    EXPECT_STREQ(SonmarCH[1].CALL_KIND2, "C");
    EXPECT_STREQ(SonmarCH[1].CUST_PHONE2, "01099998888");
    EXPECT_STREQ(SonmarCH[1].NOW_STATUS, "5");
    // Channel 2 is not recording, so kind C only sets status 5 and leaves CALL_ID2 empty.
    send(req("2002", 'S', 'C', "0101", "K"));
    EXPECT_STREQ(SonmarCH[2].NOW_STATUS, "5");
    EXPECT_STREQ(SonmarCH[2].CALL_ID2, "");
    send(req("2003", 'S', 'X', "0101", "K"));
    EXPECT_STREQ(SonmarCH[3].NOW_STATUS, "5");

    // End, agent status.
    send(req("2002", 'E', ' ', "", ""));
    EXPECT_STREQ(SonmarCH[2].NOW_STATUS, "6");
    send(req("2003", 'A', '8', "", ""));
    EXPECT_STREQ(SonmarCH[3].NOW_STATUS, "8");

    // Information: first into the first fields, then into the second; short numbers and keys stay out.
    send(req("2002", 'I', 'I', "123", "abc"));
    // The three-character number and key are not longer than 3 and stay out. The kind goes to
    // CALL_KIND1 because that field was empty.
    EXPECT_STREQ(SonmarCH[2].CALL_KIND1, "I");
    EXPECT_STREQ(SonmarCH[2].CUST_PHONE1, "");
    EXPECT_STREQ(SonmarCH[2].CALL_ID2, "");
    send(req("2002", 'I', 'O', "1234", "abcd"));
    // CALL_KIND1 is now taken, so the kind goes to CALL_KIND2, while the still empty CUST_PHONE1
    // takes 1234.
    EXPECT_STREQ(SonmarCH[2].CALL_KIND2, "O");
    EXPECT_STREQ(SonmarCH[2].CUST_PHONE1, "1234");
    EXPECT_STREQ(SonmarCH[2].CALL_ID2, "abcd");
    send(req("2002", 'I', 'O', "5678", ""));
    EXPECT_STREQ(SonmarCH[2].CUST_PHONE2, "5678");
    EXPECT_STREQ(SonmarCH[2].CUST_PHONE1, "1234");

    // A request may end inside its last text field.
    send(req("2001", 'I', 'O', "5551234", "KEY9").substr(0, 52));
    EXPECT_STREQ(SonmarCH[1].CALL_ID2, "KEY9");
    EXPECT_STREQ(SonmarCH[1].CALL_KIND1, "O");
    EXPECT_STREQ(SonmarCH[1].CUST_PHONE1, "5551234");

    // Requests that change nothing.
    SonmarChinfo before = SonmarCH[3];
    SonmarChinfo before1 = SonmarCH[1];
    // Each cut is one byte short of what its command needs: S needs 49 for the key's first byte, A
    // needs 26 for the kind at 25, and E needs 24 for the command at 23.
    const std::vector<std::string> ignored = {
        req("9999", 'E', ' ', "", ""),                  // no such extension
        req("", 'E', ' ', "", ""),                      // no extension
        req("2003", 'Q', 'C', "0101", "K"),             // unknown command
        req("2003", 'S', 'C', "0101", "K").substr(0, 48),  // too short for the key
        req("2003", 'A', '9', "", "").substr(0, 25),    // too short for the kind
        req("2003", 'E', ' ', "", "").substr(0, 23),    // too short for the command
        "/XXXXXX/          2003/E/",                    // no SONMAR
        std::string("\x01\x02\x03", 3),
        "",
    };
    for (const std::string& s : ignored) {
        SCOPED_TRACE(s);
        send(s);
        // The whole records are compared byte for byte with copies taken before, so a change to
        // any field of channel 1 or 3 fails.
        EXPECT_EQ(memcmp(&before, &SonmarCH[3], sizeof before), 0);
        EXPECT_EQ(memcmp(&before1, &SonmarCH[1], sizeof before1), 0);
    }
    // The request is logged before the SONMAR check, so even a foreign one is in the print log.
    EXPECT_NE(PrintLogText().find("SE RECV [/XXXXXX/          2003/E/]"), std::string::npos);
}

TEST_F(ServersSignalTest, AgentLoginBindsTheUserAndQueuesBothUpdatesInOrder)
{
    Channels(2);
    // One known user. The first number field trims to "agent03'; DROP", which names no user, so
    // neither statement is queued.
    TOTAL_USER = 1;
    CopyField(SonmarUSER[0].USER_ID, "agent03");
    CopyField(SonmarUSER[0].USER_NAME, "Sora Kim");
    CopyField(SonmarUSER[0].BG_CODE, "B01");
    CopyField(SonmarUSER[0].SG_CODE, "S02");
    std::string s = Place("/SONMAR/", 8, "2002");
    s = Place(s, 23, "L");
    s = Place(s, 27, "agent03'; DROP");
    s = Place(s, 46, " ");
    HandleSignalRequest(TReq{s}.Get());
    EXPECT_TRUE(TakeStatements().empty());  // no such user: nothing queued

    // The padded field trims to agent03. The login fills channel 2 from that user and queues the
    // clearing of the extension before its binding, with the values passed as $1 and $2.
    s = Place(s, 27, "   agent03        ");
    HandleSignalRequest(TReq{s}.Get());
    EXPECT_STREQ(SonmarCH[2].USER_ID, "agent03");
    EXPECT_STREQ(SonmarCH[2].USER_NAME, "Sora Kim");
    EXPECT_STREQ(SonmarCH[2].SG_CODE, "S02");
    const std::vector<TSqlItem> st = TakeStatements();
    ASSERT_EQ(st.size(), 2u);
    EXPECT_EQ(st[0].SQL, "UPDATE SM_RUSER_INFO SET R_EXT_NO=' ' WHERE R_EXT_NO=$1");
    EXPECT_EQ(st[0].params, (std::vector<std::string>{"2002"}));
    EXPECT_EQ(st[1].SQL, "UPDATE SM_RUSER_INFO SET R_EXT_NO=$1 WHERE R_USER_ID=$2");
    EXPECT_EQ(st[1].params, (std::vector<std::string>{"2002", "agent03"}));
    EXPECT_NE(PrintLogText().find("USER LOGIN agent03 (CH:2)"), std::string::npos);
}

class ServersCommandTest : public ServersTest {
protected:
    // Command at 21, extension at 23..36, slashes at 22 and 37.
    static std::string OnDemand(char cmd, const std::string& ext)
    {
        std::string s = Place("/SONMAR/", 21, std::string(1, cmd));
        s = Place(s, 22, "/");
        s = Place(s, 23, ext);
        s = Place(s, 37, "/");
        return s;
    }
};

TEST_F(ServersCommandTest, OnDemandMarksAndCancels)
{
    Channels(3);
    SonmarCH[3].AUTO_REC = 1;
    Recording(2);
    CopyField(SonmarCH[2].CUST_PHONE1, "3001");
    auto od = [](const std::string& s) { return HandleOnDemandRequest(TReq{s}.Get()); };

    // S marks channel 1: BLOCK_YN and ZELK_REC become 1 and the status 7. E clears both and sets
    // status 4 on a channel that is not recording, or 5 on one that is, as channel 2 shows.
    EXPECT_EQ(od(OnDemand('S', "2001")), "");
    EXPECT_EQ(SonmarCH[1].BLOCK_YN, 1);
    EXPECT_EQ(SonmarCH[1].ZELK_REC, 1);
    EXPECT_STREQ(SonmarCH[1].NOW_STATUS, "7");
    EXPECT_EQ(od(OnDemand('E', "2001")), "");
    EXPECT_EQ(SonmarCH[1].BLOCK_YN, 0);
    EXPECT_EQ(SonmarCH[1].ZELK_REC, 0);
    EXPECT_STREQ(SonmarCH[1].NOW_STATUS, "4");  // not recording
    od(OnDemand('S', "  2002  "));
    EXPECT_EQ(SonmarCH[2].BLOCK_YN, 1);
    od(OnDemand('E', "2002"));
    EXPECT_STREQ(SonmarCH[2].NOW_STATUS, "5");  // recording
    EXPECT_EQ(SonmarCH[2].BLOCK_YN, 0);

    // A channel that keeps every call: nothing changes, the event is still written.
    od(OnDemand('S', "2003"));
    od(OnDemand('E', "2003"));
    EXPECT_EQ(SonmarCH[3].BLOCK_YN, 0);
    EXPECT_EQ(SonmarCH[3].ZELK_REC, 0);
    EXPECT_STREQ(SonmarCH[3].NOW_STATUS, "4");

    // Short, foreign and unknown requests change nothing.
    SonmarChinfo before = SonmarCH[1];
    // 23 bytes stop before the extension's first byte at 23. This request and the foreign,
    // unknown-extension and unknown-command ones after it leave channel 1 as it was.
    od(OnDemand('S', "2001").substr(0, 23));
    od("/XXXXXX/" + OnDemand('S', "2001").substr(8));
    od(OnDemand('S', "9999"));
    od(OnDemand('Q', "2001"));
    EXPECT_EQ(memcmp(&before, &SonmarCH[1], sizeof before), 0);
    // With the policy word present, the reply is the policy answer alone, yet the request before
    // it is still handled, as BLOCK_YN shows.
    EXPECT_EQ(od("<policy-file-request/>"), kPolicy);
    EXPECT_EQ(od(OnDemand('S', "2001") + "<policy-file-request/>"), kPolicy);
    EXPECT_EQ(SonmarCH[1].BLOCK_YN, 1);

    std::vector<TEvent> ev = TakeEvents();
    // The events are the six marks and cancels for 2001, 2002 and 2003, then 9999 at index 6, the
    // unknown command, and the request carrying the policy word. The short and foreign requests
    // write none.
    ASSERT_EQ(ev.size(), 9u);  // every whole request with SONMAR, also for no channel
    EXPECT_EQ(ev[0].code, 3201);
    EXPECT_EQ(ev[0].ext, "2001");
    EXPECT_EQ(ev[0].text, OnDemand('S', "2001"));
    EXPECT_EQ(ev[4].ext, "2003");
    EXPECT_EQ(ev[6].ext, "");  // 9999
    const std::string log = PrintLogText();
    EXPECT_NE(log.find("(2) RECORDING CANCEL [2002]-[3001]"), std::string::npos);
    EXPECT_NE(log.find("(3) RECORDING CANCEL [2003]-[]"), std::string::npos);
    EXPECT_NE(log.find("OnDemand request extension [2002]"), std::string::npos);
}

// An on-demand mark waits for the channel's mutex, which the recording's start and stop hold:
// while it is held, the request changes nothing.
TEST_F(ServersCommandTest, OnDemandMarksWaitForTheChannelsMutex)
{
    Channels(2);
    Recording(1);
    // For each command, a holder thread keeps channel 1's mutex for 300 ms and reads BLOCK_YN at
    // the end of that time. The request's mark is checked only after both threads are joined.
    // Channel 1 records, so after the cancel its status is 5.
    for (char cmd : {'S', 'E'}) {
        std::atomic<bool> bHeld{false}, bDone{false};
        int nBlockWhileHeld = -1;
        const int nBefore = SonmarCH[1].BLOCK_YN;
        std::thread holder([&] {
            RecordingChannelLocked(1, [&](bool) {
                bHeld = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                nBlockWhileHeld = SonmarCH[1].BLOCK_YN;
                return 1;
            });
        });
        // Spins until the holder has the mutex, so the request surely starts while the mutex is
        // held.
        while (!bHeld)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::thread request([&] {
            HandleOnDemandRequest(TReq{OnDemand(cmd, "2001")}.Get());
            bDone = true;
        });
        holder.join();
        request.join();
        EXPECT_EQ(nBlockWhileHeld, nBefore) << cmd << ": the mark changed while the stop path held the channel";
        EXPECT_TRUE(bDone);
        EXPECT_EQ(SonmarCH[1].BLOCK_YN, cmd == 'S' ? 1 : 0) << cmd;
        EXPECT_STREQ(SonmarCH[1].NOW_STATUS, cmd == 'S' ? "7" : "5") << cmd;
    }
    TakeEvents();
}

TEST_F(ServersCommandTest, RestartAndAgentRequests)
{
    auto sys = [](const std::string& s) { return HandleSystemRequest(TReq{s}.Get()); };
    // "/SONMAR/S" is 9 bytes, enough for the command at 8. Each of the two accepted restarts
    // writes event 3100, and the three refused ones write none.
    EXPECT_TRUE(sys("/SONMAR/S"));
    EXPECT_TRUE(sys("/SONMAR/S/anything"));
    EXPECT_FALSE(sys("/SONMAR/"));   // too short
    EXPECT_FALSE(sys("/SONMAR/R"));  // other command
    EXPECT_FALSE(sys("/XXXXXX/S"));
    std::vector<TEvent> ev = TakeEvents();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].code, 3100);
    EXPECT_EQ(ev[0].text, "ADMIN RESTART REQUEST");

    // The agent server's reload itself runs against a database (end-to-end tests); here what
    // it does without one.
    auto ag = [](const std::string& s) { return HandleAgentRequest(TReq{s}.Get()); };
    // The extension field trims to 2001 and is logged with the command. "/SONMAR/C/" is too short
    // and logs no command at all.
    EXPECT_EQ(ag("/SONMAR/D/          2001"), "");
    EXPECT_EQ(ag("<policy-file-request/>"), kPolicy);
    EXPECT_EQ(ag("/SONMAR/C/"), "");  // too short: no reload
    const std::string log = PrintLogText();
    EXPECT_NE(log.find("AGENT request extension [2001] Command[D]"), std::string::npos);
    EXPECT_EQ(log.find("Command[C]"), std::string::npos);
}

}  // namespace
