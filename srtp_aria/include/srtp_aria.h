// srtp_aria: the ARIA-128 block cipher, its integer counter mode (aria_icm), a crypto kernel
// (cipher and authentication types by identifier, random source, counter-mode generator) and
// SRTP sessions whose RTP runs on ARIA (the suite ARIA_CM_128_HMAC_SHA1_80). libsrtp2 keeps
// the AES suite; its key derivation is always AES, so ARIA sessions are this library's own, in
// the same policy and profile shape. Everything lives in namespace srtp_aria, so names such as
// srtp_protect never meet libsrtp2's C symbols.
//
// Threads: the kernel (registry, debug-module list, generator) may be called from any thread;
// it starts itself on first use when srtp_init was not called. Start-up and shutdown belong to
// one thread while nothing else uses the library. A cipher, authentication function or session
// is used by one thread at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace srtp_aria {

// Results, with the SRTP library's numbering (GetErrorStatusMsg names them).
enum err_status_t : int {
    err_status_ok = 0,
    err_status_fail = 1,
    err_status_bad_param = 2,
    err_status_alloc_fail = 3,
    err_status_dealloc_fail = 4,
    err_status_init_fail = 5,
    err_status_terminus = 6,
    err_status_auth_fail = 7,
    err_status_cipher_fail = 8,
    err_status_replay_fail = 9,
    err_status_replay_old = 10,
    err_status_algo_fail = 11,
    err_status_no_such_op = 12,
    err_status_no_ctx = 13,
    err_status_cant_check = 14,
    err_status_key_expired = 15,
};

// ---------------------------------------------------------------- block cipher
inline constexpr int ARIA128_ROUNDS = 12;
inline constexpr int ARIA_MAX_ROUND_KEYS = 17;  // 256-bit keys: 16 rounds

// Builds the encryption round keys (16 bytes each, rounds + 1 of them) into rk, which must
// hold ARIA_MAX_ROUND_KEYS * 16 bytes. Returns the number of rounds, (keyBits + 256) / 32, or 0
// for a key size other than 128, 192, 256.
int EncKeySetup(const uint8_t* mk, uint8_t* rk, int keyBits);
// The decryption round keys: the encryption keys reversed, the diffusion layer applied to
// every one but the first and the last. Returns the number of rounds.
int DecKeySetup(const uint8_t* mk, uint8_t* rk, int keyBits);
// One 16-byte block through the rounds (encryption or decryption by the round keys given);
// in and out may be the same.
void Crypt(const uint8_t* in, int rounds, const uint8_t* rk, uint8_t* out);
// The diffusion layer (an involution) and substitution box n (1 to 4); for tests.
void DiffusionA(const uint8_t* x, uint8_t* y);
const uint8_t* SubstBox(int n);

// ARIA-128 with its 13 round keys.
struct aria_expanded_key_t {
    uint8_t round_key[ARIA128_ROUNDS + 1][16];
};
void aria_expand_encryption_key(const uint8_t* key, aria_expanded_key_t* expanded);
void aria_expand_decryption_key(const uint8_t* key, aria_expanded_key_t* expanded);
// The block is replaced by its encryption (decryption with decryption round keys).
void aria_encrypt(uint8_t* block, const aria_expanded_key_t* expanded);
void aria_decrypt(uint8_t* block, const aria_expanded_key_t* expanded);

// ---------------------------------------------------------------- debug modules
struct debug_module_t {
    int on;
    const char* name;
};
extern debug_module_t mod_aria_icm;  // "aria icm", off
extern debug_module_t mod_srtp;      // "srtp", off
// Adds a module to the kernel's list. Refuses (bad_param) a null module or a name (first 64
// characters) already listed.
err_status_t crypto_kernel_load_debug_module(debug_module_t* m);
// Prints "debug modules loaded:" and one line per module with "(on)" or "(off)" to stdout.
err_status_t crypto_kernel_list_debug_modules();

// ---------------------------------------------------------------- cipher types
enum cipher_direction_t : int {
    direction_encrypt = 0,
    direction_decrypt = 1,
    direction_any = 2,
};

