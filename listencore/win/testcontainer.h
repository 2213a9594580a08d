// What the controls' C++ test containers (SonmarRM/win/tests/rmclient.cpp,
// SonmarRMX/win/tests/rmxclient.cpp) share, run under wine by e2e/controls: "ok"/"FAIL" lines,
// calls through IDispatch by name, the threads a control's module started, whether UDP ports
// can be bound again, an in-place site, a window to site a control in, a watcher that reads
// and closes a message box or dialog of the control's, and the run steps that wait for what
// the control's devices played (PlayWatch) or for the test's go-ahead. Header only: a test
// program includes it once.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <mmsystem.h>
#include <ocidl.h>
#include <olectl.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace testcontainer {

inline int g_failed = 0;

inline void Check(const char* what, bool ok)
{
    printf("%s %s\n", ok ? "ok  " : "FAIL", what);
    fflush(stdout);
    if (!ok)
        g_failed = 1;
}

inline void Check(const std::string& what, bool ok) { Check(what.c_str(), ok); }

inline BSTR Wide(const char* s)
{
    wchar_t w[256] = {};
    MultiByteToWideChar(CP_ACP, 0, s, -1, w, 256);
    return SysAllocString(w);
}

inline DISPID IdOf(IDispatch* d, const wchar_t* name)
{
    DISPID id = DISPID_UNKNOWN;
    LPOLESTR n = const_cast<LPOLESTR>(name);
    d->GetIDsOfNames(IID_NULL, &n, 1, LOCALE_USER_DEFAULT, &id);
    return id;
}

// Calls a member by name with string arguments (nullptr: a null string) through IDispatch.
inline HRESULT Call(IDispatch* d, const wchar_t* name, std::vector<const char*> args, VARIANT* result,
                    WORD flags = DISPATCH_METHOD)
{
    std::vector<VARIANT> v(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
        VARIANT& x = v[args.size() - 1 - i];  // arguments go last first
        VariantInit(&x);
        V_VT(&x) = VT_BSTR;
        V_BSTR(&x) = args[i] ? Wide(args[i]) : nullptr;
    }
    DISPPARAMS p{v.empty() ? nullptr : v.data(), nullptr, static_cast<UINT>(v.size()), 0};
    VariantInit(result);
    HRESULT hr = d->Invoke(IdOf(d, name), IID_NULL, LOCALE_USER_DEFAULT, flags, &p, result, nullptr, nullptr);
    for (VARIANT& x : v)
        VariantClear(&x);
    return hr;
}

inline HRESULT PutLong(IDispatch* d, const wchar_t* name, LONG value)
{
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_I4;
    V_I4(&v) = value;
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS p{&v, &named, 1, 1};
    return d->Invoke(IdOf(d, name), IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYPUT, &p, nullptr, nullptr, nullptr);
}

template <typename I>
I* Query(IUnknown* unk, REFIID iid)
{
    I* p = nullptr;
    if (FAILED(unk->QueryInterface(iid, reinterpret_cast<void**>(&p))))
        return nullptr;
    return p;
}

// The class of progId created in process; null when the ProgID does not name clsid.
inline IUnknown* CreateControl(const wchar_t* progId, const CLSID& want)
{
    CLSID clsid{};
    if (FAILED(CLSIDFromProgID(progId, &clsid)) || !IsEqualCLSID(clsid, want))
        return nullptr;
    IUnknown* unk = nullptr;
    CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&unk));
    return unk;
}

// Threads of this process that started in the module.
inline int ControlThreads(HMODULE module)
{
    if (!module)
        return 0;
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(module);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(reinterpret_cast<const char*>(module) + dos->e_lfanew);
    const auto lo = reinterpret_cast<ULONG_PTR>(module), hi = lo + nt->OptionalHeader.SizeOfImage;
    using QueryThread = LONG(WINAPI*)(HANDLE, int, PVOID, ULONG, PULONG);
    auto query = reinterpret_cast<QueryThread>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread")));
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 te{};
    te.dwSize = sizeof te;
    int n = 0;
    for (BOOL more = Thread32First(snap, &te); more; more = Thread32Next(snap, &te)) {
        if (te.th32OwnerProcessID != GetCurrentProcessId())
            continue;
        HANDLE t = OpenThread(THREAD_QUERY_INFORMATION, FALSE, te.th32ThreadID);
        ULONG_PTR start = 0;
        if (t && query && query(t, 9 /* ThreadQuerySetWin32StartAddress */, &start, sizeof start, nullptr) == 0 &&
            start >= lo && start < hi)
            ++n;
        if (t)
            CloseHandle(t);
    }
    CloseHandle(snap);
    return n;
}

