// planettwin.h - a CPU twin of the planet's key and sphere maths, written
// from the same rules as the GLSL prelude, for the tests to compare with.
#pragma once

#include "common.h"

#include <glm/gtc/matrix_access.hpp>

#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace twin {

using tri_t = std::array<vec3, 3>;

inline uint32_t parentKey(uint32_t key) { return key >> 1; }
inline uint32_t keyLevel(uint32_t key) {
    if (key == 0) return 0xffffffffu;
    uint32_t level = 0;
    while (key >> (level + 1)) level++;
    return level;
}

// Rows (0, 1/2, 1/2), (1 - b, b, 0), (b, 0, 1 - b), as glm (column) storage.
inline glm::mat3 bitToXform(uint32_t bit) {
    const float b = float(bit), c = 1.0f - b;
    return glm::mat3(vec3(0.0f, c, b), vec3(0.5f, b, 0.0f), vec3(0.5f, 0.0f, c));
}
inline glm::mat3 keyToXform(uint32_t key) {
    glm::mat3 xf(1.0f);
    for (; key > 1; key >>= 1) xf = xf * bitToXform(key & 1);
    return xf;
}
// New corner i = sum over k of xform[row i][col k] * P_k.
inline tri_t subd(uint32_t key, const tri_t& p) {
    const glm::mat3 xf = keyToXform(key);
    tri_t out;
    for (int i = 0; i < 3; i++) {
        const vec3 row = glm::row(xf, i);
        out[i] = row.x * p[0] + row.y * p[1] + row.z * p[2];
    }
    return out;
}

// The 24 base triangles: P0 a face centre, P1 -> P2 an edge of that face.
inline tri_t basetri(uint32_t base) {
    static const float t[24][9] = {
        {0, 1, 0, -1, 1, -1, -1, 1, 1},    {0, 1, 0, -1, 1, 1, 1, 1, 1},
        {0, 1, 0, 1, 1, 1, 1, 1, -1},      {0, 1, 0, 1, 1, -1, -1, 1, -1},
        {0, -1, 0, -1, -1, 1, -1, -1, -1}, {0, -1, 0, 1, -1, 1, -1, -1, 1},
        {0, -1, 0, 1, -1, -1, 1, -1, 1},   {0, -1, 0, -1, -1, -1, 1, -1, -1},
        {0, 0, 1, -1, 1, 1, -1, -1, 1},    {0, 0, 1, 1, 1, 1, -1, 1, 1},
        {0, 0, 1, 1, -1, 1, 1, 1, 1},      {0, 0, 1, -1, -1, 1, 1, -1, 1},
        {0, 0, -1, -1, -1, -1, -1, 1, -1}, {0, 0, -1, -1, 1, -1, 1, 1, -1},
        {0, 0, -1, 1, 1, -1, 1, -1, -1},   {0, 0, -1, 1, -1, -1, -1, -1, -1},
        {1, 0, 0, 1, -1, 1, 1, -1, -1},    {1, 0, 0, 1, 1, 1, 1, -1, 1},
        {1, 0, 0, 1, 1, -1, 1, 1, 1},      {1, 0, 0, 1, -1, -1, 1, 1, -1},
        {-1, 0, 0, -1, -1, -1, -1, -1, 1}, {-1, 0, 0, -1, -1, 1, -1, 1, 1},
        {-1, 0, 0, -1, 1, 1, -1, 1, -1},   {-1, 0, 0, -1, 1, -1, -1, -1, -1},
    };
    const float* r = t[base];
    return {vec3(r[0], r[1], r[2]), vec3(r[3], r[4], r[5]), vec3(r[6], r[7], r[8])};
}
inline tri_t getkeytri(uint32_t base, uint32_t key) { return subd(key, basetri(base)); }

