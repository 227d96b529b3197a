// The vertex stage, captured through transform feedback: where each of the
// 262,144 points lies, and which colour and size it takes.
#include "gridtest.h"

#include <algorithm>

namespace {

const vec3 dim(0.006f, 0.021f, 0.003f);
const vec3 face(0.14f, 0.49f, 0.07f);
const vec3 cyan(0.16f, 0.56f, 0.56f);
const vec3 red(1.02f, 0.12f, 0.18f);

// The marker, worked out by hand from the effect time.
vec3 markerat(float effutime) {
    const float interp = std::min(std::max((effutime - 142.0f) * 0.12f, 0.0f), 1.0f);
    return (1.0f - interp) * vec3(0.5f, -0.3f, -8.0f);
}

// World positions: with an identity viewer, gl_Position is the lattice point.
std::vector<gridvertex_t> captureworld(float zpos, float effutime) {
    return capturegrid(glm::inverse(frustumclipfromworld(zpos)), mat4(1.0f), effutime);
}

class WixelLattice : public ::testing::Test {
  protected:
    void SetUp() override { startwixel(); }
};

}  // namespace

TEST_F(WixelLattice, CornersAndNeighboursInTheFrustumsDeviceCoordinates) {
    const float zpos = 5.0f;
    const std::vector<gridvertex_t> v = capturegrid(glm::inverse(frustumclipfromworld(zpos)),
                                                    frustumclipfromworld(zpos), 144.0f);
    const float step = 2.0f / 63.0f;
    struct {
        int vertex;
        vec3 ndc;
    } cases[] = {
        {0, {-1, -1, -1}},                    // near-plane corner
        {262143, {1, 1, 1}},                  // opposite corner, on the far plane
        {64, {-1, -1 + step, -1}},            // lattice point (0, 1, 0)
        {4096, {-1, -1, -1 + step}},          // lattice point (0, 0, 1)
        {1, {-1 + step, -1, -1}},             // lattice point (1, 0, 0)
        {vertexof(63, 0, 32), {1, -1, 2 * 32 / 63.0f - 1}},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(glm::distance(vec3(v[size_t(c.vertex)].position), c.ndc), 0.0f, 2e-4f) << "vertex " << c.vertex;
        EXPECT_FLOAT_EQ(v[size_t(c.vertex)].position.w, 1.0f);
    }
}

TEST_F(WixelLattice, EveryPointLiesOnItsLayerOfTheFrustum) {
    for (float zpos : {5.0f, -7.0f}) {
        const std::vector<gridvertex_t> v = captureworld(zpos, 144.0f);
        double worst = 0;
        for (int k = 0; k < 64; k++)
            for (int j = 0; j < 64; j++)
                for (int i = 0; i < 64; i++) {
                    const glm::dvec3 want = latticepoint(i, j, k, zpos);
                    const glm::dvec3 got = glm::dvec3(vec3(v[size_t(vertexof(i, j, k))].position));
                    // Float deprojection loses digits with depth; relative to the layer's distance.
                    worst = std::max(worst, glm::length(got - want) / layerdistance(k));
                }
        EXPECT_LT(worst, 2e-4) << "zpos " << zpos;
    }
}

TEST_F(WixelLattice, LayersCrowdTowardsTheNearPlane) {
    const std::vector<gridvertex_t> v = captureworld(5.0f, 144.0f);
    struct {
        int k;
        double distance;
    } cases[] = {{0, 1.0}, {1, 3780.0 / 3721.0}, {32, 3780.0 / 1892.0}, {33, 3780.0 / 1833.0}, {63, 60.0}};
    for (const auto& c : cases) {
        // On the view axis: the eye is at z = 5 looking down -z.
        const float z = v[size_t(vertexof(31, 31, c.k))].position.z;
        EXPECT_NEAR(5.0 - z, c.distance, 1e-4 * c.distance) << "layer " << c.k;
    }
    for (int k = 0; k <= 32; k++) EXPECT_LT(5.0f - v[size_t(vertexof(0, 0, k))].position.z, 2.0f) << "layer " << k;
    // Each layer is a square of side 2 d tan(0.25).
    const float d = float(layerdistance(40));
    EXPECT_NEAR(v[size_t(vertexof(63, 0, 40))].position.x - v[size_t(vertexof(0, 0, 40))].position.x,
                2 * d * tan_quarter, 1e-4f * d);
    EXPECT_NEAR(v[size_t(vertexof(0, 63, 40))].position.y - v[size_t(vertexof(0, 0, 40))].position.y,
                2 * d * tan_quarter, 1e-4f * d);
}

