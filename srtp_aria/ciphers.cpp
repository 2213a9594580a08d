// The kernel's other cipher types: the null cipher, AES-128 integer counter mode (the RTCP
// default of ARIA sessions) and AES-128 CBC, both over OpenSSL's AES block function, and the
// self-test every cipher type shares.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "srtp_aria.h"

namespace srtp_aria {

debug_module_t mod_aes_icm = {0, "aes icm"};
debug_module_t mod_aes_cbc = {0, "aes cbc"};

namespace {

#define CIPHER_DEBUG(mod, ...)            \
    do {                                  \
        if ((mod).on)                     \
            fprintf(stderr, __VA_ARGS__); \
    } while (0)

// A cipher record and its state in one zeroed allocation, cleared before it is freed.
template <typename State>
struct TCipherBlock {
    cipher_t cipher;
    State state;
};

template <typename State>
err_status_t AllocBlock(cipher_t** c, int key_len, const cipher_type_t* type)
{
    auto* p = static_cast<TCipherBlock<State>*>(calloc(1, sizeof(TCipherBlock<State>)));
    if (!p)
        return err_status_alloc_fail;
    p->cipher.type = type;
    p->cipher.state = &p->state;
    p->cipher.key_len = key_len;
    type->ref_count->fetch_add(1, std::memory_order_relaxed);
    *c = &p->cipher;
    return err_status_ok;
}

template <typename State>
void FreeBlock(cipher_t* c)
{
    OPENSSL_cleanse(c, sizeof(TCipherBlock<State>));
    free(c);
}

// ---------------------------------------------------------------- null cipher

std::atomic<int> g_nNullRefs{0};

struct TNullState {
    int unused;
};

err_status_t NullAlloc(cipher_t** c, int key_len);
err_status_t NullDealloc(cipher_t* c)
{
    if (!c)
        return err_status_bad_param;
    FreeBlock<TNullState>(c);
    g_nNullRefs.fetch_sub(1, std::memory_order_relaxed);
    return err_status_ok;
}
err_status_t NullInit(void*, const uint8_t*, cipher_direction_t)
{
    return err_status_ok;
}
err_status_t NullEncrypt(void*, uint8_t*, unsigned int*)
{
    return err_status_ok;
}
err_status_t NullSetIv(void*, const uint8_t*)
{
    return err_status_ok;
}

const uint8_t kNullPlain[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
const uint8_t kZeroIdx[16] = {};
const cipher_test_case_t kNullTest = {0, nullptr, kZeroIdx, 16, kNullPlain, 16, kNullPlain, nullptr};

// ---------------------------------------------------------------- AES-128 block function

// OpenSSL's AES-128 in ECB mode, one direction, no padding.
EVP_CIPHER_CTX* AesKey(EVP_CIPHER_CTX* ctx, const uint8_t* key, bool encrypt)
{
    if (!ctx)
        ctx = EVP_CIPHER_CTX_new();
    if (!ctx)
        return nullptr;
    if (EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

bool AesBlock(EVP_CIPHER_CTX* ctx, const uint8_t* in, uint8_t* out)
{
    int n = 0;
    return EVP_CipherUpdate(ctx, out, &n, in, 16) == 1 && n == 16;
}

// ---------------------------------------------------------------- AES-128 counter mode

std::atomic<int> g_nAesIcmRefs{0};

struct TAesIcm {
    uint8_t counter[16];
    uint8_t offset[16];
    uint8_t keystream_buffer[16];
    int bytes_in_buffer;
    EVP_CIPHER_CTX* ecb;
};

int IcmBlockIndex(const TAesIcm* c)
{
    return (c->counter[14] << 8) | c->counter[15];
}

err_status_t AesIcmAlloc(cipher_t** c, int key_len);
err_status_t AesIcmDealloc(cipher_t* c)
{
    if (!c)
        return err_status_bad_param;
    EVP_CIPHER_CTX_free(static_cast<TAesIcm*>(c->state)->ecb);
    FreeBlock<TAesIcm>(c);
    g_nAesIcmRefs.fetch_sub(1, std::memory_order_relaxed);
    return err_status_ok;
}

// key bytes 0-15 the AES key, 16-29 the salt: offset and counter = salt and two zero bytes.
err_status_t AesIcmInit(void* state, const uint8_t* key, cipher_direction_t)
{
    auto* c = static_cast<TAesIcm*>(state);
    if (!c || !key)
        return err_status_bad_param;
    memset(c->offset, 0, sizeof c->offset);
    memcpy(c->offset, key + 16, 14);
    memcpy(c->counter, c->offset, 16);
    c->bytes_in_buffer = 0;
    c->ecb = AesKey(c->ecb, key, true);
    return c->ecb ? err_status_ok : err_status_init_fail;
}

err_status_t AesIcmSetIv(void* state, const uint8_t* iv)
{
    auto* c = static_cast<TAesIcm*>(state);
    if (!c || !iv)
        return err_status_bad_param;
    char hex[33];
    for (int i = 0; i < 16; ++i)
        snprintf(hex + 2 * i, 3, "%02x", iv[i]);
    CIPHER_DEBUG(mod_aes_icm, "%s: setting iv: %s\n", mod_aes_icm.name, hex);
    for (int i = 0; i < 16; ++i)
        c->counter[i] = c->offset[i] ^ iv[i];
    c->bytes_in_buffer = 0;
    return err_status_ok;
}

// The next keystream block; the 16-bit block counter in bytes 14-15 wraps without carrying.
bool AesIcmAdvance(TAesIcm* c)
{
    if (!c->ecb || !AesBlock(c->ecb, c->counter, c->keystream_buffer))
        return false;
    c->bytes_in_buffer = 16;
    if (++c->counter[15] == 0)
        ++c->counter[14];
    return true;
}

err_status_t AesIcmEncrypt(void* state, uint8_t* buf, unsigned int* octets)
{
    auto* c = static_cast<TAesIcm*>(state);
    if (!c || !octets || (*octets && !buf))
        return err_status_bad_param;
    unsigned int n = *octets;
    if (n + static_cast<unsigned int>(IcmBlockIndex(c)) > 0xFFFF)
        return err_status_terminus;
    CIPHER_DEBUG(mod_aes_icm, "%s: block index: %d\n", mod_aes_icm.name, IcmBlockIndex(c));
    for (unsigned int i = 0; i < n; ++i) {
        if (c->bytes_in_buffer == 0 && !AesIcmAdvance(c))
            return err_status_cipher_fail;
        buf[i] ^= c->keystream_buffer[16 - c->bytes_in_buffer];
        --c->bytes_in_buffer;
    }
    return err_status_ok;
}

// RFC 3711's AES-ICM keystream (appendix B.2): key 2b7e..3c, salt f0..fd, blocks 0 and 1.
const uint8_t kAesIcmKey[30] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7,
                                0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c, 0xf0, 0xf1, 0xf2, 0xf3,
                                0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd};
const uint8_t kZero32[32] = {};
const uint8_t kAesIcmCipher[32] = {0xe0, 0x3e, 0xad, 0x09, 0x35, 0xc9, 0x5e, 0x80, 0xe1, 0x66, 0xb1,
                                   0x6d, 0xd9, 0x2b, 0x4e, 0xb4, 0xd2, 0x35, 0x13, 0x16, 0x2b, 0x02,
                                   0xd0, 0xf7, 0x2a, 0x43, 0xa2, 0xfe, 0x4a, 0x5f, 0x97, 0xab};
const cipher_test_case_t kAesIcmTest = {30, kAesIcmKey, kZeroIdx, 32, kZero32, 32, kAesIcmCipher, nullptr};

// ---------------------------------------------------------------- AES-128 CBC

std::atomic<int> g_nAesCbcRefs{0};

struct TAesCbc {
    uint8_t previous[16];  // the vector, then the last ciphertext block
    cipher_direction_t dir;
    EVP_CIPHER_CTX* ecb;
};

err_status_t AesCbcAlloc(cipher_t** c, int key_len);
err_status_t AesCbcDealloc(cipher_t* c)
{
    if (!c)
        return err_status_bad_param;
    EVP_CIPHER_CTX_free(static_cast<TAesCbc*>(c->state)->ecb);
    FreeBlock<TAesCbc>(c);
    g_nAesCbcRefs.fetch_sub(1, std::memory_order_relaxed);
    return err_status_ok;
}

err_status_t AesCbcInit(void* state, const uint8_t* key, cipher_direction_t dir)
{
    auto* c = static_cast<TAesCbc*>(state);
    if (!c || !key || (dir != direction_encrypt && dir != direction_decrypt))
        return err_status_bad_param;
    memset(c->previous, 0, 16);
    c->dir = dir;
    c->ecb = AesKey(c->ecb, key, dir == direction_encrypt);
    return c->ecb ? err_status_ok : err_status_init_fail;
}

err_status_t AesCbcSetIv(void* state, const uint8_t* iv)
{
    auto* c = static_cast<TAesCbc*>(state);
    if (!c || !iv)
        return err_status_bad_param;
    memcpy(c->previous, iv, 16);
    return err_status_ok;
}

err_status_t AesCbcEncrypt(void* state, uint8_t* buf, unsigned int* octets)
{
    auto* c = static_cast<TAesCbc*>(state);
    if (!c || !octets || (*octets & 15) || !c->ecb || c->dir != direction_encrypt)
        return err_status_bad_param;
    for (unsigned int at = 0; at < *octets; at += 16) {
        for (int i = 0; i < 16; ++i)
            buf[at + i] ^= c->previous[i];
        if (!AesBlock(c->ecb, buf + at, buf + at))
            return err_status_cipher_fail;
        memcpy(c->previous, buf + at, 16);
    }
    return err_status_ok;
}

err_status_t AesCbcDecrypt(void* state, uint8_t* buf, unsigned int* octets)
{
    auto* c = static_cast<TAesCbc*>(state);
    if (!c || !octets || (*octets & 15) || !c->ecb || c->dir != direction_decrypt)
        return err_status_bad_param;
    for (unsigned int at = 0; at < *octets; at += 16) {
        uint8_t in[16];
        memcpy(in, buf + at, 16);
        if (!AesBlock(c->ecb, in, buf + at))
            return err_status_cipher_fail;
        for (int i = 0; i < 16; ++i)
            buf[at + i] ^= c->previous[i];
        memcpy(c->previous, in, 16);
    }
    return err_status_ok;
}

// NIST SP 800-38A F.2.1, the first block.
const uint8_t kAesCbcKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
const uint8_t kAesCbcIv[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                               0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
const uint8_t kAesCbcPlain[16] = {0x6b, 0xc1, 0xbe, 0xe2, 0x2e, 0x40, 0x9f, 0x96,
                                  0xe9, 0x3d, 0x7e, 0x11, 0x73, 0x93, 0x17, 0x2a};
const uint8_t kAesCbcCipher[16] = {0x76, 0x49, 0xab, 0xac, 0x81, 0x19, 0xb2, 0x46,
                                   0xce, 0xe9, 0x8e, 0x9b, 0x12, 0xe9, 0x19, 0x7d};
const cipher_test_case_t kAesCbcTest = {16,           kAesCbcKey, kAesCbcIv, 16, kAesCbcPlain, 16,
                                        kAesCbcCipher, nullptr};

}  // namespace

const cipher_type_t null_cipher = {
    NullAlloc, NullDealloc, NullInit, NullEncrypt, NullEncrypt, NullSetIv,
    "null cipher", &g_nNullRefs, &kNullTest, nullptr,
};
const cipher_type_t aes_icm = {
    AesIcmAlloc, AesIcmDealloc, AesIcmInit, AesIcmEncrypt, AesIcmEncrypt, AesIcmSetIv,
    "aes integer counter mode", &g_nAesIcmRefs, &kAesIcmTest, &mod_aes_icm,
};
const cipher_type_t aes_cbc = {
    AesCbcAlloc, AesCbcDealloc, AesCbcInit, AesCbcEncrypt, AesCbcDecrypt, AesCbcSetIv,
    "aes cipher block chaining", &g_nAesCbcRefs, &kAesCbcTest, &mod_aes_cbc,
};

namespace {

err_status_t NullAlloc(cipher_t** c, int key_len)
{
    if (!c || key_len < 0)
        return err_status_bad_param;
    return AllocBlock<TNullState>(c, key_len, &null_cipher);
}

err_status_t AesIcmAlloc(cipher_t** c, int key_len)
{
    CIPHER_DEBUG(mod_aes_icm, "%s: allocating cipher with key length %d\n", mod_aes_icm.name, key_len);
    if (!c || key_len != 30)
        return err_status_bad_param;
    return AllocBlock<TAesIcm>(c, key_len, &aes_icm);
}

err_status_t AesCbcAlloc(cipher_t** c, int key_len)
{
    CIPHER_DEBUG(mod_aes_cbc, "%s: allocating cipher with key length %d\n", mod_aes_cbc.name, key_len);
    if (!c || key_len != 16)
        return err_status_bad_param;
    return AllocBlock<TAesCbc>(c, key_len, &aes_cbc);
}

// One known answer: encrypted, then decrypted with a cipher initialised for decryption.
err_status_t RunCase(const cipher_type_t* ct, const cipher_test_case_t* tc)
{
    if (tc->ciphertext_length_octets != tc->plaintext_length_octets)
        return err_status_algo_fail;
    cipher_t* c = nullptr;
    err_status_t st = ct->alloc(&c, tc->key_length_octets);
    if (st != err_status_ok)
        return st;
    std::vector<uint8_t> buf(tc->plaintext, tc->plaintext + tc->plaintext_length_octets);
    unsigned int n = tc->plaintext_length_octets;
    st = ct->init(c->state, tc->key, direction_encrypt);
    if (st == err_status_ok)
        st = ct->set_iv(c->state, tc->idx);
    if (st == err_status_ok)
        st = ct->encrypt(c->state, buf.data(), &n);
    if (st == err_status_ok && (n != tc->ciphertext_length_octets || memcmp(buf.data(), tc->ciphertext, n) != 0))
        st = err_status_algo_fail;
    if (st == err_status_ok)
        st = ct->init(c->state, tc->key, direction_decrypt);
    if (st == err_status_ok)
        st = ct->set_iv(c->state, tc->idx);
    if (st == err_status_ok)
        st = ct->decrypt(c->state, buf.data(), &n);
    if (st == err_status_ok && (n != tc->plaintext_length_octets || memcmp(buf.data(), tc->plaintext, n) != 0))
        st = err_status_algo_fail;
    ct->dealloc(c);
    return st;
}

// Random keys, vectors and whole blocks of data must come back unchanged. The draws need no
// secrecy, so a fixed generator keeps the test repeatable.
err_status_t RunRoundTrips(const cipher_type_t* ct, int key_len)
{
    uint32_t x = 0x9E3779B9u;
    auto next = [&x]() {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return static_cast<uint8_t>(x);
    };
    for (int trial = 0; trial < 20; ++trial) {
        std::vector<uint8_t> key(static_cast<size_t>(key_len)), data(16u * (1 + next() % 32)), iv(16);
        for (auto& b : key)
            b = next();
        for (auto& b : data)
            b = next();
        for (int i = 0; i < 14; ++i)
            iv[i] = next();  // bytes 14-15 stay 0: the block counter of the counter modes
        const std::vector<uint8_t> orig = data;
        cipher_t* c = nullptr;
        err_status_t st = ct->alloc(&c, key_len);
        if (st != err_status_ok)
            return st;
        unsigned int n = static_cast<unsigned int>(data.size());
        st = ct->init(c->state, key.data(), direction_encrypt);
        if (st == err_status_ok)
            st = ct->set_iv(c->state, iv.data());
        if (st == err_status_ok)
            st = ct->encrypt(c->state, data.data(), &n);
        if (st == err_status_ok)
            st = ct->init(c->state, key.data(), direction_decrypt);
        if (st == err_status_ok)
            st = ct->set_iv(c->state, iv.data());
        if (st == err_status_ok)
            st = ct->decrypt(c->state, data.data(), &n);
        if (st == err_status_ok && data != orig)
            st = err_status_algo_fail;
        ct->dealloc(c);
        if (st != err_status_ok)
            return st;
    }
    return err_status_ok;
}

}  // namespace

err_status_t cipher_type_self_test(const cipher_type_t* ct)
{
    if (!ct)
        return err_status_bad_param;
    if (!ct->test_data)
        return err_status_cant_check;
    for (const cipher_test_case_t* tc = ct->test_data; tc; tc = tc->next_test_case)
        if (err_status_t st = RunCase(ct, tc); st != err_status_ok)
            return st;
    return RunRoundTrips(ct, ct->test_data->key_length_octets);
}

}  // namespace srtp_aria
