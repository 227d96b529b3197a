// module.h - the plug-in's side of the frame: the entry points the host looks
// up by name, the instance store, and the three stage functions that every
// plug-in defines (empty where it has nothing to do).
#pragma once

#include "renderbase/storage.h"

#define OMBREL_ENTRY extern "C" __attribute__((visibility("default")))

OMBREL_ENTRY void first(storage_t* instancedata);
OMBREL_ENTRY void run(storage_t* instancedata);
OMBREL_ENTRY void last(storage_t* instancedata);

void mod_first();
void mod_run();
void mod_last();

// The store given to first. Kept for the plug-in; the effects read `globals`.
extern storage_t* m_instancedata;
