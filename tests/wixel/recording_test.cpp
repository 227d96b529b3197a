// What drawgrid records and what its callbacks leave in the program and the
// OpenGL state when the host executes the recording.
#include "gridtest.h"

#include "module.h"

#include <algorithm>
#include <limits>

namespace {

// A stand-in for the published starfield: it records into the caller's open
// target, switching the program as the real one does.
shader_t fakestarprogram;
void fakestarfunc() {}
void fakestars() {
    gr.op_shader(&fakestarprogram);
    gr.op_func(fakestarfunc);
    gr.op_render(GL_POINTS, 3, 0);
    gr.op_func(fakestarfunc);
}

// The ops drawgrid records, from the first op it adds.
std::vector<op_t> recordgrid() {
    const size_t before = gr.m_ops.size();
    drawgrid();
    return std::vector<op_t>(gr.m_ops.begin() + long(before), gr.m_ops.end());
}

const std::vector<optype_t> ops_without_stars = {
    OP_ATTACHMENT, OP_TARGET2, OP_BLITFB, OP_RETURN,                      // "wixel"
    OP_ATTACHMENT, OP_ATTACHMENT, OP_TARGET2,                             // "wixelAA"
    OP_SHADER,     OP_FUNC,       OP_RENDER, OP_FUNC,    OP_RETURN};

// Uniform values seen by the program right after each setupgrid ran, and
// the state the point draw meets.
struct snapshot_t {
    mat4 clipfromworld;
    mat4 worldfromclip;
    float effutime;
    bool depthtest;
    bool blend;
};
std::vector<snapshot_t> snapshots;

void takesnapshot() {
    const GLuint p = gr.m_curprogram->m_program;
    snapshot_t s;
    glGetUniformfv(p, glGetUniformLocation(p, "u_mat_clipfromworld"), glm::value_ptr(s.clipfromworld));
    glGetUniformfv(p, glGetUniformLocation(p, "u_mat_worldfromclip"), glm::value_ptr(s.worldfromclip));
    glGetUniformfv(p, glGetUniformLocation(p, "u_effutime"), &s.effutime);
    s.depthtest = glIsEnabled(GL_DEPTH_TEST);
    s.blend = glIsEnabled(GL_BLEND);
    snapshots.push_back(s);
}

// Where a test's own callback goes in the recording, for every grid draw.
enum gridspot_t { BEFORE_SETUP, AFTER_SETUP, AFTER_UNSETUP };

// Puts `func` at `spot`: setupgrid is the first callback after the grid's
// op_shader, unsetupgrid the first after its draw.
void insertatgrid(cbfunc_t func, gridspot_t spot) {
    for (size_t i = 0; i + 1 < gr.m_ops.size(); i++) {
        if (gr.m_ops[i].type != OP_SHADER || gr.m_ops[i].shader != &m_shader1 || gr.m_ops[i + 1].type != OP_FUNC)
            continue;
        size_t at = i + 1;
        if (spot == AFTER_SETUP) at = i + 2;
        if (spot == AFTER_UNSETUP) {
            while (at < gr.m_ops.size() && gr.m_ops[at].type != OP_RENDER) at++;
            at += 2;
        }
        op_t op = gr.m_ops[i + 1];
        op.func = func;
        gr.m_ops.insert(gr.m_ops.begin() + long(at), op);
    }
}

void snapshotaftersetup() { insertatgrid(takesnapshot, AFTER_SETUP); }

void expectnear(const mat4& a, const mat4& b, float tol) {
    for (int c = 0; c < 4; c++)
        for (int r = 0; r < 4; r++) EXPECT_NEAR(a[c][r], b[c][r], tol * std::max(1.0f, std::fabs(b[c][r]))) << c << "," << r;
}

class WixelRecording : public ::testing::Test {
  protected:
    void SetUp() override {
        resetwixel();
        snapshots.clear();
        aspect = g_aspect;
    }
    void TearDown() override {
        ombrel::g_executor.discard();
        g_aspect = aspect;
    }
    vec2 aspect;
};

// Sets the depth test as a target may have it before the grid's set-up.
bool s_depthbefore = false;
void setdepth() {
    if (s_depthbefore) glEnable(GL_DEPTH_TEST);
    else glDisable(GL_DEPTH_TEST);
}
// What unsetupgrid left of it.
std::vector<bool> s_depthafter;
void probedepth() { s_depthafter.push_back(glIsEnabled(GL_DEPTH_TEST)); }

}  // namespace