struct cipher_type_t;
// The generic cipher header, then the state.
struct cipher_t {
    const cipher_type_t* type;
    void* state;
    int key_len;
};
// A known answer: key, vector, plaintext and the ciphertext it gives.
struct cipher_test_case_t {
    int key_length_octets;
    const uint8_t* key;
    const uint8_t* idx;  // 16-byte vector
    unsigned int plaintext_length_octets;
    const uint8_t* plaintext;
    unsigned int ciphertext_length_octets;
    const uint8_t* ciphertext;
    const cipher_test_case_t* next_test_case;
};
using cipher_alloc_func_t = err_status_t (*)(cipher_t** c, int key_len);
using cipher_dealloc_func_t = err_status_t (*)(cipher_t* c);
using cipher_init_func_t = err_status_t (*)(void* state, const uint8_t* key, cipher_direction_t dir);
using cipher_encrypt_func_t = err_status_t (*)(void* state, uint8_t* buffer, unsigned int* octets);
using cipher_set_iv_func_t = err_status_t (*)(void* state, const uint8_t* iv);
struct cipher_type_t {
    cipher_alloc_func_t alloc;
    cipher_dealloc_func_t dealloc;
    cipher_init_func_t init;
    cipher_encrypt_func_t encrypt;
    cipher_encrypt_func_t decrypt;
    cipher_set_iv_func_t set_iv;
    const char* description;
    std::atomic<int>* ref_count;
    const cipher_test_case_t* test_data;
    debug_module_t* debug;
};
// "null cipher" (any key length, changes nothing), "aes integer counter mode" (AES-128 on
// OpenSSL, 30-byte key and salt, the same counter rules as aria_icm), "aes cipher block
// chaining" (AES-128 on OpenSSL, 16-byte key, whole blocks only), "aria integer counter mode".
extern const cipher_type_t null_cipher;
extern const cipher_type_t aes_icm;
extern const cipher_type_t aes_cbc;
extern const cipher_type_t aria_icm;
// Every known answer of the type, encrypted and decrypted, then random round trips: ok,
// cant_check without test data, algo_fail on a wrong answer.
err_status_t cipher_type_self_test(const cipher_type_t* ct);

// ---------------------------------------------------------------- counter mode (aria_icm)
struct aria_icm_ctx_t {
    uint8_t counter[16];           // input of the next keystream block
    uint8_t offset[16];            // salt followed by two zero bytes
    uint8_t keystream_buffer[16];  // the last keystream block
    aria_expanded_key_t expanded_key;
    int bytes_in_buffer;  // unconsumed bytes at the end of keystream_buffer
};

err_status_t aria_icm_alloc(cipher_t** c, int key_len);
err_status_t aria_icm_alloc_ismacryp(cipher_t** c, int key_len, int forIsmacryp);
err_status_t aria_icm_dealloc(cipher_t* c);
// key: 16 bytes of ARIA key, then 14 bytes of salt.
err_status_t aria_icm_context_init(aria_icm_ctx_t* c, const uint8_t* key);
err_status_t aria_icm_set_iv(aria_icm_ctx_t* c, const uint8_t* iv);
err_status_t aria_icm_set_octet(aria_icm_ctx_t* c, uint64_t octet_num);
// XORs the keystream into buf (encryption and decryption alike). terminus when the 16-bit
// block counter would run out; nothing is changed then.
err_status_t aria_icm_encrypt(aria_icm_ctx_t* c, uint8_t* buf, unsigned int* bytes_to_encr);
err_status_t aria_icm_encrypt_ismacryp(aria_icm_ctx_t* c, uint8_t* buf, unsigned int* bytes_to_encr,
                                       int forIsmacryp);
// buffer receives the next length keystream bytes.
err_status_t aria_icm_output(aria_icm_ctx_t* c, uint8_t* buffer, int length);
void aria_icm_advance(aria_icm_ctx_t* c);
void aria_icm_advance_ismacryp(aria_icm_ctx_t* c, int forIsmacryp);

// ---------------------------------------------------------------- authentication types
struct auth_type_t;
struct auth_t {
    const auth_type_t* type;
    void* state;
    int out_len;  // tag length
    int key_len;
    int prefix_len;
};
struct auth_test_case_t {
    int key_length_octets;
    const uint8_t* key;
    int data_length_octets;
    const uint8_t* data;
    int tag_length_octets;
    const uint8_t* tag;
    const auth_test_case_t* next_test_case;
};
using auth_alloc_func_t = err_status_t (*)(auth_t** a, int key_len, int out_len);
using auth_dealloc_func_t = err_status_t (*)(auth_t* a);
using auth_init_func_t = err_status_t (*)(void* state, const uint8_t* key, int key_len);
// Adds the bytes and writes the first tag_len bytes of the tag.
using auth_compute_func_t = err_status_t (*)(void* state, const uint8_t* buffer, int octets, int tag_len,
                                             uint8_t* tag);
