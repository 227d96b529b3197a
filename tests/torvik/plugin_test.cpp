// plugin_test.cpp - the built torvik.so, loaded and driven by the host.
#include "glfixture.h"
#include "host/hostlog.h"
#include "meshreference.h"
#include "renderbase/texture.h"
#include "scratch.h"

#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <string>

namespace {

class TorvikPlugin : public testing::Test {
  protected:
    void SetUp() override {
        resethoststate();
        host = &testhost();
        // The turn is set by each case; nothing else of the mesh moves.
        host->pin("dode.ang");
        globals.setf("dode.ang", 0.0f);
    }
    void TearDown() override { host->unloadall(); }

    size_t load() {
        std::string err;
        EXPECT_TRUE(host->load(pluginpath("torvik"), &err)) << err;
        return host->m_plugins.size() - 1;
    }

    ombrel::host_t* host = nullptr;
};

// Pixels of the colour target that the mesh wrote (any channel above zero).
int coveredpixels(const pixels_t& px) {
    int covered = 0;
    for (int y = 0; y < px.size.y; y++)
        for (int x = 0; x < px.size.x; x++) {
            const vec4 c = px.at(x, y);
            if (c.r > 0 || c.g > 0 || c.b > 0) covered++;
        }
    return covered;
}

}  // namespace

TEST_F(TorvikPlugin, RecordsBothTargetsUnderItsOwnName) {
    const size_t index = load();
    const int id = host->m_plugins[index]->id;
    host->beginframe();
    host->record();
    std::vector<std::string> targets;
    for (const op_t& op : gr.m_ops) {
        if (op.owner != id) continue;
        if (op.type == OP_TARGET || op.type == OP_TEXSRC) targets.push_back(op.name);
    }
    EXPECT_EQ(targets, (std::vector<std::string>{"curvature2.jpg", "noise0", "color", "velocity"}));
    host->execute();

    const pixels_t colour = readback("color"), velocity = readback("velocity");
    EXPECT_EQ(colour.size, ivec2(test_width, test_height));
    EXPECT_EQ(colour.channels, 3);
    EXPECT_EQ(velocity.size, ivec2(test_width, test_height));
    EXPECT_EQ(velocity.channels, 2);
}

TEST_F(TorvikPlugin, ShadesTheDodecahedronInThePalettesRange) {
    load();
    host->frame();
    const pixels_t px = readback("color");
    // Where the figures put the mesh (first camera, no turn, at the origin)
    // and the colour of the palette the key selects, with the image's
    // shading and the host's noise.
    const meshreference_t mesh;
    texture_t noisetex;
    noisetex.gen_noise(ivec2(1024, 1024));
    const std::vector<float> noise = texturered(noisetex.m_tex);
    noisetex.cleanup();
    const mat4 clipfromlocal = glm::perspective(0.5f, float(test_width) / test_height, 1.0f, 12000.0f) * cm1;
    const colourcheck_t c = checkcolour(px, mesh, clipfromlocal, mat4(1), 0, g_frame, noise, 0.03f);
    EXPECT_EQ(c.wrong, 0);
    EXPECT_GT(c.inside, 1000);
    EXPECT_GT(c.outside, 5000);

    globals.setf("dode.grad", 2.0f);
    host->frame();
    const colourcheck_t green = checkcolour(readback("color"), mesh, clipfromlocal, mat4(1), 2, g_frame, noise, 0.03f);
    EXPECT_EQ(green.wrong, 0);
    EXPECT_EQ(green.inside, c.inside);

    // The mesh of radius 1, five units in front of the camera, fills about
    // a fifth of the picture.
    const int covered = coveredpixels(px);
    EXPECT_GT(covered, test_width * test_height / 8);
    EXPECT_LT(covered, test_width * test_height / 3);
    for (int y = 0; y < px.size.y; y++)
        for (int x = 0; x < px.size.x; x++) {
            const vec4 c = px.at(x, y);
            for (int i = 0; i < 3; i++) {
                ASSERT_TRUE(std::isfinite(c[i])) << x << "," << y;
                ASSERT_GE(c[i], 0.0f) << x << "," << y;
                ASSERT_LE(c[i], 4.1f) << x << "," << y;
            }
        }
}

