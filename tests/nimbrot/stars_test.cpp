// The starfield linked into the test program: what drawstars records into a
// caller's target, the camera it uploads, the stars its vertex stage makes
// and the picture they give.
//
// Index:
//   ---- helpers ----     start-up once, a caller's target, the uploaded camera
//   ---- start-up ----    the program, "noise0", what run records
//   ---- recording ----   the five operations, two callers in one frame
//   ---- camera ----      the viewer camera and its fallback aspect
//   ---- stars ----       every star as the vertex stage makes it
//   ---- picture ----     pixels against a CPU projection, the caller's state
#include "capture.h"
#include "glfixture.h"
#include "module.h"
#include "nimbrot.h"
#include "renderbase/texture.h"
#include "skytwin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <utility>

extern std::vector<texture_t> textures;

namespace {

// ---- helpers ----

storage_t s_instance;
const ivec2 picsize(test_width, test_height);
const vec2 testaspect(float(test_width) / float(test_height), 1.0f);
const vec3 defaulteye(0.0f, 1.5f, 6.0f);  // the host's "sppos" before any frame

// nimbrot starts once per test program: a second first would list a second
// "noise0" and rebuild the program.
void startnimbrot() {
    static const bool started = [] {
        first(&s_instance);
        return true;
    }();
    (void)started;
}

mat4 viewercamera(vec3 eye, vec3 target, float aspect) {
    return glm::perspective(0.5f, aspect, 0.1f, 6000.0f) * glm::lookAt(eye, target, vec3(0.0f, 1.0f, 0.0f));
}

// What the star program holds in u_mat_clipfromworld.
mat4 uploadedcamera() {
    mat4 m(0.0f);
    glGetUniformfv(m_shader1.m_program, glGetUniformLocation(m_shader1.m_program, "u_mat_clipfromworld"),
                   glm::value_ptr(m));
    return m;
}

void expectmatrix(const mat4& got, const mat4& want, const char* what) {
    for (int c = 0; c < 4; c++)
        for (int r = 0; r < 4; r++)
            EXPECT_NEAR(got[c][r], want[c][r], 1e-6f * std::max(1.0f, std::fabs(want[c][r])))
                << what << ": column " << c << ", row " << r;
}

// A caller as karoda and wixel are: opens a float target (so values above 1
// stay), borrows the stars, closes it.
void recordcaller(const char* name) {
    gr.op_target(name, picsize, GL_RGBA32F);
    drawstars();
    gr.op_return();
}

// One frame of nimbrot (announcing "noise0") and one caller.
pixels_t drawpicture(const char* name = "caller") {
    ombrel::g_executor.discard();
    run(&s_instance);
    recordcaller(name);
    ombrel::g_executor.execute();
    return readback(name);
}

int litpixels(const pixels_t& px) {
    int n = 0;
    for (size_t i = 0; i < px.rgba.size(); i += 4) n += px.rgba[i] != 0.0f || px.rgba[i + 1] != 0.0f;
    return n;
}

// The RGBA8 texels of nimbrot's "noise0", row 0 at t = 0.
const std::vector<uint8_t>& noisetexels() {
    static const std::vector<uint8_t> texels = [] {
        const ivec2 size = textures.at(0).m_size;
        std::vector<uint8_t> t(size_t(size.x) * size.y * 4);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glGetTextureImage(textures[0].m_tex, 0, GL_RGBA, GL_UNSIGNED_BYTE, GLsizei(t.size()), t.data());
        return t;
    }();
    return texels;
}

class NimbrotStars : public ::testing::Test {
  protected:
    void SetUp() override {
        resethoststate();
        startnimbrot();
        g_aspect = testaspect;
        while (glGetError() != GL_NO_ERROR) {
        }
    }
    void TearDown() override {
        ombrel::g_executor.discard();
        g_aspect = testaspect;
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    }
};

// ---- start-up ----

TEST_F(NimbrotStars, StartUpBuildsTheProgramAndListsNoise0) {
    ASSERT_EQ(textures.size(), 1u);
    EXPECT_STREQ(textures[0].m_grname, "noise0");
    EXPECT_EQ(textures[0].m_size, ivec2(1024, 1024));
    EXPECT_NE(textures[0].m_tex, 0u);
    EXPECT_EQ(textures[0].m_textype, GLenum(GL_TEXTURE_2D));
    EXPECT_TRUE(glIsEnabled(GL_PROGRAM_POINT_SIZE));

    ASSERT_NE(m_shader1.m_program, 0u);
    EXPECT_NE(m_shader1.uniform("u_mat_clipfromworld"), GLuint(-1));
    EXPECT_NE(m_shader1.uniform("u_noise"), GLuint(-1));
    // setupstars feeds these two, but the program has neither.
    EXPECT_EQ(m_shader1.uniform("u_bgmul"), GLuint(-1));
    EXPECT_EQ(m_shader1.uniform("u_glitch"), GLuint(-1));
}

TEST_F(NimbrotStars, RunAnnouncesNoise0AndRegistersNothing) {
    run(&s_instance);
    ASSERT_EQ(opkinds(gr.m_ops), (std::vector<optype_t>{OP_TEXSRC, OP_RETURN}));
    EXPECT_EQ(gr.m_ops[0].name, "noise0");
    EXPECT_EQ(gr.m_ops[0].tex, &textures[0]);
    for (int s = 0; s < ordersolver2_t::producerCount; s++) {
        EXPECT_EQ(gr2.producerNamesList.data[s], 0u) << "producer slot " << s;
        EXPECT_EQ(gr2.productList.data[s], 0u) << "product slot " << s;
    }
    EXPECT_TRUE(gr2.newConsummates.empty());
    EXPECT_EQ(gr2.currentProducer, -1);
}

// ---- recording ----

TEST_F(NimbrotStars, DrawstarsAppendsFiveOperationsToTheOpenTarget) {
    gr.op_target("caller", picsize, GL_RGBA16F);
    drawstars();

    ASSERT_EQ(opkinds(gr.m_ops),
              (std::vector<optype_t>{OP_TARGET, OP_SHADER, OP_TEX, OP_FUNC, OP_RENDER, OP_FUNC}));
    EXPECT_EQ(gr.m_ops[1].shader, &m_shader1);
    EXPECT_EQ(gr.m_ops[2].name, "u_noise");
    EXPECT_EQ(gr.m_ops[2].source, "noise0");
    EXPECT_NE(gr.m_ops[3].func, nullptr);
    EXPECT_EQ(gr.m_ops[4].mode, GLenum(GL_POINTS));
    EXPECT_EQ(gr.m_ops[4].count, 1000000);
    EXPECT_EQ(gr.m_ops[4].vao, 0u);
    EXPECT_NE(gr.m_ops[5].func, nullptr);
    EXPECT_NE(gr.m_ops[5].func, gr.m_ops[3].func);

    // The caller's target is still open, and what the caller records next joins it.
    std::vector<ombrel::executor_t::target_t> groups = ombrel::g_executor.targets();
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].name, "caller");
    EXPECT_EQ(groups[0].last, 5);
    gr.op_render(GL_POINTS, 1, 0);
    gr.op_return();
    groups = ombrel::g_executor.targets();
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].last, 7);
}

