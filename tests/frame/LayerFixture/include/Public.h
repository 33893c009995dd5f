// Fixture for the layer check: a public header reaching into the library.
#include "Other.h"
#include "peer/Peer.h"
