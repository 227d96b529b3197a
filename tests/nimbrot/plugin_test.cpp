// The built nimbrot.so in the host: what it publishes under "drawstars",
// what it leaves behind at shut-down, and a caller that borrows the stars
// through the global store, as karoda and wixel do.
#include "glfixture.h"
#include "renderbase/texture.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace {

// ---- the caller ----

// A reader of "drawstars": looks the key up whenever its code function runs
// and draws the stars into its own target when they are published.
int s_callerdraws = 0;

// The pointer is fetched anew on each run and not cached, so a null left by an unloaded nimbrot is
// seen in the next frame.
void drawcaller() {
    // Opened before the lookup, so the target exists to be read back even in a frame without
    // stars.
    gr.op_target("starcaller", ivec2(test_width, test_height), GL_RGBA16F);
    if (auto drawstars = (cbfunc_t)globals.getptr("drawstars")) {
        drawstars();
        // Counts calls through the pointer, not frames: it stays at 1 when a second frame finds
        // null.
        s_callerdraws++;
    }
    // drawstars leaves the target open, so the caller has to close it.
    gr.op_return();
}

void callerfirst(storage_t*) {}
void callerlast(storage_t*) {}
// nimbrot registers no producer, so nothing here can name it as a dependency; the pointer in the
// store is the sole link.
void callerrun(storage_t*) {
    gr2.name("starcaller", 0);
    gr2.produces("starcaller", 0);
    gr2.consumes("sequence", 0);
    gr2.code([] { drawcaller(); });
    gr2.end();
}

// Testing red alone is enough, because a star's red equals its brightness while its alpha is 0.
// The step of 4 skips from one RGBA pixel to the next.
int litpixels(const pixels_t& px) {
    int n = 0;
    for (size_t i = 0; i < px.rgba.size(); i += 4) n += px.rgba[i] > 0.0f;
    return n;
}

class NimbrotPlugin : public ::testing::Test {
  protected:
    void SetUp() override {
        resethoststate();
        s_callerdraws = 0;
    }
    void TearDown() override { testhost().unloadall(); }

    // Uses EXPECT because a gtest ASSERT cannot return from a non-void function; callers assert on
    // the result instead. The host's list owns the plugin, so the pointer must not be used after
    // an unload.
    ombrel::plugin_t* load() {
        std::string err;
        EXPECT_TRUE(testhost().load(pluginpath("nimbrot"), &err)) << err;
        return testhost().m_plugins.empty() ? nullptr : testhost().m_plugins.back().get();
    }
    // unload takes a position in the list, not a pointer. An absent plugin gives the list's size,
    // which is no valid index.
    static size_t indexof(const ombrel::plugin_t* p) {
        const auto& all = testhost().m_plugins;
        return size_t(std::find_if(all.begin(), all.end(), [&](const auto& q) { return q.get() == p; }) - all.begin());
    }
};

// ---- publication ----

TEST_F(NimbrotPlugin, FirstPublishesDrawstarsFromTheLibrary) {
    EXPECT_EQ(globals.getptr("drawstars"), nullptr) << "never written before first";
    ombrel::plugin_t* p = load();
    ASSERT_NE(p, nullptr);
    void* f = globals.getptr("drawstars");
    ASSERT_NE(f, nullptr);
    Dl_info info;
    // dladdr reports which loaded library contains the address, so a function living outside this
    // copy of nimbrot would fail the base comparison.
    ASSERT_TRUE(dladdr(f, &info));
    EXPECT_EQ(info.dli_fbase, p->base) << "the pointer is nimbrot's own drawstars";
}

TEST_F(NimbrotPlugin, LastLeavesTheKeyHoldingNullAndPointSizesOn) {
    // Switched off first, so that finding it on after the load proves that nimbrot enabled it.
    glDisable(GL_PROGRAM_POINT_SIZE);
    ombrel::plugin_t* p = load();
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(glIsEnabled(GL_PROGRAM_POINT_SIZE));

    // nimbrot's own last, before the host's unload (which calls it again).
    p->last(&p->instance);
    // getptr gives null both for a missing key and for a stored null; find tells the two apart.
    const uniform_t* key = globals.find("drawstars");
    ASSERT_NE(key, nullptr) << "the key stays in the store";
    EXPECT_EQ(key->type, uniform_t::PTR);
    EXPECT_EQ(globals.getptr("drawstars"), nullptr);
    EXPECT_TRUE(glIsEnabled(GL_PROGRAM_POINT_SIZE));

    testhost().unload(indexof(p));
    ASSERT_NE(globals.find("drawstars"), nullptr);
    EXPECT_EQ(globals.getptr("drawstars"), nullptr);
    EXPECT_TRUE(glIsEnabled(GL_PROGRAM_POINT_SIZE));
}