TEST_F(NimbrotStars, TwoCallsBeforeExecutionBothDrawWithTheSecondCamera) {
    const vec3 eyea = defaulteye;
    const vec3 eyeb(4.0f, -2.0f, 3.0f);
    globals.setvec3("sppos", eyeb);
    const pixels_t alone = drawpicture("alone");
    globals.setvec3("sppos", eyea);
    ASSERT_NE(drawpicture("alone").rgba, alone.rgba) << "the two eyes must see different skies";

    ombrel::g_executor.discard();
    run(&s_instance);
    recordcaller("firstcaller");
    globals.setvec3("sppos", eyeb);
    recordcaller("secondcaller");
    const std::vector<optype_t> set = {OP_TARGET, OP_SHADER, OP_TEX, OP_FUNC, OP_RENDER, OP_FUNC, OP_RETURN};
    std::vector<optype_t> want = {OP_TEXSRC, OP_RETURN};
    want.insert(want.end(), set.begin(), set.end());
    want.insert(want.end(), set.begin(), set.end());
    ASSERT_EQ(opkinds(gr.m_ops), want);
    ombrel::g_executor.execute();

    EXPECT_EQ(readback("firstcaller").rgba, alone.rgba);
    EXPECT_EQ(readback("secondcaller").rgba, alone.rgba);
    expectmatrix(uploadedcamera(), viewercamera(eyeb, vec3(0.0f), testaspect.x), "second call's camera");
}

// ---- camera ----

