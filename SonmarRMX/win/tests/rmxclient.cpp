// rmxclient: a C++ container of a SonmarRMX control, run under wine by the end-to-end tests
// (built once per edition; TDMGSM for SonmarRMXTdmGsm).
//
//   rmxclient checks         the control's COM surface: dispatch ids, the dual interface
//                            (type information, the same calls through the vtable), the form's
//                            properties, class information, and the form's events arriving at
//                            a connected sink while the control sits in a container's window;
//                            one "ok"/"FAIL" line each, exit status 1 when any failed
//   rmxclient module FILE    what FILE holds, without running it (any word size): machine,
//                            version resources, type library, and whether that registers
//   rmxclient acm IN OUT     ACMC's conversion alone: GSM 6.10 blocks of IN to PCM in OUT
//   rmxclient run STEP...    method calls through IDispatch, as a page's script makes them:
//                            init IP PORT, start EXT, stop EXT, final, flag N (Orvanta),
//                            vstart EXT (MonStart through the vtable), sleep MS; each prints
//                            "Name(args) = result"; and the waits for what the control played
//                            or for the test (played MS SECS, drained SECS, await FILE SECS:
//                            testcontainer.h); at the end the control is released and
//                            "control threads N then M, ports free|taken" tells whether its
//                            threads and UDP sockets are gone
#include <winsock2.h>
#include <windows.h>
#include <ocidl.h>
#include <olectl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ACM.h"
#include "SonmarRMX_h.h"
#include "scripthost.h"
#include "testcontainer.h"

using namespace testcontainer;

