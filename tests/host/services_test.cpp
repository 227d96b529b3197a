// The host's classes on a real context: shader builder, store, textures,
// the operation list's ordering, and the built-in "velocityeffect".
#include "fullscreen.h"
#include "glfixture.h"
#include "scratch.h"
#include "renderbase/glname.h"
#include "renderbase/shader.h"
#include "renderbase/storage.h"
#include "renderbase/texture.h"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <thread>

namespace {

// ---- shader builder ----

TEST(HostShader, MarkerLinesGoAndChunksJoinInOrder) {
    // The three chunks cover the marker's forms: alone on its line, with blanks before and a tab
    // after, and as the last line with no newline to end it.
    const std::string src = shader_source({"GLBEGIN\n#define A 1\nGLEND\n", "  GLBEGIN\t\nfloat f = A;\n", "GLEND"});
    // rfind with position 0 can match only at the start, so this asks that the text begins with
    // the version line, which GLSL wants ahead of everything but blanks and comments.
    EXPECT_EQ(src.rfind("#version 450 core\n", 0), 0u);
    EXPECT_EQ(src.find("GLBEGIN"), std::string::npos);
    EXPECT_EQ(src.find("GLEND"), std::string::npos);
    // The second chunk uses the macro that the first defines, so the order of the chunks carries
    // meaning. A lost #define would give npos, the largest value, and fail here too.
    EXPECT_LT(src.find("#define A 1"), src.find("float f = A;"));
    EXPECT_NE(src.find("uniform float u_time;"), std::string::npos);
    EXPECT_NE(src.find("uniform int u_frame;"), std::string::npos);
    EXPECT_NE(src.find("uniform vec2 u_aspect;"), std::string::npos);
    // A marker inside a longer line is code, not a marker.
    EXPECT_NE(shader_source({"// GLBEGIN here\n"}).find("// GLBEGIN here"), std::string::npos);
}

TEST(HostShader, ADefineChunkBeforeTheSharedSourceMakesTheVariant) {
    // The host is asked for before any shader_t is built: compiling needs a current OpenGL
    // context.
    testhost();
    static const char* const vs = "GLBEGIN\nvoid main() { gl_Position = vec4(0.0); }\nGLEND\n";
    static const char* const fs = R"(GLBEGIN
out vec4 FragColor;
void main() {
#ifdef VARIANT
    FragColor = vec4(u_time, float(u_frame), u_aspect);
#else
    FragColor = vec4(0.0);
#endif
}
GLEND
)";
    shader_t plain, variant;
    EXPECT_TRUE(plain.createshaders({vs}, {}, {fs}));
    // The define chunk starts on a fresh line, since a directive may have only blanks before it,
    // and ends its own line before the shared source follows. Its closing tab lands in front of
    // that source's GLBEGIN, which must still count as a marker.
    EXPECT_TRUE(variant.createshaders({vs}, {}, {"\n\t#define VARIANT\n\t", fs}));
    // GLuint(-1) is OpenGL's location -1 seen as unsigned. The shared header declares u_time in
    // both variants, but a uniform that the linked program doesn't use is not active and has no
    // location.
    EXPECT_EQ(plain.uniform("u_time"), GLuint(-1)) << "the plain variant never reads it";
    EXPECT_NE(variant.uniform("u_time"), GLuint(-1));
    EXPECT_EQ(variant.uniform("u_nosuch"), GLuint(-1));
}

TEST(HostShader, AFailedCompileTellsStageNameAndLog) {
    testhost();
    shader_t s;
    ::testing::internal::CaptureStderr();
    // Only the fragment stage is broken; the vertex stage compiles, so the message has to pick out
    // the right one of the two.
    EXPECT_FALSE(s.createshaders("GLBEGIN\nvoid main() { gl_Position = vec4(0.0); }\nGLEND\n", nullptr,
                                 "GLBEGIN\nvoid main() { nonsense }\nGLEND\n"));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("fragment shader of"), std::string::npos) << err;
    EXPECT_NE(err.find(s.m_debugname), std::string::npos) << err;
    EXPECT_NE(err.find("error"), std::string::npos) << "the driver's log: " << err;
    // A lookup after a failed build must answer "not there" rather than fail, so that callers need
    // no check of their own.
    EXPECT_EQ(s.uniform("u_time"), GLuint(-1));
}

TEST(HostShader, ComputeProgramsSeeTheSharedUniforms) {
    testhost();
    shader_t cs;
    // GLBEGIN stands in the first chunk and GLEND in the second: a marked block may span chunks,
    // as the markers are dropped line by line and not matched in pairs.
    EXPECT_TRUE(cs.createshaders_cs({"GLBEGIN\nlayout(local_size_x = 1) in;\n",
                                     "layout(std430, binding = 0) buffer b { float v[]; };\n"
                                     "void main() { v[0] = u_time + float(u_frame); }\nGLEND\n"}));
    EXPECT_NE(cs.m_cs, 0u);
}