// Whether these UDP ports can be bound (nothing holds them).
inline bool PortsFree(std::vector<u_short> ports)
{
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    bool ok = true;
    for (u_short p : ports) {
        SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(p);
        ok = ok && s != INVALID_SOCKET && bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        closesocket(s);
    }
    WSACleanup();
    return ok;
}

// A 32-bit top-down bitmap selected into a memory DC, to draw into and read back (0x00RRGGBB).
class Canvas {
public:
    Canvas(int width, int height) : m_width(width)
    {
        m_dc = CreateCompatibleDC(nullptr);
        BITMAPINFO bi{};
        bi.bmiHeader.biSize = sizeof bi.bmiHeader;
        bi.bmiHeader.biWidth = width;
        bi.bmiHeader.biHeight = -height;
        bi.bmiHeader.biPlanes = 1;
        bi.bmiHeader.biBitCount = 32;
        m_bmp = CreateDIBSection(m_dc, &bi, DIB_RGB_COLORS, &m_bits, nullptr, 0);
        m_old = SelectObject(m_dc, m_bmp);
        // neither black nor white: a pixel nobody drew shows
        memset(m_bits, 0x55, static_cast<size_t>(width) * height * 4);
    }
    ~Canvas()
    {
        SelectObject(m_dc, m_old);
        DeleteObject(m_bmp);
        DeleteDC(m_dc);
    }
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;
    HDC Dc() const { return m_dc; }
    DWORD Pixel(int x, int y) const
    {
        GdiFlush();
        return static_cast<const DWORD*>(m_bits)[y * m_width + x] & 0xffffff;
    }

private:
    int m_width;
    HDC m_dc;
    HBITMAP m_bmp;
    HGDIOBJ m_old;
    void* m_bits = nullptr;
};

// A top-level window of the container's (on wine's null display driver too).
inline HWND ContainerWindow(const wchar_t* className)
{
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = className;
    RegisterClassW(&wc);
    return CreateWindowExW(0, className, L"page", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 400, 300, nullptr, nullptr,
                           wc.hInstance, nullptr);
}

// A container's site for in-place activation at pos in parent.
class Site final : public IOleClientSite, public IOleInPlaceSite {
public:
    Site(HWND parent, RECT pos) : m_parent(parent), m_pos(pos) {}
    STDMETHODIMP QueryInterface(REFIID iid, void** out) override
    {
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IOleClientSite))
            *out = static_cast<IOleClientSite*>(this);
        else if (IsEqualIID(iid, IID_IOleWindow) || IsEqualIID(iid, IID_IOleInPlaceSite))
            *out = static_cast<IOleInPlaceSite*>(this);
        else {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_refs; }
    STDMETHODIMP_(ULONG) Release() override { return --m_refs; }
    STDMETHODIMP SaveObject() override { return S_OK; }
    STDMETHODIMP GetMoniker(DWORD, DWORD, IMoniker**) override { return E_NOTIMPL; }
    STDMETHODIMP GetContainer(IOleContainer** c) override
    {
        *c = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP ShowObject() override { return S_OK; }
    STDMETHODIMP OnShowWindow(BOOL) override { return S_OK; }
    STDMETHODIMP RequestNewObjectLayout() override { return E_NOTIMPL; }
    STDMETHODIMP GetWindow(HWND* h) override
    {
        *h = m_parent;
        return S_OK;
    }
    STDMETHODIMP ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP CanInPlaceActivate() override { return S_OK; }
    STDMETHODIMP OnInPlaceActivate() override
    {
        ++activated;
        return S_OK;
    }
    STDMETHODIMP OnUIActivate() override { return S_OK; }
    STDMETHODIMP GetWindowContext(IOleInPlaceFrame** f, IOleInPlaceUIWindow** d, LPRECT pos, LPRECT clip,
                                  LPOLEINPLACEFRAMEINFO) override
    {
        *f = nullptr;
        *d = nullptr;
        *pos = m_pos;
        SetRect(clip, 0, 0, 400, 300);
        return S_OK;
    }
    STDMETHODIMP Scroll(SIZE) override { return E_NOTIMPL; }
    STDMETHODIMP OnUIDeactivate(BOOL) override { return S_OK; }
    STDMETHODIMP OnInPlaceDeactivate() override
    {
        ++deactivated;
        return S_OK;
    }
    STDMETHODIMP DiscardUndoState() override { return S_OK; }
    STDMETHODIMP DeactivateAndUndo() override { return S_OK; }
    STDMETHODIMP OnPosRectChange(LPCRECT r) override
    {
        posRect = *r;
        return S_OK;
    }

    int activated = 0;
    int deactivated = 0;
    RECT posRect{};

private:
    HWND m_parent;
    RECT m_pos;
    ULONG m_refs = 1;
};

