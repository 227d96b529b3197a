// The batcher: batches, records, text layout, upload, limits and the draws
// that submit issues.
#include "glissom_testing.h"

#include <string>

namespace {

using call_t = boxshape_test::call_t;

// Starts at 0 because a failed query leaves its target untouched; the tests check for that before
// they take a remainder by it.
GLint storagealignment() {
    GLint align = 0;
    glGetIntegerv(GL_SHADER_STORAGE_BUFFER_OFFSET_ALIGNMENT, &align);
    return align;
}

const vec4 white(1, 1, 1, 1);

// ---- batches ----

TEST_F(Glissom, AnalyzerMakesEightBatchesPackedAtTheDriversAlignment) {
    const GLint align = storagealignment();
    // Boxes take 32 bytes, lines and glyphs 48, so packed batches end on multiples of 16. An
    // alignment that divides 16 adds no padding there; at 256 the first batch would end at 256
    // instead of 32 and the offsets below would not hold.
    if (align <= 0 || 16 % align != 0) GTEST_SKIP() << "driver alignment " << align << " leaves gaps";

    drawanalyzer();
    const std::vector<call_t> calls = boxshape_test::calls(sh);
    const struct {
        uint32_t kind;
        int count;
        int recordsize;
    } expected[] = {
        {KIND_BOX, 1, 32},   {KIND_LINE, 120, 48}, {KIND_BOX, 1, 32},  {KIND_LINE, 2, 48},
        {KIND_TEXT, 3, 48},  {KIND_BOX, 1, 32},    {KIND_LINE, 2, 48}, {KIND_TEXT, 77, 48},
    };
    ASSERT_EQ(calls.size(), std::size(expected));
    // Runs through 32, 5792, 5824, 5920, 6064, 6096, 6192 and 9888, the end of each batch in turn;
    // the second, for instance, is 32 + 120 * 48 = 5792.
    int at = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE("batch " + std::to_string(i));
        EXPECT_EQ(calls[i].type, expected[i].kind);
        EXPECT_EQ(calls[i].elemcount, expected[i].count);
        EXPECT_EQ(calls[i].bindstart, at);  // no gap between batches
        at += expected[i].count * expected[i].recordsize;
        EXPECT_EQ(calls[i].bindend, at);
    }
    EXPECT_EQ(boxshape_test::fillptr(sh), 9888);
    EXPECT_FALSE(boxshape_test::hascurdraw(sh));
    EXPECT_EQ(boxshape_test::curtype(sh), KIND_TEXT);  // the last kind stays

    // The storage buffer holds exactly what was staged.
    const std::vector<char> gpu = ssbobytes(0, 9888);
    EXPECT_EQ(memcmp(gpu.data(), boxshape_test::staging(sh), 9888), 0);
}

// Each sequence of appends against the batches it must give.
TEST_F(Glissom, BatchesFollowTheChangesOfKind) {
    const vec2 a(-0.5f, 0.0f), b(0.5f, 0.1f);
    const struct {
        const char* name;
        std::function<void()> fill;
        std::vector<std::pair<uint32_t, int>> batches;
    } cases[] = {
        {"two texts join one batch",
         [&] {
             sh.drawtextf(a, b, white, "AB");
             sh.drawtextf(a, b, white, "%d", 345);
         },
         {{KIND_TEXT, 5}}},
        {"a box between texts makes three",
         [&] {
             sh.drawtextf(a, b, white, "AB");
             sh.drawbox(a, b, 0.0f, white);
             sh.drawtextf(a, b, white, "CDE");
         },
         {{KIND_TEXT, 2}, {KIND_BOX, 1}, {KIND_TEXT, 3}}},
        {"glyphs join a batch that drawtext opened",
         [&] {
             sh.drawtext(a, b, "XY", white);
             sh.drawglyph(a, b, 'Z', white);
         },
         {{KIND_TEXT, 3}}},
        {"every change of kind opens a batch",
         [&] {
             sh.drawbox(a, b, 0.0f, white);
             sh.drawline(a, b, 0.01f, white);
             sh.drawline(a, b, 0.01f, white);
             sh.drawglyph(a, b, 'q', white);
             sh.drawbox(a, b, 0.0f, white);
         },
         {{KIND_BOX, 1}, {KIND_LINE, 2}, {KIND_TEXT, 1}, {KIND_BOX, 1}}},
        {"nothing appended, nothing to draw", [] {}, {}},
        {"only empty texts", [&] { sh.drawtextf(a, b, white, "%s", ""); }, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sh.init();
        c.fill();
        sh.uploadinstances();
        const std::vector<call_t> calls = boxshape_test::calls(sh);
        ASSERT_EQ(calls.size(), c.batches.size());
        for (size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].type, c.batches[i].first);
            EXPECT_EQ(calls[i].elemcount, c.batches[i].second);
        }
    }
}

