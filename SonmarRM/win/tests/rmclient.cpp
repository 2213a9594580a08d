// rmclient: a C++ container of SonmarRM.ocx, run under wine by the end-to-end tests.
//
//   rmclient checks          the control's COM surface: dispatch names and type information,
//                            IObjectSafety, class information, persistence, drawing, verbs,
//                            property page, in-place activation in a window, the About box;
//                            one "ok"/"FAIL" line each, exit status 1 when any failed
//   rmclient module FILE     what FILE holds, without running it (any word size): machine,
//                            version resources, type library, and whether that registers
//   rmclient run STEP...     method calls through IDispatch, as a page's script makes them:
//                            init IP PORT, start EXT, stop EXT, final, sleep MS; each prints
//                            "Name(args) = code"; and the waits for what the control played
//                            or for the test (played MS SECS, drained SECS, await FILE SECS:
//                            testcontainer.h); at the end the control is released, and
//                            "control threads N then M, port 5800 free" tells whether its
//                            receive thread and socket are gone
//   rmclient interrupts N    the engine's UDP socket (listencore) woken by Interrupt from another
//                            thread: a receive that waits, then N rounds of a busy receiving
//                            thread held at a random point while Interrupt runs and new sockets
//                            are made; "ok"/"FAIL" lines, exit status 1 when one failed
#include <winsock2.h>
#include <windows.h>
#include <objsafe.h>
#include <ocidl.h>
#include <olectl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "SonmarRM_h.h"
#include "platform.h"
#include "testcontainer.h"

using namespace testcontainer;

