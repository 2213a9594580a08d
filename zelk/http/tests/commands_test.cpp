// "/zelk" through the XML handler on a request without a socket: the attribute walk, the
// five commands on a channel table with the real recording engine below a temporary folder,
// the replies (order, escaping) and what is refused.
#include <Poco/DOM/DOMParser.h>
#include <Poco/DOM/Element.h>
#include <Poco/DOM/NamedNodeMap.h>
#include <Poco/DOM/NodeList.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "fake_exchange.h"
#include "http_internal.h"
#include "rec_test_util.h"

namespace {

struct TAnswer {
    int status;
    std::string body;
};

class CommandsTest : public RecordingTest {
protected:
    void SetUp() override
    {
        RecordingTest::SetUp();
        TOTAL_LINE = 4;
        SetupChannel(1, "2001", 1, 6300, 40000);  // keeps every call
        SetupChannel(2, "2002", 0, 6302, 40002);  // keeps on demand
        SetupChannel(3, "2003", 1, 0, 0);         // keeps every call, no call
        SetupChannel(4, "2004", 1, 6306, 40006);
        SonmarCH[4].REC_YN = 0;                   // records nothing
        for (int ch = 1; ch <= 4; ++ch)
            CopyField(SonmarCH[ch].NOW_STATUS, "4");
    }

