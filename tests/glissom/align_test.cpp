// The batcher under a storage-buffer offset alignment of 256, as other
// drivers report it. This program's own glGetIntegerv answers the query with
// the stand-in value and passes every other query to the driver; the
// batcher, linked into this program, calls it.
#include "glissom_testing.h"

#include <dlfcn.h>

#include <string>

namespace {
GLint g_fakealign = 0;  // 0: the driver's answer
int g_alignqueries = 0;
}  // namespace

extern "C" void glGetIntegerv(GLenum pname, GLint* data) {
    using getintegerv_t = void (*)(GLenum, GLint*);
    static const getintegerv_t real = reinterpret_cast<getintegerv_t>(dlsym(RTLD_NEXT, "glGetIntegerv"));
    if (pname == GL_SHADER_STORAGE_BUFFER_OFFSET_ALIGNMENT) {
        ++g_alignqueries;
        if (g_fakealign > 0) {
            *data = g_fakealign;
            return;
        }
    }
    real(pname, data);
}

namespace {

using call_t = boxshape_test::call_t;

class GlissomAlign : public Glissom {
  protected:
    void SetUp() override {
        Glissom::SetUp();
        g_fakealign = 256;
        g_alignqueries = 0;
    }
    void TearDown() override {
        g_fakealign = 0;
        Glissom::TearDown();
    }
};

TEST_F(GlissomAlign, AnalyzerBatchesStartOnTheAlignment) {
    drawanalyzer();
    EXPECT_EQ(g_alignqueries, 9);  // at each of the 8 openings and once more at the upload

    const std::vector<call_t> calls = boxshape_test::calls(sh);
    const struct {
        int start, end, count;
    } expected[] = {
        {0, 256, 1},      {256, 6144, 120}, {6144, 6400, 1}, {6400, 6656, 2},
        {6656, 6912, 3},  {6912, 7168, 1},  {7168, 7424, 2}, {7424, 11264, 77},
    };
    ASSERT_EQ(calls.size(), std::size(expected));
    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE("batch " + std::to_string(i));
        EXPECT_EQ(calls[i].bindstart, expected[i].start);
        EXPECT_EQ(calls[i].bindend, expected[i].end);
        EXPECT_EQ(calls[i].elemcount, expected[i].count);
    }
    EXPECT_EQ(boxshape_test::fillptr(sh), 11264);

    // 11264 bytes reached the GPU: the title's last glyph sits at its end.
    const int lastglyph = 7424 + 76 * 48;
    EXPECT_LE(lastglyph + 48, 11264);
    const ssboglyph_t g = gpurecord<ssboglyph_t>(lastglyph);
    EXPECT_EQ(g.glyph, uint32_t('R'));
    EXPECT_EQ(g.color, vec4(0.7f, 0.01f, 0, 1));
    const std::vector<char> gpu = ssbobytes(0, 11264);
    EXPECT_EQ(memcmp(gpu.data(), boxshape_test::staging(sh), 11264), 0);
}

TEST_F(GlissomAlign, ThreeBoxesBindAWholeAlignedRange) {
    sh.init();
    for (int i = 0; i < 3; ++i) sh.drawbox(vec2(0), vec2(1), 0.0f, vec4(1));
    sh.drawline(vec2(0), vec2(1), 0.01f, vec4(1));
    sh.uploadinstances();
    const std::vector<call_t> calls = boxshape_test::calls(sh);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].bindstart, 0);
    EXPECT_EQ(calls[0].bindend, 256);  // 96 bytes of boxes, 160 skipped
    EXPECT_EQ(calls[0].elemcount, 3);
    EXPECT_EQ(calls[1].bindstart, 256);
    EXPECT_EQ(calls[1].bindend, 512);
    EXPECT_EQ(boxshape_test::fillptr(sh), 512);
}

// The query is asked at every close, never cached.
TEST_F(GlissomAlign, AlignmentIsAskedAtEveryClose) {
    sh.init();
    sh.drawbox(vec2(0), vec2(1), 0.0f, vec4(1));
    EXPECT_EQ(g_alignqueries, 1);
    g_fakealign = 64;
    sh.drawline(vec2(0), vec2(1), 0.01f, vec4(1));
    EXPECT_EQ(g_alignqueries, 2);
    g_fakealign = 128;
    sh.uploadinstances();
    EXPECT_EQ(g_alignqueries, 3);
    const std::vector<call_t> calls = boxshape_test::calls(sh);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].bindend, 64);
    EXPECT_EQ(calls[1].bindstart, 64);
    EXPECT_EQ(calls[1].bindend, 128);
}

// The gaps change where the records lie, not the picture.
TEST_F(GlissomAlign, SamePictureAtEitherAlignment) {
    globals.setvec2("effureso", vec2(320, 180));
    auto picture = [] {
        dotexturemagic();
        drawanalyzer();
        ombrel::g_executor.execute();
        return readback("glissom");
    };
    g_fakealign = 0;
    const pixels_t packed = picture();
    g_fakealign = 256;
    const pixels_t gapped = picture();
    ASSERT_EQ(packed.size, ivec2(320, 180));
    ASSERT_EQ(gapped.size, packed.size);
    EXPECT_EQ(boxshape_test::fillptr(sh), 11264);
    EXPECT_EQ(gapped.rgba, packed.rgba);
    savepng(gapped, "glissom_align256");
    int lit = 0;
    for (size_t i = 0; i < packed.rgba.size(); i += 4) lit += packed.rgba[i] > 0.0f;
    EXPECT_GT(lit, 1000);
}

}  // namespace
