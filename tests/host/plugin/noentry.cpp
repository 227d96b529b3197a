// A library that looks like a plug-in but lacks its "last".
#include "module.h"

OMBREL_ENTRY void first(storage_t*) {}
OMBREL_ENTRY void run(storage_t*) {}