TEST(HostShader, ARebuiltProgramForgetsWhatTheOldOneSaid) {
    testhost();
    static const char* const vs = "GLBEGIN\nvoid main() { gl_Position = vec4(0.0); }\nGLEND\n";
    shader_t s;
    // Both uniforms feed the colour, so both are active. The next build drops u_a and keeps u_b,
    // which is what exposes any answer carried over from the old program.
    ASSERT_TRUE(s.createshaders(vs, nullptr,
                                "GLBEGIN\nuniform float u_a;\nuniform float u_b;\nout vec4 FragColor;\n"
                                "void main() { FragColor = vec4(u_a, u_b, 0.0, 1.0); }\nGLEND\n"));
    EXPECT_NE(s.uniform("u_a"), GLuint(-1));
    EXPECT_EQ(s.uniform("u_a"), s.uniform("u_a")) << "asked twice, the same location";
    ASSERT_TRUE(s.createshaders(vs, nullptr,
                                "GLBEGIN\nuniform float u_b;\nout vec4 FragColor;\n"
                                "void main() { FragColor = vec4(u_b); }\nGLEND\n"));
    EXPECT_EQ(s.uniform("u_a"), GLuint(-1)) << "the new program has no u_a";
    // Compared with the driver's own answer and not with the earlier one: once u_a is gone, u_b
    // may sit at another location.
    EXPECT_EQ(s.uniform("u_b"), GLuint(glGetUniformLocation(s.m_program, "u_b")));
    ::testing::internal::CaptureStderr();
    // The third build fails after two good ones. The record must then count as unlinked, and u_b,
    // known a moment ago, must be gone as well.
    EXPECT_FALSE(s.createshaders(vs, nullptr, "GLBEGIN\nvoid main() { nonsense }\nGLEND\n"));
    ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(s.linked());
    EXPECT_EQ(s.uniform("u_b"), GLuint(-1));
}

// ---- store ----

TEST(HostStore, MissingKeysReadAsZeroAndLongKeysAreRefused) {
    storage_t s;
    EXPECT_EQ(s.getf("nothing"), 0.0f);
    EXPECT_EQ(s.getvec3("nothing"), glm::vec3(0.0f));
    EXPECT_EQ(s.getptr("nothing"), nullptr);
    // The fractions show that the values are kept as floats. Read back below as a vec3, the same
    // entry gets 0 for the component that was never set.
    EXPECT_TRUE(s.setvec2("effureso", glm::vec2(640.9f, 360.5f)));
    EXPECT_EQ(s.getvec2("effureso"), glm::vec2(640.9f, 360.5f));
    EXPECT_EQ(s.getvec3("effureso"), glm::vec3(640.9f, 360.5f, 0.0f));
    int target = 0;
    s.addptr("drawstars", &target);
    EXPECT_EQ(s.getptr("drawstars"), &target);
    // Storing null is how a lender withdraws a pointer, as testlender does in mod_last. A reader
    // can't tell it from a key that was never set; only find can.
    s.addptr("drawstars", nullptr);
    EXPECT_EQ(s.getptr("drawstars"), nullptr);
    EXPECT_NE(s.find("drawstars"), nullptr) << "the key stays, holding null";
    ::testing::internal::CaptureStderr();
    // The two keys sit on either side of the limit: 15 characters are taken, 16 are refused. A
    // refused key stores nothing, so reading it gives 0 and not the value offered.
    EXPECT_TRUE(s.setf("fifteen.chars.k", 1.0f));
    EXPECT_FALSE(s.setf("sixteen.chars.ky", 1.0f));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.getf("sixteen.chars.ky"), 0.0f);
}

// ---- textures ----

std::vector<uint8_t> texels(GLuint tex, glm::ivec2 size) {
    // Four bytes a texel, whatever the texture's own format. Rows are then multiples of 4 bytes
    // long, so OpenGL's default pack alignment adds no padding and the vector holds exactly size.x
    // * size.y * 4 bytes, the row at t = 0 first.
    std::vector<uint8_t> px(size_t(size.x) * size.y * 4);
    glGetTextureImage(tex, 0, GL_RGBA, GL_UNSIGNED_BYTE, GLsizei(px.size()), px.data());
    return px;
}