TEST_F(WixelRecording, StartupBuildsTheProgramAndTurnsOnPointSizes) {
    GLint linked = 0;
    ASSERT_NE(m_shader1.m_program, 0u);
    glGetProgramiv(m_shader1.m_program, GL_LINK_STATUS, &linked);
    EXPECT_TRUE(linked);
    EXPECT_TRUE(glIsEnabled(GL_PROGRAM_POINT_SIZE));
    for (const char* u : {"u_effutime", "u_mat_clipfromworld", "u_mat_worldfromclip"})
        EXPECT_NE(m_shader1.uniform(u), GLuint(-1)) << u;
}

TEST_F(WixelRecording, WithoutStarsTheTwoTargetsHoldTheirTwelveOperations) {
    globals.setvec2("effureso", vec2(320.0f, 180.0f));
    const std::vector<op_t> ops = recordgrid();
    ASSERT_EQ(opkinds(ops), ops_without_stars);

    const attachment_t colour = {GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, GL_R11F_G11F_B10F};
    const attachment_t depth = {GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, GL_DEPTH_COMPONENT};
    EXPECT_EQ(ops[0].attachment, colour);
    EXPECT_EQ(ops[1].name, "wixel");
    EXPECT_EQ(ops[1].size, ivec2(320, 180));
    EXPECT_EQ(ops[1].samples, 0);
    EXPECT_EQ(ops[2].source, "wixelAA");
    EXPECT_EQ(ops[4].attachment, colour);
    EXPECT_EQ(ops[5].attachment, depth);
    EXPECT_EQ(ops[6].name, "wixelAA");
    EXPECT_EQ(ops[6].size, ivec2(0, 0));
    EXPECT_EQ(ops[6].samples, 8);
    EXPECT_EQ(ops[7].shader, &m_shader1);
    EXPECT_NE(ops[8].func, nullptr);
    EXPECT_EQ(ops[9].mode, GLenum(GL_POINTS));
    EXPECT_EQ(ops[9].count, 262144);
    EXPECT_EQ(ops[9].vao, 0u);
    EXPECT_NE(ops[10].func, nullptr);
    EXPECT_NE(ops[10].func, ops[8].func);
}

TEST_F(WixelRecording, PublishedStarsStandBetweenTheTargetAndTheGridsProgram) {
    globals.addptr("drawstars", reinterpret_cast<void*>(&fakestars));
    const std::vector<op_t> ops = recordgrid();
    std::vector<optype_t> expected = ops_without_stars;
    expected.insert(expected.begin() + 7, {OP_SHADER, OP_FUNC, OP_RENDER, OP_FUNC});
    ASSERT_EQ(opkinds(ops), expected);
    EXPECT_EQ(ops[6].name, "wixelAA");
    EXPECT_EQ(ops[7].shader, &fakestarprogram);
    EXPECT_EQ(ops[8].func, &fakestarfunc);
    EXPECT_EQ(ops[11].shader, &m_shader1);  // the grid sets its own program again

    // "drawstars" is looked up on every call: withdrawn, the stars go.
    globals.addptr("drawstars", nullptr);
    EXPECT_EQ(opkinds(recordgrid()), ops_without_stars);
}

TEST_F(WixelRecording, TargetSizeTruncatesResolutionTowardZero) {
    struct {
        vec2 effureso;
        ivec2 size;
    } cases[] = {
        {{639.9f, 359.5f}, {639, 359}},
        {{160.0f, 90.0f}, {160, 90}},
        {{0.99f, 1.5f}, {0, 1}},
        {{-3.7f, 2.2f}, {-3, 2}},
    };
    for (const auto& c : cases) {
        globals.setvec2("effureso", c.effureso);
        const std::vector<op_t> ops = recordgrid();
        EXPECT_EQ(ops[1].size, c.size) << c.effureso.x << "x" << c.effureso.y;
        EXPECT_EQ(ops[6].size, ivec2(0, 0));  // "wixelAA" always takes the host's size
    }
}