TEST_F(Glissom, EmptyTextLeavesTheBatchStateAsItWas) {
    sh.init();
    sh.drawline(vec2(0, 0), vec2(1, 0), 0.01f, white);
    // A copy taken while the line batch is still open, to compare with the state after the empty
    // texts.
    const std::vector<call_t> before = boxshape_test::calls(sh);
    const int fill = boxshape_test::fillptr(sh);

    sh.drawtextf(vec2(0, 0), vec2(1, 1), white, "%s", "");
    sh.drawtext(vec2(0, 0), vec2(1, 1), "", white);

    const std::vector<call_t> after = boxshape_test::calls(sh);
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(after[0].elemcount, before[0].elemcount);
    EXPECT_EQ(boxshape_test::fillptr(sh), fill);
    // Had the empty texts switched the kind to text, the next line would open a second batch
    // instead of joining this one.
    EXPECT_EQ(boxshape_test::curtype(sh), KIND_LINE);

    // The next line still joins the open line batch.
    sh.drawline(vec2(0, 0), vec2(0, 1), 0.01f, white);
    sh.uploadinstances();
    const std::vector<call_t> calls = boxshape_test::calls(sh);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].type, KIND_LINE);
    EXPECT_EQ(calls[0].elemcount, 2);
}

TEST_F(Glissom, InitDropsTheLastFramesBatches) {
    drawanalyzer();
    ombrel::g_executor.discard();
    sh.init();
    EXPECT_TRUE(boxshape_test::calls(sh).empty());
    EXPECT_EQ(boxshape_test::fillptr(sh), 0);
    EXPECT_EQ(boxshape_test::curtype(sh), KIND_NONE);
    EXPECT_FALSE(boxshape_test::hascurdraw(sh));
}

// ---- records ----

TEST_F(Glissom, RecordsHoldWhatWasAppended) {
    const GLint align = storagealignment();
    if (align <= 0 || 16 % align != 0) GTEST_SKIP() << "driver alignment " << align << " leaves gaps";

    sh.init();
    // The first corner lies above the second, to show that corners are stored as given and not
    // sorted.
    sh.drawbox(vec2(-0.5f, 0.25f), vec2(0.75f, -0.125f), 0.0f, vec4(0.1f, 0.2f, 0.3f, 0.4f));
    sh.drawline(vec2(1, 2), vec2(3, 4), 0.02f, vec4(0.5f, 0.6f, 0.7f, 0.8f));
    sh.drawglyph(vec2(-1, -1), vec2(-0.9f, -0.8f), 'K', vec4(0.9f, 0.8f, 0.7f, 0.6f));
    sh.uploadinstances();

    // Read back from the GPU: the upload carries the records unchanged.
    const ssborect_t r = gpurecord<ssborect_t>(0);
    EXPECT_EQ(r.c1, vec2(-0.5f, 0.25f));
    EXPECT_EQ(r.c2, vec2(0.75f, -0.125f));
    EXPECT_EQ(r.color, vec4(0.1f, 0.2f, 0.3f, 0.4f));

    const ssboline_t l = gpurecord<ssboline_t>(32);
    EXPECT_EQ(l.c1, vec2(1, 2));
    EXPECT_EQ(l.c2, vec2(3, 4));
    EXPECT_EQ(l.color, vec4(0.5f, 0.6f, 0.7f, 0.8f));
    EXPECT_EQ(l.thick, 0.02f);

    const ssboglyph_t g = gpurecord<ssboglyph_t>(80);
    EXPECT_EQ(g.c1, vec2(-1, -1));
    EXPECT_EQ(g.c2, vec2(-0.9f, -0.8f));
    EXPECT_EQ(g.color, vec4(0.9f, 0.8f, 0.7f, 0.6f));
    EXPECT_EQ(g.glyph, 75u);
    EXPECT_EQ(boxshape_test::fillptr(sh), 128);
}