TEST(HostTexture, NoiseChannelsAreIndependentUniformAndTheSameEveryTime) {
    testhost();
    texture_t a, b;
    a.gen_noise(glm::ivec2(256, 256));
    b.gen_noise(glm::ivec2(256, 256));
    ASSERT_EQ(a.m_size, glm::ivec2(256, 256));
    const auto pa = texels(a.m_tex, a.m_size), pb = texels(b.m_tex, b.m_size);
    // Both textures were generated one after the other in the same process, so equal bytes mean
    // that no generator state carries over from one call to the next.
    EXPECT_EQ(pa, pb);
    const size_t n = pa.size() / 4;
    double mean[4] = {}, cov_rg = 0, cov_gb = 0;
    // Each sample is scaled to 0..1 and divided by n as it is added, so the sums end as the means.
    // The covariances need the finished means, hence the second pass.
    for (size_t i = 0; i < n; i++)
        for (int c = 0; c < 4; c++) mean[c] += pa[i * 4 + c] / 255.0 / n;
    for (size_t i = 0; i < n; i++) {
        const double r = pa[i * 4] / 255.0 - mean[0], g = pa[i * 4 + 1] / 255.0 - mean[1],
                     bl = pa[i * 4 + 2] / 255.0 - mean[2];
        cov_rg += r * g / n;
        cov_gb += g * bl / n;
    }
    // An even spread over 0..1 has mean 0.5 and standard deviation of about 0.289. Over 65536
    // texels the mean strays by about 0.289 / 256 = 0.0011, so 0.01 leaves ample room.
    for (int c = 0; c < 4; c++) EXPECT_NEAR(mean[c], 0.5, 0.01) << "channel " << c;
    // 1/12 is the variance of an even spread over 0..1; dividing the covariance by it gives the
    // correlation. Chance alone makes that about 1/256 = 0.004 here, well inside 0.02.
    EXPECT_NEAR(cov_rg / (1.0 / 12), 0.0, 0.02);  // correlation of red and green
    EXPECT_NEAR(cov_gb / (1.0 / 12), 0.0, 0.02);

    // Independence, which no correlation shows: the quarters of one channel
    // against those of another channel, or of the next texel in the row or
    // the column, fill the 4 x 4 cells evenly. Chi-square, 15 degrees of
    // freedom: a dependent pair lands in the thousands.
    const auto chisquare = [&](int ca, int cb, size_t offset) {
        double cells[16] = {};
        // The last `offset` texels have no partner further on, so they are left out and the index
        // i + offset stays inside the data. For the row above, 65536 - 256 = 65280 pairs remain,
        // 4080 expected in each cell.
        const size_t count = n - offset;
        // The shift by 6 keeps the top two bits, the quarter of the range: 0..63 gives 0, 192..255
        // gives 3. Values 200 and 70 give quarters 3 and 1, so cell 3 * 4 + 1 = 13.
        for (size_t i = 0; i < count; i++) cells[(pa[i * 4 + ca] >> 6) * 4 + (pa[(i + offset) * 4 + cb] >> 6)] += 1;
        const double expected = double(count) / 16;
        double chi = 0;
        for (double c : cells) chi += (c - expected) * (c - expected) / expected;
        return chi;
    };
    for (int ca = 0; ca < 4; ca++)
        for (int cb = 0; cb < 4; cb++) {
            // Within one texel a channel compared with itself depends on itself entirely, and the
            // pair (cb, ca) is the same table turned over, so only ca < cb is tested. With an
            // offset all 16 pairs are distinct questions.
            if (ca < cb) {
                EXPECT_LT(chisquare(ca, cb, 0), 60.0) << "channels " << ca << " and " << cb;
            }
            EXPECT_LT(chisquare(ca, cb, 1), 60.0) << "channel " << ca << " and the next texel's " << cb;
            EXPECT_LT(chisquare(ca, cb, size_t(a.m_size.x)), 60.0) << "channel " << ca << " and the row above's " << cb;
        }
    a.cleanup();
    b.cleanup();
}

TEST(HostTexture, TheFilesTopRowLandsAtTheTopOfTheTexture) {
    testhost();
    const scratch_t scratch("texture-rows");
    const std::string fn = scratch / "rows.png";
    // A PNG stores its top row first, while OpenGL takes the first row it is given as t = 0, the
    // bottom. The loader therefore has to turn the rows over, and two rows of different colour
    // show whether it did.
    const uint8_t px[] = {255, 0, 0, 255, 0, 0, 255, 255};  // top row red, bottom row blue, 1 wide
    ASSERT_TRUE(stbi_write_png(fn.c_str(), 1, 2, 4, px, 4));
    texture_t t;
    EXPECT_TRUE(t.gen_fromfile(fn.c_str(), false));
    const auto got = texels(t.m_tex, t.m_size);
    EXPECT_EQ(got[0], 0);  // first texel row (t = 0): blue
    EXPECT_EQ(got[2], 255);
    // Index 4 is the red byte of the second texel: the image is 1 wide, so each row is 4 bytes.
    EXPECT_EQ(got[4], 255);  // last row (t = 1): red
    t.cleanup();
}

TEST(HostTexture, AFailedLoadGivesADefinedTexelAndUpdatePicksTheFileUpLater) {
    testhost();
    const scratch_t scratch("texture-later");
    const std::string fn = scratch / "later.png";
    texture_t t;
    config::debug = true;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(t.gen_fromfile(fn.c_str(), false));
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Put back before the checks: the flag is global, and an ASSERT that ends the test early would
    // otherwise leave it on for the tests that follow.
    config::debug = false;
    EXPECT_NE(err.find(fn), std::string::npos) << err;
    ASSERT_NE(t.m_tex, 0u);
    EXPECT_EQ(t.m_size, glm::ivec2(1, 1));
    EXPECT_EQ(texels(t.m_tex, t.m_size), (std::vector<uint8_t>{255, 0, 255, 255}));

    const uint8_t px[] = {10, 20, 30, 255, 10, 20, 30, 255, 10, 20, 30, 255, 10, 20, 30, 255};
    ASSERT_TRUE(stbi_write_png(fn.c_str(), 2, 2, 4, px, 8));
    // No file name is passed: the record has to remember it from the load that failed, and replace
    // the 1x1 texel with the 2x2 image.
    t.update();
    EXPECT_EQ(t.m_size, glm::ivec2(2, 2));
    EXPECT_EQ(texels(t.m_tex, t.m_size)[1], 20);
    t.update();  // unchanged on disk: nothing to do
    EXPECT_EQ(t.m_size, glm::ivec2(2, 2));
    t.cleanup();
}

