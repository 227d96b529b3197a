// The built plug-in loaded by the host, alone and under the starfield.
#include "glfixture.h"

namespace {

class KarodaPlugin : public ::testing::Test {
  protected:
    void SetUp() override {
        testhost().unloadall();
        resethoststate();
    }
    void TearDown() override { testhost().unloadall(); }
    void load(const char* name) {
        std::string err;
        ASSERT_TRUE(testhost().load(pluginpath(name), &err)) << err;
    }
    int changedpixels(float* brightest) {
        const pixels_t k = readback("karoda"), v = readback("velocityeffect");
        int n = 0;
        *brightest = 0;
        for (int y = 0; y < k.size.y; y++)
            for (int x = 0; x < k.size.x; x++) {
                const float r = glm::length(vec2(x + 0.5f - k.size.x / 2, y + 0.5f - k.size.y / 2));
                if (r < 33.0f) continue;  // the planet
                const vec3 d = vec3(k.at(x, y)) - vec3(v.at(x, y));
                if (glm::length(d) > 1e-3f) n++;
                *brightest = std::max(*brightest, k.at(x, y).r);
            }
        return n;
    }
};

}  // namespace

TEST_F(KarodaPlugin, PlanetAlone) {
    load("karoda");
    ombrel::host_t& host = testhost();
    for (int f = 0; f < 40; f++) {
        host.beginframe();
        host.record();
        // The planet's operations carry its plug-in index.
        int mine = 0;
        for (const op_t& op : gr.m_ops) mine += op.owner == host.m_plugins[0]->id;
        EXPECT_EQ(mine, 20) << "frame " << f;
        host.execute();
    }
    keeptargets("karoda_plugin_alone");
    const pixels_t k = readback("karoda");
    ASSERT_EQ(k.size, ivec2(test_width, test_height));
    const vec4 c = k.at(test_width / 2, test_height / 2);
    EXPECT_NEAR(c.g, 0.098f, 0.01f);
    float brightest = 0;
    EXPECT_EQ(changedpixels(&brightest), 0);  // nothing but the planet over the copy
}

TEST_F(KarodaPlugin, PlanetUnderTheStars) {
    SKIP_UNLESS_BUILT("nimbrot");
    load("nimbrot");
    load("karoda");
    for (int f = 0; f < 40; f++) testhost().frame();
    keeptargets("karoda_plugin_stars");
    const pixels_t k = readback("karoda");
    EXPECT_NEAR(k.at(test_width / 2, test_height / 2).g, 0.098f, 0.01f);
    float brightest = 0;
    EXPECT_GT(changedpixels(&brightest), 50);
    EXPECT_GT(brightest, 0.5f);
    // Without the starfield the planet goes on alone.
    testhost().unload(0);
    EXPECT_EQ(globals.getptr("drawstars"), nullptr);
    testhost().frame();
    EXPECT_EQ(changedpixels(&brightest), 0);
}

// The reloaded plug-in starts again from the roots and draws the planet.
TEST_F(KarodaPlugin, UnloadAndLoadAgain) {
    load("karoda");
    for (int f = 0; f < 3; f++) testhost().frame();
    testhost().unloadall();
    load("karoda");
    for (int f = 0; f < 24; f++) testhost().frame();
    const pixels_t k = readback("karoda"), v = readback("velocityeffect");
    ASSERT_EQ(k.size, ivec2(test_width, test_height));
    // The lit planet in the middle, the copied velocity picture around it.
    EXPECT_NEAR(k.at(test_width / 2, test_height / 2).g, 0.098f, 0.01f);
    int planet = 0;
    for (int y = 0; y < k.size.y; y++)
        for (int x = 0; x < k.size.x; x++) planet += glm::length(vec3(k.at(x, y)) - vec3(v.at(x, y))) > 1e-3f;
    EXPECT_GT(planet, 1500);
    float brightest = 0;
    EXPECT_EQ(changedpixels(&brightest), 0);
}