// Watches (on a thread of its own, at most 5 s) for top-level windows titled title, keeps the
// text of their static controls, and closes each with OK: a modal box of the control returns.
class DialogCloser {
public:
    explicit DialogCloser(const wchar_t* title) : m_title(title)
    {
        m_thread = CreateThread(nullptr, 0, &DialogCloser::Run, this, 0, nullptr);
    }
    ~DialogCloser() { Finish(); }
    // Waits until a window came (or the time ran out).
    bool WaitFound()
    {
        for (int i = 0; i < 600 && !m_found; ++i)
            Sleep(10);
        return m_found;
    }
    // Ends the watch; the texts of the windows it closed, each window's joined by "|", the
    // windows' by "/".
    std::string Finish()
    {
        if (m_thread) {
            m_stop = true;
            WaitForSingleObject(m_thread, 10000);
            CloseHandle(m_thread);
            m_thread = nullptr;
        }
        return m_texts;
    }

private:
    static BOOL CALLBACK Collect(HWND child, LPARAM self)
    {
        wchar_t cls[32] = {}, text[256] = {};
        GetClassNameW(child, cls, 32);
        if (lstrcmpiW(cls, L"Static") == 0 && GetWindowTextW(child, text, 256) > 0) {
            char narrow[256] = {};
            WideCharToMultiByte(CP_ACP, 0, text, -1, narrow, sizeof narrow, nullptr, nullptr);
            auto* c = reinterpret_cast<DialogCloser*>(self);
            if (!c->m_texts.empty() && c->m_texts.back() != '/')
                c->m_texts += '|';
            c->m_texts.append(narrow);
        }
        return TRUE;
    }
    static DWORD WINAPI Run(LPVOID self)
    {
        auto* c = static_cast<DialogCloser*>(self);
        HWND last = nullptr;
        for (int i = 0; i < 500 && !c->m_stop; ++i) {
            HWND dlg = FindWindowW(nullptr, c->m_title);
            if (dlg && dlg != last && IsWindowVisible(dlg)) {
                if (!c->m_texts.empty())
                    c->m_texts += "/";
                EnumChildWindows(dlg, &DialogCloser::Collect, reinterpret_cast<LPARAM>(c));
                c->m_found = true;
                last = dlg;
                PostMessageW(dlg, WM_COMMAND, IDOK, 0);
            }
            Sleep(10);
        }
        return 0;
    }

    const wchar_t* m_title;
    HANDLE m_thread = nullptr;
    volatile bool m_found = false;
    volatile bool m_stop = false;
    std::string m_texts;
};