TEST(HostTexture, MovedFromAndCleanedUpRecordsAreHarmless) {
    testhost();
    texture_t a;
    a.gen_noise(glm::ivec2(4, 4));
    // The record takes this array over, which is why the test never frees it; the move below must
    // hand it on together with the texture.
    a.m_grname = new char[4]{'a', 'b', 'c', 0};
    const GLuint name = a.m_tex;
    texture_t b(std::move(a));
    EXPECT_EQ(a.m_tex, 0u);
    EXPECT_EQ(a.m_grname, nullptr);
    EXPECT_EQ(b.m_tex, name);
    EXPECT_STREQ(b.m_grname, "abc");
    // The first cleanup deletes the texture and sets the name to 0; the second must find nothing
    // left to release.
    b.cleanup();
    b.cleanup();
    EXPECT_EQ(b.m_tex, 0u);
    EXPECT_FALSE(glIsTexture(name));
}  // both destructors run here, once each (AddressSanitizer would see a double free)

// A texture that cleanup has not released goes with its record: when the
// record is destroyed and when another record is moved over it.
TEST(HostTexture, ARecordDeletesTheTextureItStillHolds) {
    testhost();
    GLuint destroyed = 0, overwritten = 0, kept = 0;
    {
        texture_t a, b;
        a.gen_noise(glm::ivec2(4, 4));
        b.gen_noise(glm::ivec2(4, 4));
        destroyed = a.m_tex;
        overwritten = b.m_tex;
        texture_t c;
        c.gen_noise(glm::ivec2(4, 4));
        kept = c.m_tex;
        // Moving c over b must delete b's old texture at once, while a's lives until the end of
        // the block. c is left empty, so its destructor, which runs before b's, must not take
        // `kept` with it.
        b = std::move(c);
        EXPECT_FALSE(glIsTexture(overwritten));
        EXPECT_TRUE(glIsTexture(kept));
        EXPECT_TRUE(glIsTexture(destroyed));
    }
    EXPECT_FALSE(glIsTexture(destroyed));
    EXPECT_FALSE(glIsTexture(kept));
}

// ---- owned names ----

TEST(HostGlName, TheOwnerDeletesItsBufferOrSamplerOnce) {
    testhost();
    GLuint buffer = 0, sampler = 0;
    {
        glbuffer_t b;
        glsampler_t s;
        glCreateBuffers(1, &b.m_name);
        glCreateSamplers(1, &s.m_name);
        // The owners convert to plain names. The copies outlive the block, so the checks after it
        // can ask the driver about objects whose owners are gone.
        buffer = b;
        sampler = s;
        ASSERT_TRUE(glIsBuffer(buffer));
        ASSERT_TRUE(glIsSampler(sampler));
        // Unlike release() of a std::unique_ptr, which hands the object to the caller, this one
        // deletes it and sets the name to 0.
        s.release();
        EXPECT_FALSE(glIsSampler(sampler));
        EXPECT_EQ(s.m_name, 0u);
        // A sampler made now may get the freed name: the destructor must leave it.
        glCreateSamplers(1, &sampler);
    }
    EXPECT_FALSE(glIsBuffer(buffer));
    EXPECT_TRUE(glIsSampler(sampler));
    // The second sampler never had an owner, so the test deletes it itself.
    glDeleteSamplers(1, &sampler);
}

// ---- ordering of the operation list ----

class HostOrdering : public ::testing::Test {
  protected:
    void SetUp() override { resethoststate(); }
    static std::vector<std::string> ordered() {
        const auto groups = ombrel::g_executor.targets();
        std::vector<std::string> names;
        // executionorder gives indexes into `groups`, not names or copies, so the same vector has
        // to serve both calls.
        for (int i : ombrel::g_executor.executionorder(groups)) names.push_back(groups[size_t(i)].name);
        return names;
    }
};

TEST_F(HostOrdering, ATargetRunsAfterEverySourceItNames) {
    texture_t tex;
    tex.m_grname = new char[5]{'n', 'o', 'i', 's', 0};
    gr.op_target("c", ivec2(0, 0), GL_RGBA8);
    gr.op_tex("u_a", "b");
    gr.op_return();
    gr.op_attachment(GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, GL_RGBA8);
    gr.op_target2("b", ivec2(0, 0), 0);
    gr.op_blitfb("a");
    gr.op_texsmp("u_n", "nois", 1);
    gr.op_return();
    gr.op_target("a", ivec2(0, 0), GL_RGBA8);
    gr.op_return();
    gr.op_texsrc(&tex);
    gr.op_return();
    // c waits for b, and b for both its blit source a and its sampled nois. Nothing ties a to
    // nois, so between these two the recorded order holds.
    EXPECT_EQ(ordered(), (std::vector<std::string>{"a", "nois", "b", "c"}));
    const auto groups = ombrel::g_executor.targets();
    // Operations 0 to 2 are c's target, texture and return. b's attachment is number 3, ahead of
    // the op_target2 that names b, and still counts as b's first.
    EXPECT_EQ(groups[1].first, 3) << "the attachments belong to the target they open";
    // The list was only inspected, never run. It holds a pointer to the local `tex`, so it must be
    // emptied before the test returns.
    ombrel::g_executor.discard();
}

