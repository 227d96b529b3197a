// testhooks.h - what the tests watch inside the host. A show never sets or
// reads any of it; the only cost to one is a test of a null pointer.
#pragma once

#include "common.h"

#include <string>
#include <vector>

class texture_t;

// Counts destructions of records that still owned a name, for the tests of
// the frame's unload order. Called by texture_t's destructor.
OMBREL_API void ombrel_texture_destroyed(const texture_t* tex);
OMBREL_API int ombrel_named_textures_destroyed();

// While a log is set, every key that a getter of any store looks up is
// appended to it, for the tests of the order in which a plug-in reads its
// keys. Null ends the logging.
OMBREL_API void ombrel_log_key_reads(std::vector<std::string>* log);
// The log being kept, null when none (storage.cpp's getters).
extern std::vector<std::string>* ombrel_keyreadlog;
