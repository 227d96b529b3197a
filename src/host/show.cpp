// show.cpp - the default show: its plug-ins, the keys they read with their
// defaults, and the motion of "sppos", "effutime" and "dode.ang".
#include "host/show.h"

#include <algorithm>
#include <cmath>

namespace ombrel {

// The viewer circles the origin once in orbitperiod seconds at orbitradius
// from the vertical axis, orbitheight above the ground plane.
static constexpr float orbitradius = 6.0f;
static constexpr float orbitheight = 1.5f;
static constexpr float orbitperiod = 40.0f;
// "effutime" starts at clockstart seconds and runs with the frame clock.
static constexpr float clockstart = 144.1f;
// "dode.ang", the dodecahedron's turn, in radians a second.
static constexpr float spinrate = 0.5f;

// Every global key that the host's built-in products or the five plug-ins
// read, with its number of floats and its default ("effureso": the output
// size). "drawstars" holds nimbrot's drawing function, set by nimbrot alone.
static const knownkey_t s_knownkeys[] = {
    {"effureso", 2, glm::vec3(0.0f)},
    {"sppos", 3, glm::vec3(0.0f, orbitheight, orbitradius)},  // the orbit at t = 0
    {"stppos", 3, glm::vec3(0.0f)},
    {"effutime", 1, glm::vec3(clockstart, 0.0f, 0.0f)},
    {"frustum.zpos", 1, glm::vec3(5.0f, 0.0f, 0.0f)},
    {"dode.cam", 1, glm::vec3(0.0f)},
    {"dode.ang", 1, glm::vec3(0.0f)},
    {"dode.x", 1, glm::vec3(0.0f)},
    {"dode.y", 1, glm::vec3(0.0f)},
    {"dode.z", 1, glm::vec3(0.0f)},
    {"dode.grad", 1, glm::vec3(0.0f)},
    {"bf.bgmul", 1, glm::vec3(1.0f, 0.0f, 0.0f)},
    {"bf.glitch", 1, glm::vec3(0.0f)},
    {"drawstars", 0, glm::vec3(0.0f)},
};

const knownkey_t* knownkey(const std::string& key) {
    for (const knownkey_t& k : s_knownkeys)
        if (key == k.name) return &k;
    return nullptr;
}

void setkey(storage_t& store, const char* key, int components, glm::vec3 v) {
    if (components == 1) store.setf(key, v.x);
    if (components == 2) store.setvec2(key, glm::vec2(v));
    if (components == 3) store.setvec3(key, v);
}

void setdefaults(storage_t& store, glm::ivec2 size) {
    for (const knownkey_t& k : s_knownkeys) setkey(store, k.name, k.components, k.value);
    store.setvec2("effureso", glm::vec2(size));
}

void animate(storage_t& store, float t, const std::vector<std::string>& pinned) {
    auto ispinned = [&](const char* key) { return std::find(pinned.begin(), pinned.end(), key) != pinned.end(); };
    if (!ispinned("sppos")) {
        const float a = t * (2.0f * 3.14159265f / orbitperiod);
        store.setvec3("sppos", glm::vec3(orbitradius * std::sin(a), orbitheight, orbitradius * std::cos(a)));
    }
    if (!ispinned("effutime")) store.setf("effutime", clockstart + t);
    if (!ispinned("dode.ang")) store.setf("dode.ang", spinrate * t);
}

}  // namespace ombrel
