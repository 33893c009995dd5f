// Fixture for the layer check: a same-level and a downward include.
#include "service/ServiceTime.h"
#include "../peer/Peer.h"
