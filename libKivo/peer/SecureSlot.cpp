#include "peer/SecureSlot.h"

namespace Kivo {

void WipeSecureSlot(SecureSlot* slot) {
    if (slot->ready)
        EndSecureSession(&slot->session);
    // Nothing of it is needed once the connection is over, and some of it
    // is secret.
    WipeBytes(slot, sizeof *slot);
}

} // namespace Kivo
