// Fixture for the layer check: a peer source reaching up into the host.
#include "core/List.h"
#include "host/Host.h"
