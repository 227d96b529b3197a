// The frame end to end with the tests' own plug-in: entry points, texture
// list, registration, ordering, multisampled blits, unload.
#include "glfixture.h"
#include "host/testhooks.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

namespace {

// Loads real plug-in libraries into the test host and follows them through load, frames and
// unload. Tests and plug-in talk through globals: the tests set values such as "test.color" that
// steer the drawing, and the plug-in leaves values there that the tests read back. A frame is
// either run whole with frame(), or taken apart into beginframe(), record() and execute(), so that
// a test can look at the recorded operations or unload a library in between. Each test starts from
// a reset host and unloads its plug-ins at the end.
class HostFrame : public ::testing::Test {
  protected:
    void SetUp() override {
        resethoststate();
        // A 2x2 image: its top row red and green, its bottom row blue and white.
        ASSERT_TRUE(writetestimage(TESTPLUGIN_IMAGE));
        globals.setvec3("test.color", glm::vec3(0.25f, 0.5f, 0.75f));
        // With this set the plug-in's list has three records, "missing" among them; the counts of
        // 3 in the tests below rest on it.
        globals.setf("test.missing", 1.0f);
    }
    void TearDown() override { testhost().unloadall(); }

    // The pointer is borrowed: the host's m_plugins owns the plug-in, so it must not be used after
    // an unload.
    ombrel::plugin_t* load() {
        std::string err;
        EXPECT_TRUE(testhost().load(pluginpath("testplugin"), &err)) << err;
        return testhost().m_plugins.back().get();
    }
    // Copies one plug-in's operations out of the shared list and keeps their order, so that tests
    // can index them without counting the host's own.
    static std::vector<op_t> opsof(int owner) {
        std::vector<op_t> mine;
        for (const op_t& op : gr.m_ops)
            if (op.owner == owner) mine.push_back(op);
        return mine;
    }
};

TEST_F(HostFrame, FirstKeepsTheInstanceStoreAndFillsTheList) {
    ombrel::plugin_t* p = load();
    EXPECT_EQ(globals.getptr("test.inst"), &p->instance);
    EXPECT_EQ(globals.getf("test.first.recs"), 3.0f) << "a missing image still adds its record";
}

TEST_F(HostFrame, RunAndLastLeaveTheInstanceStoreThatFirstKept) {
    ombrel::plugin_t* p = load();
    // A different address from the plug-in's own store, so a run or last that kept its argument
    // would show up in the comparisons.
    storage_t other;  // not the plug-in's: run and last do not read their argument
    p->run(&other);
    EXPECT_EQ(globals.getptr("test.inst.run"), &p->instance);
    gr2.reset();  // the code function stays with the library: drop it before unload
    ombrel::g_executor.discard();
    p->last(&other);
    EXPECT_EQ(globals.getptr("test.inst.last"), &p->instance);
}

TEST_F(HostFrame, RunAnnouncesEachTextureInListOrderBeforeTheCodeRecords) {
    ombrel::plugin_t* p = load();
    // Recording without executing leaves the operations in gr.m_ops, where they can be inspected.
    testhost().beginframe();
    testhost().record();
    const std::vector<op_t> ops = opsof(p->id);
    ASSERT_GE(ops.size(), 6u);
    const char* names[] = {"testimage", "missing", "testnoise"};
    // Each texture takes two operations, the announcement and its return, so texture i sits at 2i
    // and 2i + 1: "missing", i = 1, is at 2 and 3.
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(ops[size_t(2 * i)].type, OP_TEXSRC);
        EXPECT_EQ(ops[size_t(2 * i)].name, names[i]);
        EXPECT_NE(ops[size_t(2 * i)].tex, nullptr);
        EXPECT_EQ(ops[size_t(2 * i + 1)].type, OP_RETURN);
    }
    // The code function's targets follow, first "testb" as recorded.
    EXPECT_EQ(ops[6].type, OP_ATTACHMENT);
    EXPECT_EQ(ops[7].name, "testb");
    EXPECT_TRUE(gr2.newConsummates.empty()) << "the host empties it when it runs the graph";
    // The recorded operations were never executed; they are dropped here so that they do not
    // outlive the test.
    ombrel::g_executor.discard();
}

