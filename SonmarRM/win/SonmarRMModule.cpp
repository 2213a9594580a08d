// SonmarRM.ocx's module table: the class objects of the control and its property page, their
// registry entries (type names from strings 1 and 2), and the safe-for-scripting and
// safe-for-initialising categories registered after them. DllMain and the exports:
// listencore/win/dllmodule.cpp.
#include <windows.h>
#include <comcat.h>
#include <objsafe.h>

#include "SonmarRMControl.h"
#include "SonmarRMIds.h"
#include "dllmodule.h"
#include "resource.h"

using namespace listencore::com;
using namespace sonmarrm::win;

namespace {

ClassFactory g_controlFactory(&SonmarRMControl::Create);
ClassFactory g_pageFactory(&CreatePropPage);

std::vector<ClassEntry> Entries()
{
    static wchar_t controlName[64], pageName[64];
    LoadStringW(g_module, IDS_SONMARRM, controlName, 64);
    LoadStringW(g_module, IDS_SONMARRM_PPG, pageName, 64);
    return {
        {&CLSID_SonmarRM, kProgIdControl, controlName, true, kMiscStatus, IDB_SONMARRM, &LIBID_SonmarRMLib, L"1.0"},
        {&kClsidPropPage, kProgIdPropPage, pageName, false, 0, 0, nullptr, nullptr},
    };
}

// The categories' results do not decide the registration; unregistration leaves them for
// other controls.
void Categories()
{
    RegisterImplementedCategory(CLSID_SonmarRM, CATID_SafeForScripting, L"Controls that are safely scriptable", 1033);
    RegisterImplementedCategory(CLSID_SonmarRM, CATID_SafeForInitializing,
                                L"Controls safely initializable from persistent data", 1033);
}

}  // namespace

const ModuleTable& listencore::com::ControlModule()
{
    static const ModuleTable table{
        {{&CLSID_SonmarRM, &g_controlFactory}, {&kClsidPropPage, &g_pageFactory}},
        &Entries,
        &LIBID_SonmarRMLib,
        1,
        0,
        kLibLcid,
        &Categories,
    };
    return table;
}