TEST_F(TorvikPlugin, VelocityIsZeroOnceNothingMoves) {
    load();
    globals.setf("dode.ang", 0.4f);
    host->frame();
    // The first frame compares with the identity: motion almost everywhere.
    const pixels_t first = readback("velocity");
    int moving = 0;
    for (int y = 0; y < test_height; y++)
        for (int x = 0; x < test_width; x++)
            if (glm::length(vec2(first.at(x, y))) > 0.01f) moving++;
    EXPECT_GT(moving, test_width * test_height / 8);

    host->frame();
    const pixels_t still = readback("velocity");
    for (int y = 0; y < test_height; y++)
        for (int x = 0; x < test_width; x++) ASSERT_EQ(vec2(still.at(x, y)), vec2(0)) << x << "," << y;
    EXPECT_GT(coveredpixels(readback("color")), 0);

    globals.setf("dode.ang", 0.45f);
    host->frame();
    const pixels_t turned = readback("velocity");
    moving = 0;
    for (int y = 0; y < test_height; y++)
        for (int x = 0; x < test_width; x++)
            if (glm::length(vec2(turned.at(x, y))) > 1e-3f) moving++;
    EXPECT_GT(moving, test_width * test_height / 10);
}

TEST_F(TorvikPlugin, StartsWithoutItsDataFiles) {
    // From a folder without data/: no mesh, a stand-in image, two programs;
    // both files are told to the host.
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    const scratch_t nodata("torvik-nodata");
    ASSERT_EQ(chdir(nodata.dir.c_str()), 0);
    ombrel_clear_failed_files();
    load();
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(ombrel_failed_files(), (std::vector<std::string>{"data/curvature2.jpg: no such file",
                                                                "data/dodecahedron.obj: no such file"}));

    host->frame();
    EXPECT_EQ(coveredpixels(readback("color")), 0);
    const pixels_t velocity = readback("velocity");
    ASSERT_EQ(velocity.size, ivec2(test_width, test_height));
    for (int y = 0; y < test_height; y++)
        for (int x = 0; x < test_width; x++) ASSERT_EQ(vec2(velocity.at(x, y)), vec2(0));
}

TEST_F(TorvikPlugin, UnloadDestroysBothTextureRecords) {
    const size_t index = load();
    host->frame();
    const int before = ombrel_named_textures_destroyed();
    host->unload(index);
    EXPECT_EQ(ombrel_named_textures_destroyed() - before, 2);
    // Loaded again, it starts over and draws as before.
    load();
    host->frame();
    EXPECT_GT(coveredpixels(readback("color")), 0);
}

namespace {

// Programs deleted, each with the count of named texture records destroyed
// by then.
struct deletion_t {
    GLuint program;
    int texturesdestroyed;
    bool operator==(const deletion_t& o) const {
        return program == o.program && texturesdestroyed == o.texturesdestroyed;
    }
};
std::vector<deletion_t> g_deletions;
PFNGLDELETEPROGRAMPROC real_deleteprogram;
void GLAPIENTRY note_deleteprogram(GLuint program) {
    g_deletions.push_back({program, ombrel_named_textures_destroyed()});
    real_deleteprogram(program);
}

}  // namespace

// The module's objects go in the reverse order of their making: the velocity
// program, the colour program, then the texture list.
TEST_F(TorvikPlugin, UnloadDestroysTheProgramsInReverseThenTheTextures) {
    const size_t index = load();
    const int id = host->m_plugins[index]->id;
    host->beginframe();
    host->record();
    GLuint colour = 0, velocity = 0;
    std::string target;
    for (const op_t& op : gr.m_ops) {
        if (op.owner != id) continue;
        if (op.type == OP_TARGET) target = op.name;
        if (op.type == OP_SHADER) (target == "color" ? colour : velocity) = op.shader->m_program;
    }
    host->execute();
    ASSERT_NE(colour, 0u);
    ASSERT_NE(velocity, 0u);
    ASSERT_NE(colour, velocity);

    const int before = ombrel_named_textures_destroyed();
    g_deletions.clear();
    real_deleteprogram = glDeleteProgram;
    glDeleteProgram = note_deleteprogram;
    host->unload(index);
    glDeleteProgram = real_deleteprogram;

    std::vector<deletion_t> ours;
    for (const deletion_t& d : g_deletions)
        if (d.program == colour || d.program == velocity) ours.push_back(d);
    EXPECT_TRUE(ours == (std::vector<deletion_t>{{velocity, before}, {colour, before}}));
    EXPECT_EQ(ombrel_named_textures_destroyed() - before, 2);
}
