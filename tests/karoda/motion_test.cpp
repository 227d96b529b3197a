// The tree and the drawn surface under fast camera motion: retreats and
// returns faster than one level per update.
#include "planettest.h"

#include <algorithm>
#include <map>
#include <unordered_map>

namespace {

// The records drawn in the last frame: the draw list, as many as indirbuf's instance count.
std::vector<tridata_t> drawnlist() {
    const uint32_t count = readindirect().instancecount;
    std::vector<tridata_t> tris(count);
    if (count) glGetNamedBufferSubData(tribuf[2], 4, GLsizeiptr(count * sizeof(tridata_t)), tris.data());
    return tris;
}

struct seams_t {
    size_t open = 0;    // edges of one triangle only
    size_t shared = 0;  // edges of more than two
    size_t triangles = 0;
};

// Welds the captured corners that lie within `eps` of each other, drops the
// triangles that collapse, and counts how often each edge is used. A pair
// just past its split draws its split point a hair (about 1e-5 here) from
// its parent's corner; far below a pixel, and welded away.
seams_t seams(const std::vector<tfvertex_t>& v, float eps = 1e-4f) {
    std::unordered_map<int64_t, std::vector<uint32_t>> cells;
    std::vector<vec3> welded;
    auto cellkey = [&](glm::ivec3 c) {
        return (int64_t(c.x) * 73856093) ^ (int64_t(c.y) * 19349663) ^ (int64_t(c.z) * 83492791);
    };
    auto weld = [&](vec3 p) {
        const glm::ivec3 c = glm::ivec3(glm::floor(p / (4.0f * eps)));
        for (int dx = -1; dx <= 1; dx++)
            for (int dy = -1; dy <= 1; dy++)
                for (int dz = -1; dz <= 1; dz++) {
                    auto it = cells.find(cellkey(c + glm::ivec3(dx, dy, dz)));
                    if (it == cells.end()) continue;
                    for (uint32_t id : it->second)
                        if (glm::length(welded[id] - p) <= eps) return id;
                }
        const uint32_t id = uint32_t(welded.size());
        welded.push_back(p);
        cells[cellkey(c)].push_back(id);
        return id;
    };
    std::map<std::pair<uint32_t, uint32_t>, int> uses;
    seams_t s;
    for (size_t t = 0; t + 2 < v.size(); t += 3) {
        const uint32_t a = weld(vec3(v[t].pos)), b = weld(vec3(v[t + 1].pos)), c = weld(vec3(v[t + 2].pos));
        if (a == b || b == c || a == c) continue;
        s.triangles++;
        for (auto e : {std::make_pair(a, b), std::make_pair(b, c), std::make_pair(c, a)})
            uses[{std::min(e.first, e.second), std::max(e.first, e.second)}]++;
    }
    for (const auto& u : uses) {
        if (u.second == 1) s.open++;
        if (u.second > 2) s.shared++;
    }
    return s;
}

// A camera path: the eye on a fixed ray at `distance(frame)`, the animation
// time held at 0 so that the tree a still camera reaches stays put.
using path_t = float (*)(int frame);

// Close enough for a level boundary to cross the planet (levels 7 and 8).
constexpr float neardist = 312.8f;
// Ten times as far: about seven levels coarser, more than one per update.
constexpr float fardist = 3128.0f;

const vec3 raydir = glm::normalize(vec3(0.3f, 0.4f, 1.0f));

std::vector<std::pair<uint32_t, uint32_t>> sorted(const std::vector<tridata_t>& tris) {
    std::vector<std::pair<uint32_t, uint32_t>> s;
    for (const tridata_t& t : tris) s.push_back({t.aux, t.key});
    std::sort(s.begin(), s.end());
    return s;
}

class KarodaMotion : public ::testing::Test {
  protected:
    void SetUp() override {
        restartplanet();
        globals.setvec2("effureso", vec2(64, 36));
    }
    void frame(int f, float distance) {
        globals.setvec3("sppos", raydir * distance);
        planetframe(f, 0.0f);
    }
    // The list after `frames` frames with the camera never leaving neardist.
    std::vector<std::pair<uint32_t, uint32_t>> stilltree(int frames) {
        restartplanet();
        globals.setvec2("effureso", vec2(64, 36));
        for (int f = 0; f < frames; f++) frame(f, neardist);
        const auto tree = sorted(readlist(tribuf[bufidx]));
        restartplanet();
        globals.setvec2("effureso", vec2(64, 36));
        return tree;
    }
    // Runs the path. Every frame the new list must be a partition of the
    // roots; every frame that draws the still camera's tree from the still
    // camera must draw a closed surface. Returns how many frames did.
    int runpath(int frames, path_t distance, const std::vector<std::pair<uint32_t, uint32_t>>& still) {
        int stillframes = 0;
        for (int f = 0; f < frames; f++) {
            frame(f, distance(f));
            std::string why;
            EXPECT_TRUE(ispartition(readlist(tribuf[bufidx]), &why)) << "frame " << f << ": " << why;
            const std::vector<tridata_t> drawn = drawnlist();
            if (distance(f) != neardist || sorted(drawn) != still) continue;
            stillframes++;
            drawcase_t c;
            c.eye = playerpos;
            const seams_t s = seams(capture(drawn, c));
            EXPECT_EQ(s.open, 0u) << "frame " << f;
            EXPECT_EQ(s.shared, 0u) << "frame " << f;
        }
        return stillframes;
    }
};

}  // namespace