// The sphere with its twelve scalings; `pole` false leaves out the three
// that only act near (0, 1, 0).
inline vec3 getpos(vec3 p, float time, bool pole = true) {
    vec3 n = glm::normalize(p);
    const vec3 s = n;
    const float t = 1.0f + time * 1.0f;
    const float c = std::max(0.0f, 1.0f - glm::length(s - vec3(0, 1, 0))) * 0.1f;
    auto xz = [&](float f) { n.x *= f, n.z *= f; };
    auto xy = [&](float f) { n.x *= f, n.y *= f; };
    auto yz = [&](float f) { n.y *= f, n.z *= f; };
    xz(1.0f + std::sin(5.0f * s.y + t * 1.11f) * 0.02f);
    xy(1.0f + std::sin(5.0f * s.z + t * -1.64f) * 0.02f);
    yz(1.0f + std::sin(5.0f * s.x + t * 1.24f) * 0.02f);
    xz(1.0f + std::sin(10.0f * s.y + t * -3.29f) * (0.02f * -0.5f));
    xy(1.0f + std::sin(10.0f * s.z + t * -4.27f) * (0.02f * -0.5f));
    yz(1.0f + std::sin(10.0f * s.x + t * 3.14f) * (0.02f * 0.5f));
    xz(1.0f + std::sin(20.0f * s.y + t * -1.79f) * (0.04f * 0.2f));
    xy(1.0f + std::sin(20.0f * s.z + t * -1.77f) * (0.04f * -0.2f));
    yz(1.0f + std::sin(20.0f * s.x + t * 1.24f) * (0.04f * 0.2f));
    if (pole) {
        const float yx = std::sqrt(s.y * s.y + s.x * s.x), xzl = std::sqrt(s.x * s.x + s.z * s.z);
        xz(1.0f + std::sin(72.0f * yx + t * -3.79f) * (c * 0.2f));
        xy(1.0f + std::sin(63.0f * xzl + t * -2.77f) * (c * -0.2f));
        yz(1.0f + std::sin(56.0f * yx + t * 3.24f) * (c * -0.2f));
    }
    return n;
}

// Distance to target level; the value at 0 is the plug-in's chosen 255.
inline double disttolevel(double d) {
    const double x = std::min(std::max(d * 0.0002, 0.0), 1.0);
    if (x <= 0.0) return 255.0;
    return std::min(-2.0 * std::log2(x), 255.0);
}

inline uint32_t lodentry(double level, double parentlevel) {
    return uint32_t(int(level * 256.0)) | (uint32_t(int(parentlevel * 256.0)) << 16);
}

// Distance from `eye` to the displaced midpoint of a triangle's split edge.
inline vec3 splitmid(uint32_t base, uint32_t key, float time) {
    const tri_t t = getkeytri(base, key);
    return (getpos(t[1], time) + getpos(t[2], time)) * 0.5f;
}

// ---- neighbours and seams, from the corners alone ----

// A node of the 24 trees: (base, key).
using node_t = std::pair<uint32_t, uint32_t>;

// Corners are sums of halvings of the cube's corners: exact in floats, so
// 2^15 times them are exact integers, which makes a point a key.
using point_t = std::array<int32_t, 3>;
inline point_t exactpoint(vec3 p) {
    return {int32_t(std::lround(p.x * 32768.0f)), int32_t(std::lround(p.y * 32768.0f)),
            int32_t(std::lround(p.z * 32768.0f))};
}

// For every node of the full tree (levels 0 to 14, index base * 2^15 +
// key), the other node of its level with the same split edge, found by
// matching the edges' corners; (0, 0) for the unused key 0.
inline const std::vector<node_t>& splitneighbours() {
    static const std::vector<node_t> table = [] {
        std::vector<node_t> t(24u << 15, node_t(0, 0));
        for (uint32_t level = 0; level <= 14; level++) {
            std::map<std::pair<point_t, point_t>, node_t> open;
            for (uint32_t base = 0; base < 24; base++)
                for (uint32_t key = 1u << level; key < (2u << level); key++) {
                    const tri_t c = getkeytri(base, key);
                    const point_t p1 = exactpoint(c[1]), p2 = exactpoint(c[2]);
                    const std::pair<point_t, point_t> edge = std::minmax(p1, p2);
                    auto it = open.find(edge);
                    if (it == open.end()) {
                        open[edge] = {base, key};
                        continue;
                    }
                    t[base << 15 | key] = it->second;
                    t[it->second.first << 15 | it->second.second] = {base, key};
                    open.erase(it);
                }
        }
        return t;
    }();
    return table;
}
inline node_t splitneighbour(node_t n) { return splitneighbours()[n.first << 15 | n.second]; }

// Points that lie inside an edge of a triangle of the list, though they are
// a corner of another: where a finer triangle meets a coarser one's edge,
// the surface can open. Edges meet only at midpoints in these trees, and a
// deeper corner on an edge implies one at its midpoint.
template <class list_t>
size_t hangingvertices(const list_t& tris) {
    std::set<point_t> corners, midpoints;
    for (const auto& t : tris) {
        const tri_t c = getkeytri(t.aux, t.key);
        for (int i = 0; i < 3; i++) corners.insert(exactpoint(c[i]));
    }
    for (const auto& t : tris) {
        const tri_t c = getkeytri(t.aux, t.key);
        for (int i = 0; i < 3; i++) {
            const point_t m = exactpoint((c[i] + c[(i + 1) % 3]) * 0.5f);
            if (corners.count(m)) midpoints.insert(m);
        }
    }
    return midpoints.size();
}

}  // namespace twin