// Prints what a module file holds for a container, without running its code (so also for a
// module of the other word size): its machine, version resources and type library (every type,
// member and parameter count), then whether the type library registers and unregisters from
// the file. One line each; 1 when something could not be read.
inline int DumpModule(const wchar_t* path)
{
    int rc = 0;
    HANDLE f = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    IMAGE_DOS_HEADER dos{};
    IMAGE_FILE_HEADER fh{};
    DWORD got = 0, sig = 0;
    if (f == INVALID_HANDLE_VALUE || !ReadFile(f, &dos, sizeof dos, &got, nullptr) ||
        SetFilePointer(f, dos.e_lfanew, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER ||
        !ReadFile(f, &sig, 4, &got, nullptr) || !ReadFile(f, &fh, sizeof fh, &got, nullptr)) {
        printf("unreadable\n");
        rc = 1;
    } else {
        printf("machine %s dll %d\n", fh.Machine == IMAGE_FILE_MACHINE_I386 ? "i386" : fh.Machine == 0x8664 ? "x86_64" : "other",
               (fh.Characteristics & IMAGE_FILE_DLL) != 0);
    }
    if (f != INVALID_HANDLE_VALUE)
        CloseHandle(f);

    using GetSize = DWORD(WINAPI*)(LPCWSTR, LPDWORD);
    using GetInfo = BOOL(WINAPI*)(LPCWSTR, DWORD, DWORD, LPVOID);
    using Query = BOOL(WINAPI*)(LPCVOID, LPCWSTR, LPVOID*, PUINT);
    HMODULE ver = LoadLibraryW(L"version.dll");
    auto getSize = reinterpret_cast<GetSize>(reinterpret_cast<void*>(GetProcAddress(ver, "GetFileVersionInfoSizeW")));
    auto getInfo = reinterpret_cast<GetInfo>(reinterpret_cast<void*>(GetProcAddress(ver, "GetFileVersionInfoW")));
    auto query = reinterpret_cast<Query>(reinterpret_cast<void*>(GetProcAddress(ver, "VerQueryValueW")));
    DWORD size = getSize ? getSize(path, nullptr) : 0;
    std::vector<BYTE> info(size);
    if (size && getInfo(path, 0, size, info.data())) {
        WORD* lang = nullptr;
        UINT len = 0;
        wchar_t block[64] = L"\\StringFileInfo\\040904B0\\";
        if (query(info.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&lang), &len) && len >= 4)
            wsprintfW(block, L"\\StringFileInfo\\%04x%04x\\", lang[0], lang[1]);
        for (const wchar_t* name : {L"FileDescription", L"FileVersion", L"OriginalFilename", L"OLESelfRegister"}) {
            std::wstring key = std::wstring(block) + name;
            wchar_t* v = nullptr;
            const bool has = query(info.data(), key.c_str(), reinterpret_cast<void**>(&v), &len);
            printf("version %ls %ls\n", name, has && v ? v : L"(none)");
        }
    } else {
        printf("version (none)\n");
        rc = 1;
    }

    ITypeLib* lib = nullptr;
    if (FAILED(LoadTypeLibEx(path, REGKIND_NONE, &lib))) {
        printf("typelib (none)\n");
        return 1;
    }
    TLIBATTR* la = nullptr;
    lib->GetLibAttr(&la);
    wchar_t id[40];
    StringFromGUID2(la->guid, id, 40);
    const SYSKIND sys = la->syskind;
    printf("library %ls %u.%u lcid %lx syskind %s flags %u\n", id, la->wMajorVerNum, la->wMinorVerNum,
           static_cast<unsigned long>(la->lcid), sys == SYS_WIN64 ? "win64" : sys == SYS_WIN32 ? "win32" : "other",
           la->wLibFlags);
    const GUID libid = la->guid;
    const WORD major = la->wMajorVerNum, minor = la->wMinorVerNum;
    const LCID lcid = la->lcid;
    lib->ReleaseTLibAttr(la);
    for (UINT i = 0; i < lib->GetTypeInfoCount(); ++i) {
        ITypeInfo* ti = nullptr;
        TYPEATTR* ta = nullptr;
        BSTR name = nullptr;
        if (FAILED(lib->GetTypeInfo(i, &ti)) || FAILED(ti->GetTypeAttr(&ta)))
            continue;
        lib->GetDocumentation(static_cast<INT>(i), &name, nullptr, nullptr, nullptr);
        StringFromGUID2(ta->guid, id, 40);
        printf("type %ls %ls kind %d funcs %u vars %u impl %u flags %x\n", name, id, ta->typekind, ta->cFuncs, ta->cVars,
               ta->cImplTypes, ta->wTypeFlags);
        for (UINT k = 0; k < ta->cFuncs; ++k) {
            FUNCDESC* fd = nullptr;
            if (FAILED(ti->GetFuncDesc(k, &fd)))
                continue;
            BSTR fn = nullptr;
            UINT n = 0;
            ti->GetNames(fd->memid, &fn, 1, &n);
            printf("  func %ls id %ld invoke %d params %d ret %d\n", fn, static_cast<long>(fd->memid), fd->invkind,
                   fd->cParams, fd->elemdescFunc.tdesc.vt);
            SysFreeString(fn);
            ti->ReleaseFuncDesc(fd);
        }
        SysFreeString(name);
        ti->ReleaseTypeAttr(ta);
        ti->Release();
    }
    // the type library's part of self-registration, under its own word size's key
    std::wstring dir(path);
    dir = dir.substr(0, dir.find_last_of(L'\\'));
    HRESULT reg = RegisterTypeLib(lib, const_cast<LPOLESTR>(path), const_cast<LPOLESTR>(dir.c_str()));
    StringFromGUID2(libid, id, 40);
    wchar_t key[128];
    wsprintfW(key, L"TypeLib\\%s\\%u.%u\\%lx\\%s", id, major, minor, static_cast<unsigned long>(lcid),
              sys == SYS_WIN64 ? L"win64" : L"win32");
    wchar_t value[MAX_PATH] = {};
    LONG vlen = sizeof value;
    const bool keyed = RegQueryValueW(HKEY_CLASSES_ROOT, key, value, &vlen) == ERROR_SUCCESS && lstrcmpiW(value, path) == 0;
    HRESULT unreg = UnRegisterTypeLib(libid, major, minor, lcid, sys);
    HKEY gone = nullptr;
    const bool removed = RegOpenKeyW(HKEY_CLASSES_ROOT, key, &gone) != ERROR_SUCCESS;
    if (gone)
        RegCloseKey(gone);
    printf("register %s key %s unregister %s\n", SUCCEEDED(reg) ? "ok" : "failed", keyed ? "names the file" : "missing",
           SUCCEEDED(unreg) && removed ? "ok" : "failed");
    lib->Release();
    return rc;
}