namespace {

IUnknown* CreateControl()
{
    return testcontainer::CreateControl(L"SONMARRM.SonmarRMCtrl.1", CLSID_SonmarRM);
}

// A property bag as a page's <param> elements make one.
class Bag final : public IPropertyBag {
public:
    STDMETHODIMP QueryInterface(REFIID iid, void** out) override
    {
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IPropertyBag)) {
            *out = this;
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP Read(LPCOLESTR name, VARIANT* v, IErrorLog*) override
    {
        for (auto& e : entries)
            if (e.first == name) {
                VariantInit(v);
                V_VT(v) = VT_I4;
                V_I4(v) = e.second;
                return S_OK;
            }
        return E_INVALIDARG;
    }
    STDMETHODIMP Write(LPCOLESTR name, VARIANT* v) override
    {
        VARIANT x;
        VariantInit(&x);
        if (FAILED(VariantChangeType(&x, v, 0, VT_I4)))
            return E_FAIL;
        entries.emplace_back(name, V_I4(&x));
        return S_OK;
    }
    long Get(const wchar_t* name)
    {
        for (auto& e : entries)
            if (e.first == name)
                return e.second;
        return -1;
    }
    std::vector<std::pair<std::wstring, long>> entries;
};

// ---------------------------------------------------------------- checks

void Checks()
{
    IUnknown* unk = CreateControl();
    Check("the ProgID names the class and the class is created", unk != nullptr);
    if (!unk)
        return;
    IDispatch* d = Query<IDispatch>(unk, IID_IDispatch);
    IDispatch* dd = Query<IDispatch>(unk, DIID__DSonmarRM);
    Check("IDispatch and _DSonmarRM are the same interface", d && dd == d);
    if (dd)
        dd->Release();
    if (!d)
        return;

    const std::pair<const wchar_t*, DISPID> names[] = {
        {L"AboutBox", DISPID_ABOUTBOX}, {L"MonInit", 1}, {L"MonFinal", 2}, {L"MonStart", 3}, {L"MonStop", 4}};
    bool idsOk = true;
    for (auto& n : names)
        idsOk = idsOk && IdOf(d, n.first) == n.second;
    Check("dispatch ids: AboutBox -552, MonInit 1, MonFinal 2, MonStart 3, MonStop 4", idsOk);

    ITypeInfo* ti = nullptr;
    TYPEATTR* ta = nullptr;
    bool tiOk = SUCCEEDED(d->GetTypeInfo(0, 0, &ti)) && SUCCEEDED(ti->GetTypeAttr(&ta)) &&
                IsEqualGUID(ta->guid, DIID__DSonmarRM) && ta->typekind == TKIND_DISPATCH;
    FUNCDESC* fd = nullptr;
    MEMBERID mid = 1;
    UINT idx = 0;
    bool monInitOk = false;
    ITypeInfo2* ti2 = ti ? Query<ITypeInfo2>(ti, IID_ITypeInfo2) : nullptr;
    if (ti2 && SUCCEEDED(ti2->GetFuncIndexOfMemId(mid, INVOKE_FUNC, &idx)) && SUCCEEDED(ti->GetFuncDesc(idx, &fd))) {
        monInitOk = fd->cParams == 2 && fd->elemdescFunc.tdesc.vt == VT_UI4 &&
                    fd->lprgelemdescParam[0].tdesc.vt == VT_BSTR && fd->lprgelemdescParam[1].tdesc.vt == VT_BSTR;
        ti->ReleaseFuncDesc(fd);
    }
    Check("type information: _DSonmarRM, a dispatch interface", tiOk);
    Check("MonInit(BSTR svrIp, BSTR svrPort) returns an unsigned long", monInitOk);
    if (ti2)
        ti2->Release();
    if (ta)
        ti->ReleaseTypeAttr(ta);
    if (ti)
        ti->Release();

    VARIANT r;
    VariantInit(&r);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    Check("an unknown dispatch id: DISP_E_MEMBERNOTFOUND",
          d->Invoke(77, IID_NULL, 0, DISPATCH_METHOD, &none, &r, nullptr, nullptr) == DISP_E_MEMBERNOTFOUND);
    Check("MonStart with two arguments: DISP_E_BADPARAMCOUNT",
          Call(d, L"MonStart", {"2001", "2002"}, &r) == DISP_E_BADPARAMCOUNT);
    Check("MonFinal returns VT_UI4 0", SUCCEEDED(Call(d, L"MonFinal", {}, &r)) && V_VT(&r) == VT_UI4 && V_UI4(&r) == 0);
    // a null string is a missing argument: 9, and the earlier address and port stay (port 1
    // refuses the connection: 4; an empty address would give 10)
    struct Init {
        const char* ip;
        const char* port;
        ULONG want;
    } inits[] = {{"127.0.0.1", "1", 0}, {nullptr, "10050", 9}, {"127.0.0.2", nullptr, 9}};
    bool initOk = true;
    for (const Init& i : inits)
        initOk = initOk && SUCCEEDED(Call(d, L"MonInit", {i.ip, i.port}, &r)) && V_UI4(&r) == i.want;
    Check("MonInit with a null string: 9, the earlier values kept",
          initOk && SUCCEEDED(Call(d, L"MonStart", {"2001"}, &r)) && V_UI4(&r) == 4);

    // IObjectSafety
    IObjectSafety* os = Query<IObjectSafety>(unk, IID_IObjectSafety);
    Check("IObjectSafety is exposed", os != nullptr);
    if (os) {
        DWORD sup = 9, en = 9;
        struct Get {
            const IID* iid;
            HRESULT hr;
            DWORD enabled;
            const char* name;
        } gets[] = {
            {&IID_IDispatch, S_OK, 1, "IDispatch"},
            {&IID_IPersistPropertyBag, S_OK, 2, "IPersistPropertyBag"},
            {&IID_IPersistStreamInit, S_OK, 2, "IPersistStreamInit"},
            {&IID_IPersistStorage, S_OK, 2, "IPersistStorage"},
            {&IID_IPersistMemory, S_OK, 2, "IPersistMemory"},
            {&IID_IOleObject, E_NOINTERFACE, 0, "IOleObject (exposed, not listed)"},
            {&IID_IClassFactory, E_NOINTERFACE, 0, "IClassFactory (not exposed)"},
        };
        for (const Get& g : gets) {
            sup = en = 9;
            HRESULT hr = os->GetInterfaceSafetyOptions(*g.iid, &sup, &en);
            Check((std::string("GetInterfaceSafetyOptions ") + g.name).c_str(),
                  hr == g.hr && sup == 3 && en == g.enabled);
        }
        Check("GetInterfaceSafetyOptions with a null pointer: E_POINTER",
              os->GetInterfaceSafetyOptions(IID_IDispatch, nullptr, &en) == E_POINTER);
        struct Set {
            const IID* iid;
            DWORD mask, enabled;
            HRESULT hr;
            const char* name;
        } sets[] = {
            {&IID_IDispatch, 1, 1, S_OK, "IDispatch 1/1"},
            {&IID_IDispatch, 3, 3, E_FAIL, "IDispatch 3/3"},
            {&IID_IDispatch, 1, 0, E_FAIL, "IDispatch 1/0"},
            {&IID_IDispatch, 0, 0, S_OK, "IDispatch 0/0"},
            {&IID_IPersistPropertyBag, 2, 2, S_OK, "IPersistPropertyBag 2/2"},
            {&IID_IPersistStreamInit, 1, 1, E_FAIL, "IPersistStreamInit 1/1"},
            {&IID_IOleObject, 1, 1, E_FAIL, "IOleObject 1/1"},
            {&IID_IClassFactory, 0, 0, S_OK, "IClassFactory 0/0"},
            {&IID_IClassFactory, 1, 1, E_FAIL, "IClassFactory 1/1"},
        };
        for (const Set& s : sets)
            Check((std::string("SetInterfaceSafetyOptions ") + s.name).c_str(),
                  os->SetInterfaceSafetyOptions(*s.iid, s.mask, s.enabled) == s.hr);
        os->Release();
    }

    // class information, the object's own facts
    IProvideClassInfo2* pci = Query<IProvideClassInfo2>(unk, IID_IProvideClassInfo2);
    GUID src{};
    ITypeInfo* ci = nullptr;
    TYPEATTR* ca = nullptr;
    Check("default source interface: _DSonmarRMEvents",
          pci && SUCCEEDED(pci->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &src)) &&
              IsEqualGUID(src, DIID__DSonmarRMEvents));
    Check("class information: the SonmarRM coclass", pci && SUCCEEDED(pci->GetClassInfo(&ci)) &&
                                                         SUCCEEDED(ci->GetTypeAttr(&ca)) &&
                                                         IsEqualGUID(ca->guid, CLSID_SonmarRM));
    if (ca)
        ci->ReleaseTypeAttr(ca);
    if (ci)
        ci->Release();
    if (pci)
        pci->Release();

