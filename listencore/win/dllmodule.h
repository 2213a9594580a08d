// A control module's DllMain and its four exports (DllGetClassObject, DllCanUnloadNow,
// DllRegisterServer, DllUnregisterServer), in place of a class library's module support. The
// module gives one ModuleTable (ControlModule(), defined in its own file); registration writes
// the type library from the module's resources, then every class entry, then the module's
// extras (whose result does not count), and unregistration undoes the first two.
#pragma once

#include <windows.h>

#include <vector>

#include "comserver.h"

namespace listencore::com {

struct ModuleTable {
    struct Class {
        const CLSID* clsid;
        ClassFactory* factory;
    };
    std::vector<Class> classes;
    // The registry entries, made when (un)registering (type names may come from resources).
    std::vector<ClassEntry> (*entries)();
    const GUID* libid;
    WORD major, minor;
    LCID lcid;
    void (*registerExtras)();  // may be null
};

const ModuleTable& ControlModule();

}  // namespace listencore::com
