// Fixture for the layer check: the upward include it once let through, now
// reported like any other.
#include "outgoing/Outgoing.h"
