// The module table of a SonmarRMX control: its class object and registry entry (ProgID by
// edition). DllMain and the exports: listencore/win/dllmodule.cpp.
#include <windows.h>

#include "RmxControl.h"
#include "dllmodule.h"

using namespace listencore::com;
using namespace sonmarrmx::win;

namespace {

ClassFactory g_factory(&RmxControl::Create);

#ifdef TDMGSM
constexpr wchar_t kProgId[] = L"SonmarRMXTdmGsm.SonmarRMX";
#else
constexpr wchar_t kProgId[] = L"SonmarRM.SonmarRMX";
#endif

std::vector<ClassEntry> Entries()
{
    return {{&CLSID_SonmarRMX, kProgId, L"SonmarRMX Control", true, 0x12000, 1, &LIBID_SonmarRM, L"1.0"}};
}

}  // namespace

const ModuleTable& listencore::com::ControlModule()
{
    static const ModuleTable table{{{&CLSID_SonmarRMX, &g_factory}}, &Entries, &LIBID_SonmarRM, 1, 0, 0x409, nullptr};
    return table;
}
