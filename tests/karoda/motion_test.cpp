// The tree and the drawn surface under camera motion faster than one level
// per update. Splits or merges out of step with the pair across a split
// edge would leave hanging vertices, which the morph opens into cracks; in
// step, the drawn surface has neither on any frame the camera is near.
#include "planettest.h"

#include <glm/gtc/matrix_transform.hpp>

#include <algorithm>
#include <cmath>

namespace {

// A camera path: the eye on a fixed ray at `distance(frame)`, the animation
// time held at 0 so that the tree a still camera reaches stays put.
using path_t = float (*)(int frame);

// Close enough for a level boundary to cross the planet (levels 7 and 8).
constexpr float neardist = 312.8f;
// Ten times as far: about seven levels coarser, more than one per update.
constexpr float fardist = 3128.0f;

const vec3 raydir = glm::normalize(vec3(0.3f, 0.4f, 1.0f));

// A camera at the eye whose picture the planet just fills.
mat4 closeview(vec3 eye) {
    const float d = glm::length(eye);
    return glm::perspective(2.0f * std::atan(1.1f / d), 1.0f, 0.1f, 6000.0f) *
           glm::lookAt(eye, vec3(0.0f), vec3(0.0f, 1.0f, 0.0f));
}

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
    // roots, and the drawn one must have no hanging vertex and, seen from
    // close by when the camera is near, no pixel through a crack; every frame that draws the still
    // camera's tree from the still camera must draw a closed surface.
    // Returns how many frames did.
    int runpath(int frames, path_t distance, const std::vector<std::pair<uint32_t, uint32_t>>& still) {
        int stillframes = 0;
        for (int f = 0; f < frames; f++) {
            frame(f, distance(f));
            std::string why;
            EXPECT_TRUE(ispartition(readlist(tribuf[bufidx]), &why)) << "frame " << f << ": " << why;
            // Frame 0 draws the roots, each as half of itself.
            const std::vector<tridata_t> drawn = drawnlist();
            if (f == 0) continue;
            EXPECT_EQ(twin::hangingvertices(drawn), 0u) << "frame " << f;
            drawcase_t c;
            c.eye = playerpos;
            // From far out, a tree that lags behind draws its leaves morphed
            // towards parents that no longer match: open, but far below a
            // pixel of the real picture, where the planet is a pixel itself.
            if (distance(f) <= neardist) {
                c.mtx = closeview(playerpos);
                const cracks_t k = crackpixels(capture(drawn, c), drawn, glm::ivec2(128, 128));
                EXPECT_GT(k.covered, 128u * 128 / 2) << "frame " << f;
                EXPECT_EQ(k.cracks, 0u) << "frame " << f;
            }
            if (distance(f) != neardist || sorted(drawn) != still) continue;
            stillframes++;
            c.mtx = mat4(1.0f);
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

// A fast approach: the tree settled at neardist (levels 7 and 8), then the
// camera twice as close, straight or after one update far out. Every
// triangle wants to split at once, also those whose neighbour across the
// split edge is still a level coarser: they wait for it.
TEST_F(KarodaMotion, FastApproachStaysClosed) {
    const path_t paths[] = {
        [](int f) { return f < 120 ? neardist : neardist / 2.0f; },
        [](int f) { return f < 120 ? neardist : f < 128 ? fardist : neardist / 2.0f; },
    };
    for (path_t path : paths) {
        restartplanet();
        globals.setvec2("effureso", vec2(64, 36));
        runpath(120 + 40, path, {});
        uint32_t deepest = 0;
        for (const tridata_t& t : readlist(tribuf[bufidx])) deepest = std::max(deepest, twin::keyLevel(t.key));
        EXPECT_EQ(deepest, 10u);
    }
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