TEST_F(HostOrdering, DiscardingWhatRefersKeepsTheRestOfATarget) {
    shader_t lent, own;
    gr.op_target("kept", ivec2(8, 8), GL_RGBA8);
    gr.op_shader(&lent);
    gr.op_tex("u_lent", "kept");
    gr.op_render(GL_POINTS, 1, 0);
    gr.op_shader(&own);
    gr.op_render(GL_POINTS, 2, 0);
    gr.op_return();
    gr.op_target("gone", ivec2(8, 8), GL_RGBA8);
    gr.op_shader(&own);
    gr.op_return();
    gr.op_shader(&lent);  // outside any target
    // Matches by program or by target name. The operations that set a texture or draw under `lent`
    // don't match themselves; they must go because the program they rely on does.
    ombrel::g_executor.discardwhere([&](const op_t& op) { return op.shader == &lent || op.name == "gone"; });
    EXPECT_EQ(opkinds(gr.m_ops), (std::vector<optype_t>{OP_TARGET, OP_SHADER, OP_RENDER, OP_RETURN}))
        << "what was recorded under the dropped program goes with it; a target that opens with a "
           "referring operation goes whole";
    ASSERT_EQ(gr.m_ops.size(), 4u);
    EXPECT_EQ(gr.m_ops[1].shader, &own);
    // The count tells the two draws apart: 1 was recorded under `lent`, 2 under `own`.
    EXPECT_EQ(gr.m_ops[2].count, 2);
    ombrel::g_executor.discard();
}

TEST_F(HostOrdering, ACycleOrAMissingNameIsToldOnceAndEverythingStillRuns) {
    ::testing::internal::CaptureStderr();
    // Two identical frames: the second meets the same cycle and the same missing name, and must
    // not report the cycle again.
    for (int frame = 0; frame < 2; frame++) {
        gr.op_target("x", ivec2(8, 8), GL_RGBA8);
        gr.op_tex("u", "y");
        gr.op_tex("u", "never");
        gr.op_return();
        gr.op_target("y", ivec2(8, 8), GL_RGBA8);
        gr.op_blitfb("x");
        gr.op_return();
        // x reads y and y blits x, so no order satisfies both. The recorded order is kept instead
        // of dropping either.
        EXPECT_EQ(ordered(), (std::vector<std::string>{"x", "y"}));
        ombrel::g_executor.execute();
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("cycle"), err.rfind("cycle")) << err;
    EXPECT_NE(err.find("\"never\""), std::string::npos) << err;
    EXPECT_NE(ombrel::g_executor.framebuffer("y"), nullptr);
}

TEST_F(HostOrdering, ATargetOfNoSizeOrBeyondTheDriverIsSkippedWithAMessage) {
    ::testing::internal::CaptureStderr();
    // Only (0, 0) stands for the output size; a single zero is a size that cannot be made.
    gr.op_target("empty", ivec2(0, 5), GL_RGBA8);
    gr.op_return();
    gr.op_target("huge", ivec2(1 << 20, 8), GL_RGBA8);
    gr.op_return();
    gr.op_target("fine", ivec2(8, 8), GL_RGBA8);
    // "huge" gets no framebuffer, so this blit has no source. The target that asked for it must
    // run all the same.
    gr.op_blitfb("huge");
    gr.op_return();
    ombrel::g_executor.execute();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("\"empty\" asks for a size of 0x5"), std::string::npos) << err;
    EXPECT_NE(err.find("\"huge\" asks for a size of 1048576x8"), std::string::npos) << err;
    EXPECT_EQ(ombrel::g_executor.framebuffer("huge"), nullptr);
    ASSERT_NE(ombrel::g_executor.framebuffer("fine"), nullptr);
    EXPECT_EQ(readback("fine").at(0, 0), glm::vec4(0.0f)) << "the blit of nothing leaves the clear";
}

// ---- execution ----

class HostExecution : public ::testing::Test {
  protected:
    void SetUp() override { resethoststate(); }
    // One full-screen draw of `program` into a 4x4 float target.
    static void drawinto(const char* name, shader_t* program, const char* texuniform = nullptr,
                         const char* texsource = nullptr) {
        // A 32-bit float target stores the shader's results without rounding or clamping, so the
        // tests can compare exactly and use values above 1.
        gr.op_target(name, ivec2(4, 4), GL_RGBA32F);
        gr.op_shader(program);
        if (texuniform) gr.op_tex(texuniform, texsource);
        gr.op_render(GL_TRIANGLES, 3, 0);
        gr.op_return();
    }
};

// `reads` is GLSL text pasted into a fragment shader, `want` the pixel it must produce.
struct shareduniforms_t {
    const char* reads;  // the fragment stage's colour
    glm::vec4 want;     // with u_time 1.5, u_frame 7 and the tests' aspect
};