TEST_F(Glissom, RoundAmountDoesNotChangeTheBox) {
    std::vector<ssborect_t> boxes;
    for (float round : {0.0f, 0.3f, -2.0f, 100.0f}) {
        sh.init();
        sh.drawbox(vec2(-0.2f, -0.1f), vec2(0.3f, 0.4f), round, vec4(0.25f, 0.5f, 0.75f, 1));
        boxes.push_back(staged<ssborect_t>(0));
    }
    // Two corners of 8 bytes and a colour of 16 fill the 32 bytes, so no padding can upset the
    // comparison.
    for (size_t i = 1; i < boxes.size(); ++i) EXPECT_EQ(memcmp(&boxes[i], &boxes[0], sizeof(ssborect_t)), 0);
}

// A char is sign-extended into the glyph word; the program keeps the low 8 bits.
TEST_F(Glissom, GlyphCodesAreStoredSignExtended) {
    // With a signed char, '\xe9' is -23 and widens to 4294967273, whose low eight bits give 233
    // again. The zero row shows that a glyph with code 0 is stored like the others and does not
    // end anything.
    const struct {
        char ch;
        uint32_t word;
    } cases[] = {
        {'A', 65u},
        {'\x7f', 127u},
        {'\x80', uint32_t(-128)},
        {'\xe9', uint32_t(-23)},  // code 233
        {'\xff', uint32_t(-1)},
        {'\0', 0u},
    };
    sh.init();
    for (const auto& c : cases) sh.drawglyph(vec2(0, 0), vec2(1, 1), c.ch, white);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        // One batch that starts at 0 has its records 48 bytes apart whatever the driver's
        // alignment, so this test needs no skip.
        EXPECT_EQ(staged<ssboglyph_t>(int(i) * 48).glyph, cases[i].word);
    }
}

// ---- text layout ----

TEST_F(Glissom, TextSharesTheBoxWidthEquallyAtFullHeight) {
    const struct {
        const char* text;
        vec2 c1, c2;
        // Expected advance per glyph, box width over character count: ABCD in a box 1 wide gives
        // 0.25, and xyz from -0.65 to -0.51 gives 0.14 / 3.
        float width;
    } cases[] = {
        {"ABCD", vec2(0.0f, 0.0f), vec2(1.0f, 0.5f), 0.25f},
        {"AB", vec2(0.0f, 0.0f), vec2(1.0f, 0.5f), 0.5f},
        {"xyz", vec2(-0.65f, -0.34f), vec2(-0.51f, -0.26f), 0.14f / 3.0f},
        {"Q", vec2(0.2f, 0.52f), vec2(0.7f, 0.5f), 0.5f},  // c1 below c2: kept as given
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        sh.init();
        sh.drawtext(c.c1, c.c2, c.text, white);
        const int n = int(strlen(c.text));
        const std::vector<call_t> calls = boxshape_test::calls(sh);
        ASSERT_EQ(calls.size(), 1u);
        ASSERT_EQ(calls[0].elemcount, n);
        for (int i = 0; i < n; ++i) {
            const ssboglyph_t g = staged<ssboglyph_t>(i * 48);
            // Horizontal edges are calculated, so they get a tolerance; the heights are copied
            // from the box and must match exactly.
            EXPECT_NEAR(g.c1.x, c.c1.x + i * c.width, 1e-6f);
            EXPECT_NEAR(g.c2.x, c.c1.x + (i + 1) * c.width, 1e-6f);
            EXPECT_EQ(g.c1.y, c.c1.y);
            EXPECT_EQ(g.c2.y, c.c2.y);
            EXPECT_EQ(g.glyph, uint32_t(uint8_t(c.text[i])));
        }
        // The last glyph ends on the box's edge.
        EXPECT_NEAR(staged<ssboglyph_t>((n - 1) * 48).c2.x, c.c2.x, 1e-6f);
    }
}