    IOleObject* ole = Query<IOleObject>(unk, IID_IOleObject);
    DWORD misc = 0;
    LPOLESTR type = nullptr;
    Check("MiscStatus 0x20191", ole && SUCCEEDED(ole->GetMiscStatus(DVASPECT_CONTENT, &misc)) && misc == 0x20191);
    Check("user type: SonmarRM Control", ole && SUCCEEDED(ole->GetUserType(USERCLASSTYPE_FULL, &type)) && type &&
                                             wcscmp(type, L"SonmarRM Control") == 0);
    CoTaskMemFree(type);
    IEnumOLEVERB* verbs = nullptr;
    OLEVERB verb{};
    ULONG got = 0;
    Check("one verb: properties", ole && SUCCEEDED(ole->EnumVerbs(&verbs)) && verbs->Next(1, &verb, &got) == S_OK &&
                                      verb.lVerb == OLEIVERB_PROPERTIES && verbs->Next(1, &verb, &got) == S_FALSE);
    if (verbs)
        verbs->Release();

    ISpecifyPropertyPages* spp = Query<ISpecifyPropertyPages>(unk, IID_ISpecifyPropertyPages);
    CAUUID pages{};
    bool pageOk = spp && SUCCEEDED(spp->GetPages(&pages)) && pages.cElems == 1;
    IPropertyPage* page = nullptr;
    PROPPAGEINFO ppi{};
    ppi.cb = sizeof ppi;
    if (pageOk)
        pageOk = SUCCEEDED(CoCreateInstance(pages.pElems[0], nullptr, CLSCTX_INPROC_SERVER, IID_IPropertyPage,
                                            reinterpret_cast<void**>(&page))) &&
                 SUCCEEDED(page->GetPageInfo(&ppi)) && ppi.pszTitle && wcscmp(ppi.pszTitle, L"General") == 0 &&
                 page->IsPageDirty() == S_FALSE;
    Check("one property page, created from its class, nothing to edit", pageOk);
    if (ppi.pszTitle)
        CoTaskMemFree(ppi.pszTitle);
    if (page)
        page->Release();
    CoTaskMemFree(pages.pElems);
    if (spp)
        spp->Release();

