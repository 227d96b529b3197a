// The planet's vertex stage, captured with transform feedback (capture in
// planettest.h).
//
// Index:
//   ---- helpers ----   displaced corners, comparisons, camera placement
//   ---- morphing ----  own triangle, parent shape, forced and partial ratio, roots
//   ---- outputs ----   normal sign, fade, colour, position
#include "planettest.h"

#include <algorithm>

namespace {

// ---- helpers ----

twin::tri_t displaced(const twin::tri_t& t, float time) {
    const std::vector<vec3> g = gpugetpos({t[0], t[1], t[2]}, time);
    return {g[0], g[1], g[2]};
}

twin::tri_t corners(const std::vector<tfvertex_t>& v, size_t rec) {
    return {vec3(v[3 * rec].pos), vec3(v[3 * rec + 1].pos), vec3(v[3 * rec + 2].pos)};
}

bool same(vec3 a, vec3 b, float eps) { return glm::length(a - b) <= eps; }

// The same three points, in any order.
::testing::AssertionResult sameset(const twin::tri_t& got, const twin::tri_t& want, float eps) {
    std::array<int, 3> perm = {0, 1, 2};
    do {
        if (same(got[0], want[perm[0]], eps) && same(got[1], want[perm[1]], eps) && same(got[2], want[perm[2]], eps))
            return ::testing::AssertionSuccess();
    } while (std::next_permutation(perm.begin(), perm.end()));
    auto s = [](vec3 v) {
        return "(" + std::to_string(v.x) + ", " + std::to_string(v.y) + ", " + std::to_string(v.z) + ")";
    };
    return ::testing::AssertionFailure() << "got " << s(got[0]) << s(got[1]) << s(got[2]) << " want " << s(want[0])
                                         << s(want[1]) << s(want[2]);
}

::testing::AssertionResult sameorder(const twin::tri_t& got, const twin::tri_t& want, float eps) {
    for (int i = 0; i < 3; i++)
        if (!same(got[i], want[i], eps)) return ::testing::AssertionFailure() << "corner " << i << " differs";
    return ::testing::AssertionSuccess();
}

// The camera at `distance` from the displaced midpoint of the parent's split edge.
vec3 eyeat(const tridata_t& t, float distance, float time, vec3 dir = vec3(0.2f, 0.3f, 1.0f)) {
    const twin::tri_t p = displaced(twin::getkeytri(t.aux, t.key >> 1), time);
    return (p[1] + p[2]) * 0.5f + glm::normalize(dir) * distance;
}

class KarodaDraw : public ::testing::Test {
  protected:
    void SetUp() override { testhost(); }
};

}  // namespace

// ---- morphing ----

// Near the camera the parent level is far above every triangle's own: each
// is drawn as itself.
TEST_F(KarodaDraw, NearTrianglesAreThemselves) {
    const std::vector<tridata_t> tris = {{2, 0},    {3, 0},     {5, 7},     {6, 12},    {100, 3},
                                         {101, 3},  {1000, 17}, {16384, 9}, {16385, 9}, {32767, 23}};
    const drawcase_t c;
    const std::vector<tfvertex_t> v = capture(tris, c);
    for (size_t i = 0; i < tris.size(); i++)
        EXPECT_TRUE(sameset(corners(v, i), displaced(twin::getkeytri(tris[i].aux, tris[i].key), c.time), 1e-5f))
            << "key " << tris[i].key;
}