TEST_F(Glissom, FormattedTextIsFormattedThenLaidOut) {
    sh.init();
    sh.drawtextf(vec2(0, 0), vec2(1, 1), white, "%s=%d", "ab", 42);
    const char* expect = "ab=42";
    ASSERT_EQ(boxshape_test::calls(sh)[0].elemcount, 5);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(staged<ssboglyph_t>(i * 48).glyph, uint32_t(expect[i]));
    // Five characters share a box 1 wide, so each takes 0.2; the second glyph's record, at byte
    // 48, must start there.
    EXPECT_NEAR(staged<ssboglyph_t>(48).c1.x, 0.2f, 1e-6f);
}

// Longer results are cut at 255 characters instead of running past the buffer.
TEST_F(Glissom, FormattedTextIsCutAt255Characters) {
    std::string longtext;
    for (int i = 0; i < 300; ++i) longtext += char('a' + i % 26);
    sh.init();
    sh.drawtextf(vec2(0, 0), vec2(2.55f, 1), white, "%s", longtext.c_str());
    const std::vector<call_t> calls = boxshape_test::calls(sh);
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].elemcount, 255);
    for (int i = 0; i < 255; ++i) ASSERT_EQ(staged<ssboglyph_t>(i * 48).glyph, uint32_t(longtext[i])) << i;
    // The 2.55 wide box gives 0.01 to each of 255 glyphs, so the last starts at 2.54. Split among
    // all 300 characters, it would start at 254 * 0.0085 = 2.159.
    EXPECT_NEAR(staged<ssboglyph_t>(254 * 48).c1.x, 2.54f, 1e-5f);  // the box split in 255
}

// ---- the quad ----

