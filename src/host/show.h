// show.h - the default show: which plug-ins it loads and in what order, the
// global keys they read with their sizes and defaults, and the keys' motion.
// The loader and the command line take the show from here.
#pragma once

#include "../common.h"
#include "../renderbase/storage.h"

#include <string>
#include <vector>

namespace ombrel {

// The default show's plug-ins in loading order. They unload in the reverse
// order, so that nimbrot, whose "drawstars" karoda and wixel call, goes last.
inline constexpr const char* showplugins[] = {"nimbrot", "torvik", "glissom", "karoda", "wixel"};

// A global key that the host's built-in products or the five plug-ins read:
// the number of floats it holds (0: a pointer, not for the command line) and
// its default.
struct knownkey_t {
    const char* name;
    int components;
    glm::vec3 value;
};
// The key's entry; null for a key that none of them reads.
OMBREL_API const knownkey_t* knownkey(const std::string& key);
// Sets key to the first `components` (1 to 3) floats of v.
OMBREL_API void setkey(storage_t& store, const char* key, int components, glm::vec3 v);
// Sets the default of every known key; "effureso" is the output size.
OMBREL_API void setdefaults(storage_t& store, glm::ivec2 size);

// The show's motion at time t (seconds): the viewer's orbit "sppos", the
// clock "effutime" and the dodecahedron's turn "dode.ang"; a pinned key
// stays as set.
void animate(storage_t& store, float t, const std::vector<std::string>& pinned);

}  // namespace ombrel
