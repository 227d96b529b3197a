// The built library, loaded and driven by the host for whole frames: the
// show's default view, with the starfield when nimbrot is built.
#include "glfixture.h"

namespace {

// Pixels where the lattice shows: green well above the dark-blue background.
int gridpixels(const pixels_t& px) {
    int lit = 0;
    for (int y = 0; y < px.size.y; y++)
        for (int x = 0; x < px.size.x; x++) lit += px.at(x, y).g > 0.03f;
    return lit;
}

// The recorded group named `name`, as operation kinds.
std::vector<op_t> group(const std::string& name) {
    for (const auto& t : ombrel::g_executor.targets())
        if (t.name == name) return std::vector<op_t>(gr.m_ops.begin() + t.first, gr.m_ops.begin() + t.last + 1);
    return {};
}

class WixelPlugin : public ::testing::Test {
  protected:
    void SetUp() override {
        testhost().unloadall();
        resethoststate();
    }
    void TearDown() override { testhost().unloadall(); }
};

}  // namespace

TEST_F(WixelPlugin, TheShowsFirstFrameFillsTheFrustum) {
    ombrel::host_t& host = testhost();
    std::string err;
    ASSERT_TRUE(host.load(pluginpath("wixel"), &err)) << err;
    host.beginframe();
    host.record();
    const std::vector<op_t> aa = group("wixelAA");
    ASSERT_FALSE(aa.empty());
    EXPECT_EQ(aa.back().type, OP_RETURN);
    host.execute();

    const pixels_t px = readback("wixel");
    ASSERT_EQ(px.size, ivec2(test_width, test_height));
    // The viewer starts behind the frustum camera's eye, looking at the
    // origin: the lattice fills a wide middle of the picture.
    EXPECT_GT(gridpixels(px), px.size.x * px.size.y / 4);
    // The cyan core around the origin, in the middle of the view.
    const vec4 core = px.at(80, 45);
    EXPECT_GT(core.b, 0.3f);
    EXPECT_GT(core.g, 0.3f);
    EXPECT_LT(core.r, core.b);
    // A corner stays background: dark blue.
    const vec4 corner = px.at(0, 89);
    EXPECT_NEAR(corner.r, 0.02f, 2e-3f);
    EXPECT_NEAR(corner.b, 0.08f, 2e-3f);
}

TEST_F(WixelPlugin, TheStarsAreRecordedIntoWixelAAAheadOfTheGrid) {
    SKIP_UNLESS_BUILT("nimbrot");
    ombrel::host_t& host = testhost();
    std::string err;
    ASSERT_TRUE(host.load(pluginpath("nimbrot"), &err)) << err;
    ASSERT_TRUE(host.load(pluginpath("wixel"), &err)) << err;
    host.beginframe();
    host.record();
    std::vector<int> counts;
    for (const op_t& op : group("wixelAA"))
        if (op.type == OP_RENDER) counts.push_back(op.count);
    EXPECT_EQ(counts, (std::vector<int>{1000000, 262144}));
    host.execute();
    const pixels_t withstars = readback("wixel");
    ASSERT_EQ(withstars.size, ivec2(test_width, test_height));
    EXPECT_GT(gridpixels(withstars), withstars.size.x * withstars.size.y / 4);

    // Withdrawn at nimbrot's shut-down: the next frame has the grid alone.
    // Under the same keys it gives the same picture: the grid's set-up
    // clears the colour of "wixelAA" after the stars were drawn into it.
    const vec3 sppos = globals.getvec3("sppos");
    const float effutime = globals.getf("effutime");
    host.unload(0);
    host.beginframe();
    globals.setvec3("sppos", sppos);
    globals.setf("effutime", effutime);
    host.record();
    counts.clear();
    for (const op_t& op : group("wixelAA"))
        if (op.type == OP_RENDER) counts.push_back(op.count);
    EXPECT_EQ(counts, (std::vector<int>{262144}));
    host.execute();
    EXPECT_EQ(readback("wixel").rgba, withstars.rgba) << "nothing of the stars is left in \"wixel\"";
}
