// ARIA integer counter mode, in the shape of the SRTP library's AES counter mode: a 16-bit block
// counter in bytes 14-15 of the counter, one keystream block computed at a time and its
// unconsumed remainder kept for the next call. Debug lines never show the key, the salt or
// what is derived from them (offset, counter, keystream).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "srtp_aria.h"

namespace srtp_aria {

debug_module_t mod_aria_icm = {0, "aria icm"};

namespace {

std::atomic<int> g_nAriaIcmRefs{0};

const char* Hex(const uint8_t* p, int n, char* out)
{
    static const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < n; ++i) {
        out[2 * i] = kHex[p[i] >> 4];
        out[2 * i + 1] = kHex[p[i] & 15];
    }
    out[2 * n] = '\0';
    return out;
}

#define ARIA_DEBUG(...)                                 \
    do {                                                \
        if (mod_aria_icm.on)                            \
            fprintf(stderr, __VA_ARGS__);               \
    } while (0)

int BlockIndex(const aria_icm_ctx_t* c)
{
    return (c->counter[14] << 8) | c->counter[15];
}

err_status_t EncryptState(void* state, uint8_t* buf, unsigned int* n)
{
    return aria_icm_encrypt(static_cast<aria_icm_ctx_t*>(state), buf, n);
}
err_status_t InitState(void* state, const uint8_t* key, cipher_direction_t)
{
    return aria_icm_context_init(static_cast<aria_icm_ctx_t*>(state), key);
}
err_status_t SetIvState(void* state, const uint8_t* iv)
{
    return aria_icm_set_iv(static_cast<aria_icm_ctx_t*>(state), iv);
}

// The cipher and its context in one allocation, like the library's.
struct TAriaIcmCipher {
    cipher_t cipher;
    aria_icm_ctx_t ctx;
};

// A known answer (computed with OpenSSL's ARIA-128-CTR): key 00..0f, salt f0..fd, a zero
// vector and 32 zero bytes give the first two keystream blocks.
const uint8_t kTestKey[30] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
                              0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0xf0, 0xf1, 0xf2, 0xf3,
                              0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd};
const uint8_t kTestIdx[16] = {};
const uint8_t kTestPlain[32] = {};
const uint8_t kTestCipher[32] = {0x3d, 0x16, 0x8d, 0xc6, 0xe1, 0x7c, 0x4b, 0xaf, 0x2e, 0x8e, 0x97,
                                 0xbc, 0xdf, 0xe6, 0x00, 0xa3, 0xc2, 0x03, 0x1e, 0x1a, 0x0e, 0xbe,
                                 0x83, 0xba, 0xeb, 0xa0, 0x55, 0xce, 0x31, 0xb9, 0xa0, 0x27};
const cipher_test_case_t kTestCase = {30, kTestKey, kTestIdx, 32, kTestPlain, 32, kTestCipher, nullptr};

}  // namespace

const cipher_type_t aria_icm = {
    aria_icm_alloc, aria_icm_dealloc, InitState, EncryptState, EncryptState, SetIvState,
    "aria integer counter mode", &g_nAriaIcmRefs, &kTestCase, &mod_aria_icm,
};

err_status_t aria_icm_alloc_ismacryp(cipher_t** c, int key_len, int forIsmacryp)
{
    ARIA_DEBUG("%s: allocating cipher with key length %d\n", mod_aria_icm.name, key_len);
    if (!c || (!forIsmacryp && key_len != 30))
        return err_status_bad_param;
    auto* p = static_cast<TAriaIcmCipher*>(calloc(1, sizeof(TAriaIcmCipher)));
    if (!p)
        return err_status_alloc_fail;
    p->cipher.type = &aria_icm;
    p->cipher.state = &p->ctx;
    p->cipher.key_len = key_len;
    g_nAriaIcmRefs.fetch_add(1, std::memory_order_relaxed);
    *c = &p->cipher;
    return err_status_ok;
}

err_status_t aria_icm_alloc(cipher_t** c, int key_len)
{
    return aria_icm_alloc_ismacryp(c, key_len, 0);
}

err_status_t aria_icm_dealloc(cipher_t* c)
{
    if (!c)
        return err_status_bad_param;
    auto* p = reinterpret_cast<TAriaIcmCipher*>(c);
    // keys must not outlive the cipher
    volatile uint8_t* v = reinterpret_cast<volatile uint8_t*>(p);
    for (size_t i = 0; i < sizeof *p; ++i)
        v[i] = 0;
    free(p);
    g_nAriaIcmRefs.fetch_sub(1, std::memory_order_relaxed);
    return err_status_ok;
}

err_status_t aria_icm_context_init(aria_icm_ctx_t* c, const uint8_t* key)
{
    if (!c || !key)
        return err_status_bad_param;
    memset(c->offset, 0, sizeof c->offset);
    memcpy(c->offset, key + 16, 14);
    memcpy(c->counter, c->offset, 16);
    aria_expand_encryption_key(key, &c->expanded_key);
    c->bytes_in_buffer = 0;
    return err_status_ok;
}