    static TAnswer Post(const std::string& xml, const std::string& type = "text/xml", const std::string& uri = "/zelk")
    {
        FakeRequest req(uri, type, xml);
        TalveroIPCHandler handler(talveroZELKFunc);
        handler.handleRequest(req, req.Response());
        EXPECT_TRUE(req.Response().sent()) << "every request is answered";
        return TAnswer{static_cast<int>(req.Response().getStatus()), req.Response().Body()};
    }
    static std::string Cmd(const std::string& attrs) { return "<req><child " + attrs + "/></req>"; }
    static std::string Result(const std::string& ext, const std::string& trunk, const std::string& type,
                              const std::string& result)
    {
        return "<?xml version='1.0'?><child EXTENSION=\"" + ext + "\" TRUNK_NO=\"" + trunk + "\" INTERFACE_TYPE=\"" +
               type + "\" RESULT=\"" + result + "\"></child>";
    }
    // A call on the channel as the SIP layer leaves it.
    static void Call(int ch, const char* caller, const char* kind, const char* co, const char* did)
    {
        SonmarChinfo& c = SonmarCH[ch];
        CopyField(c.CUST_PHONE1, caller);
        CopyField(c.CALL_KIND1, kind);
        CopyField(c.CO_NUM, co);
        CopyField(c.DID_NUM, did);
    }
};

// The reply's attributes as a parser reads them back, in order ("name=value;").
std::string Parsed(const std::string& reply)
{
    Poco::XML::DOMParser parser;
    Poco::AutoPtr<Poco::XML::Document> doc = parser.parseString(reply);
    Poco::XML::Element* root = doc->documentElement();
    std::string out = root->nodeName() + ":";
    Poco::AutoPtr<Poco::XML::NamedNodeMap> attrs = root->attributes();
    for (unsigned long i = 0; i < attrs->length(); ++i)
        out += attrs->item(i)->nodeName() + "=" + attrs->item(i)->nodeValue() + ";";
    EXPECT_FALSE(root->hasChildNodes());
    return out;
}

int Count(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        ++n;
    return n;
}

TEST_F(CommandsTest, AttributeWalkRunsEachCommandWithTheValuesSeenBeforeIt)
{
    struct {
        const char* xml;
        const char* reply;  // "" for an empty body
        int pause2001;
    } cases[] = {
        // EXTENSION before INTERFACE_TYPE: the channel's recording is paused
        {"<req><child EXTENSION=\"2001\" INTERFACE_TYPE=\"4\"/></req>", "2001||4|OK", 1},
        // INTERFACE_TYPE first: the command runs with an empty extension
        {"<req><child INTERFACE_TYPE=\"4\" EXTENSION=\"2001\"/></req>", "||4|NOK", 0},
        // values carry over from an earlier child element; TRUNK_NO is only echoed
        {"<req><child EXTENSION=\"2001\" TRUNK_NO=\"77\"/><child INTERFACE_TYPE=\"4\"/></req>", "2001|77|4|OK", 1},
        // a later EXTENSION replaces the earlier one
        {"<req><child EXTENSION=\"2002\"/><child EXTENSION=\"2001\" INTERFACE_TYPE=\"4\"/></req>", "2001||4|OK", 1},
        // elements of another name carry nothing
        {"<req><other EXTENSION=\"2001\"/><child INTERFACE_TYPE=\"4\"/></req>", "||4|NOK", 0},
        // nested and at the top: document order
        {"<child EXTENSION=\"2001\"><child INTERFACE_TYPE=\"40\"/></child>", "2001||4|OK", 1},
        // a type outside 1..5, or empty, runs nothing
        {"<req><child EXTENSION=\"2001\" INTERFACE_TYPE=\"6\"/></req>", "", 0},
        {"<req><child EXTENSION=\"2001\" INTERFACE_TYPE=\"\"/></req>", "", 0},
        {"<req><child EXTENSION=\"2001\" INTERFACE_TYPE=\" 4\"/></req>", "", 0},
        {"<req/>", "", 0},
    };
    for (const auto& c : cases) {
        SonmarCH[1].PAUSE_YN = 0;
        TAnswer a = Post(c.xml);
        SCOPED_TRACE(c.xml);
        EXPECT_EQ(a.status, 200);
        std::string want;
        if (*c.reply) {
            std::string f[4];
            std::string r = c.reply;
            for (int i = 0, p = 0; i < 4; ++i) {
                size_t q = r.find('|', p);
                f[i] = r.substr(p, q == std::string::npos ? std::string::npos : q - p);
                p = static_cast<int>(q) + 1;
            }
            want = Result(f[0], f[1], f[2], f[3]);
        }
        EXPECT_EQ(a.body, want);
        EXPECT_EQ(SonmarCH[1].PAUSE_YN, c.pause2001);
    }
}

TEST_F(CommandsTest, OnlyTheFirstCharacterOfTheTypeCounts)
{
    Call(1, "0212345678", "O", "0299990000", "1234");
    TAnswer a = Post(Cmd("EXTENSION=\"2001\" INTERFACE_TYPE=\"15\""));
    EXPECT_EQ(Parsed(a.body), "child:EXTENSION=2001;INTERFACE_TYPE=1;FILE_URL=;CLID=0212345678;TRUNK_NO=0299990000;"
                              "DID_NO=1234;CALL_TYPE=O;");
}

TEST_F(CommandsTest, OneReplyPerRequestLaterCommandsAreRefused)
{
    TAnswer a = Post("<req><child EXTENSION=\"2001\" INTERFACE_TYPE=\"4\"/><child INTERFACE_TYPE=\"2\"/></req>");
    EXPECT_EQ(a.body, Result("2001", "", "4", "OK"));
    EXPECT_EQ(SonmarCH[1].PAUSE_YN, 1);
    EXPECT_EQ(rFileChk[1].load(), 0) << "the second command did not start a recording";
    EXPECT_NE(PrintLogText().find("catch exception(...)"), std::string::npos);
}

TEST_F(CommandsTest, GetUrlAnswersTheCallDataOfTheExtensionOrOfItsCaller)
{
    ASSERT_EQ(Sonmar_New_Record_Start(1, "test"), 1);
    Call(1, "0212345678", "O", "0299990000", "1234");
    const std::string url = SonmarCH[1].LISTEN_URL;
    ASSERT_NE(url.find("http://192.0.2.10/REC/Sonmar_Data/"), std::string::npos);

    // the extension itself: the Part's order, exactly
    TAnswer a = Post(Cmd("EXTENSION=\"2001\" INTERFACE_TYPE=\"1\""));
    EXPECT_EQ(a.body, "<?xml version='1.0'?><child EXTENSION=\"2001\" INTERFACE_TYPE=\"1\" FILE_URL=\"" + url +
                          "\" CLID=\"0212345678\" TRUNK_NO=\"0299990000\" DID_NO=\"1234\" CALL_TYPE=\"O\"></child>");
    // the calling party of 2001's outgoing call asks: its side of the call
    a = Post(Cmd("EXTENSION=\"0212345678\" INTERFACE_TYPE=\"1\""));
    EXPECT_EQ(Parsed(a.body), "child:EXTENSION=0212345678;INTERFACE_TYPE=1;FILE_URL=" + url +
                                  ";CLID=2001;TRUNK_NO=0299990000;DID_NO=1234;CALL_TYPE=I;");
    CopyField(SonmarCH[1].CALL_KIND1, "I");
    EXPECT_NE(Post(Cmd("EXTENSION=\"0212345678\" INTERFACE_TYPE=\"1\"")).body.find("CALL_TYPE=\"O\""),
              std::string::npos);
    CopyField(SonmarCH[1].CALL_KIND1, "Z");
    EXPECT_NE(Post(Cmd("EXTENSION=\"0212345678\" INTERFACE_TYPE=\"1\"")).body.find("CALL_TYPE=\"Z\""),
              std::string::npos);

    // nobody: the header, an empty body; an empty extension: nothing sent by the command
    for (const char* x : {"EXTENSION=\"9999\" INTERFACE_TYPE=\"1\"", "INTERFACE_TYPE=\"1\""}) {
        a = Post(Cmd(x));
        EXPECT_EQ(a.status, 200) << x;
        EXPECT_EQ(a.body, "") << x;
    }
    const std::string log = PrintLogText();
    EXPECT_NE(log.find("channel find. EXT[2001] CH[1]"), std::string::npos);
    EXPECT_NE(log.find("channel find. EXT[0212345678] CID[0212345678] CH[1]"), std::string::npos);
    EXPECT_NE(log.find("channel find. EXT[9999] CID[] CH[0]"), std::string::npos);
    EXPECT_NE(log.find("XML SEND[<?xml version='1.0'?><child EXTENSION=\"2001\" INTERFACE_TYPE=\"1\""),
              std::string::npos);
}

TEST_F(CommandsTest, GetUrlWaitsUpToOneSecondForTheTrunkNumber)
{
    Call(2, "0311112222", "I", "", "55");
    // Earlier runs in this process wrote such lines too: only this run's count.
    const int nWaits2 = Count(PrintLogText(), "CH[2] Ext[2002] Wait trunk info [");
    const int nWaits3 = Count(PrintLogText(), "CH[3] Ext[2003] Wait trunk info [");
    auto t0 = std::chrono::steady_clock::now();
    TAnswer a = Post(Cmd("EXTENSION=\"2002\" INTERFACE_TYPE=\"1\""));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(ms, 1000);
    EXPECT_LT(ms, 5000);
    EXPECT_NE(a.body.find("TRUNK_NO=\"\""), std::string::npos);
    const std::string log = PrintLogText();
    EXPECT_EQ(Count(log, "CH[2] Ext[2002] Wait trunk info ["), nWaits2 + 10);
    EXPECT_NE(log.find("Wait trunk info [10/10]"), std::string::npos);

    // the trunk number arrives while it waits: the reply carries it, the wait ends
    Call(3, "0311113333", "I", "", "");
    std::thread sip([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        RecordingChannelLocked(3, [](bool) { return CopyField(SonmarCH[3].CO_NUM, "0700001111") ? 1 : 0; });
    });
    t0 = std::chrono::steady_clock::now();
    a = Post(Cmd("EXTENSION=\"2003\" INTERFACE_TYPE=\"1\""));
    ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    sip.join();
    EXPECT_NE(a.body.find("TRUNK_NO=\"0700001111\""), std::string::npos);
    EXPECT_LT(Count(PrintLogText(), "CH[3] Ext[2003] Wait trunk info ["), nWaits3 + 10);
    EXPECT_GE(ms, 90);
}

TEST_F(CommandsTest, StartKeepsOrStartsARecordingAndSaysWhetherOneRuns)
{
    // a channel that keeps every call, its call's ports known: a recording without SIP
    EXPECT_EQ(Post(Cmd("EXTENSION=\"2001\" TRUNK_NO=\"5\" INTERFACE_TYPE=\"2\"")).body, Result("2001", "5", "2", "OK"));
    EXPECT_EQ(rFileChk[1].load(), 1);
    const std::string file = SonmarCH[1].TMP_FILE_PATH;
    EXPECT_TRUE(std::filesystem::exists(file)) << file;
    EXPECT_NE(PrintLogText().find("CH[1] IN. Called[CCS_Start]"), std::string::npos);
    // again while it records: the same file goes on
    EXPECT_EQ(Post(Cmd("EXTENSION=\"2001\" INTERFACE_TYPE=\"2\"")).body, Result("2001", "", "2", "OK"));
    EXPECT_EQ(std::string(SonmarCH[1].TMP_FILE_PATH), file);

    // no call ports, a channel that records nothing, no such extension: nothing runs
    EXPECT_EQ(Post(Cmd("EXTENSION=\"2003\" INTERFACE_TYPE=\"2\"")).body, Result("2003", "", "2", "NOK"));
    EXPECT_EQ(Post(Cmd("EXTENSION=\"2004\" INTERFACE_TYPE=\"2\"")).body, Result("2004", "", "2", "NOK"));
    EXPECT_EQ(Post(Cmd("EXTENSION=\"9999\" INTERFACE_TYPE=\"2\"")).body, Result("9999", "", "2", "NOK"));
    EXPECT_EQ(rFileChk[3].load() + rFileChk[4].load(), 0);

    // the temporary folder cannot be made: the open fails, NOK
    SetupChannel(3, "2003", 1, 6304, 40004);
    SetRecordingBaseForTest(m_base + "/missing/below");
    EXPECT_EQ(Post(Cmd("EXTENSION=\"2003\" INTERFACE_TYPE=\"2\"")).body, Result("2003", "", "2", "NOK"));
    SetRecordingBaseForTest(m_base);

    // a channel that keeps on demand: marked while it records, NOK while idle
    EXPECT_EQ(Post(Cmd("EXTENSION=\"2002\" INTERFACE_TYPE=\"2\"")).body, Result("2002", "", "2", "NOK"));
    EXPECT_EQ(SonmarCH[2].BLOCK_YN, 0);
    ASSERT_EQ(Sonmar_New_Record_Start(2, "test"), 1);
    EXPECT_EQ(Post(Cmd("EXTENSION=\"2002\" INTERFACE_TYPE=\"2\"")).body, Result("2002", "", "2", "OK"));
    EXPECT_EQ(SonmarCH[2].BLOCK_YN, 1);
    EXPECT_EQ(SonmarCH[2].ZELK_REC, 1);
    EXPECT_STREQ(SonmarCH[2].NOW_STATUS, "7");
}

TEST_F(CommandsTest, StopAnswersNokWhenNothingStopped)
{
    // keeps every call: the HTTP stop ends the file, the call's data stay
    ASSERT_EQ(Sonmar_New_Record_Start(1, "test"), 1);
    Call(1, "0212345678", "O", "02", "1234");
    SonmarCH[1].PAUSE_YN = 1;
    EXPECT_EQ(Post(Cmd("EXTENSION=\"2001\" INTERFACE_TYPE=\"3\"")).body, Result("2001", "", "3", "OK"));
    EXPECT_EQ(rFileChk[1].load(), 0);
    EXPECT_EQ(SonmarCH[1].PortNo, 6300);
    EXPECT_STREQ(SonmarCH[1].CUST_PHONE1, "0212345678");
    EXPECT_EQ(SonmarCH[1].PAUSE_YN, 0);
    EXPECT_EQ(TakeFileNames().size(), 1u);
    EXPECT_NE(PrintLogText().find("CH[1] IN. Called[CCS_Stop]"), std::string::npos);
    // a second stop: nothing was recording
    EXPECT_EQ(Post(Cmd("EXTENSION=\"2001\" INTERFACE_TYPE=\"3\"")).body, Result("2001", "", "3", "NOK"));
    // and the HTTP start opens a new file in the same call
    EXPECT_EQ(Post(Cmd("EXTENSION=\"2001\" INTERFACE_TYPE=\"2\"")).body, Result("2001", "", "2", "OK"));
    EXPECT_EQ(rFileChk[1].load(), 1);

    // keeps on demand: the mark is cancelled; OK (status 5) while it records, else NOK (4)
    ASSERT_EQ(Sonmar_New_Record_Start(2, "test"), 1);
    SonmarCH[2].BLOCK_YN = SonmarCH[2].ZELK_REC = 1;
    EXPECT_EQ(Post(Cmd("EXTENSION=\"2002\" INTERFACE_TYPE=\"3\"")).body, Result("2002", "", "3", "OK"));
    EXPECT_EQ(SonmarCH[2].BLOCK_YN + SonmarCH[2].ZELK_REC, 0);
    EXPECT_STREQ(SonmarCH[2].NOW_STATUS, "5");
    EXPECT_EQ(rFileChk[2].load(), 1) << "the recording goes on, no longer kept";
    Sonmar_New_Record_Stop(2, "test");
    SonmarCH[2].BLOCK_YN = 1;
    EXPECT_EQ(Post(Cmd("EXTENSION=\"2002\" INTERFACE_TYPE=\"3\"")).body, Result("2002", "", "3", "NOK"));
    EXPECT_STREQ(SonmarCH[2].NOW_STATUS, "4");
    EXPECT_EQ(SonmarCH[2].BLOCK_YN, 0);
    EXPECT_EQ(Post(Cmd("EXTENSION=\"9999\" INTERFACE_TYPE=\"3\"")).body, Result("9999", "", "3", "NOK"));
}

TEST_F(CommandsTest, PauseAndResumeSetTheFlagOfAnyChannelFound)
{
    struct {
        const char* attrs;
        const char* reply;
        int pause;
    } cases[] = {
        {"EXTENSION=\"2002\" INTERFACE_TYPE=\"4\"", "4|OK", 1},
        {"EXTENSION=\"2002\" INTERFACE_TYPE=\"4\"", "4|OK", 1},
        {"EXTENSION=\"2002\" INTERFACE_TYPE=\"5\"", "5|OK", 0},
        {"EXTENSION=\"9999\" INTERFACE_TYPE=\"4\"", "4|NOK", 0},
        {"EXTENSION=\"9999\" INTERFACE_TYPE=\"5\"", "5|NOK", 0},
    };
    for (const auto& c : cases) {
        std::string r = c.reply;
        std::string ext = std::string(c.attrs).substr(11, 4);
        EXPECT_EQ(Post(Cmd(c.attrs)).body, Result(ext, "", r.substr(0, 1), r.substr(2))) << c.attrs;
        EXPECT_EQ(SonmarCH[2].PAUSE_YN, c.pause) << c.attrs;
    }
}

TEST_F(CommandsTest, RepliesEscapeWhatTheyEcho)
{
    // what the caller sent, decoded by the parser, goes back escaped
    TAnswer a = Post(Cmd("EXTENSION=\"&lt;x&amp;y&quot;'&gt;\" TRUNK_NO=\"a&#9;b&#10;\" INTERFACE_TYPE=\"4\""));
    EXPECT_EQ(a.body, "<?xml version='1.0'?><child EXTENSION=\"&lt;x&amp;y&quot;&apos;&gt;\" TRUNK_NO=\"a&#9;b&#10;\" "
                      "INTERFACE_TYPE=\"4\" RESULT=\"NOK\"></child>");
    EXPECT_EQ(Parsed(a.body), "child:EXTENSION=<x&y\"'>;TRUNK_NO=a\tb\n;INTERFACE_TYPE=4;RESULT=NOK;");

    // call data from the SIP side: a number that tries to close the attribute and add one
    Call(1, "1\" RESULT=\"OK\"><x y=\"", "O", "<&>", "\x01\xff\xc3\xa9");
    a = Post(Cmd("EXTENSION=\"2001\" INTERFACE_TYPE=\"1\""));
    EXPECT_EQ(Parsed(a.body), "child:EXTENSION=2001;INTERFACE_TYPE=1;FILE_URL=;CLID=1\" RESULT=\"OK\"><x y=\";"
                              "TRUNK_NO=<&>;DID_NO=??\xc3\xa9;CALL_TYPE=O;");

    // text in other scripts stays as it is
    EXPECT_EQ(XmlAttrEscape("\xed\x95\x9c\xea\xb8\x80 \xf0\x9f\x93\x9e"), "\xed\x95\x9c\xea\xb8\x80 \xf0\x9f\x93\x9e");
    // bytes that are no UTF-8 character XML allows: overlong, surrogate, cut short, past U+10FFFF
    EXPECT_EQ(XmlAttrEscape("\xc0\xaf|\xed\xa0\x80|\xe2\x82|\xf4\x90\x80\x80|\xef\xbf\xbe"), "??|???|??|????|???");
}

TEST_F(CommandsTest, WhatIsNotAnXmlCommandIsRefusedWithoutABody)
{
    const std::string pause = Cmd("EXTENSION=\"2001\" INTERFACE_TYPE=\"4\"");
    struct {
        std::string type, body;
        int status;
    } cases[] = {
        {"text/xml; charset=utf-8", pause, 415},
        {"TEXT/XML", pause, 415},
        {"application/xml", pause, 415},
        {"", pause, 415},
        {"text/xml", "<req><child EXTENSION=\"2001\" INTERFACE_TYPE=\"4\"></req>", 400},
        {"text/xml", "", 400},
        {"text/xml", "<a x=\"1\" x=\"2\"/>", 400},
        {"text/xml", "<!DOCTYPE r [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><r><child EXTENSION=\"&e;\" INTERFACE_TYPE=\"4\"/></r>", 400},
    };
    for (const auto& c : cases) {
        TAnswer a = Post(c.body, c.type);
        EXPECT_EQ(a.status, c.status) << c.type << " " << c.body;
        EXPECT_EQ(a.body, "") << c.type << " " << c.body;
        EXPECT_EQ(SonmarCH[1].PAUSE_YN, 0) << c.type << " " << c.body;
    }
    const std::string log = PrintLogText();
    EXPECT_NE(log.find("Throw exception"), std::string::npos);
    EXPECT_NE(log.find("catch exception. Msg[getXMLStream: throw exception. Msg["), std::string::npos);
    EXPECT_NE(log.find("XML RECV[<req><child EXTENSION=\"2001\" INTERFACE_TYPE=\"4\"></req>]"), std::string::npos);
}

TEST_F(CommandsTest, AnOversizeBodyIsRefusedUnread)
{
    std::string big = "<req><child EXTENSION=\"2001\" INTERFACE_TYPE=\"4\" PAD=\"" + std::string(REQUEST_BODY_MAX, 'x') +
                      "\"/></req>";
    TAnswer a = Post(big);
    EXPECT_EQ(a.status, 413);
    EXPECT_EQ(a.body, "");
    EXPECT_EQ(SonmarCH[1].PAUSE_YN, 0);
    // just within the bound: served
    std::string fits = "<req><child EXTENSION=\"2001\" INTERFACE_TYPE=\"4\" PAD=\"\"/></req>";
    fits.insert(fits.find("PAD=\"") + 5, std::string(REQUEST_BODY_MAX - fits.size(), 'x'));
    ASSERT_EQ(fits.size(), REQUEST_BODY_MAX);
    EXPECT_EQ(Post(fits).body, Result("2001", "", "4", "OK"));
}

// Commands from many threads on one channel while packets are appended: every file that was
// opened is closed once, with its final header, and nothing is written after its close.
TEST_F(CommandsTest, CommandsFromManyThreadsNeverLeaveAFileHalfDone)
{
    std::atomic<bool> stop{false};
    std::thread appender([&] {
        unsigned char audio[160];
        memset(audio, 0x55, sizeof audio);
        while (!stop)
            Sonmar_CfileWrite(1, audio, sizeof audio);
    });
    std::atomic<int> started{0}, stopped{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 6; ++t)
        clients.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                const char type = "2345"[(t + i) % 4];
                TAnswer a = Post(Cmd(std::string("EXTENSION=\"2001\" INTERFACE_TYPE=\"") + type + "\""));
                const bool ok = a.body.find("RESULT=\"OK\"") != std::string::npos;
                if (type == '2' && ok)
                    ++started;
                if (type == '3' && ok)
                    ++stopped;
            }
        });
    for (auto& c : clients)
        c.join();
    stop = true;
    appender.join();
    if (rFileChk[1] == 1) {
        ASSERT_EQ(Sonmar_New_Record_Stop_CCS(1, "test"), 1);
        ++stopped;
    }
    std::vector<std::string> names = TakeFileNames();
    EXPECT_EQ(static_cast<int>(names.size()), stopped.load());
    EXPECT_GE(started.load(), stopped.load());
    for (const std::string& n : names) {
        std::vector<uint8_t> b = ReadFile(n);
        ASSERT_GE(b.size(), 44u) << n;
        EXPECT_EQ(Le32(b, 40), 0u) << n << ": the final header (kcnt counts captured packets only)";
        EXPECT_EQ(Le32(b, 4), 36u) << n;
        EXPECT_EQ((b.size() - 44) % 160, 0u) << n << ": whole appends only";
    }
}

}  // namespace

namespace {

TEST(TalveroResponseTest, SendsOnceAFileAsXml)
{
    FakeRequest req("/zelk", "text/xml", "");
    TalveroResponse r(req, req.Response());
    r.sendFile("/usr/talvero/conf/reply.xml");
    EXPECT_EQ(req.Response().m_stMediaType, "xml");
    EXPECT_EQ(req.Response().m_stFile, "/usr/talvero/conf/reply.xml");
    EXPECT_THROW(r.getOutStream(), Poco::IllegalStateException);
    EXPECT_EQ(req.Response().Sends(), 1);
}

}  // namespace