using auth_update_func_t = err_status_t (*)(void* state, const uint8_t* buffer, int octets);
using auth_start_func_t = err_status_t (*)(void* state);
struct auth_type_t {
    auth_alloc_func_t alloc;
    auth_dealloc_func_t dealloc;
    auth_init_func_t init;
    auth_compute_func_t compute;
    auth_update_func_t update;
    auth_start_func_t start;
    const char* description;
    std::atomic<int>* ref_count;
    const auth_test_case_t* test_data;
    debug_module_t* debug;
};
// "null authentication function" and "hmac sha-1 authentication function" (OpenSSL; keys and
// tags of at most 20 bytes).
extern const auth_type_t null_auth;
extern const auth_type_t hmac;
err_status_t auth_type_self_test(const auth_type_t* at);

// ---------------------------------------------------------------- the crypto kernel
// Cipher and authentication type identifiers (libsrtp 1.x numbering).
enum : int {
    NULL_CIPHER = 0,
    AES_128_ICM = 1,
    AES_128_CBC = 3,
    ARIA_128_ICM = 4,
};
enum : int {
    NULL_AUTH = 0,
    HMAC_SHA1 = 3,
};
// First call: the kernel's debug modules, the random source "/dev/urandom" and the
// counter-mode generator seeded from it, each passing the statistical tests within 25 trials,
// the cipher types 0, 1, 3 and 4 (no self-test at start), the authentication types 0 and 3
// (each after its self-test). Later calls only report (crypto_kernel_status).
err_status_t crypto_kernel_init();
// To stdout: the random source's statistical test, each cipher and authentication type with
// its instance count and self-test, the debug modules. The first failure is returned.
err_status_t crypto_kernel_status();
// Empties the registry and the module list and closes the random source; the next use starts
// the kernel again.
err_status_t crypto_kernel_shutdown();
// Registers a type under an identifier without testing it; refuses (bad_param) a null type,
// a type already registered or an identifier in use. The type's debug module joins the list
// unless one of that name is there.
err_status_t crypto_kernel_load_cipher_type(const cipher_type_t* ct, int id);
err_status_t crypto_kernel_load_auth_type(const auth_type_t* at, int id);
// A cipher or authentication function of the type registered under id (fail when none).
err_status_t crypto_kernel_alloc_cipher(int id, cipher_t** c, int key_len);
err_status_t crypto_kernel_alloc_auth(int id, auth_t** a, int key_len, int tag_len);
// The kernel's start and the "srtp" debug module; a later call reports the kernel's status.
err_status_t srtp_init();

// ---------------------------------------------------------------- randomness
using rand_source_func_t = err_status_t (*)(void* dest, uint32_t len);
// "/dev/urandom": opened once, read whole (fail when it cannot give the bytes).
err_status_t rand_source_init();
err_status_t rand_source_get_octet_string(void* dest, uint32_t len);
err_status_t rand_source_deinit();
// The statistical tests of FIPS 140-2 on 2500 bytes (20,000 bits): ok or algo_fail.
inline constexpr int STAT_TEST_DATA_LEN = 2500;
err_status_t stat_test_monobit(const uint8_t* data);
err_status_t stat_test_poker(const uint8_t* data);
err_status_t stat_test_runs(const uint8_t* data);
// All three on 2500 bytes of the source; with repetition, ok as soon as one trial passes.
err_status_t stat_test_rand_source(rand_source_func_t source);
err_status_t stat_test_rand_source_with_repetition(rand_source_func_t source, uint32_t num_trials);

// The counter-mode generator on ARIA-128 counter mode: seeding reads 32 bytes of the source
// (0-15 the key, 16-29 the counter offset) and sets the output count to 0. A request first
// reseeds when the count would pass 2^32 - 1, and again whenever the counter-mode context
// refuses to run further (its 16-bit block counter); requests longer than 65535 bytes are
// served in pieces of that size.
err_status_t ctr_prng_init(rand_source_func_t random_source);
err_status_t ctr_prng_get_octet_string(void* dest, uint32_t len);
// For tests: the output count, and setting it.
uint32_t ctr_prng_octet_count();
void ctr_prng_set_octet_count(uint32_t count);

