#include "comserver.h"

#include <comcat.h>
#include <olectl.h>

#include <cwchar>

namespace listencore::com {

HINSTANCE g_module = nullptr;

namespace {

LONG g_locks = 0;

LONG SetValue(HKEY root, const std::wstring& key, const wchar_t* name, const std::wstring& value)
{
    HKEY k = nullptr;
    LONG rc = RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr);
    if (rc != ERROR_SUCCESS)
        return rc;
    rc = RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(k);
    return rc;
}

LONG DeleteTree(HKEY root, const std::wstring& key)
{
    LONG rc = RegDeleteTreeW(root, key.c_str());
    if (rc == ERROR_SUCCESS)
        rc = RegDeleteKeyW(root, key.c_str());
    return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
}

}  // namespace

void LockModule() { InterlockedIncrement(&g_locks); }
void UnlockModule() { InterlockedDecrement(&g_locks); }
LONG ModuleLocks() { return g_locks; }

std::wstring ModulePath()
{
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(g_module, path, MAX_PATH);
    return path;
}

std::wstring GuidText(const GUID& guid)
{
    wchar_t text[40] = {};
    StringFromGUID2(guid, text, 40);
    return text;
}

std::string Narrow(const wchar_t* text, size_t len)
{
    if (!text || len == 0)
        return {};
    int n = WideCharToMultiByte(CP_ACP, 0, text, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_ACP, 0, text, static_cast<int>(len), out.data(), n, nullptr, nullptr);
    return out;
}

STDMETHODIMP ClassFactory::QueryInterface(REFIID iid, void** out)
{
    if (!out)
        return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IClassFactory)) {
        *out = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) ClassFactory::AddRef()
{
    LockModule();
    return 2;
}

STDMETHODIMP_(ULONG) ClassFactory::Release()
{
    UnlockModule();
    return 1;
}

STDMETHODIMP ClassFactory::CreateInstance(IUnknown* outer, REFIID iid, void** out)
{
    if (!out)
        return E_POINTER;
    *out = nullptr;
    if (outer)
        return CLASS_E_NOAGGREGATION;
    return m_create(iid, out);
}

STDMETHODIMP ClassFactory::LockServer(BOOL lock)
{
    if (lock)
        LockModule();
    else
        UnlockModule();
    return S_OK;
}

HRESULT RegisterClassEntry(const ClassEntry& e)
{
    const std::wstring clsid = GuidText(*e.clsid);
    const std::wstring key = L"CLSID\\" + clsid;
    const std::wstring path = ModulePath();
    LONG rc = SetValue(HKEY_CLASSES_ROOT, key, nullptr, e.typeName);
    if (rc == ERROR_SUCCESS)
        rc = SetValue(HKEY_CLASSES_ROOT, key + L"\\InprocServer32", nullptr, path);
    if (rc == ERROR_SUCCESS)
        rc = SetValue(HKEY_CLASSES_ROOT, key + L"\\InprocServer32", L"ThreadingModel", L"Apartment");
    if (rc == ERROR_SUCCESS && e.progId) {
        rc = SetValue(HKEY_CLASSES_ROOT, key + L"\\ProgID", nullptr, e.progId);
        if (rc == ERROR_SUCCESS)
            rc = SetValue(HKEY_CLASSES_ROOT, e.progId, nullptr, e.typeName);
        if (rc == ERROR_SUCCESS)
            rc = SetValue(HKEY_CLASSES_ROOT, std::wstring(e.progId) + L"\\CLSID", nullptr, clsid);
    }
    if (rc == ERROR_SUCCESS && e.control) {
        rc = SetValue(HKEY_CLASSES_ROOT, key + L"\\Control", nullptr, L"");
        if (rc == ERROR_SUCCESS)
            rc = SetValue(HKEY_CLASSES_ROOT, key + L"\\ToolboxBitmap32", nullptr,
                          path + L", " + std::to_wstring(e.toolboxBitmap));
        if (rc == ERROR_SUCCESS)
            rc = SetValue(HKEY_CLASSES_ROOT, key + L"\\MiscStatus", nullptr, L"0");
        if (rc == ERROR_SUCCESS)
            rc = SetValue(HKEY_CLASSES_ROOT, key + L"\\MiscStatus\\1", nullptr, std::to_wstring(e.miscStatus));
        if (rc == ERROR_SUCCESS)
            rc = SetValue(HKEY_CLASSES_ROOT, key + L"\\TypeLib", nullptr, GuidText(*e.libid));
        if (rc == ERROR_SUCCESS)
            rc = SetValue(HKEY_CLASSES_ROOT, key + L"\\Version", nullptr, e.version);
    }
    return rc == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(rc);
}