TEST_F(HostExecution, SharedUniformsReachEveryProgramThatDeclaresThem) {
    const float aspect = float(test_width) / float(test_height);
    // Each row uses a different subset of the shared uniforms, so in each program others are
    // inactive and have no location; a missing one must not keep the rest from being set.
    const shareduniforms_t cases[] = {
        {"vec4(u_time, float(u_frame), u_aspect)", glm::vec4(1.5f, 7.0f, aspect, 1.0f)},
        {"vec4(float(u_frame), 0.0, 0.0, 1.0)", glm::vec4(7.0f, 0.0f, 0.0f, 1.0f)},
        {"vec4(u_aspect, 0.0, 1.0)", glm::vec4(aspect, 1.0f, 0.0f, 1.0f)},
    };
    for (const shareduniforms_t& c : cases) {
        SCOPED_TRACE(c.reads);
        const std::string fs = std::string("GLBEGIN\nout vec4 FragColor;\nvoid main() { FragColor = ") + c.reads +
                               "; }\nGLEND\n";
        shader_t program;
        ASSERT_TRUE(program.createshaders(fullscreen_vs, nullptr, fs.c_str()));
        g_frametime = 1.5f;
        g_frame = 7;
        drawinto("shared", &program);
        ombrel::g_executor.execute();
        EXPECT_EQ(readback("shared").at(1, 1), c.want);
    }
}

TEST_F(HostExecution, ATargetSeesNoTextureThatItDidNotBind) {
    shader_t program;
    ASSERT_TRUE(program.createshaders(fullscreen_vs, nullptr,
                                      "GLBEGIN\nuniform sampler2D u_tex;\nout vec4 FragColor;\n"
                                      "void main() { FragColor = texture(u_tex, vec2(0.5)) + vec4(0.25); }\n"
                                      "GLEND\n"));
    texture_t tex;
    tex.gen_noise(ivec2(1, 1));
    tex.m_grname = new char[5]{'t', 'e', 'x', '1', 0};
    gr.op_texsrc(&tex);
    gr.op_return();
    drawinto("bindsit", &program, "u_tex", "tex1");
    // The same program draws again without op_tex. Were the binding of the target before still in
    // place, this draw would show the noise texel.
    drawinto("bindsnothing", &program);
    ombrel::g_executor.execute();
    EXPECT_NE(readback("bindsit").at(1, 1), glm::vec4(0.25f, 0.25f, 0.25f, 1.25f));
    EXPECT_EQ(readback("bindsnothing").at(1, 1), glm::vec4(0.25f, 0.25f, 0.25f, 1.25f))
        << "an unbound unit reads (0, 0, 0, 1)";
    tex.cleanup();
}

// One case of the blit test: what is blitted, into what size, and whether that needs an extra
// copy.
struct msblit_t {
    const char* source;
    ivec2 size;     // of the single-sampled target that blits it
    bool resolved;  // whether the source's resolved copy is made
};

TEST_F(HostExecution, AMultisampledBlitOfTheSameSizeResolvesInThatBlit) {
    // OpenGL resolves samples in a blit only between rectangles of equal size. From 8x8 to 8x8 one
    // blit does both; to 4x4 the samples must first be resolved into a copy, which is then scaled.
    // The sources' names differ so that one case's copy can't show up in the other.
    const msblit_t cases[] = {{"ms_samesize", ivec2(8, 8), false}, {"ms_scaled", ivec2(4, 4), true}};
    for (const msblit_t& c : cases) {
        SCOPED_TRACE(c.source);
        gr.op_attachment(GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, GL_RGBA16F);
        gr.op_target2("copy", c.size, 0);
        gr.op_blitfb(c.source);
        gr.op_return();
        gr.op_attachment(GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, GL_RGBA16F);
        gr.op_target2(c.source, ivec2(8, 8), 4);
        gr.op_func([] {
            glClearColor(0.25f, 0.5f, 0.75f, 1.0f);
            glClear(GL_COLOR_BUFFER_BIT);
            glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
        });
        gr.op_return();
        ombrel::g_executor.execute();
        framebuffer_t* ms = ombrel::g_executor.framebuffer(c.source);
        ASSERT_NE(ms, nullptr);
        EXPECT_EQ(ms->m_resolved != 0, c.resolved) << "a resolve is made only when something reads it";
        EXPECT_EQ(readback("copy").at(2, 2), glm::vec4(0.25f, 0.5f, 0.75f, 1.0f));
    }
}

// For a callback: clears the open target's colour to c.
void clearto(glm::vec4 c) {
    // The clear colour is context state that outlasts the callback, so it goes back to zero;
    // otherwise a later clear that relies on it would paint c.
    glClearColor(c.r, c.g, c.b, c.a);
    glClear(GL_COLOR_BUFFER_BIT);
    glClearColor(0, 0, 0, 0);
}