// What a control plays through WinMM, seen from the container: the control module's imports of
// waveOutOpen, waveOutWrite, waveOutReset, waveOutUnprepareHeader and waveOutClose are
// redirected here. A buffer counts as played once the device has set its done flag (before any
// reset, which hands buffers back unplayed), at its device's byte rate. Tests wait on this
// rather than for a fixed time.
class PlayWatch {
public:
    // Redirects module's imports; false when one of them is missing.
    static bool Install(HMODULE module)
    {
        Data& d = State();
        bool ok = Redirect(module, "waveOutOpen", reinterpret_cast<void*>(&Open), reinterpret_cast<void**>(&d.open));
        ok = Redirect(module, "waveOutWrite", reinterpret_cast<void*>(&Write), reinterpret_cast<void**>(&d.write)) && ok;
        ok = Redirect(module, "waveOutReset", reinterpret_cast<void*>(&Reset), reinterpret_cast<void**>(&d.reset)) && ok;
        ok = Redirect(module, "waveOutUnprepareHeader", reinterpret_cast<void*>(&Unprepare),
                      reinterpret_cast<void**>(&d.unprepare)) &&
             ok;
        ok = Redirect(module, "waveOutClose", reinterpret_cast<void*>(&Close), reinterpret_cast<void**>(&d.close)) && ok;
        d.installed = ok;
        return ok;
    }
    static bool Installed() { return State().installed; }
    // Milliseconds of audio played so far, over all the control's devices.
    static unsigned PlayedMs()
    {
        Lock l;
        Collect();
        return static_cast<unsigned>(State().playedMs);
    }
    // Buffers written and not played yet.
    static size_t Pending()
    {
        Lock l;
        Collect();
        return State().pending.size();
    }

private:
    struct Written {
        HWAVEOUT wave;
        WAVEHDR* header;
        DWORD bytes;
    };
    struct Data {
        Data() { InitializeCriticalSection(&lock); }
        CRITICAL_SECTION lock;
        bool installed = false;
        std::map<HWAVEOUT, DWORD> bytesPerSec;
        std::vector<Written> pending;
        double playedMs = 0;
        decltype(&::waveOutOpen) open = nullptr;
        decltype(&::waveOutWrite) write = nullptr;
        decltype(&::waveOutReset) reset = nullptr;
        decltype(&::waveOutUnprepareHeader) unprepare = nullptr;
        decltype(&::waveOutClose) close = nullptr;
    };
    static Data& State()
    {
        static Data d;
        return d;
    }
    struct Lock {
        Lock() { EnterCriticalSection(&State().lock); }
        ~Lock() { LeaveCriticalSection(&State().lock); }
    };

