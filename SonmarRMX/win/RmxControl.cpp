/*
 * Presents the form as an ActiveX control: RmxControl is an OleControl that owns a WinHost and a
 * Form built on it, and forwards the ISonmarRMX properties and the Mon* members to the form's
 * properties and methods. Late-bound calls go through InvokeMember, which looks up the dual
 * interface's vtable type info once and hands each call to DispInvoke. Window messages reach
 * OnMessage, where outside TDMGSM builds copy-data and socket messages feed the form and a hidden
 * paint-box child draws the form's pixel buffer. Mouse, key and paint messages become events.
 * Members whose work can throw run inside Guard, which turns any exception into E_FAIL.
 */
#include "RmxControl.h"

#include <new>
#include <string>

#include "comserver.h"

namespace sonmarrmx::win {

using listencore::com::Narrow;

namespace {

// simple frame, acts like a label
constexpr DWORD kMiscStatus = 0x12000;

// The control's class, interface and event-interface ids, followed by the misc-status flags,
// handed to OleControl.
const listencore::com::OleControl::Info kInfo = {
    &CLSID_SonmarRMX, &IID_ISonmarRMX, &DIID_ISonmarRMXEvents, nullptr, kMiscStatus, 0x00010000,
};

// Dispatch ids passed to FireEvent for the events interface. The container tells events apart by
// these numbers.
enum : DISPID {
    kOnActivate = 201,
    kOnClick = 202,
    kOnCreate = 203,
    kOnDblClick = 204,
    kOnDestroy = 205,
    kOnDeactivate = 206,
    kOnKeyPress = 207,
    kOnPaint = 208,
};

// COM's true is VARIANT_TRUE (-1), not 1.
VARIANT_BOOL Vb(bool b) { return b ? VARIANT_TRUE : VARIANT_FALSE; }

// A null BSTR is passed with length 0, so it becomes an empty string.
std::string Text(BSTR s) { return Narrow(s, s ? SysStringLen(s) : 0); }

// Converts through the ANSI code page in two passes: the first counts the wide characters, the
// second fills a BSTR of exactly that length. For an empty string n is 0 and the BSTR is empty but
// not null, so callers read null only as an allocation failure.
BSTR Bstr(const std::string& s)
{
    int n = MultiByteToWideChar(CP_ACP, 0, s.c_str(), static_cast<int>(s.size()), nullptr, 0);
    BSTR b = SysAllocStringLen(nullptr, static_cast<UINT>(n));
    if (b && n > 0)
        MultiByteToWideChar(CP_ACP, 0, s.c_str(), static_cast<int>(s.size()), b, n);
    return b;
}

}  // namespace

// m_host is built before m_form because the form holds a reference to the host. The extent
// converts pixels at 96 dpi to HIMETRIC: a width of 400 gives MulDiv(400, 2540, 96) = 10583.
RmxControl::RmxControl() : OleControl(kInfo), m_host(std::make_unique<WinHost>())
{
    m_form = std::make_unique<Form>(*m_host);
    // the form's size is the control's extent (HIMETRIC)
    SIZEL ext{MulDiv(m_form->Props().width, 2540, 96), MulDiv(m_form->Props().height, 2540, 96)};
    OleControl::SetExtent(DVASPECT_CONTENT, &ext);
}

RmxControl::~RmxControl()
{
    // The form goes first, while m_host, a member destroyed after this body, still exists for it.
    // The cached type info and the font are then released.
    m_form.reset();
    if (m_vtableInfo)
        m_vtableInfo->Release();
    if (m_font)
        m_font->Release();
}

// Any exception from new or from the constructor is reported as E_OUTOFMEMORY. Otherwise the
// caller gets whatever QueryInterface returns.
HRESULT RmxControl::Create(REFIID iid, void** out)
{
    RmxControl* c = nullptr;
    try {
        c = new RmxControl;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    HRESULT hr = c->QueryInterface(iid, out);
    c->Release();
    return hr;
}

// ISonmarRMX is dual, so both its IID and IDispatch get the same pointer. Any other IID gets
// nullptr here.
void* RmxControl::QueryExtra(REFIID iid)
{
    if (IsEqualIID(iid, IID_ISonmarRMX) || IsEqualIID(iid, IID_IDispatch))
        return static_cast<ISonmarRMX*>(this);
    return nullptr;
}

// The type info is looked up on the first call only and cached in m_vtableInfo, which the
// destructor releases.
HRESULT RmxControl::InvokeMember(DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result, UINT* argErr)
{
    if (!m_vtableInfo) {
        // the dual interface's vtable half
        ITypeInfo* disp = DispatchTypeInfo();
        HREFTYPE ref = 0;
        // Index -1 on a dual interface's dispatch type info yields the type info of its vtable
        // interface, which DispInvoke needs to call the methods directly.
        if (!disp || FAILED(disp->GetRefTypeOfImplType(static_cast<UINT>(-1), &ref)) ||
            FAILED(disp->GetRefTypeInfo(ref, &m_vtableInfo)))
            return E_FAIL;
    }
    // DispInvoke needs a DISPPARAMS even when the caller sends none, so an empty one is
    // substituted.
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    return DispInvoke(static_cast<ISonmarRMX*>(this), m_vtableInfo, id, flags, params ? params : &none, result,
                      nullptr, argErr);
}

template <typename F>
HRESULT RmxControl::Guard(F&& f)
{
    // an exception inside a member becomes a failure result
    try {
        return f();
    } catch (...) {
        return E_FAIL;
    }
}

// ---------------------------------------------------------------- the form's properties

#define RMX_BOOL_PROP(Name, field)                                          \
    STDMETHODIMP RmxControl::get_##Name(VARIANT_BOOL* v)                    \
    {                                                                       \
        if (!v)                                                             \
            return E_POINTER;                                               \
        *v = Vb(m_form->Props().field);                                     \
        return S_OK;                                                        \
    }                                                                       \
    STDMETHODIMP RmxControl::put_##Name(VARIANT_BOOL v)                     \
    {                                                                       \
        m_form->Props().field = v != VARIANT_FALSE;                         \
        return S_OK;                                                        \
    }

// Each line generates a getter that answers E_POINTER to a null pointer and a setter that stores
// any value other than VARIANT_FALSE as true, so both 1 and -1 set the field.
RMX_BOOL_PROP(AutoScroll, autoScroll)
RMX_BOOL_PROP(AutoSize, autoSize)
RMX_BOOL_PROP(KeyPreview, keyPreview)
RMX_BOOL_PROP(Scaled, scaled)
RMX_BOOL_PROP(DropTarget, dropTarget)
RMX_BOOL_PROP(ScreenSnap, screenSnap)
RMX_BOOL_PROP(DoubleBuffered, doubleBuffered)

STDMETHODIMP RmxControl::get_Visible(VARIANT_BOOL* v)
{
    if (!v)
        return E_POINTER;
    *v = Vb(m_form->Props().visible);
    return S_OK;
}

// The property is stored even with no window yet; an existing window is shown or hidden at once.
STDMETHODIMP RmxControl::put_Visible(VARIANT_BOOL v)
{
    m_form->Props().visible = v != VARIANT_FALSE;
    if (Window())
        ShowWindow(Window(), m_form->Props().visible ? SW_SHOW : SW_HIDE);
    return S_OK;
}

STDMETHODIMP RmxControl::get_Enabled(VARIANT_BOOL* v)
{
    if (!v)
        return E_POINTER;
    *v = Vb(m_form->Props().enabled);
    return S_OK;
}

// A window created later gets this value in OnWindowCreated.
STDMETHODIMP RmxControl::put_Enabled(VARIANT_BOOL v)
{
    m_form->Props().enabled = v != VARIANT_FALSE;
    if (Window())
        EnableWindow(Window(), m_form->Props().enabled);
    return S_OK;
}

STDMETHODIMP RmxControl::get_AxBorderStyle(::TxActiveFormBorderStyle* v)
{
    if (!v)
        return E_POINTER;
    *v = static_cast<::TxActiveFormBorderStyle>(m_form->Props().axBorderStyle);
    return S_OK;
}

// Only 0 to 3 are accepted. Anything else returns E_INVALIDARG and leaves the property unchanged.
STDMETHODIMP RmxControl::put_AxBorderStyle(::TxActiveFormBorderStyle v)
{
    if (v < 0 || v > 3)
        return E_INVALIDARG;
    m_form->Props().axBorderStyle = static_cast<sonmarrmx::TxActiveFormBorderStyle>(v);
    return S_OK;
}

STDMETHODIMP RmxControl::get_Caption(BSTR* v)
{
    if (!v)
        return E_POINTER;
    *v = Bstr(m_form->Props().caption);
    // A null BSTR here can only mean the allocation failed.
    return *v ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP RmxControl::put_Caption(BSTR v)
{
    // Building the std::string can throw, so the assignment runs inside Guard.
    return Guard([&] {
        m_form->Props().caption = Text(v);
        return S_OK;
    });
}

STDMETHODIMP RmxControl::get_Color(OLE_COLOR* v)
{
    if (!v)
        return E_POINTER;
    *v = m_form->Props().color;
    return S_OK;
}

// Invalidating with erase makes the next paint draw the new colour.
STDMETHODIMP RmxControl::put_Color(OLE_COLOR v)
{
    m_form->Props().color = v;
    if (Window())
        InvalidateRect(Window(), nullptr, TRUE);
    return S_OK;
}

// A default font is created on the first get and kept. Each get adds a reference that the caller
// owns; if creation fails, *v stays null.
STDMETHODIMP RmxControl::get_Font(IFontDisp** v)
{
    if (!v)
        return E_POINTER;
    *v = nullptr;
    if (!m_font) {
        FONTDESC fd{};
        fd.cbSizeofstruct = sizeof fd;
        fd.lpstrName = const_cast<LPOLESTR>(L"MS Sans Serif");
        // cySize is a CY, which is scaled by 10000.
        fd.cySize.Lo = 80000;  // 8 points
        fd.sWeight = FW_NORMAL;
        fd.sCharset = DEFAULT_CHARSET;
        HRESULT hr = OleCreateFontIndirect(&fd, IID_IFontDisp, reinterpret_cast<void**>(&m_font));
        if (FAILED(hr))
            return hr;
    }
    m_font->AddRef();
    *v = m_font;
    return S_OK;
}

STDMETHODIMP RmxControl::put_Font(IFontDisp* v)
{
    // The given font object itself is kept, exactly as putref does; its attributes are not copied.
    return putref_Font(v);
}

STDMETHODIMP RmxControl::putref_Font(IFontDisp* v)
{
    // AddRef comes before Release, so setting the font already held does not free it. A null
    // argument clears the font, and the next get creates the default again.
    if (v)
        v->AddRef();
    if (m_font)
        m_font->Release();
    m_font = v;
    return S_OK;
}

STDMETHODIMP RmxControl::get_PixelsPerInch(LONG* v)
{
    if (!v)
        return E_POINTER;
    *v = m_form->Props().pixelsPerInch;
    return S_OK;
}

STDMETHODIMP RmxControl::put_PixelsPerInch(LONG v)
{
    m_form->Props().pixelsPerInch = v;
    return S_OK;
}

STDMETHODIMP RmxControl::get_PrintScale(::TxPrintScale* v)
{
    if (!v)
        return E_POINTER;
    *v = static_cast<::TxPrintScale>(m_form->Props().printScale);
    return S_OK;
}

STDMETHODIMP RmxControl::put_PrintScale(::TxPrintScale v)
{
    // Only 0 to 2 are accepted; anything else leaves the property unchanged.
    if (v < 0 || v > 2)
        return E_INVALIDARG;
    m_form->Props().printScale = static_cast<sonmarrmx::TxPrintScale>(v);
    return S_OK;
}

// Read-only. It follows UI activation and deactivation.
STDMETHODIMP RmxControl::get_Active(VARIANT_BOOL* v)
{
    if (!v)
        return E_POINTER;
    *v = Vb(m_form->Props().active);
    return S_OK;
}

STDMETHODIMP RmxControl::get_HelpFile(BSTR* v)
{
    if (!v)
        return E_POINTER;
    *v = Bstr(m_form->Props().helpFile);
    return *v ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP RmxControl::put_HelpFile(BSTR v)
{
    return Guard([&] {
        m_form->Props().helpFile = Text(v);
        return S_OK;
    });
}

STDMETHODIMP RmxControl::get_SnapBuffer(LONG* v)
{
    if (!v)
        return E_POINTER;
    *v = m_form->Props().snapBuffer;
    return S_OK;
}

STDMETHODIMP RmxControl::put_SnapBuffer(LONG v)
{
    m_form->Props().snapBuffer = v;
    return S_OK;
}

STDMETHODIMP RmxControl::get_AlignDisabled(VARIANT_BOOL* v)
{
    if (!v)
        return E_POINTER;
    *v = Vb(m_form->Props().alignDisabled);
    return S_OK;
}

STDMETHODIMP RmxControl::get_VisibleDockClientCount(LONG* v)
{
    if (!v)
        return E_POINTER;
    *v = m_form->Props().visibleDockClientCount;
    return S_OK;
}

// ---------------------------------------------------------------- the own members

STDMETHODIMP RmxControl::MonInit(BSTR ip, BSTR port)
{
    // The narrowed temporaries live until the end of the full expression, so the c_str pointers
    // stay valid during the call. A false result becomes E_FAIL.
    return Guard([&] { return m_form->MonInit(Text(ip).c_str(), Text(port).c_str()) ? S_OK : E_FAIL; });
}

STDMETHODIMP RmxControl::MonFinal()
{
    return Guard([&] {
        m_form->MonFinal();
        return S_OK;
    });
}

// ret is checked before anything runs. The form's result goes into *ret, and the HRESULT is S_OK
// unless the call throws.
STDMETHODIMP RmxControl::MonStart(BSTR extension, LONG* ret)
{
    if (!ret)
        return E_POINTER;
    return Guard([&] {
        *ret = m_form->MonStart(Text(extension).c_str());
        return S_OK;
    });
}

STDMETHODIMP RmxControl::MonStop(BSTR extension)
{
    return Guard([&] {
        m_form->MonStop(Text(extension).c_str());
        return S_OK;
    });
}

#ifndef TDMGSM
STDMETHODIMP RmxControl::get_ListenFlag(LONG* v)
{
    if (!v)
        return E_POINTER;
    *v = m_form->ListenFlag();
    return S_OK;
}

STDMETHODIMP RmxControl::put_ListenFlag(LONG v)
{
    return Guard([&] {
        m_form->SetListenFlag(v);
        return S_OK;
    });
}

// No Guard here, unlike the Mon* members.
STDMETHODIMP RmxControl::SetDisplay(LONG option)
{
    m_form->SetDisplay(option);
    return S_OK;
}

// Resize carries the new size to the extent, the container and the window.
STDMETHODIMP RmxControl::SetWidth(LONG width)
{
    m_form->SetWidth(width);
    Resize();
    return S_OK;
}

STDMETHODIMP RmxControl::SetHeight(LONG height)
{
    m_form->SetHeight(height);
    Resize();
    return S_OK;
}
#endif

void RmxControl::Resize()
{
    const FormProps& p = m_form->Props();
    // Same pixel-to-HIMETRIC conversion as in the constructor.
    SIZEL ext{MulDiv(p.width, 2540, 96), MulDiv(p.height, 2540, 96)};
    OleControl::SetExtent(DVASPECT_CONTENT, &ext);
    HWND w = Window();
    if (!w)
        return;
    RECT r;
    GetWindowRect(w, &r);
    // The RECT is treated as two POINTs and mapped from screen coordinates to the parent's client
    // coordinates. This keeps the current top-left corner while only the size changes.
    MapWindowPoints(HWND_DESKTOP, GetParent(w), reinterpret_cast<POINT*>(&r), 2);
    r.right = r.left + p.width;
    r.bottom = r.top + p.height;
    // the container places the control; it is told the new size
    if (InPlaceSite())
        InPlaceSite()->OnPosRectChange(&r);
    // The container is told first; the window itself then changes size without moving or changing
    // z-order.
    SetWindowPos(w, nullptr, 0, 0, p.width, p.height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// ---------------------------------------------------------------- the form's window and events

void RmxControl::OnDraw(HDC dc, const RECT& bounds)
{
    COLORREF c = 0;
    // OleTranslateColor also resolves system-colour values. If it fails, the fill falls back to
    // grey.
    if (FAILED(OleTranslateColor(m_form->Props().color, nullptr, &c)))
        c = RGB(128, 128, 128);
    // The brush is deleted straight after the fill so each paint frees its GDI object.
    HBRUSH b = CreateSolidBrush(c);
    FillRect(dc, &bounds, b);
    DeleteObject(b);
}

#ifndef TDMGSM
LRESULT CALLBACK RmxControl::PaintBoxProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    // The TPaintBox pointer is stored in GWLP_USERDATA only after CreateWindowExW returns, so
    // earlier messages see null and get default handling.
    auto* box = reinterpret_cast<const TPaintBox*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (box && (msg == WM_PAINT || msg == WM_PRINTCLIENT)) {
        PAINTSTRUCT ps{};
        // WM_PRINTCLIENT brings its device context in wParam instead of needing BeginPaint.
        HDC dc = msg == WM_PAINT ? BeginPaint(hwnd, &ps) : reinterpret_cast<HDC>(wp);
        BITMAPINFO bi{};
        bi.bmiHeader.biSize = sizeof bi.bmiHeader;
        bi.bmiHeader.biWidth = box->Width();
        // A negative height makes the DIB top-down, so the first row of Pixels is drawn at the
        // top.
        bi.bmiHeader.biHeight = -box->Height();  // top-down
        bi.bmiHeader.biPlanes = 1;
        bi.bmiHeader.biBitCount = 32;
        bi.bmiHeader.biCompression = BI_RGB;
        // 0x00RRGGBB is a 32-bit DIB's pixel as it is
        SetDIBitsToDevice(dc, 0, 0, static_cast<DWORD>(box->Width()), static_cast<DWORD>(box->Height()), 0, 0, 0,
                          static_cast<UINT>(box->Height()), box->Pixels().data(), &bi, DIB_RGB_COLORS);
        if (msg == WM_PAINT)
            EndPaint(hwnd, &ps);
        return 0;
    }
    // The buffer covers the drawn area, so erasing is skipped; returning 1 reports the background
    // as erased.
    if (msg == WM_ERASEBKGND)
        return 1;
    return DefWindowProcW(hwnd, msg, wp, lp);
}
#endif

// Returns true when the message is handled and *result is set. False lets the default processing
// run as well.
bool RmxControl::OnMessage(UINT msg, WPARAM wp, [[maybe_unused]] LPARAM lp, LRESULT* result)
{
    switch (msg) {
#ifndef TDMGSM
    case WM_COPYDATA: {
        const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(lp);
        // A true answer from the form invalidates the paint box without erasing it, and that
        // answer is also the message's result.
        const bool drawn = cds && m_form->WMCopyData(static_cast<uint32_t>(cds->dwData), cds->lpData, cds->cbData);
        if (drawn && m_paintBox)
            InvalidateRect(m_paintBox, nullptr, FALSE);
        *result = drawn ? TRUE : FALSE;
        return true;
    }
    case orvanta::kSocketMessage:
        // Only the low word of lParam reaches the form.
        m_form->WMSocketRead(LOWORD(lp));
        *result = 0;
        return true;
#endif
    // A click fires only when both the press and the release reach this window. Returning false
    // lets the default handling run too.
    case WM_LBUTTONDOWN:
        m_buttonDown = true;
        return false;
    case WM_LBUTTONUP:
        if (m_buttonDown) {
            m_buttonDown = false;
            FireEvent(kOnClick, nullptr);
        }
        return false;
    case WM_LBUTTONDBLCLK:
        FireEvent(kOnDblClick, nullptr);
        return false;
    case WM_CHAR: {
        // wParam is cut to 16 bits and passed by reference, so the OnKeyPress handler can replace
        // or clear the key.
        SHORT key = static_cast<SHORT>(wp);
        VARIANT arg;
        VariantInit(&arg);
        V_VT(&arg) = VT_I2 | VT_BYREF;
        V_I2REF(&arg) = &key;
        DISPPARAMS p{&arg, nullptr, 1, 0};
        FireEvent(kOnKeyPress, &p);
        // the key the handler leaves is the one used; 0 swallows it
        if (key == 0) {
            *result = 0;
            return true;
        }
        *result = DefWindowProcW(Window(), msg, static_cast<WPARAM>(static_cast<USHORT>(key)), 0);
        return true;
    }
    case WM_PAINT:
        // Returns true without setting *result.
        FireEvent(kOnPaint, nullptr);
        return true;
    default:
        return false;
    }
}

void RmxControl::OnWindowCreated()
{
    // The window handle is stored atomically in the host's reports, and cleared again in
    // OnWindowDestroying.
    m_host->reports.window.store(Window());
#ifndef TDMGSM
    static constexpr wchar_t kPaintBoxClass[] = L"TPaintBox";
    WNDCLASSW wc{};
    // The class is registered once per module; a second control finds it already there.
    if (!::GetClassInfoW(listencore::com::g_module, kPaintBoxClass, &wc)) {
        wc.lpfnWndProc = &RmxControl::PaintBoxProc;
        wc.hInstance = listencore::com::g_module;
        wc.lpszClassName = kPaintBoxClass;
        RegisterClassW(&wc);
    }
    TPaintBox& box = m_form->PaintBox1();
    // hidden, as the form has it
    m_paintBox = CreateWindowExW(0, kPaintBoxClass, L"PaintBox1", WS_CHILD, 0, 0, box.Width(), box.Height(), Window(),
                                 nullptr, listencore::com::g_module, nullptr);
    // USERDATA points at the form's own paint box, which lives as long as m_form.
    if (m_paintBox)
        SetWindowLongPtrW(m_paintBox, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&box));
#endif
    // An Enabled value set before the window existed is applied now.
    if (!m_form->Props().enabled)
        EnableWindow(Window(), FALSE);
    FireEvent(kOnCreate, nullptr);
}

void RmxControl::OnWindowDestroying()
{
#ifndef TDMGSM
    // a child goes with its parent
    m_paintBox = nullptr;
#endif
    FireEvent(kOnDestroy, nullptr);
    // The handle is cleared only after OnDestroy has fired.
    m_host->reports.window.store(nullptr);
}

void RmxControl::OnUIActivated()
{
    // The property changes before the event fires, so handlers already see the new value.
    m_form->Props().active = true;
    FireEvent(kOnActivate, nullptr);
}

void RmxControl::OnUIDeactivated()
{
    // As on activation, handlers see active already false.
    m_form->Props().active = false;
    FireEvent(kOnDeactivate, nullptr);
}

}  // namespace sonmarrmx::win
