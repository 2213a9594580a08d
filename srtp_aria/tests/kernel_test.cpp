// The crypto kernel: the registry by identifier, the start-up and its report, the cipher and
// authentication types against OpenSSL, and debug lines that never show a key.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "oracle.h"
#include "srtp_aria.h"

using namespace srtp_aria;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

int Count(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

std::string Hex(const Bytes& b)
{
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    for (uint8_t x : b) {
        s += kHex[x >> 4];
        s += kHex[x & 15];
    }
    return s;
}

// Each test starts and ends with the kernel stopped; whatever comes next starts it again.
struct Kernel : ::testing::Test {
    void SetUp() override { crypto_kernel_shutdown(); }
    void TearDown() override { crypto_kernel_shutdown(); }
    static std::string Report(err_status_t want)
    {
        CaptureStdout();
        const err_status_t st = crypto_kernel_status();
        const std::string out = GetCapturedStdout();
        EXPECT_EQ(st, want) << out;
        return out;
    }
};

TEST_F(Kernel, StartsOnceAndLaterCallsOnlyReport)
{
    ASSERT_EQ(crypto_kernel_init(), err_status_ok);
    cipher_t* c = nullptr;
    ASSERT_EQ(crypto_kernel_alloc_cipher(ARIA_128_ICM, &c, 30), err_status_ok);
    CaptureStdout();
    const err_status_t again = crypto_kernel_init();
    const std::string out = GetCapturedStdout();
    ASSERT_EQ(again, err_status_ok) << out;
    c->type->dealloc(c);

    EXPECT_EQ(out.rfind("testing rand_source...passed\n", 0), 0u) << out;
    // four cipher types and two authentication types, each once, the latest registered first
    EXPECT_EQ(Count(out, "cipher: "), 4) << out;
    EXPECT_EQ(Count(out, "auth func: "), 2) << out;
    EXPECT_EQ(Count(out, "self-test: passed\n"), 6) << out;
    const size_t aria = out.find("cipher: aria integer counter mode\n  instance count: 1\n  self-test: passed\n");
    const size_t cbc = out.find("cipher: aes cipher block chaining\n  instance count: 0\n");
    const size_t icm = out.find("cipher: aes integer counter mode\n  instance count: 0\n");
    const size_t null = out.find("cipher: null cipher\n  instance count: 0\n");
    ASSERT_TRUE(aria != std::string::npos && cbc != std::string::npos && icm != std::string::npos &&
                null != std::string::npos)
        << out;
    EXPECT_TRUE(aria < cbc && cbc < icm && icm < null) << out;
    EXPECT_NE(out.find("auth func: hmac sha-1 authentication function\n"), std::string::npos) << out;
    EXPECT_NE(out.find("auth func: null authentication function\n"), std::string::npos) << out;
    EXPECT_NE(out.find("debug modules loaded:\n  crypto kernel (off)\n  auth func (off)\n  cipher (off)\n"
                       "  stat test (off)\n  alloc (off)\n  aes icm (off)\n  aes cbc (off)\n  aria icm (off)\n"
                       "  hmac sha-1 (off)\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(Count(out, "  srtp (off)\n"), 0) << "only srtp_init adds the SRTP module";

    // srtp_init on a started kernel adds its module once and reports
    CaptureStdout();
    EXPECT_EQ(srtp_init(), err_status_ok);
    EXPECT_EQ(srtp_init(), err_status_ok);
    const std::string twice = GetCapturedStdout();
    EXPECT_EQ(Count(twice, "testing rand_source...passed\n"), 2) << twice;
    EXPECT_EQ(Count(Report(err_status_ok), "  srtp (off)\n"), 1);
}

TEST_F(Kernel, AnyUseStartsItWithTheSrtpModule)
{
    cipher_t* c = nullptr;
    ASSERT_EQ(crypto_kernel_alloc_cipher(ARIA_128_ICM, &c, 30), err_status_ok);
    c->type->dealloc(c);
    CaptureStdout();
    EXPECT_EQ(crypto_kernel_list_debug_modules(), err_status_ok);
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(Count(out, "  srtp (off)\n"), 1) << out;
    EXPECT_EQ(Count(out, "  aria icm (off)\n"), 1) << out;
}

TEST_F(Kernel, RegistryRefusesNullTypesTypesLoadedAndIdentifiersInUse)
{
    ASSERT_EQ(crypto_kernel_init(), err_status_ok);
    static debug_module_t modTest = {0, "test cipher"};
    static debug_module_t modSameName = {0, "aria icm"};
    static const cipher_type_t other = {aria_icm.alloc, aria_icm.dealloc, aria_icm.init,
                                        aria_icm.encrypt, aria_icm.decrypt, aria_icm.set_iv,
                                        "test cipher", aria_icm.ref_count, aria_icm.test_data, &modTest};
    static const cipher_type_t sameModule = {aria_icm.alloc, aria_icm.dealloc, aria_icm.init,
                                             aria_icm.encrypt, aria_icm.decrypt, aria_icm.set_iv,
                                             "same module", aria_icm.ref_count, aria_icm.test_data, &modSameName};
    EXPECT_EQ(crypto_kernel_load_cipher_type(nullptr, 9), err_status_bad_param);
    EXPECT_EQ(crypto_kernel_load_cipher_type(&aria_icm, 9), err_status_bad_param);
    EXPECT_EQ(crypto_kernel_load_cipher_type(&other, ARIA_128_ICM), err_status_bad_param);
    ASSERT_EQ(crypto_kernel_load_cipher_type(&other, 9), err_status_ok);
    EXPECT_EQ(crypto_kernel_load_cipher_type(&other, 10), err_status_bad_param);
    ASSERT_EQ(crypto_kernel_load_cipher_type(&sameModule, 10), err_status_ok);

    static const auth_type_t otherAuth = {hmac.alloc,  hmac.dealloc,  hmac.init, hmac.compute, hmac.update,
                                          hmac.start, "test auth", hmac.ref_count, hmac.test_data, nullptr};
    EXPECT_EQ(crypto_kernel_load_auth_type(nullptr, 9), err_status_bad_param);
    EXPECT_EQ(crypto_kernel_load_auth_type(&hmac, 9), err_status_bad_param);
    EXPECT_EQ(crypto_kernel_load_auth_type(&otherAuth, HMAC_SHA1), err_status_bad_param);
    EXPECT_EQ(crypto_kernel_load_auth_type(&otherAuth, 9), err_status_ok);

    cipher_t* c = nullptr;
    ASSERT_EQ(crypto_kernel_alloc_cipher(9, &c, 30), err_status_ok);
    c->type->dealloc(c);
    EXPECT_EQ(crypto_kernel_alloc_cipher(7, &c, 30), err_status_fail);
    auth_t* a = nullptr;
    ASSERT_EQ(crypto_kernel_alloc_auth(9, &a, 20, 10), err_status_ok);
    a->type->dealloc(a);
    EXPECT_EQ(crypto_kernel_alloc_auth(7, &a, 20, 10), err_status_fail);

    const std::string out = Report(err_status_ok);
    EXPECT_EQ(Count(out, "cipher: "), 6) << out;
    EXPECT_EQ(Count(out, "auth func: "), 3) << out;
    EXPECT_EQ(Count(out, "  test cipher (off)\n"), 1) << out;
    EXPECT_EQ(Count(out, "  aria icm (off)\n"), 1) << out;
}

TEST_F(Kernel, AllocationByIdentifierChecksTheKeyLength)
{
    struct Case {
        int id, keyLen;
        err_status_t want;
        const cipher_type_t* type;
    } cases[] = {
        {NULL_CIPHER, 0, err_status_ok, &null_cipher},     {AES_128_ICM, 30, err_status_ok, &aes_icm},
        {AES_128_ICM, 16, err_status_bad_param, nullptr},  {AES_128_CBC, 16, err_status_ok, &aes_cbc},
        {AES_128_CBC, 30, err_status_bad_param, nullptr},  {ARIA_128_ICM, 30, err_status_ok, &aria_icm},
        {ARIA_128_ICM, 16, err_status_bad_param, nullptr}, {2, 30, err_status_fail, nullptr},
    };
    for (const Case& k : cases) {
        cipher_t* c = nullptr;
        const int before = k.type ? k.type->ref_count->load() : 0;
        ASSERT_EQ(crypto_kernel_alloc_cipher(k.id, &c, k.keyLen), k.want) << k.id << " " << k.keyLen;
        if (k.want != err_status_ok)
            continue;
        EXPECT_EQ(c->type, k.type);
        EXPECT_EQ(c->key_len, k.keyLen);
        EXPECT_EQ(k.type->ref_count->load(), before + 1);
        c->type->dealloc(c);
        EXPECT_EQ(k.type->ref_count->load(), before);
    }
    auth_t* a = nullptr;
    EXPECT_EQ(crypto_kernel_alloc_auth(HMAC_SHA1, &a, 21, 10), err_status_bad_param);
    EXPECT_EQ(crypto_kernel_alloc_auth(HMAC_SHA1, &a, 20, 21), err_status_bad_param);
    ASSERT_EQ(crypto_kernel_alloc_auth(HMAC_SHA1, &a, 20, 10), err_status_ok);
    EXPECT_EQ(a->type, &hmac);
    EXPECT_EQ(a->out_len, 10);
    a->type->dealloc(a);
}

TEST_F(Kernel, TheReportNamesAFailedSelfTestAndGoesOn)
{
    ASSERT_EQ(crypto_kernel_init(), err_status_ok);
    static uint8_t wrong[32];
    memcpy(wrong, aes_icm.test_data->ciphertext, 32);
    wrong[31] ^= 1;
    static cipher_test_case_t wrongCase;
    wrongCase = *aes_icm.test_data;
    wrongCase.ciphertext = wrong;
    static const cipher_type_t wrongAnswer = {aes_icm.alloc,   aes_icm.dealloc, aes_icm.init,      aes_icm.encrypt,
                                              aes_icm.decrypt, aes_icm.set_iv,  "wrong answer",    aes_icm.ref_count,
                                              &wrongCase,      nullptr};
    static const cipher_type_t noAnswer = {aes_icm.alloc,   aes_icm.dealloc, aes_icm.init,   aes_icm.encrypt,
                                           aes_icm.decrypt, aes_icm.set_iv,  "no answer",    aes_icm.ref_count,
                                           nullptr,         nullptr};
    ASSERT_EQ(crypto_kernel_load_cipher_type(&wrongAnswer, 9), err_status_ok);
    ASSERT_EQ(crypto_kernel_load_cipher_type(&noAnswer, 10), err_status_ok);
    const std::string out = Report(err_status_cant_check);  // the latest registered comes first
    EXPECT_NE(out.find("cipher: no answer\n  instance count: 0\n  self-test: failed with error code 14\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("cipher: wrong answer\n  instance count: 0\n  self-test: failed with error code 11\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(Count(out, "self-test: passed\n"), 6) << out;
    EXPECT_NE(out.find("debug modules loaded:\n"), std::string::npos) << out;
}

// ---------------------------------------------------------------- the types themselves

// The counter of a counter-mode type: the salt (key bytes 16-29) and two zero bytes, XOR the vector.
Bytes IcmCounter(const uint8_t* key, const uint8_t* iv)
{
    Bytes c(16, 0);
    for (int i = 0; i < 14; ++i)
        c[i] = key[16 + i];
    for (int i = 0; i < 16; ++i)
        c[i] ^= iv[i];
    return c;
}

TEST(CipherTypes, KnownAnswersAreOpenSslsAndPass)
{
    struct Case {
        const cipher_type_t* type;
        const EVP_CIPHER* (*oracle)();  // null: the data unchanged
        bool counterMode;
    } cases[] = {
        {&null_cipher, nullptr, false},
        {&aes_icm, EVP_aes_128_ctr, true},
        {&aes_cbc, EVP_aes_128_cbc, false},
        {&aria_icm, EVP_aria_128_ctr, true},
    };
    for (const Case& c : cases) {
        ASSERT_NE(c.type->test_data, nullptr) << c.type->description;
        for (const cipher_test_case_t* tc = c.type->test_data; tc; tc = tc->next_test_case) {
            const Bytes plain(tc->plaintext, tc->plaintext + tc->plaintext_length_octets);
            Bytes want = plain;
            if (c.oracle) {
                const Bytes iv = c.counterMode ? IcmCounter(tc->key, tc->idx) : Bytes(tc->idx, tc->idx + 16);
                want = OsslAria(c.oracle(), tc->key, iv.data(), plain);
            }
            EXPECT_EQ(Bytes(tc->ciphertext, tc->ciphertext + tc->ciphertext_length_octets), want)
                << c.type->description;
        }
        EXPECT_EQ(cipher_type_self_test(c.type), err_status_ok) << c.type->description;
    }
    for (const auth_type_t* at : {&null_auth, &hmac}) {
        for (const auth_test_case_t* tc = at->test_data; tc; tc = tc->next_test_case) {
            Bytes mac = OsslHmacSha1(Bytes(tc->key, tc->key + tc->key_length_octets),
                                     Bytes(tc->data, tc->data + tc->data_length_octets));
            mac.resize(static_cast<size_t>(tc->tag_length_octets));
            if (at == &hmac) {
                EXPECT_EQ(Bytes(tc->tag, tc->tag + tc->tag_length_octets), mac);
            }
        }
        EXPECT_EQ(auth_type_self_test(at), err_status_ok) << at->description;
    }
}

TEST(CipherTypes, SelfTestCatchesAWrongAnswer)
{
    uint8_t wrong[32];
    memcpy(wrong, aria_icm.test_data->ciphertext, 32);
    wrong[0] ^= 0x80;
    cipher_test_case_t tc = *aria_icm.test_data;
    tc.ciphertext = wrong;
    cipher_type_t t = {aria_icm.alloc,   aria_icm.dealloc, aria_icm.init,      aria_icm.encrypt,
                       aria_icm.decrypt, aria_icm.set_iv,  "t",                aria_icm.ref_count,
                       &tc,              nullptr};
    EXPECT_EQ(cipher_type_self_test(&t), err_status_algo_fail);
    t.test_data = nullptr;
    EXPECT_EQ(cipher_type_self_test(&t), err_status_cant_check);

    uint8_t wrongTag[20];
    memcpy(wrongTag, hmac.test_data->tag, 20);
    wrongTag[19] ^= 1;
    auth_test_case_t atc = *hmac.test_data;
    atc.tag = wrongTag;
    auth_type_t h = {hmac.alloc, hmac.dealloc, hmac.init, hmac.compute, hmac.update,
                     hmac.start, "h",          hmac.ref_count, &atc, nullptr};
    EXPECT_EQ(auth_type_self_test(&h), err_status_algo_fail);
}

struct Cipher {
    cipher_t* c = nullptr;
    Cipher(const cipher_type_t& t, const Bytes& key, cipher_direction_t dir)
    {
        EXPECT_EQ(t.alloc(&c, static_cast<int>(key.size())), err_status_ok);
        EXPECT_EQ(t.init(c->state, key.data(), dir), err_status_ok);
    }
    ~Cipher() { c->type->dealloc(c); }
    err_status_t Run(const uint8_t* iv, Bytes& data, size_t from, size_t n, bool encrypt = true)
    {
        if (iv) {
            EXPECT_EQ(c->type->set_iv(c->state, iv), err_status_ok);
        }
        unsigned int len = static_cast<unsigned int>(n);
        return (encrypt ? c->type->encrypt : c->type->decrypt)(c->state, data.data() + from, &len);
    }
};

TEST(CipherTypes, AesCounterModeAgreesWithOpenSslInPieces)
{
    std::mt19937 rng(31);
    const Bytes key = RandomBytes(rng, 30);
    Cipher aes(aes_icm, key, direction_any);
    for (int i = 0; i < 50; ++i) {
        Bytes iv = RandomBytes(rng, 16);
        iv[14] = iv[15] = 0;
        const size_t n = rng() % 600, cut = n ? rng() % n : 0;
        Bytes data = RandomBytes(rng, n);
        const Bytes orig = data;
        ASSERT_EQ(aes.Run(iv.data(), data, 0, cut), err_status_ok);
        ASSERT_EQ(aes.Run(nullptr, data, cut, n - cut), err_status_ok);
        const Bytes ks = OsslAria(EVP_aes_128_ctr(), key.data(), IcmCounter(key.data(), iv.data()).data(), Bytes(n, 0));
        for (size_t j = 0; j < n; ++j)
            ASSERT_EQ(data[j], orig[j] ^ ks[j]) << "case " << i << " byte " << j;
    }
    // the same 16-bit block counter as ARIA's: 11 bytes refused at block 65535 - 10, 10 not
    uint8_t iv[16] = {};
    iv[14] = 0xFF;
    iv[15] = 0xF5;
    Bytes b(11, 0);
    EXPECT_EQ(aes.Run(iv, b, 0, 11), err_status_terminus);
    EXPECT_EQ(b, Bytes(11, 0));
    EXPECT_EQ(aes.Run(nullptr, b, 0, 10), err_status_ok);
}

TEST(CipherTypes, AesCbcChainsAcrossCallsAndTakesWholeBlocksOnly)
{
    std::mt19937 rng(32);
    const Bytes key = RandomBytes(rng, 16), iv = RandomBytes(rng, 16), plain = RandomBytes(rng, 64);
    const Bytes want = OsslAria(EVP_aes_128_cbc(), key.data(), iv.data(), plain);
    Cipher enc(aes_cbc, key, direction_encrypt), dec(aes_cbc, key, direction_decrypt);
    Bytes data = plain;
    ASSERT_EQ(enc.Run(iv.data(), data, 0, 32), err_status_ok);
    ASSERT_EQ(enc.Run(nullptr, data, 32, 32), err_status_ok);
    EXPECT_EQ(data, want);
    ASSERT_EQ(dec.Run(iv.data(), data, 0, 16, false), err_status_ok);
    ASSERT_EQ(dec.Run(nullptr, data, 16, 48, false), err_status_ok);
    EXPECT_EQ(data, plain);

    EXPECT_EQ(enc.Run(iv.data(), data, 0, 17), err_status_bad_param);
    EXPECT_EQ(dec.Run(iv.data(), data, 0, 16, true), err_status_bad_param);  // keyed for the other way
    EXPECT_EQ(aes_cbc.init(enc.c->state, key.data(), direction_any), err_status_bad_param);
}

TEST(AuthTypes, HmacAgreesWithOpenSslAcrossPiecesAndMessages)
{
    std::mt19937 rng(33);
    for (int i = 0; i < 30; ++i) {
        const Bytes key = RandomBytes(rng, rng() % 21);
        const int tagLen = 4 + static_cast<int>(rng() % 17);
        auth_t* a = nullptr;
        ASSERT_EQ(hmac.alloc(&a, static_cast<int>(key.size()), tagLen), err_status_ok);
        ASSERT_EQ(hmac.init(a->state, key.data(), static_cast<int>(key.size())), err_status_ok);
        for (int msg = 0; msg < 2; ++msg) {  // start forgets the message before
            const Bytes data = RandomBytes(rng, rng() % 300);
            const size_t cut = data.empty() ? 0 : rng() % data.size();
            uint8_t tag[20];
            ASSERT_EQ(hmac.start(a->state), err_status_ok);
            ASSERT_EQ(hmac.update(a->state, data.data(), static_cast<int>(cut)), err_status_ok);
            ASSERT_EQ(hmac.compute(a->state, data.data() + cut, static_cast<int>(data.size() - cut), tagLen, tag),
                      err_status_ok);
            Bytes want = OsslHmacSha1(key, data);
            want.resize(static_cast<size_t>(tagLen));
            EXPECT_EQ(Bytes(tag, tag + tagLen), want) << "case " << i << " message " << msg;
        }
        hmac.dealloc(a);
    }
}

// ---------------------------------------------------------------- debug lines

TEST(DebugLines, ShowTheStepsButNoKeyOrSalt)
{
    std::mt19937 rng(34);
    const Bytes master = RandomBytes(rng, 30);
    srtp_policy_t p{};
    crypto_policy_set_aria_cm_128_hmac_sha1_80(&p.rtp);
    crypto_policy_set_rtcp_default(&p.rtcp);
    p.ssrc = {ssrc_specific, 0x01020304};
    p.key = master.data();

    const int wasIcm = mod_aria_icm.on, wasSrtp = mod_srtp.on, wasAes = aes_icm.debug->on;
    mod_aria_icm.on = mod_srtp.on = aes_icm.debug->on = 1;
    CaptureStderr();
    srtp_t s = nullptr;
    const err_status_t created = srtp_create(&s, &p);
    Bytes rtp = {0x80, 0, 0, 1, 0, 0, 0, 0, 0x01, 0x02, 0x03, 0x04};
    rtp.resize(12 + 160 + 10, 0x5A);
    int len = 172;
    const err_status_t rtpSt = created == err_status_ok ? srtp_protect(s, rtp.data(), &len) : created;
    Bytes rtcp = {0x80, 200, 0, 6, 0x01, 0x02, 0x03, 0x04};
    rtcp.resize(8 + 20 + 14, 0x33);
    len = 28;
    const err_status_t rtcpSt = created == err_status_ok ? srtp_protect_rtcp(s, rtcp.data(), &len) : created;
    const std::string out = GetCapturedStderr();
    mod_aria_icm.on = wasIcm;
    mod_srtp.on = wasSrtp;
    aes_icm.debug->on = wasAes;
    ASSERT_EQ(created, err_status_ok);
    EXPECT_EQ(rtpSt, err_status_ok);
    EXPECT_EQ(rtcpSt, err_status_ok);
    srtp_dealloc(s);

    for (const char* line : {"srtp: found aria_icm, generating salt\n", "srtp: found aria_icm, generating rtcp salt\n",
                             "aria icm: allocating cipher with key length 30\n", "aria icm: setting iv: ",
                             "aria icm: block index: ", "aes icm: setting iv: "})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    // no 4 bytes of the master key, the master salt or any session key, in hex
    auto kdf = [&master](uint8_t label, size_t n) {
        uint8_t ctr[16] = {};
        memcpy(ctr, master.data() + 16, 14);
        ctr[7] ^= label;
        return OsslAriaCtrStream(master.data(), ctr, n);
    };
    const Bytes secrets[] = {Bytes(master.begin(), master.begin() + 16), Bytes(master.begin() + 16, master.end()),
                             kdf(0, 16), kdf(2, 14), kdf(1, 20), kdf(3, 16), kdf(5, 14), kdf(4, 20)};
    for (const Bytes& secret : secrets)
        for (size_t i = 0; i + 4 <= secret.size(); ++i)
            ASSERT_EQ(out.find(Hex(Bytes(secret.begin() + i, secret.begin() + i + 4))), std::string::npos)
                << "secret bytes in the debug lines:\n" << out;
}

}  // namespace