// The morph keeps the surface closed: a full tree drawn with its parent
// level a part of a level above its own, each pair's split point between
// the midpoint and a corner, matched by the pair across the split edge.
TEST_F(KarodaMotion, StillTreeDrawsClosedSurface) {
    const std::vector<tridata_t> tree = uniformtree(6);
    for (double level : {6.0, 6.1, 6.25, 6.4, 7.0}) {
        drawcase_t c;
        c.eye = raydir * float(5000.0 * std::exp2(-level / 2.0));
        c.time = 0.7f;
        const seams_t s = seams(capture(tree, c));
        EXPECT_EQ(s.open, 0u) << "parent level " << level;
        EXPECT_EQ(s.shared, 0u) << "parent level " << level;
        // Half of the pairs are drawn as their parent at level 6, as
        // themselves from 6.5 on; in between every triangle shows.
        EXPECT_EQ(s.triangles, level == 6.0 ? tree.size() / 2 : tree.size()) << "parent level " << level;
    }
}

// A retreat of eight frames (one update) between long stays: the tree
// comes back to the one a still camera reaches, and in the two stays
// every frame from the first update after the return draws it.
TEST_F(KarodaMotion, RetreatAndReturnHeals) {
    const int frames = 200;
    const auto still = stilltree(frames);
    ASSERT_GT(still.size(), 24u * 128);  // level 7 everywhere, level 8 near the camera
    const path_t path = [](int f) { return f >= 120 && f < 128 ? fardist : neardist; };
    const int stillframes = runpath(frames, path, still);
    EXPECT_EQ(sorted(readlist(tribuf[bufidx])), still);
    // Levels 1 to 8 take eight updates; after the return one update.
    EXPECT_GE(stillframes, (120 - 65) + (200 - 129));
}

// The camera swings between the two distances every 16 frames (two
// updates out, two back in).
TEST_F(KarodaMotion, SwingInAndOut) {
    const int frames = 120 + 16 * 16 + 24;
    const auto still = stilltree(frames);
    const path_t path = [](int f) { return f >= 120 && f < 120 + 16 * 16 && (f / 16) % 2 == 1 ? fardist : neardist; };
    const int stillframes = runpath(frames, path, still);
    EXPECT_EQ(sorted(readlist(tribuf[bufidx])), still);
    // Each of the eight stays near draws the still tree from its second
    // update on, and the last stay to the end.
    EXPECT_GE(stillframes, (120 - 65) + 8 * 7 + (24 - 9));
}

// At the surface: from 39.5, where the near side reaches level 14 and the
// rest stays at 13, out to 400 for eight frames and back. Only the compute
// steps run, the draw would cost seconds a frame here.
TEST_F(KarodaMotion, RetreatFromTheSurfaceHeals) {
    const vec3 eye(0.0f, 0.0f, 39.5f);
    auto run = [&](bool retreat) {
        restartplanet();
        seedlist(uniformtree(13));
        for (int f = 0; f < 72; f++) {
            globals.setvec3("sppos", retreat && f >= 16 && f < 24 ? eye * (400.0f / 39.5f) : eye);
            computesteps(f);
            if (!retreat) continue;
            std::string why;
            EXPECT_TRUE(ispartition(readlist(tribuf[bufidx]), &why)) << "frame " << f << ": " << why;
        }
        return sorted(readlist(tribuf[bufidx]));
    };
    const auto still = run(false);
    ASSERT_GT(still.size(), 24u << 13);
    EXPECT_EQ(run(true), still);
}