TEST_F(NimbrotPlugin, LastReleasesNoise0AndKeepsItsRecord) {
    ombrel::plugin_t* p = load();
    ASSERT_NE(p, nullptr);
    testhost().beginframe();
    // Recorded but not executed: the operation list is needed just to reach nimbrot's texture
    // record.
    testhost().record();
    const texture_t* noise0 = nullptr;
    for (const op_t& op : gr.m_ops)
        if (op.owner == p->id && op.type == OP_TEXSRC) noise0 = op.tex;  // the record in nimbrot's list
    ombrel::g_executor.discard();
    ASSERT_NE(noise0, nullptr);
    ASSERT_STREQ(noise0->m_grname, "noise0");
    // Copied before last runs, because last zeroes m_tex and glIsTexture(0) is false whatever
    // happened to the texture.
    const GLuint name = noise0->m_tex;
    ASSERT_TRUE(glIsTexture(name));

    p->last(&p->instance);  // before the host's unload, which calls it again
    EXPECT_FALSE(glIsTexture(name)) << "the texture is deleted";
    EXPECT_EQ(noise0->m_tex, 0u);
    EXPECT_STREQ(noise0->m_grname, "noise0") << "the record stays until unload";
}

TEST_F(NimbrotPlugin, EachFrameAnnouncesNoise0AndRegistersNoProducer) {
    ombrel::plugin_t* p = load();
    ASSERT_NE(p, nullptr);
    // The second pass shows that the operations do not pile up from frame to frame.
    for (int frame = 0; frame < 2; frame++) {
        testhost().beginframe();
        testhost().record();
        std::vector<op_t> mine;
        for (const op_t& op : gr.m_ops)
            if (op.owner == p->id) mine.push_back(op);
        ASSERT_EQ(opkinds(mine), (std::vector<optype_t>{OP_TEXSRC, OP_RETURN})) << "frame " << frame;
        EXPECT_EQ(mine[0].name, "noise0");
        testhost().execute();
    }
    const uint64_t nimbrot = templateHashIdx("nimbrot", 0);
    for (int s = 0; s < ordersolver2_t::producerCount; s++) {
        EXPECT_NE(gr2.producerNamesList.data[s], nimbrot);
        EXPECT_NE(gr2.productList.data[s], nimbrot);
    }
}

// ---- a borrower ----

TEST_F(NimbrotPlugin, ACallerDrawsTheStarsIntoItsTargetWhilePublished) {
    ombrel::plugin_t* p = load();
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(testhost().adopt("starcaller", callerfirst, callerrun, callerlast));

    testhost().frame();
    EXPECT_EQ(s_callerdraws, 1);
    const pixels_t stars = readback("starcaller");
    ASSERT_EQ(stars.size, ivec2(test_width, test_height));
    EXPECT_GT(litpixels(stars), 300);
    float hi = 0.0f;
    for (size_t i = 0; i < stars.rgba.size(); i += 4) {
        hi = std::max(hi, stars.rgba[i]);
        EXPECT_EQ(stars.rgba[i + 3], 0.0f);
    }
    // Brightness is (0.5 + 0.5 sin)^3 * 10: a sine of 0 gives 1.25 and a sine of 1 gives 10, the
    // upper bound checked below.
    EXPECT_GT(hi, 1.0f) << "a half-float target keeps bright stars above 1";
    EXPECT_LE(hi, 10.0f);

    // Without nimbrot the caller finds null and its target stays empty.
    testhost().unload(indexof(p));
    // The count must stay at 1, and the previous frame's stars must be gone from the target.
    testhost().frame();
    EXPECT_EQ(s_callerdraws, 1);
    EXPECT_EQ(litpixels(readback("starcaller")), 0);
}

TEST_F(NimbrotPlugin, AReloadedNimbrotPublishesAndDrawsAgain) {
    load();
    testhost().unloadall();
    EXPECT_EQ(globals.getptr("drawstars"), nullptr);
    ombrel::plugin_t* p = load();
    ASSERT_NE(p, nullptr);
    EXPECT_NE(globals.getptr("drawstars"), nullptr);
    // Adopted after the reload, so the single counted draw can come from the second load alone.
    ASSERT_TRUE(testhost().adopt("starcaller", callerfirst, callerrun, callerlast));
    testhost().frame();
    EXPECT_EQ(s_callerdraws, 1);
    EXPECT_GT(litpixels(readback("starcaller")), 300);
}

}  // namespace
