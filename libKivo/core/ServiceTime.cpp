#include "core/ServiceTime.h"

namespace Kivo {

uint32 serviceTime = 0;

} // namespace Kivo