namespace {

#ifdef TDMGSM
constexpr wchar_t kProgId[] = L"SonmarRMXTdmGsm.SonmarRMX";
#else
constexpr wchar_t kProgId[] = L"SonmarRM.SonmarRMX";
#endif

// Creates the control from this edition's ProgID, with CLSID_SonmarRMX as the class it must be.
IUnknown* CreateControl()
{
    return testcontainer::CreateControl(kProgId, CLSID_SonmarRMX);
}

// Records the event ids it gets; OnKeyPress turns 'a' into 'b'.
class Sink final : public IDispatch {
public:
    // Answers for the event interface as well as IDispatch, so the connection point accepts this
    // object as a sink.
    STDMETHODIMP QueryInterface(REFIID iid, void** out) override
    {
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch) || IsEqualIID(iid, DIID_ISonmarRMXEvents)) {
            *out = this;
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // The sink lives on Checks' stack and is never deleted, so both counts are fixed nonzero
    // numbers.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP GetTypeInfoCount(UINT* n) override
    {
        *n = 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT*, EXCEPINFO*, UINT*) override
    {
        ids.push_back(id);
        // 207 is OnKeyPress, whose one argument is a VT_I2 by reference; writing 'b' through that
        // reference lets the control see the replaced key.
        if (id == 207 && p && p->cArgs == 1 && V_VT(&p->rgvarg[0]) == (VT_I2 | VT_BYREF)) {
            key = *V_I2REF(&p->rgvarg[0]);
            if (key == 'a')
                *V_I2REF(&p->rgvarg[0]) = 'b';
        }
        return S_OK;
    }
    // Counts how often id was received, e.g. ids {203, 201, 202, 202} give Count(202) = 2.
    int Count(DISPID id) const
    {
        int n = 0;
        for (DISPID x : ids)
            n += x == id;
        return n;
    }
    std::vector<DISPID> ids;
    SHORT key = 0;
};

// ---------------------------------------------------------------- checks

#ifndef TDMGSM
// SonmarRMXOrvanta's drawing path, through messages to the form's window as a sender would
// make them: WM_COPYDATA with the tag 100 and a TDrawInfo (160 bytes: 80 samples of 16-bit PCM,
// then the channel flag, 32-bit) draws on PaintBox1; the socket message 0x401 finds no socket.
void DrawingPath(HWND form)
{
    // The paint box is found by class and window name as a direct child of the form's window.
    HWND box = FindWindowExW(form, nullptr, L"TPaintBox", L"PaintBox1");
    RECT br{};
    Check("PaintBox1: a hidden 200 x 50 child of the form",
          box && !IsWindowVisible(box) && GetClientRect(box, &br) && br.right == 200 && br.bottom == 50);
    if (!box)
        return;
    // Builds the 164-byte record: the 80 samples fill bytes 0 to 159, with the first sample set
    // apart from the rest, and the 32-bit channel goes at offset 160; size is passed separately so
    // a wrong length can be sent.
    auto draw = [&](ULONG_PTR tag, int16_t first, int16_t rest, int32_t channel, DWORD size) {
        BYTE info[164] = {};
        for (int i = 0; i < 80; ++i) {
            const int16_t v = i == 0 ? first : rest;
            memcpy(info + 2 * i, &v, 2);
        }
        memcpy(info + 160, &channel, 4);
        COPYDATASTRUCT cds{tag, size, info};
        return SendMessageW(form, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds));
    };
    // the box as the window shows it, 0x00RRGGBB
    auto pixels = [&] {
        // Has the box paint its client area into a 200 x 50 canvas and copies it row by row, so
        // pixel (x, y) sits at index y * 200 + x.
        Canvas canvas(200, 50);
        SendMessageW(box, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(canvas.Dc()), PRF_CLIENT);
        std::vector<DWORD> px(200 * 50);
        for (int y = 0; y < 50; ++y)
            for (int x = 0; x < 200; ++x)
                px[y * 200 + x] = canvas.Pixel(x, y);
        return px;
    };
    // True only when all 200 pixels of row y have the given color.
    auto row = [](const std::vector<DWORD>& px, int y, DWORD color) {
        for (int x = 0; x < 200; ++x)
            if (px[y * 200 + x] != color)
                return false;
        return true;
    };
    std::vector<DWORD> px = pixels();
    Check("PaintBox1 is black before anything is drawn", row(px, 0, 0) && row(px, 24, 0) && row(px, 49, 0));
    // All 80 samples are 0 on channel 0; row 24 is the middle of the 50 rows.
    LRESULT drawn = draw(100, 0, 0, 0, 164);
    px = pixels();
    Check("tag 100, silence on the first channel: a lime line across the middle row, black above and below",
          drawn == TRUE && row(px, 24, 0x00FF00) && row(px, 0, 0) && row(px, 49, 0));
    drawn = draw(100, 32767, 32767, 1, 164);
    px = pixels();
    Check("full scale on the second channel: a yellow line along the top, the earlier line gone",
          drawn == TRUE && row(px, 0, 0xFFFF00) && row(px, 24, 0));
    // Adds the two results: the sum is FALSE when both calls return 0, and the earlier yellow top
    // row must still be there.
    drawn = draw(100, -32768, -32768, 0, 163) + draw(99, -32768, -32768, 0, 164);
    Check("another tag or a record of another size draws nothing", drawn == FALSE && row(pixels(), 0, 0xFFFF00));
    drawn = draw(100, 32767, -32768, 0, 164);
    px = pixels();
    // Sample 0 is 32767 and the rest are -32768: px[0] is (0, 0) at the top left, px[49 * 200 +
    // 199] is (199, 49) at the bottom right, and px[25 * 200 + 1] is (1, 25), a point of the
    // joining line in column 1.
    Check("a step from the top to the bottom: the line joins them in the first columns",
          px[0] == 0x00FF00 && px[49 * 200 + 199] == 0x00FF00 && px[25 * 200 + 1] == 0x00FF00);
    // MAKELPARAM(FD_READ, 0) packs the event in the low word and error 0 in the high word, as
    // WinSock's window notifications do; IsWindow shows the form survived it.
    Check("the socket message 0x401 reads from no socket and returns 0",
          SendMessageW(form, 0x401, 0, MAKELPARAM(FD_READ, 0)) == 0 && IsWindow(form));
}
#endif