TEST_F(Glissom, SecondUploadLeavesFourCorners) {
    sh.upload();
    // Four rather than eight: a repeated upload has to replace the corners, not append them again.
    ASSERT_EQ(boxshape_test::corners(sh), 4u);
    // In strip order the first three corners form one triangle and the last three the other, which
    // together cover clip space from -1 to 1.
    const vec2 strip[] = {vec2(-1, -1), vec2(1, -1), vec2(-1, 1), vec2(1, 1)};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(boxshape_test::corner(sh, i), strip[i]);

    GLint64 size = 0;
    glGetNamedBufferParameteri64v(boxshape_test::vbo(sh), GL_BUFFER_SIZE, &size);
    EXPECT_EQ(size, 32);
    float gpu[8] = {};
    glGetNamedBufferSubData(boxshape_test::vbo(sh), 0, sizeof gpu, gpu);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(vec2(gpu[2 * i], gpu[2 * i + 1]), strip[i]);

    GLint enabled = 0, components = 0, stride = -1;
    glGetVertexArrayIndexediv(boxshape_test::vao(sh), 0, GL_VERTEX_ATTRIB_ARRAY_ENABLED, &enabled);
    glGetVertexArrayIndexediv(boxshape_test::vao(sh), 0, GL_VERTEX_ATTRIB_ARRAY_SIZE, &components);
    glGetVertexArrayIndexediv(boxshape_test::vao(sh), 0, GL_VERTEX_ATTRIB_ARRAY_STRIDE, &stride);
    EXPECT_EQ(enabled, GL_TRUE);
    EXPECT_EQ(components, 2);
    EXPECT_EQ(stride, 8);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

TEST_F(Glissom, StorageBufferIsFourMebibytes) {
    GLint64 size = 0;
    glGetNamedBufferParameteri64v(boxshape_test::ssbo(sh), GL_BUFFER_SIZE, &size);
    // 4 * 1024 * 1024 bytes, room for 131072 boxes of 32 bytes; the loops of the limit tests below
    // count on it.
    EXPECT_EQ(size, 4194304);
    EXPECT_EQ(boxshape_test::ssbosize(), 4194304);
}

// ---- limits ----

// A full store refuses further records; nothing lands past its end and
// the draws stay clean.
TEST_F(Glissom, RecordsPastTheStoreAreRefused) {
    const GLint align = storagealignment();
    if (align <= 0 || 16 % align != 0) GTEST_SKIP() << "driver alignment " << align << " leaves gaps";

    const vec4 col(0.25f, 0.5f, 0.75f, 1.0f);
    const pixels_t px = drawprobe(ivec2(32, 32), [&] {
        // 131072 * 32 bytes fill the store exactly. The boxes reach past the visible range of -1
        // to 1 on every side, so the whole probe takes their colour, and the refused records are
        // red so that a drawn one would show.
        for (int i = 0; i < 131072; ++i) sh.drawbox(vec2(-2, -2), vec2(2, 2), 0.0f, col);
        EXPECT_EQ(boxshape_test::fillptr(sh), 4194304);
        sh.drawbox(vec2(-2, -2), vec2(2, 2), 0.0f, vec4(1, 0, 0, 1));  // refused
        sh.drawline(vec2(-1, 0), vec2(1, 0), 1.0f, vec4(1, 0, 0, 1));  // refused
        sh.drawglyph(vec2(-1, -1), vec2(1, 1), '\xdb', vec4(1, 0, 0, 1));  // refused
        EXPECT_EQ(boxshape_test::fillptr(sh), 4194304);
    });
    const std::vector<call_t> calls = boxshape_test::calls(sh);
    // The refused line and glyph changed the kind and so opened batches of their own, which stay
    // empty; the refused box belonged to the open box batch and left its count alone.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].elemcount, 131072);
    EXPECT_EQ(calls[0].bindend, 4194304);
    EXPECT_EQ(calls[1].elemcount, 0);
    EXPECT_EQ(calls[2].elemcount, 0);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    ASSERT_EQ(px.size, ivec2(32, 32));
    EXPECT_TRUE(isrgb(px.at(16, 16), vec3(col)));
    EXPECT_TRUE(isrgb(px.at(0, 31), vec3(col)));

    // The last record that fitted reached the GPU.
    const ssborect_t last = gpurecord<ssborect_t>(4194304 - 32);
    EXPECT_EQ(last.color, col);
}

// The record that ends exactly at the store's end is drawn like any other:
// after 131071 boxes out of view, the one that covers the probe.
TEST_F(Glissom, TheRecordThatEndsAtTheStoresEndIsDrawn) {
    const vec4 last(0.25f, 0.5f, 0.75f, 1.0f);
    const pixels_t px = drawprobe(ivec2(8, 8), [&] {
        // These end at byte 4194272, which leaves room for exactly one more box. They are red and
        // lie outside the view, so the probe's colour can come from the last record alone.
        for (int i = 0; i < 131071; ++i) sh.drawbox(vec2(5, 5), vec2(5.01f, 5.01f), 0.0f, vec4(1, 0, 0, 1));
        sh.drawbox(vec2(-2, -2), vec2(2, 2), 0.0f, last);
    });
    ASSERT_EQ(px.size, ivec2(8, 8));
    for (ivec2 p : {ivec2(0, 0), ivec2(4, 4), ivec2(7, 7)})
        EXPECT_TRUE(isrgb(px.at(p.x, p.y), vec3(last))) << p.x << "," << p.y;
}

TEST_F(Glissom, LinesAndGlyphsFillTheStoreToTheLastWholeRecord) {
    sh.init();
    // The store is not a whole multiple of 48: 87381 lines take 4194288 bytes, and one more would
    // end at 4194336, past 4194304.
    for (int i = 0; i < 87381; ++i) sh.drawline(vec2(0, 0), vec2(1, 0), 0.01f, white);
    EXPECT_EQ(boxshape_test::fillptr(sh), 87381 * 48);
    sh.drawline(vec2(0, 0), vec2(1, 0), 0.01f, white);  // 16 bytes left: refused
    EXPECT_EQ(boxshape_test::fillptr(sh), 87381 * 48);
    // The count must leave out the refused line, or the draw would read an instance that was never
    // stored.
    EXPECT_EQ(boxshape_test::calls(sh)[0].elemcount, 87381);
    sh.uploadinstances();
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

// A buffer that cannot be mapped keeps its content and the batcher goes on.
TEST_F(Glissom, UnmappableBufferSkipsTheCopy) {
    const GLuint ssbo = boxshape_test::ssbo(sh);
    sh.init();
    sh.drawbox(vec2(0, 0), vec2(1, 1), 0.0f, vec4(0.5f, 0.5f, 0.5f, 1));
    // Puts the grey record in the buffer, the content that has to survive the second, failing
    // upload.
    sh.uploadinstances();

    sh.init();
    sh.drawbox(vec2(0, 0), vec2(1, 1), 0.0f, vec4(1, 0, 0, 1));
    // OpenGL allows a buffer one mapping at a time, so holding this one makes the batcher's own
    // attempt fail.
    ASSERT_NE(glMapNamedBuffer(ssbo, GL_READ_ONLY), nullptr);  // someone else holds the map
    sh.uploadinstances();
    EXPECT_EQ(glGetError(), GLenum(GL_INVALID_OPERATION));  // the refused map, nothing else
    GLint mapped = 0;
    glGetNamedBufferParameteriv(ssbo, GL_BUFFER_MAPPED, &mapped);
    EXPECT_EQ(mapped, GL_TRUE);  // the other map was left alone
    // Has to come before the read-back: reading from a buffer that is mapped this way is itself an
    // error.
    glUnmapNamedBuffer(ssbo);

    EXPECT_EQ(gpurecord<ssborect_t>(0).color, vec4(0.5f, 0.5f, 0.5f, 1));
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

// Stand-ins for the buffer map: one refuses the map, one reports at the
// unmap that the copied content was lost.
PFNGLMAPNAMEDBUFFERPROC real_mapnamedbuffer;
PFNGLMAPNAMEDBUFFERRANGEPROC real_mapnamedbufferrange;
PFNGLUNMAPNAMEDBUFFERPROC real_unmapnamedbuffer;

// Both ways to map are refused, so the test does not depend on which one the batcher uses.
void* GLAPIENTRY refuse_mapnamedbuffer(GLuint, GLenum) { return nullptr; }
void* GLAPIENTRY refuse_mapnamedbufferrange(GLuint, GLintptr, GLsizeiptr, GLbitfield) { return nullptr; }
// The real unmap still runs, so the buffer is not left mapped for the next frame; GL_FALSE is how
// OpenGL reports that the data store was lost while mapped.
GLboolean GLAPIENTRY lose_unmapnamedbuffer(GLuint buffer) {
    real_unmapnamedbuffer(buffer);
    return GL_FALSE;
}

// The storage buffer then still holds the last frame's records, which this
// frame's batches do not describe: the frame draws nothing, and the next
// frame that uploads draws again.
TEST_F(Glissom, FailedUploadDrawsNothingThatFrame) {
    real_mapnamedbuffer = glMapNamedBuffer;
    real_mapnamedbufferrange = glMapNamedBufferRange;
    real_unmapnamedbuffer = glUnmapNamedBuffer;
    const struct {
        const char* name;
        bool refusemap;
    } cases[] = {{"map refused", true}, {"content lost at the unmap", false}};
    const ivec2 size(16, 16);
    const vec3 red(1, 0, 0), blue(0, 0, 1);
    // The inner function copies the colour because it runs inside drawprobe, when the parameter c
    // of the outer one may be gone.
    auto box = [](vec3 c) { return [c] { sh.drawbox(vec2(-1, -1), vec2(1, 1), 0.0f, vec4(c, 1)); }; };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const pixels_t before = drawprobe(size, box(red));
        ASSERT_TRUE(isrgb(before.at(8, 8), red));

        if (c.refusemap) {
            glMapNamedBuffer = refuse_mapnamedbuffer;
            glMapNamedBufferRange = refuse_mapnamedbufferrange;
        } else {
            glUnmapNamedBuffer = lose_unmapnamedbuffer;
        }
        // Same kind and range as the records the buffer holds: drawn, they
        // would show red.
        const pixels_t failed = drawprobe(size, box(blue));
        glMapNamedBuffer = real_mapnamedbuffer;
        glMapNamedBufferRange = real_mapnamedbufferrange;
        glUnmapNamedBuffer = real_unmapnamedbuffer;
        ASSERT_EQ(failed.size, size);
        // Each of the 256 pixels has to be black: red would mean the old record was drawn, blue
        // the new one.
        for (int y = 0; y < size.y; ++y)
            for (int x = 0; x < size.x; ++x) ASSERT_TRUE(isrgb(failed.at(x, y), vec3(0))) << x << "," << y;
        EXPECT_FALSE(glIsEnabled(GL_BLEND));

        // The same frame with the real entry points: one failed upload must not keep later ones
        // from drawing.
        EXPECT_TRUE(isrgb(drawprobe(size, box(blue)).at(8, 8), blue));
    }
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

// ---- submit ----

// Stand-ins for three GL entry points: they note each call and pass it on.
struct glcall_t {
    char what;  // 'B' bind range, 'U' u_drawmode, 'D' draw
    // By kind: target, index, buffer, offset and size for 'B'; the value for 'U'; mode, first
    // vertex, vertex count and instances for 'D'. Places not used are 0.
    GLint v[5];
};
std::vector<glcall_t> g_glcalls;
GLint g_drawmodeloc = -1;
PFNGLBINDBUFFERRANGEPROC real_bindbufferrange;
PFNGLUNIFORM1IPROC real_uniform1i;
PFNGLDRAWARRAYSINSTANCEDPROC real_drawarraysinstanced;

void GLAPIENTRY note_bindbufferrange(GLenum target, GLuint index, GLuint buffer, GLintptr offset, GLsizeiptr size) {
    g_glcalls.push_back({'B', {GLint(target), GLint(index), GLint(buffer), GLint(offset), GLint(size)}});
    real_bindbufferrange(target, index, buffer, offset, size);
}
void GLAPIENTRY note_uniform1i(GLint location, GLint v0) {
    // Other integer uniforms pass through unnoted; a note for them would break the groups of three
    // that the test reads.
    if (location == g_drawmodeloc) g_glcalls.push_back({'U', {v0, 0, 0, 0, 0}});
    real_uniform1i(location, v0);
}
void GLAPIENTRY note_drawarraysinstanced(GLenum mode, GLint firstvertex, GLsizei count, GLsizei instances) {
    g_glcalls.push_back({'D', {GLint(mode), firstvertex, count, instances, 0}});
    real_drawarraysinstanced(mode, firstvertex, count, instances);
}

TEST_F(Glissom, SubmitDrawsOneInstancedStripPerBatch) {
    g_glcalls.clear();
    g_drawmodeloc = GLint(sh.m_shader2.uniform("u_drawmode"));
    // The shader returns GLuint(-1) for an unknown name, which the cast turns back into -1.
    // Checked before the entry points are swapped, so a failure here leaves them as they were.
    ASSERT_NE(g_drawmodeloc, -1);
    real_bindbufferrange = glBindBufferRange;
    real_uniform1i = glUniform1i;
    real_drawarraysinstanced = glDrawArraysInstanced;
    glBindBufferRange = note_bindbufferrange;
    glUniform1i = note_uniform1i;
    glDrawArraysInstanced = note_drawarraysinstanced;

    drawanalyzer();
    const std::vector<call_t> calls = boxshape_test::calls(sh);
    ombrel::g_executor.execute();

    glBindBufferRange = real_bindbufferrange;
    glUniform1i = real_uniform1i;
    glDrawArraysInstanced = real_drawarraysinstanced;

    ASSERT_EQ(calls.size(), 8u);
    ASSERT_EQ(g_glcalls.size(), 3 * calls.size());
    const GLuint ssbo = boxshape_test::ssbo(sh);
    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE("batch " + std::to_string(i));
        const glcall_t& b = g_glcalls[3 * i];
        const glcall_t& u = g_glcalls[3 * i + 1];
        const glcall_t& d = g_glcalls[3 * i + 2];
        ASSERT_EQ(b.what, 'B');
        EXPECT_EQ(b.v[0], GL_SHADER_STORAGE_BUFFER);
        EXPECT_EQ(b.v[1], 2);
        EXPECT_EQ(GLuint(b.v[2]), ssbo);
        EXPECT_EQ(b.v[3], calls[i].bindstart);
        // A batch keeps its end, while the bind takes a length. Comparing with the batches
        // themselves keeps the test valid whatever the driver's alignment.
        EXPECT_EQ(b.v[4], calls[i].bindend - calls[i].bindstart);
        ASSERT_EQ(u.what, 'U');
        EXPECT_EQ(uint32_t(u.v[0]), calls[i].type);
        ASSERT_EQ(d.what, 'D');
        EXPECT_EQ(d.v[0], GL_TRIANGLE_STRIP);
        EXPECT_EQ(d.v[1], 0);
        EXPECT_EQ(d.v[2], 4);
        // One instance per record: the batch of 120 lines is a single draw of four vertices and
        // 120 instances.
        EXPECT_EQ(d.v[3], calls[i].elemcount);
    }
    EXPECT_FALSE(glIsEnabled(GL_BLEND));
    // The blend factors can be queried with blending off, so the last draw's setting is still
    // there to check.
    GLint src = 0, dst = 0;
    glGetIntegerv(GL_BLEND_SRC_RGB, &src);
    glGetIntegerv(GL_BLEND_DST_RGB, &dst);
    EXPECT_EQ(src, GL_SRC_ALPHA);
    EXPECT_EQ(dst, GL_ONE_MINUS_SRC_ALPHA);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

TEST_F(Glissom, EmptyFrameDrawsNothing) {
    // The fill appends nothing. Binding a range of zero bytes is an OpenGL error, so submit has to
    // cope with having no batch rather than bind an empty one.
    const pixels_t px = drawprobe(ivec2(16, 16), [] {});
    EXPECT_TRUE(boxshape_test::calls(sh).empty());
    EXPECT_EQ(boxshape_test::fillptr(sh), 0);
    ASSERT_EQ(px.size, ivec2(16, 16));
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) ASSERT_TRUE(isrgb(px.at(x, y), vec3(0))) << x << "," << y;
    EXPECT_FALSE(glIsEnabled(GL_BLEND));
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

}  // namespace