// A texture record of one texel of `rgba`, announced as `name`.
void onetexel(texture_t* tex, const char* name, const uint8_t (&rgba)[4]) {
    // gen_noise serves only to create a 1x1 texture; its texel is overwritten on the next line.
    tex->gen_noise(ivec2(1, 1));
    glTextureSubImage2D(tex->m_tex, 0, 0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    const size_t n = strlen(name) + 1;
    // The record owns its name, so it gets a copy with room for the closing zero and not the
    // caller's literal.
    tex->m_grname = new char[n];
    memcpy(tex->m_grname, name, n);
}

static const char* const sample_fs = R"(
GLBEGIN
uniform sampler2D u_tex;
out vec4 FragColor;
void main() { FragColor = texture(u_tex, vec2(0.5)); }
GLEND
)";

// Two plug-ins may announce textures of one name (torvik's and nimbrot's
// "noise0"): the first announced is bound, and a reader runs after it.
TEST_F(HostExecution, OfTwoTexturesOfOneNameTheFirstAnnouncedIsBound) {
    shader_t program;
    ASSERT_TRUE(program.createshaders(fullscreen_vs, nullptr, sample_fs));
    texture_t first, second;
    onetexel(&first, "twin", {255, 0, 0, 255});
    onetexel(&second, "twin", {0, 255, 0, 255});
    const glm::vec4 red(1, 0, 0, 1);
    // The winner must depend on the order of the two announcements alone, not on whether the
    // reader was recorded before or after them.
    for (bool readerfirst : {true, false}) {
        SCOPED_TRACE(readerfirst ? "the reader recorded before both" : "the reader recorded after both");
        if (readerfirst) drawinto("twinreader", &program, "u_tex", "twin");
        gr.op_texsrc(&first);
        gr.op_return();
        gr.op_texsrc(&second);
        gr.op_return();
        if (!readerfirst) drawinto("twinreader", &program, "u_tex", "twin");
        ombrel::g_executor.execute();
        EXPECT_EQ(readback("twinreader").at(1, 1), red);
    }

    // Two framebuffer targets of one name draw into one framebuffer: the
    // reader runs after the first and before the second.
    drawinto("twinreader", &program, "u_tex", "twinfb");
    gr.op_target("twinfb", ivec2(4, 4), GL_RGBA32F);
    gr.op_func([] { clearto(glm::vec4(1, 0, 0, 1)); });
    gr.op_return();
    gr.op_target("twinfb", ivec2(4, 4), GL_RGBA32F);
    gr.op_func([] { clearto(glm::vec4(0, 1, 0, 1)); });
    gr.op_return();
    ombrel::g_executor.execute();
    // Had both targets run before the reader, it would have seen green.
    EXPECT_EQ(readback("twinreader").at(1, 1), red) << "the reader ran after the first \"twinfb\" only";
    EXPECT_EQ(readback("twinfb").at(1, 1), glm::vec4(0, 1, 0, 1)) << "the second ran too, after it";
}

// Each pixel samples the texel of its own place, or the same place some
// whole turns away: (1, -3) texture sizes, odd, so that mirroring shows.
static const char* const turns_fs = R"(
GLBEGIN
uniform sampler2D u_tex;
out vec4 FragColor;
void main() {
    vec2 uv = gl_FragCoord.xy / vec2(textureSize(u_tex, 0));
#ifdef TURNS
    uv += vec2(1.0, -3.0);
#endif
    FragColor = texture(u_tex, uv);
}
GLEND
)";

TEST_F(HostExecution, LoadedAndGeneratedTexturesRepeatOutsideZeroToOne) {
    shader_t inside, outside;
    ASSERT_TRUE(inside.createshaders({fullscreen_vs}, {}, {turns_fs}));
    ASSERT_TRUE(outside.createshaders({fullscreen_vs}, {}, {"#define TURNS\n", turns_fs}));
    const scratch_t scratch("texture-wrap");
    ASSERT_TRUE(writetestimage(scratch / "wrap.png"));
    texture_t loaded, noise;
    ASSERT_TRUE(loaded.gen_fromfile((scratch / "wrap.png").c_str(), false));
    noise.gen_noise(ivec2(4, 4));
    for (texture_t* tex : {&loaded, &noise}) {
        SCOPED_TRACE(tex == &loaded ? "loaded" : "generated");
        tex->m_grname = new char[8]{'w', 'r', 'a', 'p', 'p', 'e', 'd', 0};
        gr.op_texsrc(tex);
        gr.op_return();
        for (auto [name, program] : {std::pair{"inside", &inside}, std::pair{"outside", &outside}}) {
            // The target has the texture's own size, so pixels hit texel centres: 0.5 / 2 = 0.25
            // in a 2-wide one. A turn away that is 1.25, which repeats to 0.25 but would mirror to
            // 0.75 and clamp to the edge.
            gr.op_target(name, tex->m_size, GL_RGBA32F);
            gr.op_shader(program);
            gr.op_tex("u_tex", "wrapped");
            gr.op_render(GL_TRIANGLES, 3, 0);
            gr.op_return();
        }
        ombrel::g_executor.execute();
        const pixels_t in = readback("inside"), out = readback("outside");
        ASSERT_EQ(in.size, tex->m_size);
        // Every pixel must match, so either axis failing to repeat shows.
        EXPECT_EQ(out.rgba, in.rgba);
        if (tex == &loaded) {
            // The file's bottom row (blue, white) at the bottom, its top row (red, green) above.
            EXPECT_EQ(in.at(0, 0), glm::vec4(0, 0, 1, 1));
            EXPECT_EQ(in.at(1, 0), glm::vec4(1, 1, 1, 1));
            EXPECT_EQ(in.at(0, 1), glm::vec4(1, 0, 0, 1));
            EXPECT_EQ(in.at(1, 1), glm::vec4(0, 1, 0, 1));
        }
    }
}