void Checks()
{
    IUnknown* unk = CreateControl();
    Check("the ProgID names the class and the class is created", unk != nullptr);
    if (!unk)
        return;
    IDispatch* d = Query<IDispatch>(unk, IID_IDispatch);
    ISonmarRMX* rmx = Query<ISonmarRMX>(unk, IID_ISonmarRMX);
    // With a dual interface, ISonmarRMX derives from IDispatch, so both queries must yield the
    // same pointer.
    Check("IDispatch and ISonmarRMX are the same interface", d && rmx && static_cast<IDispatch*>(rmx) == d);
    if (!d || !rmx)
        return;

    struct Name {
        const wchar_t* name;
        DISPID id;
    } names[] = {
        {L"Visible", 201}, {L"AutoScroll", 202}, {L"AutoSize", 203}, {L"AxBorderStyle", 204}, {L"Caption", -518},
        {L"Color", -501}, {L"Font", -512}, {L"KeyPreview", 205}, {L"PixelsPerInch", 206}, {L"PrintScale", 207},
        {L"Scaled", 208}, {L"Active", 209}, {L"DropTarget", 210}, {L"HelpFile", 211}, {L"ScreenSnap", 212},
        {L"SnapBuffer", 213}, {L"DoubleBuffered", 214}, {L"AlignDisabled", 215}, {L"VisibleDockClientCount", 216},
        {L"Enabled", -514}, {L"MonInit", 217}, {L"MonFinal", 218}, {L"MonStart", 219}, {L"MonStop", 220},
#ifdef TDMGSM
        {L"ListenFlag", DISPID_UNKNOWN}, {L"SetWidth", DISPID_UNKNOWN},
#else
        {L"ListenFlag", 221}, {L"SetDisplay", 222}, {L"SetWidth", 223}, {L"SetHeight", 224},
#endif
    };
    bool idsOk = true;
    // On a mismatch IdOf is called again to print the id actually found; in the TDMGSM edition,
    // DISPID_UNKNOWN is expected for names that edition lacks.
    for (const Name& n : names) {
        if (IdOf(d, n.name) != n.id) {
            printf("     %ls: %ld\n", n.name, static_cast<long>(IdOf(d, n.name)));
            idsOk = false;
        }
    }
    Check("dispatch ids of every member", idsOk);

    ITypeInfo* ti = nullptr;
    TYPEATTR* ta = nullptr;
    // Short-circuited, ta is set only when GetTypeAttr succeeded, which is why the release below
    // checks it.
    bool dual = SUCCEEDED(d->GetTypeInfo(0, 0, &ti)) && SUCCEEDED(ti->GetTypeAttr(&ta)) &&
                IsEqualGUID(ta->guid, IID_ISonmarRMX) && (ta->wTypeFlags & TYPEFLAG_FDUAL);
    Check("type information: ISonmarRMX, dual", dual);
    if (ta)
        ti->ReleaseTypeAttr(ta);
    if (ti)
        ti->Release();

    // properties through IDispatch and through the vtable
    VARIANT r;
    Check("Caption: SonmarRMX", SUCCEEDED(Call(d, L"Caption", {}, &r, DISPATCH_PROPERTYGET)) && V_VT(&r) == VT_BSTR &&
                                    wcscmp(V_BSTR(&r), L"SonmarRMX") == 0);
    VariantClear(&r);
    OLE_COLOR color = 0;
#ifdef TDMGSM
    // The high bit marks an OLE_COLOR as a system color index; 0x0F is COLOR_BTNFACE.
    Check("Color: the button face", SUCCEEDED(rmx->get_Color(&color)) && color == 0x8000000F);
#else
    Check("Color: gray", SUCCEEDED(rmx->get_Color(&color)) && color == 0x808080);
#endif
    VARIANT_BOOL vb = VARIANT_FALSE;
    Check("Enabled and Visible read true", SUCCEEDED(rmx->get_Enabled(&vb)) && vb == VARIANT_TRUE &&
                                               SUCCEEDED(rmx->get_Visible(&vb)) && vb == VARIANT_TRUE);
    LONG snap = 0;
    // Written by name through IDispatch and read through the vtable, which shows both paths reach
    // the same storage.
    Check("SnapBuffer written through IDispatch reads back through the vtable",
          SUCCEEDED(PutLong(d, L"SnapBuffer", 7)) && SUCCEEDED(rmx->get_SnapBuffer(&snap)) && snap == 7);
    IFontDisp* font = nullptr;
    Check("Font: a font object", SUCCEEDED(rmx->get_Font(&font)) && font);
    if (font)
        font->Release();
    Check("Active is read only", FAILED(PutLong(d, L"Active", 1)));
#ifndef TDMGSM
    LONG flag = -1;
    Check("ListenFlag before MonStart only stores", SUCCEEDED(PutLong(d, L"ListenFlag", 2)) &&
                                                      SUCCEEDED(rmx->get_ListenFlag(&flag)) && flag == 2);
    Check("SetDisplay succeeds", SUCCEEDED(rmx->SetDisplay(3)));
#endif
    // MonFinal with no MonInit before it must still succeed.
    Check("MonFinal without MonInit succeeds", SUCCEEDED(Call(d, L"MonFinal", {}, &r)));
    Check("MonStart without an argument: DISP_E_BADPARAMCOUNT or a missing one",
          FAILED(Call(d, L"MonStart", {}, &r)));

    IProvideClassInfo2* pci = Query<IProvideClassInfo2>(unk, IID_IProvideClassInfo2);
    GUID src{};
    Check("default source interface: ISonmarRMXEvents", pci && SUCCEEDED(pci->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &src)) &&
                                                           IsEqualGUID(src, DIID_ISonmarRMXEvents));
    if (pci)
        pci->Release();
    IOleObject* ole = Query<IOleObject>(unk, IID_IOleObject);
    DWORD misc = 0;
    // The same MiscStatus value RmxModule.cpp registers for the class.
    Check("MiscStatus 0x12000", ole && SUCCEEDED(ole->GetMiscStatus(DVASPECT_CONTENT, &misc)) && misc == 0x12000);
    SIZEL ext{};
