// The kernel's authentication types: the null function and HMAC-SHA1 over OpenSSL, and their
// self-test.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdlib>
#include <cstring>

#include "srtp_aria.h"

namespace srtp_aria {

debug_module_t mod_hmac = {0, "hmac sha-1"};

namespace {

constexpr int SHA1_LEN = 20;

template <typename State>
struct TAuthBlock {
    auth_t auth;
    State state;
};

template <typename State>
err_status_t AllocAuth(auth_t** a, int key_len, int out_len, const auth_type_t* type)
{
    auto* p = static_cast<TAuthBlock<State>*>(calloc(1, sizeof(TAuthBlock<State>)));
    if (!p)
        return err_status_alloc_fail;
    p->auth.type = type;
    p->auth.state = &p->state;
    p->auth.out_len = out_len;
    p->auth.key_len = key_len;
    p->auth.prefix_len = 0;
    type->ref_count->fetch_add(1, std::memory_order_relaxed);
    *a = &p->auth;
    return err_status_ok;
}

template <typename State>
void FreeAuth(auth_t* a)
{
    OPENSSL_cleanse(a, sizeof(TAuthBlock<State>));
    free(a);
}

// ---------------------------------------------------------------- null

std::atomic<int> g_nNullAuthRefs{0};

struct TNullAuth {
    int unused;
};

err_status_t NullAuthAlloc(auth_t** a, int key_len, int out_len);
err_status_t NullAuthDealloc(auth_t* a)
{
    if (!a)
        return err_status_bad_param;
    FreeAuth<TNullAuth>(a);
    g_nNullAuthRefs.fetch_sub(1, std::memory_order_relaxed);
    return err_status_ok;
}
err_status_t NullAuthInit(void*, const uint8_t*, int)
{
    return err_status_ok;
}
err_status_t NullAuthCompute(void*, const uint8_t*, int, int, uint8_t*)
{
    return err_status_ok;
}
err_status_t NullAuthUpdate(void*, const uint8_t*, int)
{
    return err_status_ok;
}
err_status_t NullAuthStart(void*)
{
    return err_status_ok;
}

const uint8_t kNullData[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
const auth_test_case_t kNullAuthTest = {0, nullptr, 8, kNullData, 0, nullptr, nullptr};

// ---------------------------------------------------------------- HMAC-SHA1

std::atomic<int> g_nHmacRefs{0};

struct THmac {
    EVP_MAC_CTX* keyed;  // holds the key, never updated
    EVP_MAC_CTX* work;   // a copy of keyed per message
};

err_status_t HmacAlloc(auth_t** a, int key_len, int out_len);
err_status_t HmacDealloc(auth_t* a)
{
    if (!a)
        return err_status_bad_param;
    auto* h = static_cast<THmac*>(a->state);
    EVP_MAC_CTX_free(h->keyed);
    EVP_MAC_CTX_free(h->work);
    FreeAuth<THmac>(a);
    g_nHmacRefs.fetch_sub(1, std::memory_order_relaxed);
    return err_status_ok;
}

err_status_t HmacInit(void* state, const uint8_t* key, int key_len)
{
    auto* h = static_cast<THmac*>(state);
    if (!h || key_len < 0 || key_len > SHA1_LEN || (key_len && !key))
        return err_status_bad_param;
    EVP_MAC_CTX_free(h->keyed);
    EVP_MAC_CTX_free(h->work);
    h->keyed = h->work = nullptr;
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!mac)
        return err_status_init_fail;
    h->keyed = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);
    if (!h->keyed)
        return err_status_init_fail;
    char digest[] = "SHA1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    static const uint8_t kEmpty[1] = {0};
    if (EVP_MAC_init(h->keyed, key_len ? key : kEmpty, static_cast<size_t>(key_len), params) != 1) {
        EVP_MAC_CTX_free(h->keyed);
        h->keyed = nullptr;
        return err_status_init_fail;
    }
    return err_status_ok;
}

err_status_t HmacStart(void* state)
{
    auto* h = static_cast<THmac*>(state);
    if (!h || !h->keyed)
        return err_status_init_fail;
    EVP_MAC_CTX_free(h->work);
    h->work = EVP_MAC_CTX_dup(h->keyed);
    return h->work ? err_status_ok : err_status_alloc_fail;
}

err_status_t HmacUpdate(void* state, const uint8_t* buf, int octets)
{
    auto* h = static_cast<THmac*>(state);
    if (!h || !h->work || octets < 0 || (octets && !buf))
        return err_status_bad_param;
    if (octets == 0)
        return err_status_ok;
    return EVP_MAC_update(h->work, buf, static_cast<size_t>(octets)) == 1 ? err_status_ok : err_status_auth_fail;
}

err_status_t HmacCompute(void* state, const uint8_t* buf, int octets, int tag_len, uint8_t* tag)
{
    auto* h = static_cast<THmac*>(state);
    if (tag_len < 0 || tag_len > SHA1_LEN)
        return err_status_bad_param;
    if (err_status_t st = HmacUpdate(state, buf, octets); st != err_status_ok)
        return st;
    uint8_t md[EVP_MAX_MD_SIZE];
    size_t n = 0;
    const bool ok = EVP_MAC_final(h->work, md, &n, sizeof md) == 1 && n == SHA1_LEN;
    EVP_MAC_CTX_free(h->work);
    h->work = nullptr;
    if (!ok)
        return err_status_auth_fail;
    memcpy(tag, md, static_cast<size_t>(tag_len));
    OPENSSL_cleanse(md, sizeof md);
    return err_status_ok;
}

// RFC 2202, test case 1.
const uint8_t kHmacKey[20] = {0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b,
                              0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b};
const uint8_t kHmacData[8] = {'H', 'i', ' ', 'T', 'h', 'e', 'r', 'e'};
const uint8_t kHmacTag[20] = {0xb6, 0x17, 0x31, 0x86, 0x55, 0x05, 0x72, 0x64, 0xe2, 0x8b,
                              0xc0, 0xb6, 0xfb, 0x37, 0x8c, 0x8e, 0xf1, 0x46, 0xbe, 0x00};
const auth_test_case_t kHmacTest = {20, kHmacKey, 8, kHmacData, 20, kHmacTag, nullptr};

}  // namespace

