// Start-up and shut-down: the points, the sampler, the atlas in the texture
// list, and what last deletes and keeps. Its own program, since last ends
// the batcher's quad for the rest of the process.
#include "glissom_testing.h"
#include "process.h"
#include "scratch.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// ---- points ----

TEST_F(Glissom, PointsLieOnTheUnitSphere) {
    for (int i = 0; i < 80; ++i) EXPECT_NEAR(glm::length(points3d[i]), 1.0f, 1e-6f) << i;
    // Spread over the sphere, not one point repeated.
    vec3 lo(2), hi(-2);
    for (const vec3& p : points3d) {
        lo = glm::min(lo, p);
        hi = glm::max(hi, p);
    }
    EXPECT_LT(lo.x, -0.5f);
    EXPECT_LT(lo.y, -0.5f);
    EXPECT_LT(lo.z, -0.5f);
    EXPECT_GT(hi.x, 0.5f);
    EXPECT_GT(hi.y, 0.5f);
    EXPECT_GT(hi.z, 0.5f);
}

std::string pointstext() {
    std::ostringstream out;
    out.precision(9);
    for (const vec3& p : points3d) out << p.x << ' ' << p.y << ' ' << p.z << '\n';
    return out.str();
}

// Run only as a child of the next test: writes this process's points.
TEST_F(Glissom, DISABLED_WritePoints) {
    const char* path = getenv("GLISSOM_POINTS_OUT");
    ASSERT_NE(path, nullptr);
    std::ofstream(path) << pointstext();
}

// The points of a fresh run of this test program; "" when it failed.
std::string startchild() {
    char exe[4096];
    const ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (len <= 0) return "";
    exe[len] = 0;
    const scratch_t scratch("glissom-points");
    const std::string out = scratch / "points";
    command_t child;
    child.argv = {exe, "--gtest_also_run_disabled_tests", "--gtest_filter=Glissom.DISABLED_WritePoints"};
    child.env = {"GLISSOM_POINTS_OUT=" + out};
    const run_t r = runcommand(child);
    EXPECT_EQ(r.status, 0) << r.output;
    if (r.status != 0) return "";
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Nothing seeds rand, so every fresh process starts with the same points.
TEST_F(Glissom, FreshProcessesPickTheSamePoints) {
    const std::string a = startchild();
    const std::string b = startchild();
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, pointstext());  // this process too
}

// ---- sampler ----

TEST_F(Glissom, SamplerIsNearestAndRepeating) {
    ASSERT_TRUE(glIsSampler(m_samplerwrap));
    const struct {
        GLenum pname;
        GLint value;
    } cases[] = {
        {GL_TEXTURE_MIN_FILTER, GL_NEAREST},
        {GL_TEXTURE_MAG_FILTER, GL_NEAREST},
        {GL_TEXTURE_WRAP_S, GL_REPEAT},
        {GL_TEXTURE_WRAP_T, GL_REPEAT},
    };
    for (const auto& c : cases) {
        GLint v = 0;
        glGetSamplerParameteriv(m_samplerwrap, c.pname, &v);
        EXPECT_EQ(v, c.value) << std::hex << c.pname;
    }
}

// ---- the atlas ----

// One listed texture, the atlas, on the GPU with the file's bottom row first.
TEST_F(Glissom, AtlasIsListedAndLoaded) {
    ASSERT_EQ(textures.size(), 1u);
    const texture_t& t = textures[0];
    EXPECT_STREQ(t.m_grname, "ibmpcfont");
    const image_t file = loadatlas();
    ASSERT_FALSE(file.rgba.empty());
    const int w = file.w, h = file.h;
    ASSERT_EQ(t.m_size, ivec2(w, h));
    std::vector<unsigned char> gpu(size_t(w) * h * 4);
    glGetTextureImage(t.m_tex, 0, GL_RGBA, GL_UNSIGNED_BYTE, GLsizei(gpu.size()), gpu.data());
    int wrong = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (gpu[(size_t(y) * w + x) * 4] != file.red(x, h - 1 - y)) ++wrong;
    EXPECT_EQ(wrong, 0);
}

// ---- shut-down ----

TEST_F(Glissom, LastDeletesTheQuadAndKeepsTheRest) {
    const GLuint vao = boxshape_test::vao(sh), vbo = boxshape_test::vbo(sh), ssbo = boxshape_test::ssbo(sh);
    const GLuint program = sh.m_shader2.m_program;
    ASSERT_TRUE(glIsVertexArray(vao));
    ASSERT_TRUE(glIsBuffer(vbo));
    ASSERT_TRUE(glIsBuffer(ssbo));
    ASSERT_NE(program, 0u);

    storage_t instance;
    last(&instance);

    EXPECT_FALSE(glIsVertexArray(vao));
    EXPECT_FALSE(glIsBuffer(vbo));
    EXPECT_TRUE(glIsBuffer(ssbo));
    EXPECT_TRUE(glIsSampler(m_samplerwrap));
    EXPECT_TRUE(glIsProgram(program));
    EXPECT_EQ(textures.size(), 1u);  // released, still listed
}

}  // namespace