TEST_F(HostFrame, TargetsRunAfterWhatTheyBlitAndMultisamplingIsResolved) {
    load();
    testhost().frame();
    // The plug-in leaves a number for each target as it draws; the smaller one ran first.
    EXPECT_LT(globals.getf("test.a"), globals.getf("test.b")) << "\"testb\" blits \"testa\" and so runs after it";

    framebuffer_t* a = ombrel::g_executor.framebuffer("testa");
    ASSERT_NE(a, nullptr);
    GLint maxsamples = 0;
    glGetIntegerv(GL_MAX_SAMPLES, &maxsamples);
    // Eight samples are expected, or fewer where the GL implementation's limit is lower: a limit
    // of 4 gives 4.
    EXPECT_EQ(a->m_samples, std::min(8, int(maxsamples)));
    EXPECT_EQ(a->m_size, glm::ivec2(test_width, test_height)) << "size (0, 0) is the output size";

    const pixels_t b = readback("testb");
    ASSERT_EQ(b.size, glm::ivec2(32, 18));
    // The first, middle and last pixel of the 32x18 target, so a blit that fills only part of it
    // fails.
    for (glm::ivec2 xy : {glm::ivec2(0, 0), glm::ivec2(16, 9), glm::ivec2(31, 17)}) {
        const glm::vec4 c = b.at(xy.x, xy.y);
        EXPECT_NEAR(c.r, 0.25f, 1e-3f);
        EXPECT_NEAR(c.g, 0.5f, 1e-3f);
        EXPECT_NEAR(c.b, 0.75f, 1e-3f);
    }
}

TEST_F(HostFrame, TargetsAreReusedAndStartEveryFrameCleared) {
    load();
    testhost().frame();
    framebuffer_t* a = ombrel::g_executor.framebuffer("testa");
    ASSERT_NE(a, nullptr);
    // The name is copied as a number, so the later comparison does not depend on the framebuffer
    // object staying the same.
    const GLuint fbo = a->m_fbo;

    // Depth does not carry over: the same depth-tested draw passes again.
    globals.setf("test.depth", 1.0f);
    testhost().frame();
    // The second frame has filled the depth buffer. Had that depth survived, the third frame's
    // equal-depth draw could be rejected; a new colour makes it visible whether the draw passed.
    globals.setvec3("test.color", glm::vec3(1.0f, 0.0f, 0.0f));
    testhost().frame();
    EXPECT_EQ(ombrel::g_executor.framebuffer("testa")->m_fbo, fbo) << "same shape, same framebuffer";
    EXPECT_EQ(readback("testa").at(10, 10), glm::vec4(1, 0, 0, 1));

    // Colour does not carry over: a frame without the draw shows the clear.
    globals.setf("test.skip", 1.0f);
    testhost().frame();
    EXPECT_EQ(readback("testa").at(10, 10), glm::vec4(0, 0, 0, 0));
}

// No frame is run before the unload, so last has to cope with a plug-in whose run was never
// called.
TEST_F(HostFrame, LastCleansUpWithoutAnyRunAndKeepsTheRecords) {
    load();
    // Plug-ins are unloaded by index, and the newest one is at the end of the list.
    testhost().unload(testhost().m_plugins.size() - 1);
    EXPECT_EQ(globals.getf("test.last.live"), 0.0f);
    EXPECT_EQ(globals.getf("test.last.recs"), 3.0f);
}

TEST_F(HostFrame, UnloadDestroysEachRecordOnceAfterThePluginsOwnStatics) {
    load();
    testhost().frame();
    // Only the difference counts. The plug-in's own static destructor must still see this number,
    // as the records are alive then; after the unload it has grown by the three records.
    const int before = ombrel_named_textures_destroyed();
    testhost().unload(testhost().m_plugins.size() - 1);
    EXPECT_EQ(globals.getf("test.dtor.recs"), 3.0f) << "the list outlives the plug-in's other statics";
    EXPECT_EQ(globals.getf("test.dtor.named"), float(before));
    EXPECT_EQ(ombrel_named_textures_destroyed(), before + 3);
}

