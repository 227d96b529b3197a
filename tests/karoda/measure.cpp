// karoda_measure - not part of the suite: the planet's surface along fast
// camera paths in the real picture, and the cost of the level-of-detail
// step. Run from the source folder:
//   build/tests/karoda/karoda_measure [--gtest_filter=Measure.Cracks]
//
// Cracks: per frame, the draw list read back, hanging vertices counted on
// its corners, and the captured vertex stage rasterised at 1280 x 720 with
// the viewer camera to count the pixels seen through the surface.
// Cost: GPU timestamps around the level-of-detail dispatch (median of 7).
#include "planettest.h"

#include <algorithm>
#include <cstdio>

namespace {

const vec3 raydir = glm::normalize(vec3(0.3f, 0.4f, 1.0f));

struct totals_t {
    size_t hanging = 0, cracks = 0, worst = 0;
    int crackframes = 0, hangingframes = 0, coveredframes = 0;
};

totals_t runcase(const char* name, int frames, float (*distance)(int)) {
    restartplanet();
    globals.setvec2("effureso", vec2(1280, 720));
    totals_t t;
    printf("%s\n  frame  distance  triangles  hanging  covered  cracks\n", name);
    for (int f = 0; f < frames; f++) {
        globals.setvec3("sppos", raydir * distance(f));
        planetframe(f, 0.0f);
        const std::vector<tridata_t> drawn = drawnlist();
        drawcase_t c;
        c.eye = playerpos;
        c.mtx = frame_mtx;
        const cracks_t k = crackpixels(capture(drawn, c), drawn, glm::ivec2(1280, 720));
        const size_t hanging = twin::hangingvertices(drawn);
        if (f > 0) {  // frame 0 draws each root as half of itself
            t.hanging += hanging;
            t.hangingframes += hanging > 0;
            if (k.covered) {
                t.coveredframes++;
                t.cracks += k.cracks;
                t.crackframes += k.cracks > 0;
                t.worst = std::max(t.worst, k.cracks);
            }
        }
        if (hanging || k.cracks || f % 8 == 1 || f == frames - 1)
            printf("  %5d  %8.2f  %9zu  %7zu  %7zu  %6zu\n", f, double(distance(f)), drawn.size(), hanging,
                   k.covered, k.cracks);
    }
    printf("  => hanging vertices %zu on %d frames; crack pixels %zu on %d of %d covered frames (worst %zu)\n\n",
           t.hanging, t.hangingframes, t.cracks, t.crackframes, t.coveredframes, t.worst);
    return t;
}

}  // namespace

TEST(Measure, Cracks) {
    struct named {
        const char* name;
        int frames;
        float (*distance)(int);
    };
    const named cases[] = {
        {"settled at 312.8, then pinned at 6.18", 200, [](int f) { return f < 120 ? 312.8f : 6.18f; }},
        {"settled at 312.8, 8 frames at 3128, then 6.18", 200,
         [](int f) { return f < 120 ? 312.8f : f < 128 ? 3128.0f : 6.18f; }},
        {"retreat: 312.8, 8 frames at 3128 from frame 120, back to 312.8", 200,
         [](int f) { return f >= 120 && f < 128 ? 3128.0f : 312.8f; }},
    };
    for (const named& c : cases) {
        const totals_t t = runcase(c.name, c.frames, c.distance);
        EXPECT_EQ(t.hanging, 0u) << c.name;
        EXPECT_EQ(t.cracks, 0u) << c.name;
    }
}

namespace {

// The level-of-detail dispatch alone, on a freshly seeded list.
double lodmilliseconds(const std::vector<tridata_t>& tree, vec3 eye, int frame) {
    std::vector<double> ms;
    for (int rep = 0; rep < 7; rep++) {
        restartplanet();
        seedlist(tree);
        globals.setvec3("sppos", eye);
        g_frame = frame;
        g_frametime = 0.0f;
        makematrix();
        glUseProgram(m_shader1_comp.m_program);
        gr.bindbase(&m_shader1_comp);
        GLuint q[2];
        glGenQueries(2, q);
        glFinish();
        glQueryCounter(q[0], GL_TIMESTAMP);
        dispatchlod();
        glQueryCounter(q[1], GL_TIMESTAMP);
        GLuint64 t0 = 0, t1 = 0;
        glGetQueryObjectui64v(q[0], GL_QUERY_RESULT, &t0);
        glGetQueryObjectui64v(q[1], GL_QUERY_RESULT, &t1);
        glDeleteQueries(2, q);
        glUseProgram(0);
        ms.push_back(double(t1 - t0) * 1e-6);
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

}  // namespace

TEST(Measure, LodCost) {
    const vec3 close = raydir * 6.18f, far = raydir * 6000.0f;
    struct row {
        const char* what;
        uint32_t level;
        vec3 eye;
        int frame;
    };
    const row rows[] = {
        {"level 14 at 6.18, update frame (stays)", 14, close, 0},
        {"level 14 at 6.18, other frame", 14, close, 1},
        {"level 13 at 6.18, update frame (all split)", 13, close, 0},
        {"level 14 at 6000, update frame (all merge)", 14, far, 0},
    };
    for (const row& r : rows) {
        const std::vector<tridata_t> tree = uniformtree(r.level);
        printf("%-46s %8.2f ms\n", r.what, lodmilliseconds(tree, r.eye, r.frame));
    }
}

// A digest of the tree a still camera settles on, to compare builds.
TEST(Measure, SettledTrees) {
    for (float distance : {6.18f, 39.5f, 312.8f, 1000.0f, 3128.0f}) {
        restartplanet();
        globals.setvec2("effureso", vec2(64, 36));
        globals.setvec3("sppos", raydir * distance);
        for (int f = 0; f < 160; f++) computesteps(f);
        std::vector<std::pair<uint32_t, uint32_t>> tree;
        for (const tridata_t& t : readlist(tribuf[bufidx])) tree.push_back({t.aux, t.key});
        std::sort(tree.begin(), tree.end());
        uint64_t h = 1469598103934665603ull;
        for (const auto& n : tree) h = (h ^ (uint64_t(n.first) << 32 | n.second)) * 1099511628211ull;
        printf("settled at %8.2f: %7zu triangles, digest %016llx\n", double(distance), tree.size(),
               (unsigned long long)h);
    }
}