TEST_F(WixelRecording, RunRegistersTheProducerAndRecordsNothingItself) {
    const size_t consummates = gr2.newConsummates.size();
    run(nullptr);
    EXPECT_TRUE(gr.m_ops.empty());  // no textures to announce; drawgrid waits for the graph

    const int producer = gr2.producerNamesList.findSlot("wixel", 0);
    const int product = gr2.productList.findSlot("wixel", 0);
    const auto& p = gr2.producerList[producer];
    EXPECT_TRUE(p.m_producerMask.test(size_t(product)));
    EXPECT_EQ(p.m_producerMask.count(), 1u);
    EXPECT_EQ(gr2.productProducers[product], producer);
    for (int slot : {28, 47, 41}) {  // "sequence", "sunspace", "mouselook"
        EXPECT_TRUE(p.m_consumerMask.test(size_t(slot))) << slot;
        EXPECT_TRUE(gr2.productConsumers[slot].test(size_t(producer))) << slot;
    }
    EXPECT_EQ(p.m_consumerMask.count(), 3u);
    ASSERT_EQ(gr2.newConsummates.size(), consummates + 3);
    EXPECT_EQ(std::vector<int>(gr2.newConsummates.end() - 3, gr2.newConsummates.end()), (std::vector<int>{28, 47, 41}));
    EXPECT_EQ(gr2.currentProducer, -1);
    ASSERT_TRUE(bool(p.m_code));

    // The stored code function is drawgrid.
    p.m_code();
    EXPECT_EQ(opkinds(gr.m_ops), ops_without_stars);
}

TEST_F(WixelRecording, SetupUploadsBothCamerasAndBlendsAdditively) {
    const vec3 eye(3.0f, 2.0f, 7.0f), target(0.5f, 0.0f, -1.0f);
    resetwixel(5.0f, eye, target);
    drawgrid();
    snapshotaftersetup();
    ombrel::g_executor.execute();
    ASSERT_EQ(snapshots.size(), 1u);
    expectnear(snapshots[0].clipfromworld, viewerclipfromworld(eye, target), 1e-5f);
    expectnear(snapshots[0].worldfromclip, glm::inverse(frustumclipfromworld(5.0f)), 1e-4f);

    // The inverse takes the frustum's clip corners back to its near and far corners.
    const mat4& w = snapshots[0].worldfromclip;
    vec4 nearcorner = w * vec4(-1, -1, -1, 1), farcorner = w * vec4(1, 1, 1, 1);
    nearcorner /= nearcorner.w;
    farcorner /= farcorner.w;
    EXPECT_NEAR(glm::distance(vec3(nearcorner), vec3(-tan_quarter, -tan_quarter, 4.0f)), 0.0f, 1e-5f);
    EXPECT_NEAR(glm::distance(vec3(farcorner), vec3(60 * tan_quarter, 60 * tan_quarter, -55.0f)), 0.0f, 2e-3f);

    // Blending is off again after the draw; its function stays additive.
    EXPECT_FALSE(glIsEnabled(GL_BLEND));
    GLint src_rgb = 0, dst_rgb = 0, src_a = 0, dst_a = 0;
    glGetIntegerv(GL_BLEND_SRC_RGB, &src_rgb);
    glGetIntegerv(GL_BLEND_DST_RGB, &dst_rgb);
    glGetIntegerv(GL_BLEND_SRC_ALPHA, &src_a);
    glGetIntegerv(GL_BLEND_DST_ALPHA, &dst_a);
    EXPECT_EQ(src_rgb, GL_ONE);
    EXPECT_EQ(dst_rgb, GL_ONE);
    EXPECT_EQ(src_a, GL_ONE);
    EXPECT_EQ(dst_a, GL_ONE);
    EXPECT_TRUE(snapshots[0].blend) << "blending is on for the draw";
    GLfloat clear[4] = {1, 1, 1, 1};
    glGetFloatv(GL_COLOR_CLEAR_VALUE, clear);
    EXPECT_EQ(vec4(clear[0], clear[1], clear[2], clear[3]), vec4(0.0f));
}

