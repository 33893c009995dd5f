// Includes the public header and nothing else: it must compile on its own,
// as it does in a caller's program.
#include "Kivo.h"

// Used by the interface tests, so the header is not only parsed but usable.
Kivo::uint32 TimeThroughInterface(Kivo::KivoInstance* instance) {
    return instance->GetTime();
}
