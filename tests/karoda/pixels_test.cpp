// The target "karoda" as pixels: the copied velocity picture, whatever the
// stars' operations put in, and the lit planet on top.
#include "planettest.h"

namespace {

// The shade of a triangle facing the camera on the z side: the second
// light at full strength, the first and the rim term at 0.
const vec3 facing = vec3(0.01f, 0.01f, 0.02f) * 0.8f + vec3(0.4f, 0.9f, 0.6f) * 0.1f;

// Stands in for the starfield: paints two squares into the open target.
void paintsquares() {
    glEnable(GL_SCISSOR_TEST);
    glClearColor(1, 1, 1, 1);
    glScissor(0, 0, 12, 12);
    glClear(GL_COLOR_BUFFER_BIT);
    glScissor(test_width / 2 - 6, test_height / 2 - 6, 12, 12);
    glClear(GL_COLOR_BUFFER_BIT);
    glDisable(GL_SCISSOR_TEST);
}
void fakestars() { gr.op_func(paintsquares); }

class KarodaPixels : public ::testing::Test {
  protected:
    void SetUp() override {
        restartplanet();
        globals.addptr("drawstars", nullptr);
    }
    void TearDown() override { globals.addptr("drawstars", nullptr); }
    // Enough frames for five levels of splits to be drawn.
    void frames(int n) {
        for (int f = 0; f < n; f++) planetframe(f, float(f) / 60.0f);
    }
};

bool near(vec4 a, vec4 b, float eps) { return glm::length(vec3(a) - vec3(b)) <= eps; }

}  // namespace

TEST_F(KarodaPixels, VelocityCopyAndPlanet) {
    frames(40);
    keeptargets("karoda_pixels_plain");
    const pixels_t k = readback("karoda"), v = readback("velocityeffect");
    ASSERT_EQ(k.size, ivec2(test_width, test_height));
    ASSERT_EQ(v.size, k.size);
    // The planet in the middle, lit from the camera's side.
    const vec4 c = k.at(test_width / 2, test_height / 2);
    EXPECT_NEAR(c.r, facing.r, 0.01f);
    EXPECT_NEAR(c.g, facing.g, 0.01f);
    EXPECT_NEAR(c.b, facing.b, 0.01f);
    // Elsewhere the velocity picture, unchanged. The planet's radius is
    // about 29 pixels at this distance.
    int planet = 0, other = 0;
    for (int y = 0; y < test_height; y++)
        for (int x = 0; x < test_width; x++) {
            const bool same = near(k.at(x, y), v.at(x, y), 1e-3f);
            const float r = glm::length(vec2(x + 0.5f - test_width / 2, y + 0.5f - test_height / 2));
            if (!same) planet++;
            if (!same && r > 31.0f) other++;
        }
    EXPECT_GT(planet, 2300);
    EXPECT_LT(planet, 3000);
    EXPECT_EQ(other, 0);
    EXPECT_TRUE(near(k.at(0, 0), v.at(0, 0), 1e-3f));
    EXPECT_TRUE(near(k.at(test_width - 1, test_height - 1), v.at(test_width - 1, test_height - 1), 1e-3f));
}

// The stars' operations run after the blit and before the planet.
TEST_F(KarodaPixels, StarsBetweenCopyAndPlanet) {
    globals.addptr("drawstars", reinterpret_cast<void*>(&fakestars));
    frames(40);
    keeptargets("karoda_pixels_fake");
    const pixels_t k = readback("karoda");
    EXPECT_TRUE(near(k.at(3, 3), vec4(1), 1e-3f));  // not covered by the copy
    const vec4 c = k.at(test_width / 2, test_height / 2);  // covered by the planet
    EXPECT_NEAR(c.g, facing.g, 0.01f);
}

// Frame 0 draws the 24 roots as half triangles: less planet than later.
TEST_F(KarodaPixels, RootsCoverLess) {
    auto count = [] {
        const pixels_t k = readback("karoda"), v = readback("velocityeffect");
        int n = 0;
        for (int y = 0; y < test_height; y++)
            for (int x = 0; x < test_width; x++) n += !near(k.at(x, y), v.at(x, y), 1e-3f);
        return n;
    };
    frames(1);
    const int roots = count();
    frames(20);
    const int later = count();
    EXPECT_GT(roots, 200);
    EXPECT_LT(roots, later * 3 / 4);
}