// Every point's colour and size from its lattice index and captured position,
// against the rules applied in order by hand. Each case also names a rule
// combination that must occur, so that no case passes vacuously.
TEST_F(WixelLattice, ColoursAndSizesFollowTheRulesInOrder) {
    enum need_t { NONE, MARKER_OVER_FACE, MARKER_OVER_CYAN, CYAN_OVER_FACE };
    struct {
        float zpos;
        float effutime;
        need_t need;
    } cases[] = {
        {5.0f, 144.0f, NONE},
        {-10.0f, 142.0f, MARKER_OVER_FACE},  // the marker's start lies on the x = 0 face
        {2.662f, 151.0f, MARKER_OVER_CYAN},  // a layer through the origin, marker arrived
        {1.5f, 100.0f, CYAN_OVER_FACE},      // faces pass within 1 of the origin
        {0.874f, 146.5f, NONE},
    };
    for (const auto& c : cases) {
        const std::vector<gridvertex_t> v = captureworld(c.zpos, c.effutime);
        const vec3 marker = markerat(c.effutime);
        int checked = 0, needed = 0, reds = 0;
        for (int n = 0; n < grid_count; n++) {
            const int i = n & 63, j = (n >> 6) & 63;
            const vec3 p = vec3(v[size_t(n)].position);
            const float r = glm::length(p), m = glm::distance(p, marker);
            if (std::fabs(r - 1.0f) < 1e-4f || std::fabs(m - 0.1f) < 1e-4f) continue;  // too close to call
            const bool onface = i == 0 || i == 63 || j == 0 || j == 63;
            vec3 br = onface ? face : dim;
            float size = 1;
            if (r < 1.0f) br = cyan, size = 2;
            if (m < 0.1f) br = red, size = 2;
            reds += m < 0.1f;
            needed += (c.need == MARKER_OVER_FACE && m < 0.1f && onface) ||
                      (c.need == MARKER_OVER_CYAN && m < 0.1f && r < 1.0f) ||
                      (c.need == CYAN_OVER_FACE && r < 1.0f && m >= 0.1f && onface);
            ASSERT_NEAR(glm::distance(v[size_t(n)].br, br), 0.0f, 1e-6f)
                << "vertex " << n << " zpos " << c.zpos << " effutime " << c.effutime;
            ASSERT_EQ(v[size_t(n)].size, size) << "vertex " << n;
            checked++;
        }
        EXPECT_GT(checked, grid_count - 100);
        if (c.need != NONE) {
            EXPECT_GT(needed, 0) << "zpos " << c.zpos;
        }
        if (c.need == MARKER_OVER_FACE || c.need == MARKER_OVER_CYAN) {
            EXPECT_GT(reds, 0) << "zpos " << c.zpos;
        }
    }
}