    // Counts the buffers the device has marked done (the device sets the flag from its own thread).
    static void Collect()
    {
        auto& p = State().pending;
        for (size_t i = 0; i < p.size();) {
            const volatile DWORD* flags = &p[i].header->dwFlags;
            if (*flags & WHDR_DONE) {
                const DWORD rate = State().bytesPerSec[p[i].wave];
                if (rate)
                    State().playedMs += 1000.0 * p[i].bytes / rate;
                p.erase(p.begin() + static_cast<ptrdiff_t>(i));
            } else {
                ++i;
            }
        }
    }
    // Forgets the buffers of a device (all of them when header is null) the control takes back.
    static void Forget(HWAVEOUT wave, const WAVEHDR* header)
    {
        auto& p = State().pending;
        for (size_t i = 0; i < p.size();) {
            if (p[i].wave == wave && (!header || p[i].header == header))
                p.erase(p.begin() + static_cast<ptrdiff_t>(i));
            else
                ++i;
        }
    }

    static MMRESULT WINAPI Open(LPHWAVEOUT out, UINT device, LPCWAVEFORMATEX format, DWORD_PTR callback,
                                DWORD_PTR instance, DWORD flags)
    {
        const MMRESULT rc = State().open(out, device, format, callback, instance, flags);
        if (rc == MMSYSERR_NOERROR && out && format && !(flags & WAVE_FORMAT_QUERY)) {
            Lock l;
            State().bytesPerSec[*out] = format->nAvgBytesPerSec;
        }
        return rc;
    }
    static MMRESULT WINAPI Write(HWAVEOUT wave, LPWAVEHDR header, UINT size)
    {
        {
            Lock l;
            Collect();
        }
        const MMRESULT rc = State().write(wave, header, size);
        if (rc == MMSYSERR_NOERROR) {
            Lock l;
            State().pending.push_back(Written{wave, header, header->dwBufferLength});
        }
        return rc;
    }
    static MMRESULT WINAPI Reset(HWAVEOUT wave)
    {
        {
            Lock l;
            Collect();
            Forget(wave, nullptr);
        }
        return State().reset(wave);
    }
    static MMRESULT WINAPI Unprepare(HWAVEOUT wave, LPWAVEHDR header, UINT size)
    {
        {
            Lock l;
            Collect();
            Forget(wave, header);
        }
        return State().unprepare(wave, header, size);
    }
    static MMRESULT WINAPI Close(HWAVEOUT wave)
    {
        {
            Lock l;
            Collect();
            Forget(wave, nullptr);
        }
        return State().close(wave);
    }