TEST_F(NimbrotStars, TheUploadedCameraIsTheViewerCamera) {
    struct cameracase_t {
        vec3 eye, target;
        vec2 aspect;
    };
    const cameracase_t cases[] = {
        {defaulteye, vec3(0.0f), testaspect},
        {vec3(6.0f * std::sin(1.0f), 1.5f, 6.0f * std::cos(1.0f)), vec3(0.0f), vec2(1280.0f, 720.0f)},
        {vec3(-3.0f, 10.0f, 2.0f), vec3(1.0f, 2.0f, -4.0f), vec2(1.0f, 1.0f)},
        {vec3(0.0f, 0.0f, 30.0f), vec3(0.0f), vec2(9.0f, 16.0f)},  // outside the sphere, portrait
    };
    for (const cameracase_t& c : cases) {
        globals.setvec3("sppos", c.eye);
        globals.setvec3("stppos", c.target);
        g_aspect = c.aspect;
        drawpicture();
        expectmatrix(uploadedcamera(), viewercamera(c.eye, c.target, c.aspect.x / c.aspect.y), "viewer camera");
    }
}

TEST_F(NimbrotStars, UnderANeutralViewTheCameraIsTheProjection) {
    // Eye at the origin looking down -z: the view matrix is the identity.
    globals.setvec3("sppos", vec3(0.0f));
    globals.setvec3("stppos", vec3(0.0f, 0.0f, -1.0f));
    for (float aspect : {16.0f / 9.0f, 1.0f, 0.5f}) {
        g_aspect = vec2(aspect, 1.0f);
        drawpicture();
        const mat4 m = uploadedcamera();
        mat4 want(0.0f);
        want[0][0] = 1.0f / (aspect * 0.25534192f);
        want[1][1] = 3.9163175f;
        want[2][2] = -1.0000334f;
        want[2][3] = -1.0f;
        want[3][2] = -0.20000334f;
        expectmatrix(m, want, "projection");
    }
}

TEST_F(NimbrotStars, AZeroOrNonFiniteAspectDrawsWithSquarePixels) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const vec2 cases[] = {{0.0f, 0.0f}, {0.0f, 1.0f}, {1.0f, 0.0f}, {inf, 1.0f}, {nan, 1.0f}};
    for (const vec2& a : cases) {
        g_aspect = a;
        const pixels_t px = drawpicture();
        expectmatrix(uploadedcamera(), viewercamera(defaulteye, vec3(0.0f), 1.0f), "square fallback");
        EXPECT_GT(litpixels(px), 100) << "aspect " << a.x << " / " << a.y;
    }
}

// ---- stars ----

// A star as the vertex stage hands it on.
struct capturedstar_t {
    vec4 position;  // gl_Position: the world position under an identity camera
    float br;       // v_br
};
static_assert(sizeof(capturedstar_t) == 20, "interleaved vec4 + float");
static_assert(offsetof(capturedstar_t, br) == 16, "v_br follows gl_Position");

// The vertex stage run over every star with an identity camera and
// "noise0", built from these chunks (the star source, and what comes before
// it), and the named outputs captured by transform feedback: one record_t a
// star, the outputs interleaved. Empty (a failure, with the driver's log)
// when the stage does not link.
template <class record_t>
std::vector<record_t> capturestars(const std::vector<const char*>& chunks, const std::vector<const char*>& varyings) {
    const GLuint prog = tfprogram(shader_source(chunks), varyings);
    if (!prog) return {};
    const mat4 identity(1.0f);
    glProgramUniformMatrix4fv(prog, glGetUniformLocation(prog, "u_mat_clipfromworld"), 1, GL_FALSE,
                              glm::value_ptr(identity));
    glProgramUniform1i(prog, glGetUniformLocation(prog, "u_noise"), 0);
    const std::vector<record_t> out = tfcapture<record_t>(prog, GL_POINTS, size_t(star_count), [] {
        glBindTextureUnit(0, textures.at(0).m_tex);
        glBindSampler(0, 0);
        glDrawArrays(GL_POINTS, 0, star_count);
    });
    glBindTextureUnit(0, 0);
    glDeleteProgram(prog);
    return out;
}

// Every star of the vertex stage.
const std::vector<capturedstar_t>& capturedsky() {
    static const std::vector<capturedstar_t> sky = capturestars<capturedstar_t>({stars_vs}, {"gl_Position", "v_br"});
    return sky;
}

// The noise coordinate of every star, as the star source computes it: a
// chunk before it catches what its noise lookup is handed.
const char* const nuvprobe = R"(
out vec2 v_nuv;
vec4 probedlookup(sampler2D s, vec2 uv, float lod) {
    v_nuv = uv;
    return textureLod(s, uv, lod);
}
#define textureLod(s, uv, lod) probedlookup(s, uv, lod)
)";

