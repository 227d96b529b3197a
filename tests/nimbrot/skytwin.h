// skytwin.h - the tests' CPU copy of the star formula, in the same single
// precision, for checking what the GPU draws.
#pragma once

#include "common.h"

#include <cmath>
#include <cstdint>
#include <vector>

constexpr int star_count = 1000000;

// The noise lookup coordinate of star i.
inline glm::vec2 starnuv(int i) {
    const float fi = float(i);
    const float a = fi * 0.961127234f;
    const float b = fi * 0.37455121123f;
    return glm::vec2(a - std::floor(a), b - std::floor(b));
}

// Star i's world position, from the RGBA8 texels of "noise0" (row 0 at t = 0),
// sampled nearest as the texture is.
inline glm::vec3 starpos(const std::vector<uint8_t>& noise, glm::ivec2 size, int i) {
    const glm::vec2 nuv = starnuv(i);
    const int x = int(std::floor(nuv.x * float(size.x)));
    const int y = int(std::floor(nuv.y * float(size.y)));
    const uint8_t* t = &noise[(size_t(y) * size.x + x) * 4];
    const glm::vec3 c = glm::vec3(t[0], t[1], t[2]) / 255.0f;
    const glm::vec3 k = c * 9.48127374f;
    const glm::vec3 q = k - glm::floor(k) - glm::vec3(0.5f);
    return glm::normalize(q) * 20.0f;
}

// Star i's brightness, 0 to 10.
inline float starbr(int i) {
    const float b = 0.5f + std::sin(float(i) * 4.3234f) * 0.5f;
    return std::pow(b, 3.0f) * 10.0f;
}

// Where a world point lands in a w by h viewport: window x, y and whether it
// survives clipping.
struct windowpos_t {
    glm::vec2 xy;
    float depth;
    bool visible;
};
inline windowpos_t towindow(const glm::mat4& clipfromworld, glm::vec3 p, glm::ivec2 size) {
    const glm::vec4 c = clipfromworld * glm::vec4(p, 1.0f);
    windowpos_t w;
    w.visible = c.w > 0.0f && std::fabs(c.x) < c.w && std::fabs(c.y) < c.w && std::fabs(c.z) < c.w;
    const glm::vec3 ndc = glm::vec3(c) / c.w;
    w.xy = (glm::vec2(ndc) * 0.5f + 0.5f) * glm::vec2(size);
    w.depth = ndc.z * 0.5f + 0.5f;
    return w;
}