// ---------------------------------------------------------------- SRTP policies and sessions
enum sec_serv_t : int {
    sec_serv_none = 0,
    sec_serv_conf = 1,
    sec_serv_auth = 2,
    sec_serv_conf_and_auth = 3,
};
struct crypto_policy_t {
    int cipher_type;
    int cipher_key_len;
    int auth_type;
    int auth_key_len;
    int auth_tag_len;
    sec_serv_t sec_serv;
};
enum : int {
    srtp_profile_reserved = 0,
    srtp_profile_aes128_cm_sha1_80 = 1,
    srtp_profile_aes128_cm_sha1_32 = 2,
    srtp_profile_null_sha1_80 = 5,
    srtp_profile_aria128_cm_sha1_80 = 7,
};

void crypto_policy_set_aria_cm_128_hmac_sha1_80(crypto_policy_t* p);
// The AES counter-mode default (for the profile table and the RTCP default of ARIA sessions).
void crypto_policy_set_rtp_default(crypto_policy_t* p);
void crypto_policy_set_rtcp_default(crypto_policy_t* p);
err_status_t crypto_policy_set_from_profile_for_rtp(crypto_policy_t* p, int profile);
err_status_t crypto_policy_set_from_profile_for_rtcp(crypto_policy_t* p, int profile);
unsigned int srtp_profile_get_master_key_length(int profile);
unsigned int srtp_profile_get_master_salt_length(int profile);

enum ssrc_type_t : int {
    ssrc_undefined = 0,
    ssrc_specific = 1,
    ssrc_any_inbound = 2,   // a template: each new SSRC unprotected gets a stream of its own
    ssrc_any_outbound = 3,  // the same for packets protected
};
struct ssrc_t {
    ssrc_type_t type;
    uint32_t value;  // host order
};
struct srtp_policy_t {
    ssrc_t ssrc;
    crypto_policy_t rtp;
    crypto_policy_t rtcp;
    const uint8_t* key;  // 16-byte master key, then 14-byte master salt
    srtp_policy_t* next;
};

struct srtp_ctx_t;
using srtp_t = srtp_ctx_t*;

// A session with one stream per policy of the list (none for a null policy). A stream's RTP
// cipher must be ARIA-128 counter mode with a 30-byte key (AES streams are libsrtp2's), its
// authentication HMAC-SHA1 (20-byte key, 4- to 20-byte tag) or none; its RTCP cipher any
// registered type with at most 30 key bytes (AES counter mode is the library default), its
// RTCP authentication as for RTP. The session keys of every stream come from ARIA counter
// mode and are cleared once the ciphers and authentication functions hold them.
err_status_t srtp_create(srtp_t* session, const srtp_policy_t* policy);
err_status_t srtp_dealloc(srtp_t session);
// A stream for a specific SSRC not yet in the session, or the session's one template
// (bad_param for a second template, a duplicate SSRC or a policy this library does not run).
// A template's clones share its keys and each keeps its own packet indices.
err_status_t srtp_add_stream(srtp_t session, const srtp_policy_t* policy);
// Removes the stream of the SSRC (host order); no_ctx when there is none.
err_status_t srtp_remove_stream(srtp_t session, uint32_t ssrc);
// In place: *len grows by the tag on protect and shrinks by it on unprotect (the tag is removed
// unverified when the policy's services lack authentication). The buffer of a protect must
// have room for the tag. A packet index seen before fails with replay_fail, one older than the
// 128-packet window with replay_old; an SSRC without a stream or template with no_ctx. A
// template learns an SSRC on unprotect only from a packet that passes its checks.
err_status_t srtp_protect(srtp_t ctx, void* rtp_hdr, int* len_ptr);
err_status_t srtp_unprotect(srtp_t ctx, void* srtp_hdr, int* len_ptr);
// SRTCP in place: protect appends the E flag and 31-bit index (from 1) and the tag (room for
// 4 + the tag length more bytes); unprotect checks the index against a 128-wide window.
err_status_t srtp_protect_rtcp(srtp_t ctx, void* rtcp_hdr, int* len_ptr);
err_status_t srtp_unprotect_rtcp(srtp_t ctx, void* srtcp_hdr, int* len_ptr);
// The roll-over counter of the stream's next packet, for a receiver that joins a stream late
// (as libsrtp2's srtp_set_stream_roc): that packet's index is taken as roc << 16 | its
// sequence number. no_ctx for an SSRC without a stream.
err_status_t srtp_set_stream_roc(srtp_t ctx, uint32_t ssrc, uint32_t roc);

}  // namespace srtp_aria