const std::vector<vec2>& capturednuv() {
    static const std::vector<vec2> nuv = capturestars<vec2>({nuvprobe, stars_vs}, {"v_nuv"});
    return nuv;
}

TEST_F(NimbrotStars, EveryStarLiesOnTheSphereOfRadius20InItsNoiseDirection) {
    const std::vector<capturedstar_t>& sky = capturedsky();
    ASSERT_EQ(sky.size(), size_t(star_count));
    const std::vector<uint8_t>& noise = noisetexels();
    int offsphere = 0, offdirection = 0, firstbad = -1;
    for (int i = 0; i < star_count; i++) {
        const vec4 p = sky[size_t(i)].position;
        const bool onsphere = std::fabs(glm::length(vec3(p)) - 20.0f) < 1e-4f && p.w == 1.0f;
        const bool indirection = glm::length(vec3(p) - starpos(noise, textures[0].m_size, i)) < 1e-3f;
        offsphere += !onsphere;
        offdirection += !indirection;
        if ((!onsphere || !indirection) && firstbad < 0) firstbad = i;
    }
    EXPECT_EQ(offsphere, 0) << "first bad star " << firstbad;
    EXPECT_EQ(offdirection, 0) << "first bad star " << firstbad;
}

TEST_F(NimbrotStars, BrightnessRunsFromDarkToTenByTheIndex) {
    const std::vector<capturedstar_t>& sky = capturedsky();
    ASSERT_EQ(sky.size(), size_t(star_count));
    float lo = 1e9f, hi = -1e9f, worst = 0.0f;
    int worsti = -1;
    for (int i = 0; i < star_count; i++) {
        const float br = sky[size_t(i)].br;
        lo = std::min(lo, br);
        hi = std::max(hi, br);
        const float d = std::fabs(br - starbr(i));
        if (d > worst) worst = d, worsti = i;
    }
    EXPECT_GE(lo, 0.0f);
    EXPECT_LT(lo, 1e-4f);
    EXPECT_LE(hi, 10.0f);
    EXPECT_GT(hi, 9.999f);
    EXPECT_LT(worst, 1e-3f) << "star " << worsti;
}

TEST_F(NimbrotStars, SinglePrecisionIndicesShapeTheSky) {
    // The index products, rounded to float, repeat: many stars share one
    // noise coordinate, and with it one position.
    std::map<std::pair<float, float>, int> firstofnuv;
    int upper = 0;
    for (int i = 0; i < star_count; i++) {
        const vec2 nuv = starnuv(i);
        if (firstofnuv.emplace(std::make_pair(nuv.x, nuv.y), i).second && i >= 700000) upper++;
    }
    EXPECT_EQ(firstofnuv.size(), 101641u);
    std::map<std::pair<float, float>, int> upperset;
    for (int i = 700000; i < star_count; i++) upperset.emplace(std::make_pair(starnuv(i).x, starnuv(i).y), i);
    EXPECT_EQ(upperset.size(), 512u);

    // The counts are the star program's own: its vertex stage hands the
    // noise lookup these very coordinates.
    const std::vector<vec2>& nuv = capturednuv();
    ASSERT_EQ(nuv.size(), size_t(star_count));
    std::set<std::pair<float, float>> gpuall, gpuupper;
    int differ = 0, firstdiffer = -1;
    for (int i = 0; i < star_count; i++) {
        const vec2 c = nuv[size_t(i)];
        gpuall.emplace(c.x, c.y);
        if (i >= 700000) gpuupper.emplace(c.x, c.y);
        if (c != starnuv(i) && differ++ == 0) firstdiffer = i;
    }
    EXPECT_EQ(gpuall.size(), 101641u);
    EXPECT_EQ(gpuupper.size(), 512u);
    EXPECT_EQ(differ, 0) << "first at star " << firstdiffer;

    // The GPU rounds the same way: every star sits exactly where the first
    // star of its coordinate does.
    const std::vector<capturedstar_t>& sky = capturedsky();
    ASSERT_EQ(sky.size(), size_t(star_count));
    int moved = 0;
    for (int i = 0; i < star_count; i++) {
        const vec2 nuv = starnuv(i);
        const int f = firstofnuv.at(std::make_pair(nuv.x, nuv.y));
        moved += memcmp(&sky[size_t(i)].position, &sky[size_t(f)].position, sizeof(vec4)) != 0;
    }
    EXPECT_EQ(moved, 0);
}