    // persistence: a version stamp 1.0 and the extent
    SIZEL ext{5000, 1000};
    ole->SetExtent(DVASPECT_CONTENT, &ext);
    IPersistStreamInit* psi = Query<IPersistStreamInit>(unk, IID_IPersistStreamInit);
    IStream* stream = nullptr;
    CreateStreamOnHGlobal(nullptr, TRUE, &stream);
    bool streamOk = psi && SUCCEEDED(psi->Save(stream, TRUE));
    STATSTG st{};
    LONG data[3] = {};
    LARGE_INTEGER zero{};
    streamOk = streamOk && SUCCEEDED(stream->Stat(&st, STATFLAG_NONAME)) && st.cbSize.QuadPart == 12 &&
               SUCCEEDED(stream->Seek(zero, STREAM_SEEK_SET, nullptr)) && SUCCEEDED(stream->Read(data, 12, nullptr)) &&
               data[0] == 0x00010000 && data[1] == 5000 && data[2] == 1000;
    Check("IPersistStreamInit saves the version 1.0 stamp and the extent", streamOk);
    stream->Release();
    if (psi)
        psi->Release();
    IPersistPropertyBag* ppb = Query<IPersistPropertyBag>(unk, IID_IPersistPropertyBag);
    Bag bag, in;
    in.entries = {{L"_ExtentX", 3000}, {L"_ExtentY", 700}};
    SIZEL back{};
    Check("IPersistPropertyBag: saved stamp, loaded extent",
          ppb && SUCCEEDED(ppb->Save(&bag, TRUE, TRUE)) && bag.Get(L"_Version") == 0x10000 &&
              bag.Get(L"_ExtentX") == 5000 && SUCCEEDED(ppb->InitNew()) && SUCCEEDED(ppb->Load(&in, nullptr)) &&
              SUCCEEDED(ole->GetExtent(DVASPECT_CONTENT, &back)) && back.cx == 3000 && back.cy == 700);
    if (ppb)
        ppb->Release();

    // drawing: a white box with an inscribed black-edged ellipse
    IViewObject* vo = Query<IViewObject>(unk, IID_IViewObject);
    Canvas canvas(40, 20);
    RECTL rc{0, 0, 40, 20};
    bool drawOk =
        vo && SUCCEEDED(vo->Draw(DVASPECT_CONTENT, -1, nullptr, nullptr, nullptr, canvas.Dc(), &rc, nullptr, nullptr, 0));
    auto px = [&](int x, int y) { return canvas.Pixel(x, y); };
    Check("IViewObject::Draw: white corners and middle, black ellipse edge",
          drawOk && px(0, 0) == 0xffffff && px(39, 19) == 0xffffff && px(20, 10) == 0xffffff && px(0, 10) == 0 &&
              px(20, 0) == 0);
    if (vo)
        vo->Release();

    // in-place activation in a container's window
    HWND parent = ContainerWindow(L"rmclient");
    if (parent) {
        Site site(parent, RECT{10, 10, 110, 60});
        ole->SetClientSite(&site);
        HRESULT hr = ole->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, &site, 0, parent, nullptr);
        IOleInPlaceObject* ipo = Query<IOleInPlaceObject>(unk, IID_IOleInPlaceObject);
        HWND child = nullptr;
        RECT wr{};
        bool inPlaceOk = SUCCEEDED(hr) && ipo && SUCCEEDED(ipo->GetWindow(&child)) && GetParent(child) == parent &&
                         site.activated == 1;
        RECT moved{20, 30, 220, 130};
        inPlaceOk = inPlaceOk && SUCCEEDED(ipo->SetObjectRects(&moved, &moved)) && GetWindowRect(child, &wr) &&
                    wr.right - wr.left == 200 && wr.bottom - wr.top == 100;
        Check("in-place activation: a child window of the container's, moved by SetObjectRects", inPlaceOk);
        if (ipo) {
            ipo->InPlaceDeactivate();
            Check("in-place deactivation destroys the window", !IsWindow(child) && site.deactivated == 1);
            ipo->Release();
        }
        ole->SetClientSite(nullptr);