#ifdef TDMGSM
    const LONG w = 160, h = 114;
#else
    const LONG w = 207, h = 84;
#endif
    // The extent is in HIMETRIC, pixels times 2540 / 96: for the 207-pixel width, MulDiv(207,
    // 2540, 96) = 5477.
    Check("extent: the form's size", ole && SUCCEEDED(ole->GetExtent(DVASPECT_CONTENT, &ext)) &&
                                         ext.cx == MulDiv(w, 2540, 96) && ext.cy == MulDiv(h, 2540, 96));

    // events, with the control in a container's window
    IConnectionPointContainer* cpc = Query<IConnectionPointContainer>(unk, IID_IConnectionPointContainer);
    IConnectionPoint* cp = nullptr;
    Sink sink;
    DWORD cookie = 0;
    Check("a sink connects to ISonmarRMXEvents", cpc && SUCCEEDED(cpc->FindConnectionPoint(DIID_ISonmarRMXEvents, &cp)) &&
                                                     SUCCEEDED(cp->Advise(&sink, &cookie)));
    HWND parent = ContainerWindow(L"rmxclient");
    // The site's rectangle is 207 x 84 pixels, the size of the non-TDMGSM form.
    Site site(parent, RECT{10, 10, 217, 94});
    ole->SetClientSite(&site);
    // A failed DoVerb is only printed; the next Check fails if it left no form window.
    HRESULT verbHr = ole->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, &site, 0, parent, nullptr);
    if (FAILED(verbHr))
        printf("     DoVerb: 0x%08lx\n", static_cast<unsigned long>(verbHr));
    IOleInPlaceObject* ipo = Query<IOleInPlaceObject>(unk, IID_IOleInPlaceObject);
    HWND form = nullptr;
    if (ipo)
        ipo->GetWindow(&form);
    Check("in place: the form's window in the container's", form && GetParent(form) == parent);
    // In-place activation creates the form, so OnCreate (203) must have fired exactly once by now.
    Check("OnCreate when the form is made", sink.Count(203) == 1);
    // UI activation is a separate verb; only after it do OnActivate (201) and Active read true.
    ole->DoVerb(OLEIVERB_UIACTIVATE, nullptr, &site, 0, parent, nullptr);
    Check("OnActivate, and Active reads true", sink.Count(201) == 1 && SUCCEEDED(rmx->get_Active(&vb)) && vb == VARIANT_TRUE);
    if (form) {
        // A down and an up at the same point make one click; the double click is then sent on its
        // own.
        SendMessageW(form, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5));
        SendMessageW(form, WM_LBUTTONUP, 0, MAKELPARAM(5, 5));
        Check("OnClick", sink.Count(202) == 1);
        SendMessageW(form, WM_LBUTTONDBLCLK, MK_LBUTTON, MAKELPARAM(5, 5));
        Check("OnDblClick", sink.Count(204) == 1);
        // lParam 1 is a repeat count of one.
        SendMessageW(form, WM_CHAR, 'a', 1);
        Check("OnKeyPress with the key, by reference", sink.Count(207) == 1 && sink.key == 'a');
        RedrawWindow(form, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
        // At least one paint, since a redraw may paint more than once.
        Check("OnPaint", sink.Count(208) >= 1);
#ifndef TDMGSM
        DrawingPath(form);
#endif
        // the same events at a page's script (JScript), which reads the control back
        ScriptHost page;
        // The script's handlers are found as rmx_EventName, matching the name "rmx" the control is
        // given here.
        const bool started = page.Start(unk, L"rmx",
                                        L"var log = [];\n"
                                        L"function rmx_OnClick() { log.push('click ' + rmx.Caption); }\n"
                                        L"function rmx_OnDblClick() { log.push('dblclick'); }\n"
                                        L"function rmx_OnKeyPress(key) { log.push('key ' + key); }\n");
        // The Sink is still connected, so it also receives these events; none of its counts for
        // these ids is checked again.
        SendMessageW(form, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5));
        SendMessageW(form, WM_LBUTTONUP, 0, MAKELPARAM(5, 5));
        SendMessageW(form, WM_LBUTTONDBLCLK, MK_LBUTTON, MAKELPARAM(5, 5));
        SendMessageW(form, WM_CHAR, 'x', 1);
        const std::string log = page.Eval(L"log.join(',')");
        if (!page.errors.empty() || log.empty())
            printf("     script: %s %s\n", log.c_str(), page.errors.c_str());
        Check("JScript under a script host: OnClick, OnDblClick and OnKeyPress reach the page's functions",
              started && log == "click SonmarRMX,dblclick,key 120" && page.errors.empty());
        page.End();
    }