// A multisampled target read through its resolved copy, made anew at each
// new size or set of attachments: every one shows what was drawn this time,
// at its size, and none leaves an object behind.
TEST_F(HostExecution, AMultisampledTargetReadAndRebuiltManyTimesLeavesNoFramebufferBehind) {
    shader_t program;
    ASSERT_TRUE(program.createshaders(fullscreen_vs, nullptr, sample_fs));
    // Static, so that the callback can read it without a capture. It is read when the list
    // executes, not when the callback is recorded, so it is set anew before each frame.
    static float s_shade = 0;
    globjects_t first;
    for (int i = 0; i <= 24; i++) {
        SCOPED_TRACE("build " + std::to_string(i));
        s_shade = float(i + 1) / 32.0f;
        // Widths run 8, 9, 10 and the depth attachment comes and goes every three builds, so each
        // build differs from the one before. The shapes recur every six: build 24 is 8 wide
        // without depth, like build 0, which makes the object counts comparable.
        const ivec2 size(8 + i % 3, 8);
        gr.op_attachment(GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, GL_RGBA16F);
        if ((i / 3) % 2) gr.op_attachment(GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, GL_DEPTH_COMPONENT24);
        gr.op_target2("msrebuilt", size, 4);
        gr.op_func([] { clearto(glm::vec4(s_shade, 0.5f, 0.25f, 1.0f)); });
        gr.op_return();
        drawinto("msreader", &program, "u_tex", "msrebuilt");
        ombrel::g_executor.execute();
        // The shade changes with each build, so a resolved copy left from the build before would
        // show the wrong red. Multiples of 1/32 are exact in the 16-bit float format.
        EXPECT_EQ(readback("msreader").at(1, 1), glm::vec4(s_shade, 0.5f, 0.25f, 1.0f));
        const pixels_t ms = readback("msrebuilt");
        EXPECT_EQ(ms.size, size);
        // The far corner shows that the resolve covers the whole of the new size and not only that
        // of an earlier one.
        EXPECT_EQ(ms.at(size.x - 1, 7), glm::vec4(s_shade, 0.5f, 0.25f, 1.0f));
        // The baseline is taken after the first build, when the reader's own target and whatever
        // else the first use creates already exist.
        if (i == 0) first = liveobjects();
    }
    EXPECT_EQ(liveobjects(), first) << "after the 25th build, of the shape of the first";
}

// The shared uniforms reach the program in use now, whatever the program
// before it under the same record declared: one that never read u_time,
// then one that does.
TEST_F(HostExecution, ARebuiltProgramGetsTheSharedUniformsItDeclares) {
    shader_t program;
    ASSERT_TRUE(program.createshaders(fullscreen_vs, nullptr,
                                      "GLBEGIN\nout vec4 FragColor;\n"
                                      "void main() { FragColor = vec4(float(u_frame), 0.0, 0.0, 1.0); }\nGLEND\n"));
    // Asks the driver directly, to make sure that the first program has no u_time; without that
    // the rebuild below would prove nothing.
    ASSERT_EQ(glGetUniformLocation(program.m_program, "u_time"), -1);
    g_frametime = 0.25f;
    g_frame = 3;
    drawinto("rebuilt", &program);
    ombrel::g_executor.execute();
    EXPECT_EQ(readback("rebuilt").at(1, 1), glm::vec4(3.0f, 0.0f, 0.0f, 1.0f));

    ASSERT_TRUE(program.createshaders(fullscreen_vs, nullptr,
                                      "GLBEGIN\nout vec4 FragColor;\n"
                                      "void main() { FragColor = vec4(float(u_frame), u_time, 0.0, 1.0); }\nGLEND\n"));
    ASSERT_NE(glGetUniformLocation(program.m_program, "u_time"), -1);
    // Only the time changes; g_frame stays 3. A green of 0.75 shows that the new program received
    // the current value, not 0 or the earlier 0.25.
    g_frametime = 0.75f;
    drawinto("rebuilt", &program);
    ombrel::g_executor.execute();
    EXPECT_EQ(readback("rebuilt").at(1, 1), glm::vec4(3.0f, 0.75f, 0.0f, 1.0f));
}

// ---- built-ins ----

TEST(HostBuiltins, VelocityeffectIsARealTargetOfTheOutputSize) {
    resethoststate();
    testhost().frame();
    const pixels_t v = readback("velocityeffect");
    ASSERT_EQ(v.size, glm::ivec2(test_width, test_height));
    // The two pixels lie near opposite corners, where a field that varies over the screen should
    // differ.
    EXPECT_NE(v.at(5, 5), v.at(test_width - 5, test_height - 5)) << "it shows a field, not a flat colour";
    for (float c : v.rgba) EXPECT_TRUE(std::isfinite(c));
}

}  // namespace
