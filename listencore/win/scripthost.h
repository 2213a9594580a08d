// A script host for the controls' test containers: the system's JScript engine through
// IActiveScript, with the control as the named item NAME, and its events bound the way a page's
// <script for=NAME event=EVENT> is: the host connects to the control's events and calls the
// script's function NAME_EVENT with the event's arguments. Header only, for test programs.
#pragma once

#include <initguid.h>
#include <windows.h>
#include <activscp.h>
#include <ocidl.h>

#include <string>

namespace testcontainer {

class ScriptHost final : public IActiveScriptSite, public IDispatch {
public:
    ~ScriptHost() { End(); }

    // Starts JScript with the control as item name and runs code; false when any step fails.
    bool Start(IUnknown* control, const wchar_t* name, const wchar_t* code)
    {
        m_control = control;
        m_name = name;
        CLSID js{};
        if (FAILED(CLSIDFromProgID(L"JScript", &js)) ||
            FAILED(CoCreateInstance(js, nullptr, CLSCTX_INPROC_SERVER, IID_IActiveScript,
                                    reinterpret_cast<void**>(&m_script))) ||
            FAILED(m_script->QueryInterface(IID_IActiveScriptParse, reinterpret_cast<void**>(&m_parse))) ||
            FAILED(m_script->SetScriptSite(static_cast<IActiveScriptSite*>(this))) || FAILED(m_parse->InitNew()) ||
            FAILED(m_script->AddNamedItem(name, SCRIPTITEM_ISVISIBLE | SCRIPTITEM_ISSOURCE)) ||
            FAILED(m_parse->ParseScriptText(code, nullptr, nullptr, nullptr, 0, 0, 0, nullptr, nullptr)) ||
            FAILED(m_script->SetScriptState(SCRIPTSTATE_CONNECTED)) ||
            FAILED(m_script->GetScriptDispatch(nullptr, &m_global)))
            return false;
        // the events: every one goes to Invoke below
        IProvideClassInfo2* pci = nullptr;
        IConnectionPointContainer* cpc = nullptr;
        ITypeInfo* cls = nullptr;
        bool ok = SUCCEEDED(control->QueryInterface(IID_IProvideClassInfo2, reinterpret_cast<void**>(&pci))) &&
                  SUCCEEDED(pci->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &m_eventIid)) &&
                  SUCCEEDED(pci->GetClassInfo(&cls)) && FindEventInfo(cls) &&
                  SUCCEEDED(control->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&cpc))) &&
                  SUCCEEDED(cpc->FindConnectionPoint(m_eventIid, &m_cp)) && SUCCEEDED(m_cp->Advise(static_cast<IDispatch*>(this), &m_cookie));
        if (cls)
            cls->Release();
        if (cpc)
            cpc->Release();
        if (pci)
            pci->Release();
        return ok;
    }

    // The value of a JScript expression as text ("" when it fails).
    std::string Eval(const wchar_t* expression)
    {
        VARIANT v;
        VariantInit(&v);
        std::string out;
        if (m_parse && SUCCEEDED(m_parse->ParseScriptText(expression, nullptr, nullptr, nullptr, 0, 0,
                                                          SCRIPTTEXT_ISEXPRESSION, &v, nullptr)) &&
            SUCCEEDED(VariantChangeType(&v, &v, 0, VT_BSTR)) && V_BSTR(&v)) {
            char buf[1024] = {};
            WideCharToMultiByte(CP_ACP, 0, V_BSTR(&v), -1, buf, sizeof buf - 1, nullptr, nullptr);
            out = buf;
        }
        VariantClear(&v);
        return out;
    }

    void End()
    {
        if (m_cp) {
            m_cp->Unadvise(m_cookie);
            m_cp->Release();
            m_cp = nullptr;
        }
        if (m_events) {
            m_events->Release();
            m_events = nullptr;
        }
        if (m_global) {
            m_global->Release();
            m_global = nullptr;
        }
        if (m_script) {
            m_script->Close();
            m_script->Release();
            m_script = nullptr;
        }
        if (m_parse) {
            m_parse->Release();
            m_parse = nullptr;
        }
    }
    std::string errors;

    // IUnknown: one object for the script site and the event sink
    STDMETHODIMP QueryInterface(REFIID iid, void** out) override
    {
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IActiveScriptSite))
            *out = static_cast<IActiveScriptSite*>(this);
        else if (IsEqualIID(iid, IID_IDispatch) || IsEqualIID(iid, m_eventIid))
            *out = static_cast<IDispatch*>(this);
        else {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }

    // IActiveScriptSite
    STDMETHODIMP GetLCID(LCID* lcid) override
    {
        *lcid = LOCALE_USER_DEFAULT;
        return S_OK;
    }
    STDMETHODIMP GetItemInfo(LPCOLESTR name, DWORD mask, IUnknown** unk, ITypeInfo** ti) override
    {
        if (lstrcmpW(name, m_name) != 0)
            return TYPE_E_ELEMENTNOTFOUND;
        if (mask & SCRIPTINFO_IUNKNOWN) {
            *unk = m_control;
            m_control->AddRef();
        }
        if (mask & SCRIPTINFO_ITYPEINFO) {
            *ti = nullptr;
            IProvideClassInfo* pci = nullptr;
            if (SUCCEEDED(m_control->QueryInterface(IID_IProvideClassInfo, reinterpret_cast<void**>(&pci)))) {
                pci->GetClassInfo(ti);
                pci->Release();
            }
        }
        return S_OK;
    }
    STDMETHODIMP GetDocVersionString(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP OnScriptTerminate(const VARIANT*, const EXCEPINFO*) override { return S_OK; }
    STDMETHODIMP OnStateChange(SCRIPTSTATE) override { return S_OK; }
    STDMETHODIMP OnScriptError(IActiveScriptError* e) override
    {
        EXCEPINFO ei{};
        if (SUCCEEDED(e->GetExceptionInfo(&ei)) && ei.bstrDescription) {
            char buf[512] = {};
            WideCharToMultiByte(CP_ACP, 0, ei.bstrDescription, -1, buf, sizeof buf - 1, nullptr, nullptr);
            errors += buf;
            errors += ";";
        }
        SysFreeString(ei.bstrSource);
        SysFreeString(ei.bstrDescription);
        SysFreeString(ei.bstrHelpFile);
        return S_OK;
    }
    STDMETHODIMP OnEnterScript() override { return S_OK; }
    STDMETHODIMP OnLeaveScript() override { return S_OK; }

    // IDispatch: the control's events, passed on to NAME_EVENT of the script
    STDMETHODIMP GetTypeInfoCount(UINT* n) override
    {
        *n = 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override
    {
        BSTR event = nullptr;
        UINT got = 0;
        if (!m_events || FAILED(m_events->GetNames(id, &event, 1, &got)) || got != 1)
            return S_OK;
        std::wstring fn = std::wstring(m_name) + L"_" + event;
        SysFreeString(event);
        LPOLESTR n = fn.data();
        DISPID fid = DISPID_UNKNOWN;
        if (FAILED(m_global->GetIDsOfNames(IID_NULL, &n, 1, LOCALE_USER_DEFAULT, &fid)))
            return S_OK;  // the page has no handler for it
        // JScript reads arguments by value
        DISPPARAMS byValue{nullptr, nullptr, 0, 0};
        VARIANT args[8];
        const UINT count = params && params->cArgs <= 8 ? params->cArgs : 0;
        for (UINT i = 0; i < count; ++i) {
            VariantInit(&args[i]);
            VariantCopyInd(&args[i], &params->rgvarg[i]);
        }
        byValue.rgvarg = count ? args : nullptr;
        byValue.cArgs = count;
        VARIANT r;
        VariantInit(&r);
        m_global->Invoke(fid, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &byValue, &r, nullptr, nullptr);
        VariantClear(&r);
        for (UINT i = 0; i < count; ++i)
            VariantClear(&args[i]);
        return S_OK;
    }

private:
    bool FindEventInfo(ITypeInfo* cls)
    {
        TYPEATTR* ta = nullptr;
        if (FAILED(cls->GetTypeAttr(&ta)))
            return false;
        for (UINT i = 0; i < ta->cImplTypes && !m_events; ++i) {
            INT flags = 0;
            HREFTYPE ref = 0;
            if (SUCCEEDED(cls->GetImplTypeFlags(i, &flags)) && (flags & IMPLTYPEFLAG_FSOURCE) &&
                SUCCEEDED(cls->GetRefTypeOfImplType(i, &ref)))
                cls->GetRefTypeInfo(ref, &m_events);
        }
        cls->ReleaseTypeAttr(ta);
        return m_events != nullptr;
    }

    IUnknown* m_control = nullptr;
    const wchar_t* m_name = L"";
    IActiveScript* m_script = nullptr;
    IActiveScriptParse* m_parse = nullptr;
    IDispatch* m_global = nullptr;
    ITypeInfo* m_events = nullptr;
    IConnectionPoint* m_cp = nullptr;
    DWORD m_cookie = 0;
    IID m_eventIid{};
};

}  // namespace testcontainer
