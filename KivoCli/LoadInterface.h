// Kept for code written against the loader before it became public: the
// loader is KivoLoader.h, beside Kivo.h.
#ifndef KIVO_LOAD_INTERFACE_H
#define KIVO_LOAD_INTERFACE_H

#include "KivoLoader.h"

using Kivo::KivoFactory;
using Kivo::LoadInterface;
using Kivo::ModuleHandle;

#endif