HRESULT UnregisterClassEntry(const ClassEntry& e)
{
    LONG rc = DeleteTree(HKEY_CLASSES_ROOT, L"CLSID\\" + GuidText(*e.clsid));
    if (rc == ERROR_SUCCESS && e.progId)
        rc = DeleteTree(HKEY_CLASSES_ROOT, e.progId);
    return rc == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(rc);
}

HRESULT LoadModuleTypeLib(ITypeLib** out)
{
    return LoadTypeLibEx(ModulePath().c_str(), REGKIND_NONE, out);
}

HRESULT RegisterModuleTypeLib()
{
    ITypeLib* lib = nullptr;
    HRESULT hr = LoadModuleTypeLib(&lib);
    if (FAILED(hr))
        return hr;
    std::wstring path = ModulePath();
    std::wstring dir = path.substr(0, path.find_last_of(L'\\'));
    hr = RegisterTypeLib(lib, path.data(), dir.data());
    lib->Release();
    return hr;
}

HRESULT UnregisterModuleTypeLib(const GUID& libid, WORD major, WORD minor, LCID lcid)
{
    return UnRegisterTypeLib(libid, major, minor, lcid, sizeof(void*) == 8 ? SYS_WIN64 : SYS_WIN32);
}

HRESULT RegisterImplementedCategory(const CLSID& clsid, const GUID& catid, const wchar_t* description, LCID lcid)
{
    ICatRegister* reg = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER, IID_ICatRegister,
                                  reinterpret_cast<void**>(&reg));
    if (FAILED(hr))
        return hr;
    CATEGORYINFO info{};
    info.catid = catid;
    info.lcid = lcid;
    wcsncpy(info.szDescription, description, 127);
    info.szDescription[127] = L'\0';
    hr = reg->RegisterCategories(1, &info);
    CATID ids[1] = {catid};
    HRESULT hr2 = reg->RegisterClassImplCategories(clsid, 1, ids);
    reg->Release();
    return FAILED(hr) ? hr : hr2;
}

HRESULT ArgText(const DISPPARAMS* params, UINT i, std::string* text, bool* present, UINT* argErr)
{
    text->clear();
    *present = false;
    if (!params || i >= params->cArgs)
        return S_OK;
    // arguments arrive last first
    const UINT at = params->cArgs - 1 - i;
    VARIANT* v = &params->rgvarg[at];
    VARIANT* deref = (V_VT(v) == (VT_VARIANT | VT_BYREF)) ? V_VARIANTREF(v) : v;
    const VARTYPE vt = V_VT(deref);
    if (vt == VT_EMPTY || vt == VT_NULL || vt == VT_ERROR)
        return S_OK;
    // a null string is no string (an empty one is)
    if (vt == VT_BSTR && !V_BSTR(deref))
        return S_OK;
    if (vt == (VT_BSTR | VT_BYREF) && (!V_BSTRREF(deref) || !*V_BSTRREF(deref)))
        return S_OK;
    VARIANT s;
    VariantInit(&s);
    HRESULT hr = VariantChangeType(&s, deref, 0, VT_BSTR);
    if (FAILED(hr)) {
        if (argErr)
            *argErr = at;
        return DISP_E_TYPEMISMATCH;
    }
    *text = Narrow(V_BSTR(&s), SysStringLen(V_BSTR(&s)));
    *present = true;
    VariantClear(&s);
    return S_OK;
}

}  // namespace listencore::com
