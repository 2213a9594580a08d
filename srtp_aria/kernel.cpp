// The crypto kernel: cipher and authentication types by identifier, the list of debug
// modules, the start-up that tests the random source and the generator, and the status report.
// It is this library's own; libsrtp2 keeps its kernel for the AES calls.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "srtp_aria.h"

namespace srtp_aria {

// Each module starts switched off (on = 0) with a fixed name. InitLocked lists these five, with
// mod_stat coming from the random source, and LoadModuleLocked tells modules apart only by name.
debug_module_t mod_crypto_kernel = {0, "crypto kernel"};
debug_module_t mod_auth = {0, "auth func"};
debug_module_t mod_cipher = {0, "cipher"};
debug_module_t mod_alloc = {0, "alloc"};
extern debug_module_t mod_stat;

namespace detail {
void ctr_prng_clear();
}

namespace {

// stat_test_rand_source_with_repetition stops at the first trial that passes, so a source fails a
// check only when all 25 trials fail.
constexpr uint32_t MAX_RNG_TRIALS = 25;

// One registered type under its identifier. The kernel stores only the pointer and dereferences it
// later in the status report and in allocation, so the type object must stay alive while it is
// listed.
template <typename T>
struct TEntry {
    int id;
    const T* type;
};

// All kernel state, guarded by mutex; every function named ...Locked expects the caller to hold
// it. secure becomes true only when InitLocked runs to its end, and StartLocked reads it to decide
// whether to initialise again.
struct TKernel {
    std::mutex mutex;
    bool secure = false;
    std::vector<TEntry<cipher_type_t>> ciphers;  // the latest registered first
    std::vector<TEntry<auth_type_t>> auths;
    std::vector<debug_module_t*> modules;
};

// Built on first call, since a function-local static is initialised once even across threads, so
// the kernel needs no global constructor order.
TKernel& Kernel()
{
    static TKernel k;
    return k;
}

// Names are compared on at most 64 characters, and a duplicate gets bad_param, so repeated loads
// of one module keep a single entry. The module object is kept by pointer.
err_status_t LoadModuleLocked(TKernel& k, debug_module_t* m)
{
    if (!m || !m->name)
        return err_status_bad_param;
    for (const debug_module_t* d : k.modules)
        if (strncmp(d->name, m->name, 64) == 0)
            return err_status_bad_param;
    k.modules.push_back(m);
    return err_status_ok;
}

template <typename T>
err_status_t LoadTypeLocked(TKernel& k, std::vector<TEntry<T>>& list, const T* type, int id)
{
    if (!type)
        return err_status_bad_param;
    // Ids and type pointers are each unique within a list, so lookups by id find at most one entry
    // and the front insertion only affects the order of the status report.
    for (const TEntry<T>& e : list)
        if (e.id == id || e.type == type)
            return err_status_bad_param;
    list.insert(list.begin(), TEntry<T>{id, type});
    if (type->debug)
        LoadModuleLocked(k, type->debug);  // a module of that name already listed stays alone
    return err_status_ok;
}

// The first start. Debug lines go to standard error, so error reporting needs nothing opened.
err_status_t InitLocked(TKernel& k)
{
    // Clearing first lets a restart begin from empty, whether after shutdown or after an earlier
    // attempt that failed with lists half filled.
    k.ciphers.clear();
    k.auths.clear();
    k.modules.clear();
    for (debug_module_t* m : {&mod_crypto_kernel, &mod_auth, &mod_cipher, &mod_stat, &mod_alloc})
        LoadModuleLocked(k, m);

    // The order matters: the source is opened before it is tested, the generator is seeded from
    // the source only after the source has passed, and then the generator is tested itself. Any
    // failure returns with secure still false.
    err_status_t st = rand_source_init();
    if (st == err_status_ok)
        st = stat_test_rand_source_with_repetition(rand_source_get_octet_string, MAX_RNG_TRIALS);
    if (st == err_status_ok)
        st = ctr_prng_init(rand_source_get_octet_string);
    if (st == err_status_ok)
        st = stat_test_rand_source_with_repetition(ctr_prng_get_octet_string, MAX_RNG_TRIALS);
    if (st != err_status_ok)
        return st;

    // no cipher is tested at start; the status report tests them
    const TEntry<cipher_type_t> ciphers[] = {
        {NULL_CIPHER, &null_cipher}, {AES_128_ICM, &aes_icm}, {AES_128_CBC, &aes_cbc}, {ARIA_128_ICM, &aria_icm}};
    for (const auto& e : ciphers)
        if ((st = LoadTypeLocked(k, k.ciphers, e.type, e.id)) != err_status_ok)
            return st;
    const TEntry<auth_type_t> auths[] = {{NULL_AUTH, &null_auth}, {HMAC_SHA1, &hmac}};
    for (const auto& e : auths) {
        // Each authentication type must pass its self-test before it is listed. A failure leaves
        // the earlier ones listed until the next InitLocked clears them.
        if ((st = auth_type_self_test(e.type)) != err_status_ok)
            return st;
        if ((st = LoadTypeLocked(k, k.auths, e.type, e.id)) != err_status_ok)
            return st;
    }
    // Set last, so every early return above leaves the kernel marked as not started.
    k.secure = true;
    return err_status_ok;
}

// srtp_init's work: the kernel when it has not started, then the "srtp" module.
err_status_t StartLocked(TKernel& k)
{
    // An already started kernel is left as it is and mod_srtp is not added here; srtp_init adds it
    // in that case.
    if (k.secure)
        return err_status_ok;
    if (err_status_t st = InitLocked(k); st != err_status_ok)
        return st;
    // The status is ignored: a second load of the same module only returns bad_param.
    LoadModuleLocked(k, &mod_srtp);
    return err_status_ok;
}

void ListModulesLocked(const TKernel& k)
{
    printf("debug modules loaded:\n");
    for (const debug_module_t* d : k.modules)
        printf("  %s %s\n", d->name, d->on ? "(on)" : "(off)");
}

}  // namespace

// The inner scope releases the lock before crypto_kernel_status takes it again; std::mutex is not
// recursive, so calling it while held would deadlock. A first call returns InitLocked's result
// without a report, and later calls run the full status report.
err_status_t crypto_kernel_init()
{
    TKernel& k = Kernel();
    {
        std::lock_guard<std::mutex> lock(k.mutex);
        if (!k.secure)
            return InitLocked(k);
    }
    return crypto_kernel_status();
}

// Works like crypto_kernel_init, but on a running kernel it adds mod_srtp first. A repeated add is
// refused by name, so calling srtp_init twice lists srtp once.
err_status_t srtp_init()
{
    TKernel& k = Kernel();
    {
        std::lock_guard<std::mutex> lock(k.mutex);
        if (!k.secure)
            return StartLocked(k);
        LoadModuleLocked(k, &mod_srtp);  // when the kernel was started on its own
    }
    return crypto_kernel_status();
}

// Retests the random source, then self-tests every listed cipher and authentication type, printing
// to standard output. A failing source marks the kernel not started, so the next call through
// StartLocked runs InitLocked again. Failing self-tests only set the return value, which is the
// first failure seen, or ok.
err_status_t crypto_kernel_status()
{
    TKernel& k = Kernel();
    std::lock_guard<std::mutex> lock(k.mutex);
    printf("testing rand_source...");
    err_status_t st = stat_test_rand_source_with_repetition(rand_source_get_octet_string, MAX_RNG_TRIALS);
    if (st != err_status_ok) {
        printf("failed\n");
        fflush(stdout);
        k.secure = false;
        return st;
    }
    printf("passed\n");
    // a failed self-test is reported and returned; the process goes on
    err_status_t first = err_status_ok;
    auto report = [&first](err_status_t s) {
        if (s == err_status_ok) {
            printf("passed\n");
            return;
        }
        printf("failed with error code %d\n", static_cast<int>(s));
        if (first == err_status_ok)
            first = s;
    };
    for (const auto& e : k.ciphers) {
        printf("cipher: %s\n", e.type->description);
        printf("  instance count: %d\n", e.type->ref_count->load());
        printf("  self-test: ");
        report(cipher_type_self_test(e.type));
    }
    for (const auto& e : k.auths) {
        printf("auth func: %s\n", e.type->description);
        printf("  instance count: %d\n", e.type->ref_count->load());
        printf("  self-test: ");
        report(auth_type_self_test(e.type));
    }
    ListModulesLocked(k);
    fflush(stdout);
    return first;
}

// Leaves the kernel not started, so the next kernel call rebuilds it through StartLocked. The
// random source is closed and the generator forgets its key. The debug module objects keep their
// on flags; only the list forgets them.
err_status_t crypto_kernel_shutdown()
{
    TKernel& k = Kernel();
    std::lock_guard<std::mutex> lock(k.mutex);
    k.ciphers.clear();
    k.auths.clear();
    k.modules.clear();
    k.secure = false;
    rand_source_deinit();
    detail::ctr_prng_clear();
    return err_status_ok;
}

// Every public entry from here on starts the kernel first if needed, so a type can be loaded
// before crypto_kernel_init. A failing start is returned unchanged.
err_status_t crypto_kernel_load_cipher_type(const cipher_type_t* ct, int id)
{
    TKernel& k = Kernel();
    std::lock_guard<std::mutex> lock(k.mutex);
    if (err_status_t st = StartLocked(k); st != err_status_ok)
        return st;
    return LoadTypeLocked(k, k.ciphers, ct, id);
}

err_status_t crypto_kernel_load_auth_type(const auth_type_t* at, int id)
{
    TKernel& k = Kernel();
    std::lock_guard<std::mutex> lock(k.mutex);
    if (err_status_t st = StartLocked(k); st != err_status_ok)
        return st;
    return LoadTypeLocked(k, k.auths, at, id);
}

// alloc runs under the kernel lock. An id with no listed type gives err_status_fail, and c is not
// written here.
err_status_t crypto_kernel_alloc_cipher(int id, cipher_t** c, int key_len)
{
    TKernel& k = Kernel();
    std::lock_guard<std::mutex> lock(k.mutex);
    if (err_status_t st = StartLocked(k); st != err_status_ok)
        return st;
    for (const auto& e : k.ciphers)
        if (e.id == id)
            return e.type->alloc(c, key_len);
    return err_status_fail;
}

err_status_t crypto_kernel_alloc_auth(int id, auth_t** a, int key_len, int tag_len)
{
    TKernel& k = Kernel();
    std::lock_guard<std::mutex> lock(k.mutex);
    if (err_status_t st = StartLocked(k); st != err_status_ok)
        return st;
    for (const auto& e : k.auths)
        if (e.id == id)
            return e.type->alloc(a, key_len, tag_len);
    return err_status_fail;
}

err_status_t crypto_kernel_load_debug_module(debug_module_t* m)
{
    TKernel& k = Kernel();
    std::lock_guard<std::mutex> lock(k.mutex);
    if (err_status_t st = StartLocked(k); st != err_status_ok)
        return st;
    return LoadModuleLocked(k, m);
}

// Starts the kernel if needed, so the list printed always includes the five built-in modules.
err_status_t crypto_kernel_list_debug_modules()
{
    TKernel& k = Kernel();
    std::lock_guard<std::mutex> lock(k.mutex);
    if (err_status_t st = StartLocked(k); st != err_status_ok)
        return st;
    ListModulesLocked(k);
    fflush(stdout);
    return err_status_ok;
}

}  // namespace srtp_aria