const auth_type_t null_auth = {
    NullAuthAlloc, NullAuthDealloc, NullAuthInit, NullAuthCompute, NullAuthUpdate, NullAuthStart,
    "null authentication function", &g_nNullAuthRefs, &kNullAuthTest, nullptr,
};
const auth_type_t hmac = {
    HmacAlloc, HmacDealloc, HmacInit, HmacCompute, HmacUpdate, HmacStart,
    "hmac sha-1 authentication function", &g_nHmacRefs, &kHmacTest, &mod_hmac,
};

namespace {

err_status_t NullAuthAlloc(auth_t** a, int key_len, int out_len)
{
    if (!a || key_len < 0 || out_len < 0)
        return err_status_bad_param;
    return AllocAuth<TNullAuth>(a, key_len, out_len, &null_auth);
}

err_status_t HmacAlloc(auth_t** a, int key_len, int out_len)
{
    if (!a || key_len < 0 || key_len > SHA1_LEN || out_len < 0 || out_len > SHA1_LEN)
        return err_status_bad_param;
    return AllocAuth<THmac>(a, key_len, out_len, &hmac);
}

}  // namespace

err_status_t auth_type_self_test(const auth_type_t* at)
{
    if (!at)
        return err_status_bad_param;
    if (!at->test_data)
        return err_status_cant_check;
    for (const auth_test_case_t* tc = at->test_data; tc; tc = tc->next_test_case) {
        if (tc->tag_length_octets < 0 || tc->tag_length_octets > SHA1_LEN)
            return err_status_bad_param;
        auth_t* a = nullptr;
        err_status_t st = at->alloc(&a, tc->key_length_octets, tc->tag_length_octets);
        if (st != err_status_ok)
            return st;
        uint8_t tag[SHA1_LEN] = {};
        st = at->init(a->state, tc->key, tc->key_length_octets);
        if (st == err_status_ok)
            st = at->start(a->state);
        if (st == err_status_ok)
            st = at->compute(a->state, tc->data, tc->data_length_octets, tc->tag_length_octets, tag);
        if (st == err_status_ok && tc->tag_length_octets &&
            memcmp(tag, tc->tag, static_cast<size_t>(tc->tag_length_octets)) != 0)
            st = err_status_algo_fail;
        at->dealloc(a);
        if (st != err_status_ok)
            return st;
    }
    return err_status_ok;
}

}  // namespace srtp_aria