    // Points module's import of name (from winmm.dll) at to; the import's old target into original.
    static bool Redirect(HMODULE module, const char* name, void* to, void** original)
    {
        auto* base = reinterpret_cast<BYTE*>(module);
        if (!base)
            return false;
        const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
        const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
        const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
        if (!dir.VirtualAddress)
            return false;
        for (auto* imp = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); imp->Name; ++imp) {
            if (lstrcmpiA(reinterpret_cast<const char*>(base + imp->Name), "winmm.dll") != 0)
                continue;
            const auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(
                base + (imp->OriginalFirstThunk ? imp->OriginalFirstThunk : imp->FirstThunk));
            auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + imp->FirstThunk);
            for (; names->u1.AddressOfData; ++names, ++slots) {
                if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal))
                    continue;
                const auto* by = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
                if (strcmp(reinterpret_cast<const char*>(by->Name), name) != 0)
                    continue;
                DWORD old = 0;
                if (!VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &old))
                    return false;
                *original = reinterpret_cast<void*>(slots->u1.Function);
                slots->u1.Function = reinterpret_cast<ULONG_PTR>(to);
                VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, old, &old);
                return true;
            }
        }
        return false;
    }
};

// Waits until done() or ms have passed, pumping the thread's messages as a container's thread
// does while it waits; done()'s last answer.
template <typename Done>
bool WaitPumping(Done done, DWORD ms)
{
    const DWORD start = GetTickCount();
    bool ok;
    while (!(ok = done()) && GetTickCount() - start < ms) {
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&m);
        Sleep(10);
    }
    return ok;
}

// The run steps that wait, shared by the containers (argv[i] is the step; i moves past its
// arguments); false when argv[i] is none of them:
//   played MS SECS   the control's devices have played MS ms (PlayWatch), at most SECS s
//   drained SECS     every buffer the control wrote has been played, at most SECS s
//   await FILE SECS  FILE exists (the test's go-ahead, once all it judges has reached the
//                    control), at most SECS s
// Each prints "<step ...>: ok", or what it saw when its time was up.
inline bool WaitStep(int argc, char** argv, int& i)
{
    const std::string step = argv[i];
    if (step == "played" && i + 2 < argc) {
        const unsigned ms = static_cast<unsigned>(atoi(argv[i + 1]));
        const bool ok = WaitPumping([&] { return PlayWatch::PlayedMs() >= ms; }, 1000u * atoi(argv[i + 2]));
        if (ok)
            printf("played %u: ok\n", ms);
        else
            printf("played %u: only %u ms%s\n", ms, PlayWatch::PlayedMs(), PlayWatch::Installed() ? "" : " (no watch)");
        i += 2;
    } else if (step == "drained" && i + 1 < argc) {
        const bool ok = WaitPumping([] { return PlayWatch::Pending() == 0; }, 1000u * atoi(argv[i + 1]));
        if (ok && PlayWatch::Installed())
            printf("drained: ok, %u ms played\n", PlayWatch::PlayedMs());
        else
            printf("drained: %u buffers still playing%s\n", static_cast<unsigned>(PlayWatch::Pending()),
                   PlayWatch::Installed() ? "" : " (no watch)");
        i += 1;
    } else if (step == "await" && i + 2 < argc) {
        const char* path = argv[i + 1];
        const bool ok =
            WaitPumping([&] { return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES; }, 1000u * atoi(argv[i + 2]));
        printf("await: %s\n", ok ? "ok" : "timed out");
        i += 2;
    } else {
        return false;
    }
    fflush(stdout);
    return true;
}

// A test container's main: "checks" (status 1 when one failed), "run STEP..." (run gets argv
// whole), "module FILE"; OLE is up around each.
inline int ContainerMain(int argc, char** argv, void (*checks)(), int (*run)(int, char**))
{
    if (argc < 2)
        return 2;
    OleInitialize(nullptr);
    int rc = 2;
    if (strcmp(argv[1], "checks") == 0) {
        checks();
        rc = g_failed;
    } else if (strcmp(argv[1], "run") == 0) {
        rc = run(argc, argv);
    } else if (strcmp(argv[1], "module") == 0 && argc == 3) {
        wchar_t path[MAX_PATH] = {};
        MultiByteToWideChar(CP_ACP, 0, argv[2], -1, path, MAX_PATH);
        rc = DumpModule(path);
    }
    CoFreeUnusedLibraries();
    OleUninitialize();
    return rc;
}

}  // namespace testcontainer