// ---- picture ----

TEST_F(NimbrotStars, StarPixelsAreTheStarColourTimesABrightness) {
    const pixels_t px = drawpicture();
    ASSERT_EQ(px.size, picsize);
    int lit = 0;
    float hi = 0.0f;
    for (int y = 0; y < px.size.y; y++)
        for (int x = 0; x < px.size.x; x++) {
            const vec4 c = px.at(x, y);
            ASSERT_EQ(c.a, 0.0f) << x << "," << y;
            ASSERT_GE(c.r, 0.0f) << x << "," << y;
            ASSERT_LE(c.r, 10.0f) << x << "," << y;
            ASSERT_NEAR(c.g, 0.8f * c.r, 1e-5f * std::max(1.0f, c.r)) << x << "," << y;
            ASSERT_EQ(c.b, c.r) << x << "," << y;
            lit += c.r > 0.0f;
            hi = std::max(hi, c.r);
        }
    EXPECT_GT(lit, 300);
    EXPECT_GT(hi, 9.0f) << "some star in view is near full brightness";
}

// The stars that the CPU projects into each pixel of the default view, in
// the order they are drawn. A pixel that a star within `margin` of a pixel
// edge may reach (on either side) is not sure.
struct reach_t {
    struct star_t {
        int index;
        float depth;  // window depth
        vec3 position;
    };
    std::vector<std::vector<star_t>> stars;  // per pixel, rows bottom-up
    std::vector<bool> sure;
};

reach_t starreach() {
    const std::vector<uint8_t>& noise = noisetexels();
    const mat4 cam = viewercamera(defaulteye, vec3(0.0f), testaspect.x);
    const float margin = 0.02f;
    reach_t reach;
    reach.stars.resize(size_t(picsize.x) * picsize.y);
    reach.sure.assign(reach.stars.size(), true);
    for (int i = 0; i < star_count; i++) {
        const vec3 p = starpos(noise, textures[0].m_size, i);
        if ((cam * vec4(p, 1.0f)).w <= 0.0f) continue;  // behind the eye
        const windowpos_t w = towindow(cam, p, picsize);
        const ivec2 lo = ivec2(glm::floor(w.xy - margin)), hi = ivec2(glm::floor(w.xy + margin));
        const bool edge = lo != hi || !w.visible || glm::any(glm::lessThan(w.xy, vec2(margin))) ||
                          glm::any(glm::greaterThan(w.xy, vec2(picsize) - margin));
        for (int y = lo.y; y <= hi.y; y++)
            for (int x = lo.x; x <= hi.x; x++) {
                if (x < 0 || y < 0 || x >= picsize.x || y >= picsize.y) continue;
                const size_t k = size_t(y) * picsize.x + x;
                reach.stars[k].push_back({i, w.depth, p});
                if (edge) reach.sure[k] = false;
            }
    }
    return reach;
}

// Every lit pixel shows a star that the CPU projects into it, with that
// star's brightness; every pixel that only bright stars reach is lit.
TEST_F(NimbrotStars, ThePictureShowsTheProjectedStars) {
    const pixels_t px = drawpicture();
    ASSERT_EQ(px.size, picsize);
    const reach_t reach = starreach();
    int lit = 0, required = 0, unexplained = 0, missing = 0;
    for (int y = 0; y < picsize.y; y++)
        for (int x = 0; x < picsize.x; x++) {
            const size_t k = size_t(y) * picsize.x + x;
            const float r = px.at(x, y).r;
            const std::vector<reach_t::star_t>& b = reach.stars[k];
            if (r > 0.0f) {
                lit++;
                const bool found = std::any_of(b.begin(), b.end(),
                                               [&](const reach_t::star_t& s) { return std::fabs(starbr(s.index) - r) < 1e-3f; });
                unexplained += !found;
                EXPECT_TRUE(found) << "pixel " << x << "," << y << " shows " << r << " from " << b.size()
                                   << " projected stars";
            }
            if (reach.sure[k] && !b.empty() &&
                std::all_of(b.begin(), b.end(), [](const reach_t::star_t& s) { return starbr(s.index) > 1e-3f; })) {
                required++;
                missing += r == 0.0f;
                EXPECT_GT(r, 0.0f) << "pixel " << x << "," << y << " is dark; " << b.size() << " stars reach it";
            }
        }
    EXPECT_GT(lit, 300);
    EXPECT_GT(required, 300);
    EXPECT_EQ(unexplained, 0);
    EXPECT_EQ(missing, 0);
}