err_status_t aria_icm_set_iv(aria_icm_ctx_t* c, const uint8_t* iv)
{
    if (!c || !iv)
        return err_status_bad_param;
    char hex[65];
    ARIA_DEBUG("%s: setting iv: %s\n", mod_aria_icm.name, Hex(iv, 16, hex));
    for (int i = 0; i < 16; ++i)
        c->counter[i] = c->offset[i] ^ iv[i];
    c->bytes_in_buffer = 0;
    return err_status_ok;
}

err_status_t aria_icm_set_octet(aria_icm_ctx_t* c, uint64_t octet_num)
{
    if (!c)
        return err_status_bad_param;
    const uint64_t block = octet_num >> 4;
    const uint32_t lo = static_cast<uint32_t>(block), hi = static_cast<uint32_t>(block >> 32);
    uint32_t w0, w1;
    memcpy(&w0, c->offset, 4);
    memcpy(&w1, c->offset + 4, 4);
    w0 ^= lo;
    w1 ^= hi;
    memcpy(c->counter, &w0, 4);
    memcpy(c->counter + 4, &w1, 4);
    if (octet_num & 0xF) {
        aria_icm_advance(c);
        c->bytes_in_buffer = 16 - static_cast<int>(octet_num & 0xF);
    } else {
        c->bytes_in_buffer = 0;
    }
    return err_status_ok;
}

void aria_icm_advance_ismacryp(aria_icm_ctx_t* c, int forIsmacryp)
{
    memcpy(c->keystream_buffer, c->counter, 16);
    aria_encrypt(c->keystream_buffer, &c->expanded_key);
    c->bytes_in_buffer = 16;
    if (forIsmacryp) {
        for (int i = 15; i >= 12; --i)
            if (++c->counter[i] != 0)
                break;
    } else {
        // a 16-bit block counter: byte 15 carries into byte 14 and no further
        if (++c->counter[15] == 0)
            ++c->counter[14];
    }
}

void aria_icm_advance(aria_icm_ctx_t* c)
{
    aria_icm_advance_ismacryp(c, 0);
}

err_status_t aria_icm_encrypt_ismacryp(aria_icm_ctx_t* c, uint8_t* buf, unsigned int* bytes_to_encr,
                                       int forIsmacryp)
{
    if (!c || !bytes_to_encr || (*bytes_to_encr && !buf))
        return err_status_bad_param;
    unsigned int n = *bytes_to_encr;
    if (!forIsmacryp && n + static_cast<unsigned int>(BlockIndex(c)) > 0xFFFF)
        return err_status_terminus;
    ARIA_DEBUG("%s: block index: %d\n", mod_aria_icm.name, BlockIndex(c));

    if (n <= static_cast<unsigned int>(c->bytes_in_buffer)) {
        const uint8_t* ks = c->keystream_buffer + (16 - c->bytes_in_buffer);
        for (unsigned int i = 0; i < n; ++i)
            buf[i] ^= ks[i];
        c->bytes_in_buffer -= static_cast<int>(n);
        return err_status_ok;
    }
    for (int i = 16 - c->bytes_in_buffer; i < 16; ++i)
        *buf++ ^= c->keystream_buffer[i];
    n -= static_cast<unsigned int>(c->bytes_in_buffer);

    for (unsigned int b = n / 16; b > 0; --b) {
        aria_icm_advance_ismacryp(c, forIsmacryp);
        if ((reinterpret_cast<uintptr_t>(buf) & 3) == 0) {
            for (int i = 0; i < 16; i += 4) {
                uint32_t d, k;
                memcpy(&d, buf + i, 4);
                memcpy(&k, c->keystream_buffer + i, 4);
                d ^= k;
                memcpy(buf + i, &d, 4);
            }
        } else {
            for (int i = 0; i < 16; ++i)
                buf[i] ^= c->keystream_buffer[i];
        }
        buf += 16;
    }
    const unsigned int tail = n & 15;
    if (tail) {
        aria_icm_advance_ismacryp(c, forIsmacryp);
        for (unsigned int i = 0; i < tail; ++i)
            buf[i] ^= c->keystream_buffer[i];
        c->bytes_in_buffer = 16 - static_cast<int>(tail);
    } else {
        c->bytes_in_buffer = 0;
    }
    return err_status_ok;
}

err_status_t aria_icm_encrypt(aria_icm_ctx_t* c, uint8_t* buf, unsigned int* bytes_to_encr)
{
    return aria_icm_encrypt_ismacryp(c, buf, bytes_to_encr, 0);
}

err_status_t aria_icm_output(aria_icm_ctx_t* c, uint8_t* buffer, int length)
{
    if (length < 0)
        return err_status_bad_param;
    unsigned int n = static_cast<unsigned int>(length);
    memset(buffer, 0, n);
    return aria_icm_encrypt(c, buffer, &n);
}

}  // namespace srtp_aria
