// The channel of a request and what the request does to it, the SDP answer, and which
// requests are refused before a call leg exists.
#include <gtest/gtest.h>

#include "test_util.h"

namespace {

// Builds a request the way the module's gateway would send it: by default a new INVITE to
// extension 2001 from 3001 with display name 0212345678, no To tag and no body. Each field can be
// overridden by designated initializer.
struct Req {
    std::string method = "INVITE";
    std::string to = "<sip:2001@127.0.0.1>";
    std::string from = "\"0212345678\" <sip:3001@127.0.0.1>;tag=f1";
    std::string callId = "call-a@127.0.0.1";
    std::string extra;  // more header lines, each ending in CRLF
    std::string body;

    // From and To are left out when empty. Content-Type is added only with a body, and
    // Content-Length always matches the body's size. A text that does not parse fails the test and
    // yields an empty Message, so later checks still run.
    sipkit::Message Parse() const
    {
        std::string t = method + " sip:2001@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5072;branch=z9hG4bK1\r\n";
        if (!from.empty())
            t += "From: " + from + "\r\n";
        if (!to.empty())
            t += "To: " + to + "\r\n";
        t += "Call-ID: " + callId + "\r\nCSeq: 1 " + method + "\r\n" + extra;
        if (!body.empty())
            t += "Content-Type: application/sdp\r\n";
        t += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        auto m = sipkit::Message::parse(t);
        EXPECT_TRUE(m) << t;
        return m ? *m : sipkit::Message{};
    }
};

// A minimal SDP offer with one audio line (port 40000, payload 0), far under the 1024-byte limit
// the filter test checks.
const char kOffer[] = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 40000 RTP/AVP 0\r\n";

class ZelkSipChannelTest : public ::testing::Test {
protected:
    void SetUp() override { ResetSipState(); }
};

TEST_F(ZelkSipChannelTest, InviteFindsTheChannelOfItsExtension)
{
    struct Case {
        const char* name;
        Req req;
        int channel;
    } cases[] = {
        {"To user is the extension", Req{}, 1},
        {"another extension", Req{.to = "<sip:2003@127.0.0.1>"}, 3},
        {"no such extension", Req{.to = "<sip:4999@127.0.0.1>"}, 0},
        {"extensions match whole", Req{.to = "<sip:200@127.0.0.1>"}, 0},
        {"To without user: P-Asserted-Identity", Req{.to = "<sip:127.0.0.1>", .extra = "P-Asserted-Identity: <sip:2002@pbx>\r\n"}, 2},
        {"From without user part", Req{.from = "<sip:127.0.0.1>;tag=f"}, -1},
        {"To without user and nothing else", Req{.to = "<sip:127.0.0.1>"}, -1},
    };
    // Each case starts from a fresh state, because a matching INVITE writes its call into the
    // channel the next case would look at.
    for (const auto& c : cases) {
        ResetSipState();
        // The cases expect 2001 on channel 1 and 2003 on channel 3. An extension nobody has gives
        // 0, while a request whose user part cannot be read at all gives -1.
        EXPECT_EQ(Sipm_SipConnProcInviteInd(c.req.Parse(), 1, "", true), c.channel) << c.name;
    }

    // To without user: a channel whose call has that Call-ID
    ResetSipState();
    // With no user in To and no asserted identity, the channel is found by the Call-ID its current
    // call already holds.
    CopyField(SonmarCH[3].CALL_ID1, "call-a@127.0.0.1");
    EXPECT_EQ(Sipm_SipConnProcInviteInd(Req{.to = "<sip:127.0.0.1>"}.Parse(), 1, "", true), 3);
    // The earlier case for unknown extension 4999 is expected to have left its log line in place
    // across the later resets.
    EXPECT_NE(PrintLogText().find("UNREGISTERD USER [4999]"), std::string::npos);
}

TEST_F(ZelkSipChannelTest, InviteTakesTheCallData)
{
    SonmarChinfo& c = SonmarCH[1];
    // The third argument becomes the call's direction in CALL_KIND1, and the From user (3001)
    // becomes the customer phone.
    EXPECT_EQ(Sipm_SipConnProcInviteInd(Req{}.Parse(), 1, "O", true), 1);
    EXPECT_STREQ(c.CALL_ID1, "call-a@127.0.0.1");
    EXPECT_STREQ(c.CUST_PHONE1, "3001");
    EXPECT_STREQ(c.CALL_KIND1, "O");
    EXPECT_STREQ(c.CO_NUM, "");  // display name to CO is off

    // no direction on an idle channel: Z; on a recording channel with a direction: kept
    ResetSipState();
    Sipm_SipConnProcInviteInd(Req{}.Parse(), 1, "", true);
    EXPECT_STREQ(SonmarCH[1].CALL_KIND1, "Z");
    CopyField(SonmarCH[1].CALL_KIND1, "I");
    FakeRecording::SetRecording(1, true);
    // A re-INVITE (To carries a tag, last argument false) with no direction leaves the recording
    // channel's "I" in place instead of writing "Z".
    Sipm_SipConnProcInviteInd(Req{.to = "<sip:2001@127.0.0.1>;tag=z"}.Parse(), 1, "", false);
    EXPECT_STREQ(SonmarCH[1].CALL_KIND1, "I");
}

TEST_F(ZelkSipChannelTest, TrunkNumberFromDisplayNameAndAssertedIdentity)
{
    struct Case {
        const char* name;
        bool option;
        Req req;
        const char* co;
    } cases[] = {
        {"display name with the option", true, Req{}, "0212345678"},
        {"display name without the option clears it", false, Req{}, ""},
        {"sip: inside the display name", true, Req{.from = "\"sip:0299@x\" <sip:3001@127.0.0.1>;tag=f"}, "0299"},
        {"display name of 50 characters leaves it", true,
         Req{.from = "\"" + std::string(50, '7') + "\" <sip:3001@127.0.0.1>;tag=f"}, "OLD"},
        {"asserted identity even without the option", false,
         Req{.extra = "P-Asserted-Identity: \"0311112222\" <sip:0311112222@pbx>\r\n"}, "0311112222"},
        {"asserted identity without quotes", false, Req{.extra = "P-Asserted-Identity: <sip:0355@pbx>\r\n"}, "0355"},
    };
    for (const auto& c : cases) {
        ResetSipState();
        GConfig.nSipDisplayNameToCoIs = c.option ? 1 : 0;
        // CO_NUM is preset to "OLD", so each case shows whether it was overwritten, cleared or
        // left alone.
        CopyField(SonmarCH[1].CO_NUM, "OLD");
        Sipm_SipConnProcInviteInd(c.req.Parse(), 1, "", true);
        // Only the user part of a sip: URI inside the display name is kept ("0299"). A
        // 50-character display name is not taken, and P-Asserted-Identity is taken whatever the
        // option says.
        EXPECT_STREQ(SonmarCH[1].CO_NUM, c.co) << c.name;
    }
}

TEST_F(ZelkSipChannelTest, ByeStopsOnlyTheRecordingOfItsOwnCall)
{
    Sipm_SipConnProcInviteInd(Req{}.Parse(), 1, "", true);
    FakeRecording::SetRecording(1, true);

    // a BYE of another call on the same extension stops nothing and changes nothing
    EXPECT_EQ(Sipm_SipConnProcInviteInd(Req{.method = "BYE", .to = "<sip:2001@127.0.0.1>;tag=t",
                                            .callId = "old-call@127.0.0.1"}.Parse(),
                                        2, "", false),
              1);
    // The BYE still resolves to channel 1 by its extension, but its Call-ID differs from CALL_ID1,
    // so the recording is not stopped.
    EXPECT_TRUE(FakeRecording::Calls().empty());
    EXPECT_STREQ(SonmarCH[1].CALL_ID1, "call-a@127.0.0.1");

    EXPECT_EQ(Sipm_SipConnProcInviteInd(Req{.method = "BYE", .to = "<sip:2001@127.0.0.1>;tag=t"}.Parse(), 2, "", false),
              1);
    // The stop is recorded with the channel and the caller's function name, which is what
    // FakeRecording keeps.
    EXPECT_EQ(FakeRecording::Calls(), std::vector<std::string>{"stop:1:Sipm_SipConnProcInviteInd"});
}

TEST_F(ZelkSipChannelTest, SecondCallEndsTheFirstRecordingAndReInvitesOfOthersChangeNothing)
{
    SonmarChinfo& c = SonmarCH[1];
    Sipm_SipConnProcInviteInd(Req{}.Parse(), 1, "I", true);
    // A media port from the first call, set so the new call can be seen to clear it.
    c.RemotePortNo = 40000;
    FakeRecording::SetRecording(1, true);

    // a re-INVITE of a call that is not the channel's: nothing of the channel changes
    Sipm_SipConnProcInviteInd(Req{.to = "<sip:2001@127.0.0.1>;tag=t", .from = "<sip:3999@127.0.0.1>;tag=f9",
                                  .callId = "other@127.0.0.1"}.Parse(),
                              1, "O", false);
    EXPECT_STREQ(c.CALL_ID1, "call-a@127.0.0.1");
    EXPECT_STREQ(c.CUST_PHONE1, "3001");
    EXPECT_STREQ(c.CALL_KIND1, "I");
    // The other call's From user 3999 and direction "O" must not reach the channel, and the
    // running recording goes on.
    EXPECT_TRUE(FakeRecording::Calls().empty());

    // a new call: the running recording ends first, then the channel is the new call's
    Sipm_SipConnProcInviteInd(Req{.from = "<sip:3002@127.0.0.1>;tag=f2", .callId = "call-b@127.0.0.1"}.Parse(), 1, "O",
                              true);
    EXPECT_EQ(FakeRecording::Calls(), std::vector<std::string>{"stop:1:Sipm_SipConnProcInviteInd"});
    EXPECT_STREQ(c.CALL_ID1, "call-b@127.0.0.1");
    EXPECT_STREQ(c.CUST_PHONE1, "3002");
    // The new call replaces the whole channel: after its INVITE, the remote port the first call
    // left at 40000 is back to 0.
    EXPECT_EQ(c.RemotePortNo, 0);  // nothing of the first call's media is left

    // the first call's BYE, later, stops nothing
    FakeRecording::Clear();
    FakeRecording::SetRecording(1, true);
    // CALL_ID1 is now call-b, so the default Call-ID of this BYE (call-a) matches nothing and no
    // stop is recorded.
    Sipm_SipConnProcInviteInd(Req{.method = "BYE", .to = "<sip:2001@127.0.0.1>;tag=t"}.Parse(), 2, "", false);
    EXPECT_TRUE(FakeRecording::Calls().empty());
}

TEST_F(ZelkSipChannelTest, EndingAModulesClientStopsOnlyItsChannelsRecordings)
{
    GW_COUNT = 2;
    CopyField(gvStack[1].mpb, "127.0.0.2");
    // Channel 3 belongs to module 1, so ending module 0 must leave its recording running.
    SonmarCH[3].sysindex = 1;
    for (int ch : {1, 2, 3})
        FakeRecording::SetRecording(ch, true);
    // no client: nothing to end, nothing stopped
    EXPECT_EQ(Sonmar_RvSipRegClientTerminate(0), 0);
    EXPECT_TRUE(FakeRecording::Calls().empty());
    Sonmar_InitChannelByGwbxIdx(0);
    // Only channels 1 and 2 of module 0 are stopped, in channel order, each recorded with the
    // function that stopped it.
    EXPECT_EQ(FakeRecording::Calls(), (std::vector<std::string>{"stop:1:Sonmar_InitChannelByGwbxIdx",
                                                                "stop:2:Sonmar_InitChannelByGwbxIdx"}));
}

TEST_F(ZelkSipChannelTest, AnswerNamesTheChannelPortAndZelksKey)
{
    SonmarChinfo& c = SonmarCH[2];
    std::string plain = AppBuildSdpMessageNegitiation(2, false);
    // Port 6302 is 6300 + 2 × (2 − 1), the RTP port Sonmar_RvRtpOpen gives channel 2.
    EXPECT_EQ(plain,
              "v=0\r\no=bob 2890844527 2890844527 IN IP4 recorder.invalid\r\ns=rv_sample_call\r\n"
              "c=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 6302 RTP/AVP 0\r\n");
    c.SRTP_YN = 1;
    // SRTP_YN 1 adds an AES crypto line with a key fixed in the code.
    EXPECT_NE(AppBuildSdpMessageNegitiation(2, false).find(
                  "\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:Qx7vLmTz2RkWp9HsNa4GdYc8JbFe3UoXi6VtMq5E\r\n"),
              std::string::npos);
    c.SRTP_YN = 2;
    CopyField(GConfig.szSrtpKey, "WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz");
    // SRTP_YN 2 switches to ARIA and uses the key configured in GConfig.szSrtpKey.
    EXPECT_NE(AppBuildSdpMessageNegitiation(2, false).find(
                  "\r\na=crypto:1 ARIA_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n"),
              std::string::npos);
    c.SRTP_YN = 3;
    std::string offer = AppBuildSdpMessageNegitiation(2, true);
    // As an offer (second argument true), the origin changes to alice with its own session id, an
    // rtpmap line is added, and SRTP_YN 3 adds no crypto line.
    EXPECT_EQ(offer,
              "v=0\r\no=alice 2890844526 2890844526 IN IP4 recorder.invalid\r\ns=rv_sample_call\r\n"
              "c=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 6302 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n");
}

TEST_F(ZelkSipChannelTest, RequestsFromOtherAddressesAndInvitesWithoutAnOfferAreRefused)
{
    sipkit::Endpoint module{"127.0.0.1", 5072}, stranger{"127.0.0.9", 5060};
    struct Case {
        const char* name;
        sipkit::Endpoint source;
        Req req;
        int code;
    } cases[] = {
        {"INVITE with an offer from the module", module, Req{.body = kOffer}, 0},
        {"INVITE from elsewhere", stranger, Req{.body = kOffer}, 403},
        {"BYE from elsewhere", stranger, Req{.method = "BYE"}, 403},
        {"BYE from the module", module, Req{.method = "BYE"}, 0},
        {"INVITE without a body", module, Req{}, 488},
        {"INVITE with a body that is no SDP", module, Req{.body = "hello"}, 488},
        {"INVITE without an audio line", module, Req{.body = "v=0\r\nc=IN IP4 127.0.0.1\r\nm=video 5000 RTP/AVP 31\r\n"}, 488},
        {"INVITE with an offer over 1024 bytes", module,
         Req{.body = std::string(kOffer) + "a=x:" + std::string(1100, 'y') + "\r\n"}, 488},
        {"re-INVITE without a body", module, Req{.to = "<sip:2001@127.0.0.1>;tag=t"}, 488},
    };
    // A result of 0 lets the request through. 403 refuses a source that is not a module, and 488
    // refuses an INVITE or re-INVITE without a usable audio offer of at most 1024 bytes.
    for (const auto& c : cases)
        EXPECT_EQ(SipRequestFilter(c.source, c.req.Parse()), c.code) << c.name;
    // A refusal is logged with the method, the source address and port, and the code.
    EXPECT_NE(PrintLogText().find("INVITE from [127.0.0.9:5060] refused [403]: not a module's address"),
              std::string::npos);
}

}  // namespace