#ifndef TDMGSM
    // The new size must reach the site's position rectangle, and the extent becomes MulDiv(300,
    // 2540, 96) = 7938.
    Check("SetWidth and SetHeight resize the form and tell the container",
          SUCCEEDED(rmx->SetWidth(300)) && SUCCEEDED(rmx->SetHeight(120)) && site.posRect.right - site.posRect.left == 300 &&
              site.posRect.bottom - site.posRect.top == 120 && SUCCEEDED(ole->GetExtent(DVASPECT_CONTENT, &ext)) &&
              ext.cx == MulDiv(300, 2540, 96));
#endif
    if (ipo) {
        // UI deactivation comes first and gives OnDeactivate (206); in-place deactivation then
        // removes the window and gives OnDestroy (205).
        ipo->UIDeactivate();
        Check("OnDeactivate", sink.Count(206) == 1);
        ipo->InPlaceDeactivate();
        Check("OnDestroy when the form's window goes", sink.Count(205) == 1 && !IsWindow(form));
        ipo->Release();
    }
    if (cp) {
        cp->Unadvise(cookie);
        cp->Release();
    }
    if (cpc)
        cpc->Release();
    // The client site is cleared before the container's window is destroyed, and Close comes
    // before the last Releases.
    ole->SetClientSite(nullptr);
    DestroyWindow(parent);
    ole->Close(OLECLOSE_NOSAVE);
    ole->Release();
    rmx->Release();
    d->Release();
    // Release returns 0 only when no other reference remains, which is why every queried interface
    // was released above.
    Check("the last reference frees the control", unk->Release() == 0);
}

