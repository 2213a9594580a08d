// A SonmarRMX control as a COM object: the shared OLE control layer, the dual interface
// ISonmarRMX (its vtable implemented here; IDispatch calls go through the type information to
// it), the form's events on the connection point, and a stand-in for the active form: the
// in-place window is the form, the edition's TSonmarRMX holds its methods. Built once per
// edition: TDMGSM defined for SonmarRMXTdmGsm.
#pragma once

#include <windows.h>
#include <ocidl.h>
#include <olectl.h>

#include <atomic>
#include <memory>

#include "SonmarRMX_h.h"
#include "WinHost.h"
#include "olecontrol.h"

namespace sonmarrmx::win {

#ifdef TDMGSM
using Form = tdmgsm::TSonmarRMX;
#else
using Form = orvanta::TSonmarRMX;
#endif

class RmxControl final : public listencore::com::OleControl, public ISonmarRMX {
public:
    static HRESULT Create(REFIID iid, void** out);

    // IUnknown and IDispatch, shared by the control layer and the dual interface
    STDMETHODIMP QueryInterface(REFIID iid, void** out) override { return OleControl::QueryInterface(iid, out); }
    STDMETHODIMP_(ULONG) AddRef() override { return OleControl::AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return OleControl::Release(); }
    STDMETHODIMP GetTypeInfoCount(UINT* n) override { return OleControl::GetTypeInfoCount(n); }
    STDMETHODIMP GetTypeInfo(UINT i, LCID l, ITypeInfo** t) override { return OleControl::GetTypeInfo(i, l, t); }
    STDMETHODIMP GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT n, LCID l, DISPID* ids) override
    {
        return OleControl::GetIDsOfNames(iid, names, n, l, ids);
    }
    STDMETHODIMP Invoke(DISPID id, REFIID iid, LCID l, WORD f, DISPPARAMS* p, VARIANT* r, EXCEPINFO* e,
                        UINT* a) override
    {
        return OleControl::Invoke(id, iid, l, f, p, r, e, a);
    }

    // ISonmarRMX: the form's properties
    STDMETHODIMP get_Visible(VARIANT_BOOL* v) override;
    STDMETHODIMP put_Visible(VARIANT_BOOL v) override;
    STDMETHODIMP get_AutoScroll(VARIANT_BOOL* v) override;
    STDMETHODIMP put_AutoScroll(VARIANT_BOOL v) override;
    STDMETHODIMP get_AutoSize(VARIANT_BOOL* v) override;
    STDMETHODIMP put_AutoSize(VARIANT_BOOL v) override;
    STDMETHODIMP get_AxBorderStyle(::TxActiveFormBorderStyle* v) override;
    STDMETHODIMP put_AxBorderStyle(::TxActiveFormBorderStyle v) override;
    STDMETHODIMP get_Caption(BSTR* v) override;
    STDMETHODIMP put_Caption(BSTR v) override;
    STDMETHODIMP get_Color(OLE_COLOR* v) override;
    STDMETHODIMP put_Color(OLE_COLOR v) override;
    STDMETHODIMP get_Font(IFontDisp** v) override;
    STDMETHODIMP put_Font(IFontDisp* v) override;
    STDMETHODIMP putref_Font(IFontDisp* v) override;
    STDMETHODIMP get_KeyPreview(VARIANT_BOOL* v) override;
    STDMETHODIMP put_KeyPreview(VARIANT_BOOL v) override;
    STDMETHODIMP get_PixelsPerInch(LONG* v) override;
    STDMETHODIMP put_PixelsPerInch(LONG v) override;
    STDMETHODIMP get_PrintScale(::TxPrintScale* v) override;
    STDMETHODIMP put_PrintScale(::TxPrintScale v) override;
    STDMETHODIMP get_Scaled(VARIANT_BOOL* v) override;
    STDMETHODIMP put_Scaled(VARIANT_BOOL v) override;
    STDMETHODIMP get_Active(VARIANT_BOOL* v) override;
    STDMETHODIMP get_DropTarget(VARIANT_BOOL* v) override;
    STDMETHODIMP put_DropTarget(VARIANT_BOOL v) override;
    STDMETHODIMP get_HelpFile(BSTR* v) override;
    STDMETHODIMP put_HelpFile(BSTR v) override;
    STDMETHODIMP get_ScreenSnap(VARIANT_BOOL* v) override;
    STDMETHODIMP put_ScreenSnap(VARIANT_BOOL v) override;
    STDMETHODIMP get_SnapBuffer(LONG* v) override;
    STDMETHODIMP put_SnapBuffer(LONG v) override;
    STDMETHODIMP get_DoubleBuffered(VARIANT_BOOL* v) override;
    STDMETHODIMP put_DoubleBuffered(VARIANT_BOOL v) override;
    STDMETHODIMP get_AlignDisabled(VARIANT_BOOL* v) override;
    STDMETHODIMP get_VisibleDockClientCount(LONG* v) override;
    STDMETHODIMP get_Enabled(VARIANT_BOOL* v) override;
    STDMETHODIMP put_Enabled(VARIANT_BOOL v) override;

    // ISonmarRMX: the own members
    STDMETHODIMP MonInit(BSTR ip, BSTR port) override;
    STDMETHODIMP MonFinal() override;
    STDMETHODIMP MonStart(BSTR extension, LONG* ret) override;
    STDMETHODIMP MonStop(BSTR extension) override;
#ifndef TDMGSM
    STDMETHODIMP get_ListenFlag(LONG* v) override;
    STDMETHODIMP put_ListenFlag(LONG v) override;
    STDMETHODIMP SetDisplay(LONG option) override;
    STDMETHODIMP SetWidth(LONG width) override;
    STDMETHODIMP SetHeight(LONG height) override;
#endif

protected:
    HRESULT InvokeMember(DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result, UINT* argErr) override;
    void OnDraw(HDC dc, const RECT& bounds) override;
    void* QueryExtra(REFIID iid) override;
    bool OnMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result) override;
    void OnWindowCreated() override;
    void OnWindowDestroying() override;
    void OnUIActivated() override;
    void OnUIDeactivated() override;

private:
    RmxControl();
    ~RmxControl() override;
    void Resize();
    template <typename F>
    HRESULT Guard(F&& f);

#ifndef TDMGSM
    // PaintBox1: a hidden child of the form's window showing the form's paint box.
    static LRESULT CALLBACK PaintBoxProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    HWND m_paintBox = nullptr;
#endif
    std::unique_ptr<WinHost> m_host;
    std::unique_ptr<Form> m_form;
    ITypeInfo* m_vtableInfo = nullptr;
    IFontDisp* m_font = nullptr;
    bool m_buttonDown = false;
};

}  // namespace sonmarrmx::win