// With the parent level at or below the triangle's own, a pair is drawn as
// its parent: the even child when the parent key is even, the odd one when
// it is odd; the sibling collapses.
TEST_F(KarodaDraw, FarPairsLookLikeTheirParent) {
    const uint32_t parents[] = {2, 3, 12, 13, 100, 101};
    for (uint32_t p : parents) {
        const std::vector<tridata_t> tris = {{2 * p, 4}, {2 * p + 1, 4}};
        drawcase_t c;
        c.eye = eyeat(tris[0], 3000.0f, c.time);  // parent level 1.47
        const std::vector<tfvertex_t> v = capture(tris, c);
        const twin::tri_t whole = displaced(twin::getkeytri(4, p), c.time);
        const size_t full = (p & 1) ? 1 : 0, flat = 1 - full;
        EXPECT_TRUE(sameorder(corners(v, full), whole, 1e-5f)) << "parent " << p;
        const twin::tri_t f = corners(v, flat);
        EXPECT_TRUE(same(f[1], f[2], 1e-6f) || same(f[0], f[1], 1e-6f) || same(f[0], f[2], 1e-6f))
            << "parent " << p << ": the sibling is not degenerate";
    }
}

TEST_F(KarodaDraw, ForcedRatioHalfDrawsEveryTriangleAsItself) {
    const std::vector<tridata_t> tris = {{4, 1}, {5, 1}, {6, 1}, {7, 1}, {77, 20}, {1234, 14}};
    for (float distance : {3000.0f, 20.0f}) {
        drawcase_t c;
        c.forceratio = 0.5f;
        c.eye = vec3(0, 0, distance);
        const std::vector<tfvertex_t> v = capture(tris, c);
        for (size_t i = 0; i < tris.size(); i++)
            EXPECT_TRUE(sameset(corners(v, i), displaced(twin::getkeytri(tris[i].aux, tris[i].key), c.time), 1e-5f))
                << "key " << tris[i].key << " at " << distance;
    }
}

// Roots, while the draw list still holds them: (P0, P1, S) of the base.
TEST_F(KarodaDraw, RootsAreHalfOrNothing) {
    std::vector<tridata_t> roots;
    for (uint32_t b = 0; b < 24; b++) roots.push_back({1, b});
    drawcase_t nearby;
    const std::vector<tfvertex_t> v = capture(roots, nearby);
    drawcase_t faraway;
    faraway.eye = vec3(0, 0, 6000);
    const std::vector<tfvertex_t> f = capture(roots, faraway);
    for (uint32_t b = 0; b < 24; b++) {
        const twin::tri_t t = twin::basetri(b);
        const twin::tri_t half = displaced({t[0], t[1], (t[1] + t[2]) * 0.5f}, 0.0f);
        EXPECT_TRUE(sameorder(corners(v, b), half, 1e-5f)) << "base " << b;
        const twin::tri_t none = displaced({t[0], t[1], t[1]}, 0.0f);
        EXPECT_TRUE(sameorder(corners(f, b), none, 1e-5f)) << "base " << b;
    }
}

// Parent level a quarter above the own level: smoothstep gives r = 0.25,
// mirrored to 0.75 under an odd parent.
TEST_F(KarodaDraw, PartialMorph) {
    const tridata_t cases[] = {{4, 2}, {5, 2}, {6, 2}, {7, 2}, {40, 10}, {41, 10}, {42, 10}};
    for (const tridata_t& t : cases) {
        const uint32_t level = twin::keyLevel(t.key);
        const float time = 1.5f;
        const twin::tri_t pc = displaced(twin::getkeytri(t.aux, t.key >> 1), time);
        const vec3 mid = (pc[1] + pc[2]) * 0.5f;
        drawcase_t c;
        c.time = time;
        c.eye = mid + glm::normalize(vec3(0.3f, 0.2f, 1.0f)) * float(5000.0 * std::exp2(-(level + 0.25) / 2.0));
        const double lp = twin::disttolevel(glm::length(glm::dvec3(c.eye) - glm::dvec3(mid)));
        const double x = std::clamp((lp - level) / 0.5, 0.0, 1.0);
        double r = x * x * (3 - 2 * x) * 0.5;
        ASSERT_NEAR(r, 0.25, 1e-3);
        if ((t.key >> 1) & 1) r = 1.0 - r;
        const twin::tri_t p = twin::getkeytri(t.aux, t.key >> 1);
        const vec3 s = p[1] + float(r) * (p[2] - p[1]);
        const twin::tri_t want =
            displaced((t.key & 1) ? twin::tri_t{p[0], p[1], s} : twin::tri_t{p[0], s, p[2]}, time);
        EXPECT_TRUE(sameorder(corners(capture({t}, c), 0), want, 1e-5f)) << "key " << t.key;
    }
}