TEST_F(HostFrame, UnloadDropsRecordedOperationsThatReferToTheLibrary) {
    load();
    testhost().beginframe();
    testhost().record();
    // An empty list would let the loop below pass without checking anything.
    ASSERT_FALSE(gr.m_ops.empty());
    testhost().unload(testhost().m_plugins.size() - 1);
    for (const op_t& op : gr.m_ops) EXPECT_EQ(op.owner, -1) << "only the host's own targets are left";
    testhost().execute();  // and they run without the library
}

TEST_F(HostFrame, UnloadBetweenRecordAndExecuteLeavesTheOtherTargetsOperationsToRun) {
    load();
    std::string err;
    // Loaded second, so the lender is the last entry of m_plugins and the unload further down
    // takes it, not testplugin.
    ASSERT_TRUE(testhost().load(pluginpath("testlender"), &err)) << err;
    testhost().frame();
    pixels_t a = readback("testa");
    EXPECT_EQ(a.at(10, 45), glm::vec4(1, 0, 1, 1)) << "the lender's half";
    EXPECT_EQ(a.at(150, 45), glm::vec4(0.25f, 0.5f, 0.75f, 1.0f));

    // The lender goes after its draw joined "testa" and before it runs.
    globals.setvec3("test.color", glm::vec3(1.0f, 0.0f, 0.0f));
    testhost().beginframe();
    testhost().record();
    testhost().unload(testhost().m_plugins.size() - 1);
    testhost().execute();
    a = readback("testa");
    EXPECT_EQ(a.at(10, 45), glm::vec4(1, 0, 0, 1)) << "testplugin's draw ran, the lender's did not";
    EXPECT_EQ(a.at(150, 45), glm::vec4(1, 0, 0, 1)) << "this frame's picture, not the one before";
    const glm::vec4 b = readback("testb").at(16, 9);
    EXPECT_NEAR(b.r, 1.0f, 1e-3f) << "\"testb\" ran after \"testa\" and blitted it";
    EXPECT_NEAR(b.g, 0.0f, 1e-3f);
}

TEST(HostLibraries, ExportOnlyTheirThreeEntryPoints) {
    // Two plug-ins' globals of one name (m_shader1, textures, makematrix)
    // must never meet: nothing but first, run and last leaves a library.
    const char* hidden[] = {"textures", "m_instancedata", "m_shader1", "_Z9mod_firstv", "_Z7loadtexPKcS0_",
                            "_Z10makematrixv"};
    // Counts the libraries really opened. Those not built are skipped, and the check at the end
    // keeps the test from passing with none.
    int checked = 0;
    for (const char* name : {"testplugin", "torvik", "nimbrot", "glissom", "karoda", "wixel"}) {
        if (!pluginbuilt(name)) continue;
        // RTLD_NOW resolves undefined functions at once, so a library with an unresolved one fails
        // here by name rather than at a later call.
        void* h = dlopen(pluginpath(name).c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(h, nullptr) << name << ": " << dlerror();
        checked++;
        for (const char* entry : {"first", "run", "last"}) EXPECT_NE(dlsym(h, entry), nullptr) << name << " " << entry;
        // The names starting with _Z are mangled C++ functions, for example _Z10makematrixv for
        // makematrix(); the plain ones are variables.
        for (const char* symbol : hidden) EXPECT_EQ(dlsym(h, symbol), nullptr) << name << " exports " << symbol;
        dlclose(h);
    }
    EXPECT_GE(checked, 1);
}

// A failed load must report the cause in err and leave no half-loaded entry in m_plugins. The
// second library opens, but lacks "last".
TEST_F(HostFrame, MissingLibraryOrEntryPointIsAnErrorThatNamesIt) {
    std::string err;
    EXPECT_FALSE(testhost().load("no-such-plugin", &err));
    EXPECT_NE(err.find("no-such-plugin"), std::string::npos) << err;
    EXPECT_FALSE(testhost().load(pluginpath("noentry"), &err));
    EXPECT_NE(err.find("\"last\""), std::string::npos) << err;
    EXPECT_TRUE(testhost().m_plugins.empty());
}

}  // namespace
