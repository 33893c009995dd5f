// Stand-ins for the library file, copied in under its name to check how the
// programs react when the file they load is not the real library.
#include "Kivo.h"

#define KIVO_STUB_EXPORT extern "C" __attribute__((visibility("default")))

#if defined(KIVO_STUB_FAILING_FACTORY)
// The factory's own failure: no interface object.
KIVO_STUB_EXPORT Kivo::int32 GetKivoInstance(Kivo::KivoInstance** instance) {
    *instance = nullptr;
    return 0;
}
#else
// A valid shared object that simply lacks the factory.
KIVO_STUB_EXPORT Kivo::int32 KivoStubWithoutFactory() {
    return 0;
}
#endif
