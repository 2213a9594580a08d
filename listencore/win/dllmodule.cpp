#include "dllmodule.h"

#include <olectl.h>

using namespace listencore::com;

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) {
        g_module = instance;
        DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}

STDAPI DllGetClassObject(REFCLSID clsid, REFIID iid, void** out)
{
    if (!out)
        return E_POINTER;
    *out = nullptr;
    for (const ModuleTable::Class& c : ControlModule().classes)
        if (IsEqualCLSID(clsid, *c.clsid))
            return c.factory->QueryInterface(iid, out);
    return CLASS_E_CLASSNOTAVAILABLE;
}

STDAPI DllCanUnloadNow()
{
    return ModuleLocks() == 0 ? S_OK : S_FALSE;
}

STDAPI DllRegisterServer()
{
    const ModuleTable& m = ControlModule();
    if (FAILED(RegisterModuleTypeLib()))
        return SELFREG_E_TYPELIB;
    for (const ClassEntry& e : m.entries())
        if (FAILED(RegisterClassEntry(e)))
            return SELFREG_E_CLASS;
    if (m.registerExtras) {
        const HRESULT init = CoInitialize(nullptr);
        m.registerExtras();
        if (SUCCEEDED(init))
            CoUninitialize();
    }
    return S_OK;
}

STDAPI DllUnregisterServer()
{
    const ModuleTable& m = ControlModule();
    if (FAILED(UnregisterModuleTypeLib(*m.libid, m.major, m.minor, m.lcid)))
        return SELFREG_E_TYPELIB;
    for (const ClassEntry& e : m.entries())
        if (FAILED(UnregisterClassEntry(e)))
            return SELFREG_E_CLASS;
    return S_OK;
}
