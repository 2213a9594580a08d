// What an in-process COM server needs around its objects, in place of a class library's module
// support: the module's lock count and path, class factories, self-registration (classes, type
// library from the module's resources, component categories) and argument conversion for
// IDispatch::Invoke.
#pragma once

#include <windows.h>
#include <ole2.h>

#include <string>

namespace listencore::com {

// Set by DllMain.
extern HINSTANCE g_module;

void LockModule();
void UnlockModule();
LONG ModuleLocks();
std::wstring ModulePath();
std::wstring GuidText(const GUID& guid);

// Narrow (ANSI code page) text of a wide string.
std::string Narrow(const wchar_t* text, size_t len);

// Reference counting and QueryInterface of a heap object with one interface I besides IUnknown.
template <typename I>
class SingleInterface : public I {
public:
    explicit SingleInterface(const IID& iid) : m_iid(iid) {}
    virtual ~SingleInterface() = default;

    STDMETHODIMP QueryInterface(REFIID iid, void** out) override
    {
        if (!out)
            return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, m_iid)) {
            *out = static_cast<I*>(this);
            this->AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&m_refs)); }
    STDMETHODIMP_(ULONG) Release() override
    {
        LONG n = InterlockedDecrement(&m_refs);
        if (n == 0)
            delete this;
        return static_cast<ULONG>(n);
    }

private:
    const IID& m_iid;
    LONG m_refs = 1;
};

// A class factory for one class; a static object whose references lock the module.
class ClassFactory final : public IClassFactory {
public:
    using Create = HRESULT (*)(REFIID iid, void** out);
    explicit ClassFactory(Create create) : m_create(create) {}

    STDMETHODIMP QueryInterface(REFIID iid, void** out) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID iid, void** out) override;
    STDMETHODIMP LockServer(BOOL lock) override;

private:
    Create m_create;
};

// The registry entries of one class under HKEY_CLASSES_ROOT.
struct ClassEntry {
    const CLSID* clsid;
    const wchar_t* progId;
    const wchar_t* typeName;
    bool control;          // a control: Control key, toolbox bitmap, MiscStatus, TypeLib, Version
    DWORD miscStatus;
    int toolboxBitmap;
    const GUID* libid;
    const wchar_t* version;
};
HRESULT RegisterClassEntry(const ClassEntry& entry);
// Removes the class's key (with everything below it) and its ProgID's key.
HRESULT UnregisterClassEntry(const ClassEntry& entry);

// The type library in the module's resources.
HRESULT RegisterModuleTypeLib();
HRESULT UnregisterModuleTypeLib(const GUID& libid, WORD major, WORD minor, LCID lcid);
HRESULT LoadModuleTypeLib(ITypeLib** out);

// Creates a component category (description cut to 127 characters) and marks the class as
// implementing it, through the standard component categories manager.
HRESULT RegisterImplementedCategory(const CLSID& clsid, const GUID& catid, const wchar_t* description, LCID lcid);

// Invoke's argument i (0 = the first declared) as narrow text. present is false when the caller
// left it out or passed nothing (empty, null, an omitted optional, a null string); *argErr names
// a bad one.
HRESULT ArgText(const DISPPARAMS* params, UINT i, std::string* text, bool* present, UINT* argErr);

}  // namespace listencore::com