TEST_F(WixelRecording, TwoRecordingsBeforeExecutionBothUseTheSecondCallsMatrices) {
    resetwixel(5.0f, vec3(6, 1.5f, 0), vec3(0));
    drawgrid();
    const vec3 eye2(-4.0f, 3.0f, 9.0f);
    globals.setf("frustum.zpos", -7.0f);
    globals.setvec3("sppos", eye2);
    drawgrid();
    snapshotaftersetup();
    ombrel::g_executor.execute();
    ASSERT_EQ(snapshots.size(), 2u);
    for (const snapshot_t& s : snapshots) {
        expectnear(s.clipfromworld, viewerclipfromworld(eye2, vec3(0)), 1e-5f);
        expectnear(s.worldfromclip, glm::inverse(frustumclipfromworld(-7.0f)), 1e-4f);
    }
}

TEST_F(WixelRecording, EfftimeIsReadWhenSetupRuns) {
    globals.setf("effutime", 100.0f);
    drawgrid();
    snapshotaftersetup();
    globals.setf("effutime", 150.25f);
    ombrel::g_executor.execute();
    ASSERT_EQ(snapshots.size(), 1u);
    EXPECT_EQ(snapshots[0].effutime, 150.25f);
}

TEST_F(WixelRecording, NegativeZposLooksBackAlongTheZAxis) {
    resetwixel(-7.0f);
    drawgrid();
    snapshotaftersetup();
    ombrel::g_executor.execute();
    ASSERT_EQ(snapshots.size(), 1u);
    // The near-plane corner at clip (-1, -1, -1) sits one unit from the eye
    // towards the origin, mirrored in x because the camera faces +z.
    vec4 p = snapshots[0].worldfromclip * vec4(-1, -1, -1, 1);
    p /= p.w;
    EXPECT_NEAR(glm::distance(vec3(p), vec3(tan_quarter, -tan_quarter, -6.0f)), 0.0f, 1e-5f);
}

TEST_F(WixelRecording, TheCallbacksNeverTouchTheDepthTest) {
    // Off or on before the set-up, it stays so for the draw and after it.
    for (bool on : {false, true}) {
        s_depthbefore = on;
        s_depthafter.clear();
        snapshots.clear();
        drawgrid();
        snapshotaftersetup();
        insertatgrid(setdepth, BEFORE_SETUP);
        insertatgrid(probedepth, AFTER_UNSETUP);
        ombrel::g_executor.execute();
        ombrel::g_executor.discard();
        glDisable(GL_DEPTH_TEST);
        ASSERT_EQ(snapshots.size(), 1u);
        EXPECT_EQ(snapshots[0].depthtest, on) << "at the draw";
        EXPECT_EQ(s_depthafter, std::vector<bool>{on}) << "after unsetupgrid";
    }
}

TEST_F(WixelRecording, AZeroOrNonFiniteAspectTakesSquarePixelsAsTheStarsDo) {
    const vec3 eye(3.0f, 2.0f, 7.0f), target(0.5f, 0.0f, -1.0f);
    resetwixel(5.0f, eye, target);
    g_aspect = vec2(1.0f, 1.0f);
    const mat4 square = viewerclipfromworld(eye, target);
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const vec2 a : {vec2(0.0f, 0.0f), vec2(0.0f, 1.0f), vec2(1.0f, 0.0f), vec2(inf, 1.0f), vec2(nan, 1.0f)}) {
        SCOPED_TRACE(testing::Message() << "aspect " << a.x << " / " << a.y);
        g_aspect = a;
        snapshots.clear();
        drawgrid();
        snapshotaftersetup();
        ombrel::g_executor.execute();
        ombrel::g_executor.discard();
        ASSERT_EQ(snapshots.size(), 1u);
        expectnear(snapshots[0].clipfromworld, square, 1e-5f);
    }
}