// Stars are depth tested against one another too: where several reach a
// pixel, it shows the nearest (of stars at one place, the first drawn), not
// the last drawn.
TEST_F(NimbrotStars, APixelThatSeveralStarsReachShowsTheNearest) {
    const pixels_t px = drawpicture();
    ASSERT_EQ(px.size, picsize);
    reach_t reach = starreach();
    int decided = 0, telling = 0, wrong = 0;
    for (size_t k = 0; k < reach.stars.size(); k++) {
        std::vector<reach_t::star_t>& b = reach.stars[k];
        if (!reach.sure[k] || b.size() < 2) continue;
        const int last = b.back().index;
        std::stable_sort(b.begin(), b.end(), [](const reach_t::star_t& a, const reach_t::star_t& c) {
            return a.depth < c.depth;
        });
        // The nearest place must lie clearly in front of the next one.
        const auto next = std::find_if(b.begin(), b.end(), [&](const reach_t::star_t& s) {
            return s.position != b.front().position;
        });
        if (next != b.end() && next->depth - b.front().depth < 1e-6f) continue;
        decided++;
        const float want = starbr(b.front().index);
        telling += std::fabs(starbr(last) - want) > 1e-3f;
        const float r = px.rgba[k * 4];
        if (std::fabs(r - want) >= 1e-3f) {
            wrong++;
            ADD_FAILURE() << "pixel " << k % size_t(picsize.x) << "," << k / size_t(picsize.x) << " shows " << r
                          << ", not the nearest of its " << b.size() << " stars (" << want << ")";
        }
    }
    EXPECT_GT(telling, 300) << "pixels where the nearest and the last drawn differ, of " << decided;
    EXPECT_EQ(wrong, 0);
}

TEST_F(NimbrotStars, TheBgmulAndGlitchKeysLeaveThePictureAlone) {
    const pixels_t plain = drawpicture();
    globals.setf("bf.bgmul", 0.0f);
    globals.setf("bf.glitch", 1.0f);
    EXPECT_EQ(drawpicture().rgba, plain.rgba);
}

// The caller's state as a caller may leave it before borrowing the stars:
// its colour at 0.25, the left half of its depth at 0 (nearer than any
// star), additive blending on.
void callerstate() {
    glClearColor(0.25f, 0.25f, 0.25f, 0.25f);
    glClear(GL_COLOR_BUFFER_BIT);
    glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    glEnable(GL_SCISSOR_TEST);
    glScissor(0, 0, test_width / 2, test_height);
    glClearDepth(0.0);
    glClear(GL_DEPTH_BUFFER_BIT);
    glClearDepth(1.0);
    glDisable(GL_SCISSOR_TEST);
    glEnable(GL_BLEND);
    glBlendFunc(GL_ONE, GL_ONE);
}

bool s_depthafter = true;
bool s_blendafter = false;
void probeafter() {
    s_depthafter = glIsEnabled(GL_DEPTH_TEST);
    s_blendafter = glIsEnabled(GL_BLEND);
    glDisable(GL_BLEND);
}

TEST_F(NimbrotStars, StarsAreDepthTestedAndBlendedAsTheCallerSetsUp) {
    ombrel::g_executor.discard();
    run(&s_instance);
    gr.op_target("caller", picsize, GL_RGBA32F);
    gr.op_func(callerstate);
    drawstars();
    gr.op_func(probeafter);
    gr.op_return();
    ombrel::g_executor.execute();
    EXPECT_FALSE(s_depthafter) << "the depth test is off after the stars";
    EXPECT_TRUE(s_blendafter) << "the caller's blending is left alone";

    const pixels_t px = readback("caller");
    ASSERT_EQ(px.size, picsize);
    int hidden = 0, added = 0, wrong = 0;
    for (int y = 0; y < px.size.y; y++)
        for (int x = 0; x < px.size.x; x++) {
            const vec4 c = px.at(x, y);
            if (x < test_width / 2) {
                hidden += c != vec4(0.25f);
                continue;
            }
            const vec4 star = c - vec4(0.25f);
            wrong += star.a != 0.0f || star.r < 0.0f || std::fabs(star.g - 0.8f * star.r) > 1e-4f ||
                     std::fabs(star.b - star.r) > 1e-5f;
            added += star.r > 0.0f;
        }
    EXPECT_EQ(hidden, 0) << "pixels changed behind the caller's near depth";
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(added, 100);
}

}  // namespace