        DialogCloser closer(L"About SonmarRM Control");
        VARIANT ar;
        HRESULT about = Call(d, L"AboutBox", {}, &ar);
        const std::string texts = closer.Finish();
        Check("AboutBox shows its dialog and returns when it is closed",
              SUCCEEDED(about) && texts.find("SonmarRM Control, Version 1.0") != std::string::npos);
        DestroyWindow(parent);
    } else {
        Check("a container window (the null display driver)", false);
    }
    ole->Close(OLECLOSE_NOSAVE);
    ole->Release();
    d->Release();
    ULONG left = unk->Release();
    Check("the last reference frees the control", left == 0);
}

int Run(int argc, char** argv)
{
    IUnknown* unk = CreateControl();
    IDispatch* d = unk ? Query<IDispatch>(unk, IID_IDispatch) : nullptr;
    if (!d) {
        printf("no control\n");
        return 2;
    }
    PlayWatch::Install(GetModuleHandleW(L"SonmarRM.ocx"));
    for (int i = 2; i < argc; ++i) {
        std::string step = argv[i];
        VARIANT r;
        HRESULT hr = S_OK;
        std::string shown;
        if (WaitStep(argc, argv, i)) {
            continue;
        } else if (step == "init" && i + 2 < argc) {
            hr = Call(d, L"MonInit", {argv[i + 1], argv[i + 2]}, &r);
            shown = std::string("MonInit(") + argv[i + 1] + "," + argv[i + 2] + ")";
            i += 2;
        } else if ((step == "start" || step == "stop") && i + 1 < argc) {
            hr = Call(d, step == "start" ? L"MonStart" : L"MonStop", {argv[i + 1]}, &r);
            shown = std::string(step == "start" ? "MonStart(" : "MonStop(") + argv[i + 1] + ")";
            i += 1;
        } else if (step == "final") {
            hr = Call(d, L"MonFinal", {}, &r);
            shown = "MonFinal()";
        } else if (step == "sleep" && i + 1 < argc) {
            Sleep(static_cast<DWORD>(atoi(argv[++i])));
            continue;
        } else {
            printf("bad step %s\n", step.c_str());
            return 2;
        }
        if (FAILED(hr) || V_VT(&r) != VT_UI4)
            printf("%s failed 0x%08lx\n", shown.c_str(), static_cast<unsigned long>(hr));
        else
            printf("%s = %lu\n", shown.c_str(), static_cast<unsigned long>(V_UI4(&r)));
        fflush(stdout);
    }
    HMODULE module = GetModuleHandleW(L"SonmarRM.ocx");
    const int listening = ControlThreads(module);
    d->Release();
    unk->Release();
    printf("control threads %d then %d, port 5800 %s\n", listening, ControlThreads(module),
           PortsFree({5800}) ? "free" : "taken");
    return 0;
}

// A thread that, for each socket it is given, receives until a receive fails, counting what it
// got, then tells so.
struct Receiver {
    std::unique_ptr<listencore::UdpSocket> udp;
    std::atomic<long> got{0};
    std::atomic<bool> quit{false};
    HANDLE go = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE thread = nullptr;
    static DWORD WINAPI Run(LPVOID p)
    {
        auto* r = static_cast<Receiver*>(p);
        char buf[256];
        while (WaitForSingleObject(r->go, INFINITE) == WAIT_OBJECT_0 && !r->quit.load()) {
            while (r->udp->ReceiveFrom(buf, sizeof buf, nullptr) >= 0)
                ++r->got;
            SetEvent(r->done);
        }
        return 0;
    }
};

