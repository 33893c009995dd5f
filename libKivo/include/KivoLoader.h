/// @file KivoLoader.h
/// Loads the Kivo library at run time by its file name and obtains its
/// interface object, for programs that do not link against the library (the
/// test client and server among them). A program that links Kivo::Kivo calls
/// GetKivoInstance directly instead.
#ifndef KIVO_LOADER_H
#define KIVO_LOADER_H

#include "Kivo.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace Kivo {

#if defined(_WIN32)
/// The handle of a loaded library (an HMODULE on Windows).
using ModuleHandle = HMODULE;
/// The file name the loader looks for by default.
inline constexpr const char* LibraryFileName = "libKivo_d.dll";
#else
/// The handle of a loaded library (what dlopen returns).
using ModuleHandle = void*;
/// The file name the loader looks for by default.
inline constexpr const char* LibraryFileName = "libKivo_d.so";
#endif

/// The type of the library's one export, GetKivoInstance.
using KivoFactory = int32 (*)(KivoInstance**);

/// Loads the library and calls its factory once.
///
/// A bare file name is searched the platform's way: on Windows the program's
/// own folder first; elsewhere the program's run path (the test programs name
/// their own folder in it), then the usual library folders. A name with a
/// folder in it is loaded from there.
///
/// @param module    receives the handle of the loaded library, or null when
///                  it could not be loaded. The library is never unloaded by
///                  Kivo; the interface object lives until the process ends.
/// @param instance  receives the interface object: set by the factory, which
///                  stores null when it fails; left untouched when the
///                  library or its factory is missing.
/// @param fileName  the file to load, by default LibraryFileName.
/// @return -1 when the library cannot be loaded or does not export
///         GetKivoInstance; otherwise the factory's own result: 1 with an
///         interface object, 0 when it could not create one.
inline int32 LoadInterface(ModuleHandle* module, KivoInstance** instance,
                           const char* fileName = LibraryFileName) {
#if defined(_WIN32)
    *module = LoadLibraryExA(fileName, nullptr, 0);
    if (*module == nullptr)
        return -1;
    auto factory =
        reinterpret_cast<KivoFactory>(reinterpret_cast<void*>(GetProcAddress(*module, "GetKivoInstance")));
#else
    *module = dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
    if (*module == nullptr)
        return -1;
    auto factory = reinterpret_cast<KivoFactory>(dlsym(*module, "GetKivoInstance"));
#endif
    if (factory == nullptr)
        return -1;
    return factory(instance);
}

} // namespace Kivo

#endif // KIVO_LOADER_H
