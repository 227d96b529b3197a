// plugin_test.cpp - the built torvik.so, loaded and driven by the host.
#include "glfixture.h"
#include "host/notes.h"
#include "host/testhooks.h"
#include "meshreference.h"
#include "renderbase/texture.h"
#include "scratch.h"

#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

// What the parser found is told with the file: a failure to the host (the
// run is refused), what the mesh is drawn without on standard error.
TEST_F(TorvikPlugin, TellsTheParsersFindingsWithTheFile) {
    namespace fs = std::filesystem;
    std::string big = "f";
    for (int k = 1; k <= 1000; k++) big += " " + std::to_string(k % 3 + 1);
    const std::string triangle = "v 0 0 0\nv 1 0 0\nv 0 1 0\n";
    struct {
        const char* name;
        std::string mesh;
        std::vector<std::string> failed;  // after data/curvature2.jpg's
        std::string says;
    } cases[] = {
        {"shapes", triangle + "o a\nf 1 2 3\no b\nf 1 2 3\n", {},
         "torvik: data/dodecahedron.obj: holds 2 shapes and only the first is drawn: 1 shape with 1 face left out\n"},
        {"range", triangle + "f 1 2 3\nf 1 2 4\n", {},
         "torvik: data/dodecahedron.obj: out-of-range or invalid indices, never read (they read as zero): "
         "1 position; the first in face 2\n"},
        {"malformed", triangle + "f 1 2 3\nf 1 2 0\n",
         {"data/dodecahedron.obj: cannot be parsed: Failed parse `f' line(e.g. zero value for face index. line 5.)"},
         ""},
        {"corners", triangle + "f 1 2 3\n" + big + "\nf 1 2 3\n",
         {"data/dodecahedron.obj: line 5: a face of 1000 corners, more than the 255 the parser can count"}, ""},
    };
    const scratch_t scratch("torvik-findings");
    const fs::path dir = scratch.dir;
    fs::create_directories(dir / "data");
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(dir / "data" / "dodecahedron.obj") << c.mesh;
        ASSERT_EQ(chdir(dir.c_str()), 0);
        ombrel_clear_failed_files();
        testing::internal::CaptureStderr();
        load();
        const std::string said = testing::internal::GetCapturedStderr();
        ASSERT_EQ(chdir(cwd), 0);
        std::vector<std::string> failed = {"data/curvature2.jpg: no such file"};
        failed.insert(failed.end(), c.failed.begin(), c.failed.end());
        EXPECT_EQ(ombrel_failed_files(), failed);
        EXPECT_EQ(said, c.says);
        host->unloadall();
    }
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