// ---- outputs ----

// Roots face away from the centre, every deeper triangle towards it.
TEST_F(KarodaDraw, NormalSign) {
    std::vector<tridata_t> tris;
    for (uint32_t b = 0; b < 24; b += 5) tris.push_back({1, b});
    for (uint32_t level = 1; level <= 14; level++)
        for (uint32_t b = 0; b < 24; b += 7) {
            tris.push_back({(1u << level) | ((b * 2654435761u) & ((1u << level) - 1)), b});
            tris.push_back({(2u << level) - 1, b});
        }
    const std::vector<tfvertex_t> v = capture(tris, drawcase_t());
    for (size_t i = 0; i < tris.size(); i++) {
        const twin::tri_t t = corners(v, i);
        const vec3 centre = (t[0] + t[1] + t[2]) / 3.0f;
        for (int k = 0; k < 3; k++) {
            const float s = glm::dot(glm::normalize(v[3 * i + k].nor), glm::normalize(centre));
            if (tris[i].key == 1)
                EXPECT_GT(s, 0.9f) << "root of base " << tris[i].aux;
            else
                EXPECT_LT(s, -0.9f) << "key " << tris[i].key << " base " << tris[i].aux;
        }
    }
}

TEST_F(KarodaDraw, FadeByDistance) {
    struct row {
        float distance, fade;
    };
    const row rows[] = {{10.0f, 1.0f}, {500.0f, 1.0f}, {1000.0f, 1.0f}, {2000.0f, 0.25f}, {4000.0f, 0.0625f}};
    const tridata_t t = {6, 11};
    for (const row& r : rows) {
        drawcase_t c;
        c.eye = eyeat(t, r.distance, c.time);
        const std::vector<tfvertex_t> v = capture({t}, c);
        for (int k = 0; k < 3; k++) EXPECT_NEAR(v[k].fade, r.fade, 1e-4f) << "distance " << r.distance;
    }
}

// Green on the planet, red once the parent level reaches 31 (within about
// 0.108 of the parent's split-edge midpoint).
TEST_F(KarodaDraw, Colour) {
    struct row {
        float distance;
        vec3 col;
    };
    const vec3 green(0.4f, 0.9f, 0.6f), red(1, 0, 0);
    const row rows[] = {{6.0f, green}, {0.12f, green}, {0.1f, red}, {0.0f, red}};
    const tridata_t t = {9, 2};
    for (const row& r : rows) {
        drawcase_t c;
        c.eye = eyeat(t, r.distance, c.time);
        const std::vector<tfvertex_t> v = capture({t}, c);
        for (int k = 0; k < 3; k++) {
            EXPECT_LE(glm::length(vec3(v[k].pos)), 1.8f);
            EXPECT_TRUE(same(v[k].col, r.col, 1e-6f)) << "distance " << r.distance;
        }
    }
}

TEST_F(KarodaDraw, PositionThroughTheMatrix) {
    const tridata_t t = {13, 5};
    drawcase_t plain;
    drawcase_t moved;
    moved.mtx = glm::perspective(0.5f, 16.0f / 9.0f, 0.1f, 6000.0f) *
                glm::lookAt(vec3(0, 1.5f, 6), vec3(0), vec3(0, 1, 0));
    const std::vector<tfvertex_t> a = capture({t}, plain), b = capture({t}, moved);
    for (int k = 0; k < 3; k++) {
        EXPECT_EQ(a[k].pos.w, 1.0f);
        const vec4 want = moved.mtx * vec4(vec3(a[k].pos), 1.0f);
        for (int i = 0; i < 4; i++) EXPECT_NEAR(b[k].pos[i], want[i], 1e-4f);
    }
}
