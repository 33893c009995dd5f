// Loads the Kivo library at run time by its file name and obtains its
// interface object. Shared by the test client and the test server, which
// never link against the library.
#ifndef KIVO_LOAD_INTERFACE_H
#define KIVO_LOAD_INTERFACE_H

#include "Kivo.h"

#if defined(_WIN32)
#include <windows.h>
using ModuleHandle = HMODULE;
#else
#include <dlfcn.h>
using ModuleHandle = void*;
#endif

using KivoFactory = Kivo::int32 (*)(Kivo::KivoInstance**);

// -1 when the library cannot be loaded or does not export the factory;
// otherwise the factory's own result. The module is never released.
inline Kivo::int32 LoadInterface(ModuleHandle* module, Kivo::KivoInstance** instance) {
#if defined(_WIN32)
    *module = LoadLibraryExA("libKivo_d.dll", nullptr, 0);
    if (*module == nullptr)
        return -1;
    auto factory = reinterpret_cast<KivoFactory>(reinterpret_cast<void*>(GetProcAddress(*module, "GetKivoInstance")));
#else
    // The bare name: the program's run path names its own folder, so the
    // library beside it is found first, as the Windows search would.
    *module = dlopen("libKivo_d.so", RTLD_NOW | RTLD_LOCAL);
    if (*module == nullptr)
        return -1;
    auto factory = reinterpret_cast<KivoFactory>(dlsym(*module, "GetKivoInstance"));
#endif
    if (factory == nullptr)
        return -1;
    return factory(instance);
}

#endif