int Run(int argc, char** argv)
{
    // Without both interfaces nothing can run, so the program exits with status 2.
    IUnknown* unk = CreateControl();
    IDispatch* d = unk ? Query<IDispatch>(unk, IID_IDispatch) : nullptr;
    ISonmarRMX* rmx = unk ? Query<ISonmarRMX>(unk, IID_ISonmarRMX) : nullptr;
    if (!d || !rmx) {
        printf("no control\n");
        return 2;
    }
    PlayWatch::Install(GetModuleHandleW(RMX_MODULE_NAME));
    // Steps start at argv[2] after the word "run"; each branch moves i past its own arguments, and
    // a step missing an argument falls through to "bad step" with exit status 2.
    for (int i = 2; i < argc; ++i) {
        std::string step = argv[i];
        VARIANT r;
        VariantInit(&r);
        if (WaitStep(argc, argv, i)) {
            continue;
        } else if (step == "init" && i + 2 < argc) {
            // the control's message boxes are read and closed
            DialogCloser boxes(L"SonmarRMX");
            HRESULT hr = Call(d, L"MonInit", {argv[i + 1], argv[i + 2]}, &r);
            const std::string shown = boxes.Finish();
            printf("MonInit(%s,%s) = %s\n", argv[i + 1], argv[i + 2], SUCCEEDED(hr) ? "ok" : "failed");
            if (!shown.empty())
                printf("message: %s\n", shown.c_str());
            i += 2;
        } else if (step == "start" && i + 1 < argc) {
            HRESULT hr = Call(d, L"MonStart", {argv[i + 1]}, &r);
            // The value MonStart returns comes back in r as VT_I4; anything else prints the
            // HRESULT.
            if (SUCCEEDED(hr) && V_VT(&r) == VT_I4)
                printf("MonStart(%s) = %ld\n", argv[i + 1], static_cast<long>(V_I4(&r)));
            else
                printf("MonStart(%s) failed 0x%08lx\n", argv[i + 1], static_cast<unsigned long>(hr));
            i += 1;
        } else if (step == "vstart" && i + 1 < argc) {
            LONG ret = -1;
            BSTR ext = Wide(argv[i + 1]);
            // The vtable path takes a BSTR that is freed here; ret keeps -1 if the call never
            // writes it.
            HRESULT hr = rmx->MonStart(ext, &ret);
            SysFreeString(ext);
            printf("MonStart(%s) = %ld%s\n", argv[i + 1], static_cast<long>(ret), SUCCEEDED(hr) ? "" : " failed");
            i += 1;
        } else if (step == "stop" && i + 1 < argc) {
            HRESULT hr = Call(d, L"MonStop", {argv[i + 1]}, &r);
            printf("MonStop(%s) = %s\n", argv[i + 1], SUCCEEDED(hr) ? "ok" : "failed");
            i += 1;
        } else if (step == "final") {
            HRESULT hr = Call(d, L"MonFinal", {}, &r);
            printf("MonFinal() = %s\n", SUCCEEDED(hr) ? "ok" : "failed");
        } else if (step == "flag" && i + 1 < argc) {
            // atoi gives 0 for a non-number; in the TDMGSM edition, ListenFlag has no dispatch id,
            // so this prints "failed".
            HRESULT hr = PutLong(d, L"ListenFlag", atoi(argv[i + 1]));
            printf("ListenFlag = %s%s\n", argv[i + 1], SUCCEEDED(hr) ? "" : " failed");
            i += 1;
        } else if (step == "sleep" && i + 1 < argc) {
            // The predicate is never true, so this pumps messages for the full MS milliseconds;
            // continue skips VariantClear because r was never filled.
            WaitPumping([] { return false; }, static_cast<DWORD>(atoi(argv[++i])));
            continue;
        } else {
            printf("bad step %s\n", step.c_str());
            return 2;
        }
        VariantClear(&r);
        fflush(stdout);
    }
    HMODULE module = GetModuleHandleW(RMX_MODULE_NAME);
    // Counted while the control is still alive, and counted again below after the last Release, to
    // show whether its threads ended.
    const int running = ControlThreads(module);
    rmx->Release();
    d->Release();
    unk->Release();
#ifdef TDMGSM
    // Checked after the control is released: the UDP ports its sockets used must be free again.
    const bool free = PortsFree({5800});
#else
    const bool free = PortsFree({5800, 5801});
#endif
    printf("control threads %d then %d, ports %s\n", running, ControlThreads(module), free ? "free" : "taken");
    return 0;
}

}  // namespace

// ACMC's settings on the system's codec: GSM 6.10 blocks from IN converted in input buffers of a
// second (1625 bytes) into 16-bit PCM in OUT; prints the buffer sizes.
int Acm(const char* in, const char* out)
{
    sonmarrmx::TACMConvertor acmc(sonmarrmx::OpenAcmStream);
    acmc.InputFormat = sonmarrmx::kGsm610Format;
    acmc.OutputFormat = sonmarrmx::kPcm8kFormat;
    // One second of input per buffer: avgBytesPerSec, 1625 bytes for GSM 6.10, is 25 blocks of 65
    // bytes.
    acmc.InputBufferSize = acmc.InputFormat.avgBytesPerSec;
    // SetActive opens the conversion; on failure LastError gives the reason, printed with exit
    // status 1.
    if (!acmc.SetActive(true)) {
        printf("ACMC not active: %d\n", acmc.LastError());
        return 1;
    }
    printf("ACMC active: input %u output %u\n", static_cast<unsigned>(acmc.InputBufferSize),
           static_cast<unsigned>(acmc.OutputBufferSize()));
    FILE* fi = fopen(in, "rb");
    FILE* fo = fopen(out, "wb");
    if (!fi || !fo)
        return 1;
    std::vector<uint8_t> buf(acmc.InputBufferSize);
    size_t n = 0, total = 0;
    // Reads until fread returns 0; a short last read passes only its n bytes to Convert.
    while ((n = fread(buf.data(), 1, buf.size(), fi)) > 0) {
        std::vector<uint8_t> pcm = acmc.Convert(buf.data(), n);
        fwrite(pcm.data(), 1, pcm.size(), fo);
        total += pcm.size();
    }
    fclose(fi);
    fclose(fo);
    printf("converted %u bytes\n", static_cast<unsigned>(total));
    return 0;
}

int main(int argc, char** argv)
{
    // "acm" is handled here only with exactly two file arguments; every other command line goes to
    // ContainerMain along with the checks and run handlers.
    if (argc == 4 && strcmp(argv[1], "acm") == 0)
        return Acm(argv[2], argv[3]);
    return ContainerMain(argc, argv, &Checks, &Run);
}