// Datagrams to some ports in turn from a thread of its own, as fast as they go, while on.
struct Flood {
    std::vector<u_short> ports;
    std::atomic<bool> on{false}, quit{false};
    HANDLE go = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE idle = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    static DWORD WINAPI Run(LPVOID p)
    {
        auto* f = static_cast<Flood*>(p);
        SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        while (WaitForSingleObject(f->go, INFINITE) == WAIT_OBJECT_0 && !f->quit.load()) {
            for (size_t i = 0; f->on.load(); ++i) {
                to.sin_port = htons(f->ports[i % f->ports.size()]);
                sendto(s, "0123456789abcdef", 16, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            }
            SetEvent(f->idle);
        }
        closesocket(s);
        return 0;
    }
};

// Interrupt from another thread must end the receive loop wherever its thread stands. Each
// round, 8 receivers kept busy by a stream of datagrams are held (suspended) at random points of
// their loops, so some also between the interrupted check and the receive call, while Interrupt
// runs and other sockets are made: a socket closed by then would give its handle to one of
// those, and a receive on that handle never ends. A receive loop that has not ended 10 s after
// being let go counts as never ending. First, a receive that waits for nothing is ended: it was
// waiting only if it took the empty datagram Interrupt sends to the socket; one still queued
// means the receive had not begun yet (a busy machine), and that case is tried again.
int Interrupts(int rounds)
{
    constexpr int kReceivers = 8;
    auto net = listencore::MakeSocketNetwork();
    Receiver rs[kReceivers];
    Flood flood;
    flood.ports.resize(kReceivers);
    for (Receiver& r : rs)
        r.thread = CreateThread(nullptr, 0, Receiver::Run, &r, 0, nullptr);
    HANDLE flooder = CreateThread(nullptr, 0, Flood::Run, &flood, 0, nullptr);
    auto give = [&](Receiver& r) {
        r.udp = net->OpenUdp();
        r.got.store(0);
        if (!r.udp || !r.udp->Bind(0))
            return false;
        SetEvent(r.go);
        return true;
    };

    auto queued = [](uintptr_t s) {
        fd_set fds;
        FD_ZERO(&fds);
        FD_SET(static_cast<SOCKET>(s), &fds);
        timeval now{0, 0};
        return select(0, &fds, nullptr, nullptr, &now) == 1;
    };
    bool ended = true, waited = false;
    for (int attempt = 1; attempt <= 100 && ended && !waited; ++attempt) {
        if (!give(rs[0])) {
            Check("a UDP socket bound", false);
            return 1;
        }
        Sleep(attempt < 10 ? 100 * attempt : 1000);
        rs[0].udp->Interrupt();
        ended = WaitForSingleObject(rs[0].done, 10000) == WAIT_OBJECT_0;
        waited = ended && !queued(rs[0].udp->Native());
        rs[0].udp->Close();
    }
    Check("Interrupt ends a receive that waits for a datagram", ended && waited);

    srand(GetCurrentProcessId());
    volatile int spun = 0;
    int round = 0;
    for (; round < rounds && ended; ++round) {
        for (int i = 0; i < kReceivers; ++i) {
            if (!give(rs[i])) {
                Check("UDP sockets bound", false);
                return 1;
            }
            flood.ports[i] = rs[i].udp->LocalPort();
        }
        flood.on.store(true);
        SetEvent(flood.go);
        for (Receiver& r : rs)
            for (int t = 0; r.got.load() < 5 && t < 10000; ++t)
                Sleep(1);
        for (Receiver& r : rs) {
            for (int spin = rand() % 20000; spin > 0; --spin)
                spun = spun + 1;
            SuspendThread(r.thread);
        }
        flood.on.store(false);
        WaitForSingleObject(flood.idle, INFINITE);
        for (Receiver& r : rs)
            r.udp->Interrupt();
        SOCKET taken[4 * kReceivers];
        for (SOCKET& s : taken)
            s = socket(AF_INET, SOCK_DGRAM, 0);
        for (Receiver& r : rs)
            ResumeThread(r.thread);
        for (Receiver& r : rs)
            ended = WaitForSingleObject(r.done, 10000) == WAIT_OBJECT_0 && ended;
        // a receive caught on one of them is let go
        for (SOCKET s : taken)
            closesocket(s);
        for (Receiver& r : rs)
            if (!ended)
                WaitForSingleObject(r.done, 10000);
        for (Receiver& r : rs)
            r.udp->Close();
    }
    Check("Interrupt ends busy receives held anywhere in their loops (" + std::to_string(round) + " rounds of " +
              std::to_string(kReceivers) + ")",
          ended);
    for (Receiver& r : rs) {
        r.quit.store(true);
        SetEvent(r.go);
        if (WaitForSingleObject(r.thread, 10000) != WAIT_OBJECT_0)
            TerminateThread(r.thread, 1);
    }
    flood.quit.store(true);
    SetEvent(flood.go);
    WaitForSingleObject(flooder, INFINITE);
    return g_failed;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && strcmp(argv[1], "interrupts") == 0)
        return Interrupts(atoi(argv[2]));
    return ContainerMain(argc, argv, &Checks, &Run);
}
