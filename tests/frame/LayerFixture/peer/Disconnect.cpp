// Fixture for the layer check: the one upward include it allows.
#include "outgoing/Outgoing.h"