// The red points sit where the marker is by then: a layer is put through the
// expected position, and the red set must be exactly the points within 0.1.
TEST_F(WixelLattice, MarkerMovesFromItsStartToTheOrigin) {
    struct {
        float effutime;
        vec3 marker;
        int layer;  // put through the marker, in front of the eye
    } cases[] = {
        {100.0f, {0.5f, -0.3f, -8.0f}, 57},
        {142.0f, {0.5f, -0.3f, -8.0f}, 57},
        {146.5f, {0.23f, -0.138f, -3.68f}, 50},
        {151.0f, {0.0f, 0.0f, 0.0f}, 50},
        {400.0f, {0.0f, 0.0f, 0.0f}, 50},
    };
    for (const auto& c : cases) {
        const float zpos = float(layerdistance(c.layer)) + c.marker.z;
        const std::vector<gridvertex_t> v = captureworld(zpos, c.effutime);
        int reds = 0;
        for (int n = 0; n < grid_count; n++) {
            const float m = glm::distance(vec3(v[size_t(n)].position), c.marker);
            if (std::fabs(m - 0.1f) < 1e-4f) continue;
            const bool isred = glm::distance(v[size_t(n)].br, red) < 1e-6f;
            ASSERT_EQ(isred, m < 0.1f) << "vertex " << n << " effutime " << c.effutime;
            reds += isred;
        }
        EXPECT_GT(reds, 0) << "effutime " << c.effutime;
    }
}

// The fragment stage writes the point's colour with alpha 0, drawn here
// without blending into a float target whose alpha starts at 0.5. Layers 0
// to 40 only, so that the last one drawn, through the origin, holds the cyan
// core and the arrived marker.
TEST_F(WixelLattice, EveryFragmentHasAlphaZero) {
    const int n = 64;
    GLuint tex = 0, fbo = 0;
    glCreateTextures(GL_TEXTURE_2D, 1, &tex);
    glTextureStorage2D(tex, 1, GL_RGBA32F, n, n);
    glCreateFramebuffers(1, &fbo);
    glNamedFramebufferTexture(fbo, GL_COLOR_ATTACHMENT0, tex, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glViewport(0, 0, n, n);
    const float half[4] = {0.5f, 0.5f, 0.5f, 0.5f};
    glClearNamedFramebufferfv(fbo, GL_COLOR, 0, half);

    // Seen through the frustum camera itself, the lattice covers every pixel.
    const GLuint p = m_shader1.m_program;
    glUseProgram(p);
    glUniform1f(glGetUniformLocation(p, "u_effutime"), 151.0f);
    glUniformMatrix4fv(glGetUniformLocation(p, "u_mat_worldfromclip"), 1, GL_FALSE,
                       glm::value_ptr(glm::inverse(frustumclipfromworld(2.662f))));
    glUniformMatrix4fv(glGetUniformLocation(p, "u_mat_clipfromworld"), 1, GL_FALSE,
                       glm::value_ptr(frustumclipfromworld(2.662f)));
    GLuint vao = 0;
    glCreateVertexArrays(1, &vao);
    glBindVertexArray(vao);
    glDisable(GL_BLEND);
    glDrawArrays(GL_POINTS, 0, 41 * 4096);
    std::vector<float> px(size_t(n * n * 4));
    glReadPixels(0, 0, n, n, GL_RGBA, GL_FLOAT, px.data());
    glBindVertexArray(0);
    glUseProgram(0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteVertexArrays(1, &vao);
    glDeleteFramebuffers(1, &fbo);
    glDeleteTextures(1, &tex);

    int seen[4] = {0, 0, 0, 0}, covered = 0;
    const vec3 colours[4] = {dim, face, cyan, red};
    for (int i = 0; i < n * n; i++) {
        const vec4 c(px[size_t(i * 4)], px[size_t(i * 4 + 1)], px[size_t(i * 4 + 2)], px[size_t(i * 4 + 3)]);
        if (c == vec4(0.5f)) continue;
        covered++;
        ASSERT_EQ(c.a, 0.0f) << "pixel " << i;
        int which = -1;
        for (int k = 0; k < 4; k++)
            if (glm::distance(vec3(c), colours[k]) < 1e-6f) which = k;
        ASSERT_GE(which, 0) << "pixel " << i << " holds no rule's colour";
        seen[which]++;
    }
    EXPECT_GT(covered, n * n * 9 / 10);
    EXPECT_GT(seen[2], 0);  // cyan
    EXPECT_GT(seen[3], 0);  // red
}
