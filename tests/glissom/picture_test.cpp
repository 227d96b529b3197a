// The analyzer picture: its records against independently worked figures,
// its recording on the operation list, its registration, and the plug-in
// drawn by the host.
#include "glissom_testing.h"

#include <glm/gtc/random.hpp>

#include <cmath>
#include <cstdlib>
#include <string>

namespace {

using call_t = boxshape_test::call_t;

constexpr float f = 3.9163175f;  // 1 / tan(0.25): the projection's scale

// Batch i of the analyzer, in the order the picture appends them.
enum {
    B_PANEL,
    B_LINES,
    B_SOLSQUARE,
    B_SOLLEGS,
    B_SOLTEXT,
    B_ARTSQUARE,
    B_ARTLEGS,
    B_TEXT,
};

// Keeps points3d as start-up made it for the next test in the process.
class GlissomPicture : public Glissom {
  protected:
    void SetUp() override {
        Glissom::SetUp();
        memcpy(m_saved, points3d, sizeof m_saved);
    }
    void TearDown() override {
        memcpy(points3d, m_saved, sizeof m_saved);
        Glissom::TearDown();
    }
    // Runs the code function and keeps its batches; the recording is dropped.
    void draw(float T) {
        g_frametime = T;
        drawanalyzer();
        m_calls = boxshape_test::calls(sh);
        ombrel::g_executor.discard();
        ASSERT_EQ(m_calls.size(), 8u);
    }
    // Record i of batch b, as uploaded to the storage buffer.
    template <typename R>
    R rec(int b, int i) const {
        return gpurecord<R>(m_calls[size_t(b)].bindstart + i * int(sizeof(R)));
    }
    ssboline_t floorshadow(int i) const { return rec<ssboline_t>(B_LINES, i); }
    ssboline_t dropshadow(int i) const { return rec<ssboline_t>(B_LINES, 40 + i); }
    ssboline_t segment(int i) const { return rec<ssboline_t>(B_LINES, 80 + i); }

    std::vector<call_t> m_calls;
    vec3 m_saved[80];
};

#define EXPECT_VEC2_NEAR(a, b, eps)                \
    do {                                           \
        EXPECT_NEAR((a).x, (b).x, eps) << "x";     \
        EXPECT_NEAR((a).y, (b).y, eps) << "y";     \
    } while (0)

// ---- geometry ----

// Segment i joins points 2i and 2i + 1, so four chosen points show up as the
// two ends of segments 0 and 1 and of their floor shadows.
TEST_F(GlissomPicture, PointsLandWhereTheFiguresSayAtTimeZero) {
    points3d[0] = vec3(1, 0, 0);
    points3d[1] = vec3(0, 1, 0);
    points3d[2] = vec3(0, 0, 1);
    points3d[3] = vec3(0, 0, -1);
    draw(0.0f);
    const struct {
        vec2 got, want;
        const char* what;
    } cases[] = {
        {segment(0).c1, vec2(-0.3916f, -0.1f), "(1,0,0)"},
        {floorshadow(0).c1, vec2(-0.3916f, 0.3308f), "(1,0,0) floor"},
        {segment(0).c2, vec2(0.0f, -0.4916f), "(0,1,0)"},
        {floorshadow(0).c2, vec2(0.0f, 0.3308f), "(0,1,0) floor"},
        {segment(1).c1, vec2(0.0f, -0.1f), "(0,0,1)"},
        {floorshadow(1).c1, vec2(0.0f, 0.2916f), "(0,0,1) floor"},
        {segment(1).c2, vec2(0.0f, -0.1f), "(0,0,-1)"},
        {floorshadow(1).c2, vec2(0.0f, 0.3787f), "(0,0,-1) floor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_VEC2_NEAR(c.got, c.want, 1e-4f);
    }
}

TEST_F(GlissomPicture, PointsTurnWithTime) {
    points3d[0] = vec3(1, 0, 0);
    points3d[2] = vec3(0, 0, 1);
    draw(1.0f);
    EXPECT_VEC2_NEAR(segment(0).c1, vec2(-0.3487f, -0.2335f), 1e-4f);
    EXPECT_VEC2_NEAR(floorshadow(0).c1, vec2(-0.3487f, 0.3489f), 1e-4f);
    EXPECT_VEC2_NEAR(segment(1).c1, vec2(-0.1534f, -0.1f), 1e-4f);
}

// The closed form for any point: (-f x, -f y) / (z + 10), moved up by 0.1;
// the floor point at y = -1.1 of the turned frame.
TEST_F(GlissomPicture, EveryPointFollowsTheClosedForm) {
    const float T = 2.5f;
    draw(T);
    const mat4 rotta =
        glm::rotate(glm::rotate(mat4(1), T * 0.4412f, vec3(0, 1, 0)), T * 0.333333f, vec3(0, 0, 1));
    for (int i = 0; i < 80; ++i) {
        SCOPED_TRACE(i);
        const vec3 e = vec3(rotta * vec4(points3d[i], 1));
        const vec2 want(-f * e.x / (e.z + 10), -f * e.y / (e.z + 10) - 0.1f);
        const vec2 wantfloor(-f * e.x / (e.z + 10), 1.1f * f / (e.z + 10) - 0.1f);
        const ssboline_t s = segment(i / 2), fl = floorshadow(i / 2);
        EXPECT_VEC2_NEAR(i % 2 ? s.c2 : s.c1, want, 1e-5f);
        EXPECT_VEC2_NEAR(i % 2 ? fl.c2 : fl.c1, wantfloor, 1e-5f);
    }
}

TEST_F(GlissomPicture, LineLayersInOrderWithTheirStyles) {
    draw(0.7f);
    ASSERT_EQ(m_calls[B_LINES].elemcount, 120);
    const struct {
        const char* name;
        int first;
        float thick;
        vec4 color;
        vec2 offset;  // from the segment's ends
    } layers[] = {
        {"drop shadows", 40, 0.006f, vec4(0, 0, 0, 0.4f), vec2(0.01f, 0.01f)},
        {"segments", 80, 0.004f, vec4(0.2f, 0.4f, 0.2f, 1), vec2(0, 0)},
    };
    for (const auto& l : layers) {
        SCOPED_TRACE(l.name);
        for (int i = 0; i < 40; ++i) {
            const ssboline_t r = rec<ssboline_t>(B_LINES, l.first + i);
            const ssboline_t s = segment(i);
            EXPECT_EQ(r.thick, l.thick);
            EXPECT_EQ(r.color, l.color);
            EXPECT_VEC2_NEAR(r.c1, s.c1 + l.offset, 1e-6f);
            EXPECT_VEC2_NEAR(r.c2, s.c2 + l.offset, 1e-6f);
        }
    }
    // Floor shadows: black, thin, straight below their segment's ends.
    for (int i = 0; i < 40; ++i) {
        const ssboline_t r = floorshadow(i), s = segment(i);
        EXPECT_EQ(r.thick, 0.004f);
        EXPECT_EQ(r.color, vec4(0, 0, 0, 1));
        EXPECT_EQ(r.c1.x, s.c1.x);
        EXPECT_EQ(r.c2.x, s.c2.x);
    }
}

TEST_F(GlissomPicture, PanelIsTheFirstBox) {
    draw(0.0f);
    const ssborect_t panel = rec<ssborect_t>(B_PANEL, 0);
    EXPECT_EQ(panel.c1, vec2(-0.9f, -0.6f));
    EXPECT_EQ(panel.c2, vec2(0.9f, 0.6f));
    EXPECT_EQ(panel.color, vec4(0.1f, 0.04f, 0.04f, 1));
}

// ---- markers ----

// A point placed so that it projects to (x, y) at time zero.
vec3 pointat(float x, float y) { return vec3(-x * 10.0f / f, -(y + 0.1f) * 10.0f / f, 0.0f); }

TEST_F(GlissomPicture, MarkerKneesFollowTheirPoint) {
    const struct {
        const char* name;
        bool sol;
        vec2 p;
        vec2 knee;
        float xt;
    } cases[] = {
        {"Sol within reach of its anchor", true, vec2(-0.3f, -0.1f), vec2(-0.5f, -0.3f), -0.5f},
        {"Sol far from its anchor: capped", true, vec2(0.2f, -0.1f), vec2(-0.1f, -0.4f), -0.5f},
        {"Sol higher up", true, vec2(-0.35f, -0.45f), vec2(-0.5f, -0.6f), -0.5f},
        {"Artefact within reach", false, vec2(0.3f, -0.1f), vec2(0.5f, -0.3f), 0.5f},
        {"Artefact capped", false, vec2(-0.2f, 0.1f), vec2(0.1f, -0.2f), 0.5f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        points3d[c.sol ? 0 : 50] = pointat(c.p.x, c.p.y);
        draw(0.0f);
        const vec4 col = c.sol ? vec4(0.3f, 1.3f, 1.9f, 1) : vec4(1.3f, 0.2f, 1.2f, 1);
        const int square = c.sol ? B_SOLSQUARE : B_ARTSQUARE;
        const int legs = c.sol ? B_SOLLEGS : B_ARTLEGS;
        const int text = c.sol ? B_SOLTEXT : B_TEXT;

        const ssborect_t sq = rec<ssborect_t>(square, 0);
        EXPECT_VEC2_NEAR(sq.c1, c.p - vec2(0.04f), 1e-5f);
        EXPECT_VEC2_NEAR(sq.c2, c.p + vec2(0.04f), 1e-5f);
        EXPECT_EQ(sq.color, vec4(1, 1, 1, 0.1f));

        const ssboline_t leg = rec<ssboline_t>(legs, 0);  // from the knee down to the point
        EXPECT_VEC2_NEAR(leg.c1, c.knee, 1e-5f);
        EXPECT_VEC2_NEAR(leg.c2, c.p, 1e-5f);
        EXPECT_EQ(leg.thick, 0.002f);
        EXPECT_EQ(leg.color, col);
        const ssboline_t level = rec<ssboline_t>(legs, 1);  // from the anchor to the knee
        EXPECT_VEC2_NEAR(level.c1, vec2(c.xt, c.knee.y), 1e-5f);
        EXPECT_VEC2_NEAR(level.c2, c.knee, 1e-5f);
        EXPECT_EQ(level.color, col);

        const char* label = c.sol ? "Sol" : "Artefact";
        const int n = int(strlen(label));
        const vec2 b1 = c.sol ? vec2(-0.65f, c.knee.y - 0.04f) : vec2(0.51f, c.knee.y - 0.04f);
        const vec2 b2 = c.sol ? vec2(-0.51f, c.knee.y + 0.04f) : vec2(0.81f, c.knee.y + 0.04f);
        for (int i = 0; i < n; ++i) {
            const ssboglyph_t g = rec<ssboglyph_t>(text, i);
            EXPECT_EQ(g.glyph, uint32_t(label[i]));
            EXPECT_EQ(g.color, col);
            EXPECT_NEAR(g.c1.x, b1.x + (b2.x - b1.x) * i / n, 1e-5f);
            EXPECT_NEAR(g.c2.x, b1.x + (b2.x - b1.x) * (i + 1) / n, 1e-5f);
            EXPECT_NEAR(g.c1.y, b1.y, 1e-5f);
            EXPECT_NEAR(g.c2.y, b2.y, 1e-5f);
        }
    }
}

// ---- title ----

TEST_F(GlissomPicture, TitleIsDrawnThreeTimes) {
    draw(0.0f);
    ASSERT_EQ(m_calls[B_TEXT].elemcount, 8 + 3 * 23);
    const char* title = "SPACE CURRENTS ANALYZER";
    const struct {
        const char* role;
        vec2 c1, c2;
        vec4 color;
    } passes[] = {
        {"reflection", vec2(-0.5f, 0.52f), vec2(0.5f, 0.5f), vec4(0.5f, 0.1f, 0, 0.5f)},
        {"shadow", vec2(-0.49f, 0.41f), vec2(0.51f, 0.51f), vec4(0, 0, 0, 0.9f)},
        {"title", vec2(-0.5f, 0.4f), vec2(0.5f, 0.5f), vec4(0.7f, 0.01f, 0, 1)},
    };
    for (int p = 0; p < 3; ++p) {
        SCOPED_TRACE(passes[p].role);
        for (int i = 0; i < 23; ++i) {
            const ssboglyph_t g = rec<ssboglyph_t>(B_TEXT, 8 + 23 * p + i);
            EXPECT_EQ(g.glyph, uint32_t(title[i]));
            EXPECT_EQ(g.color, passes[p].color);
            EXPECT_NEAR(g.c1.x, passes[p].c1.x + i / 23.0f, 1e-5f);
            EXPECT_NEAR(g.c2.x, passes[p].c1.x + (i + 1) / 23.0f, 1e-5f);
            EXPECT_EQ(g.c1.y, passes[p].c1.y);  // the reflection keeps c1 below c2
            EXPECT_EQ(g.c2.y, passes[p].c2.y);
        }
    }
}

TEST_F(GlissomPicture, SameTimeSameRecords) {
    draw(3.25f);
    const int n = boxshape_test::fillptr(sh);
    const std::vector<char> first(boxshape_test::staging(sh), boxshape_test::staging(sh) + n);
    draw(3.25f);
    ASSERT_EQ(boxshape_test::fillptr(sh), n);
    EXPECT_EQ(memcmp(first.data(), boxshape_test::staging(sh), size_t(n)), 0);
    draw(3.5f);
    EXPECT_NE(memcmp(first.data(), boxshape_test::staging(sh), size_t(n)), 0);
}

// ---- recording ----

TEST_F(Glissom, RecordsOneTargetSizedByEffureso) {
    const struct {
        vec2 effureso;
        ivec2 size;
    } cases[] = {
        {vec2(640.9f, 360.5f), ivec2(640, 360)},
        {vec2(160.0f, 90.0f), ivec2(160, 90)},
        {vec2(0.99f, 7.999f), ivec2(0, 7)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size.x);
        ombrel::g_executor.discard();
        globals.setvec2("effureso", c.effureso);
        drawanalyzer();
        const std::vector<op_t>& ops = gr.m_ops;
        const std::vector<optype_t> kinds = {OP_ATTACHMENT, OP_TARGET2, OP_SHADER, OP_TEXSMP, OP_FUNC, OP_RETURN};
        ASSERT_EQ(opkinds(ops), kinds);
        EXPECT_EQ(ops[0].attachment, (attachment_t{GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, GL_R11F_G11F_B10F}));
        EXPECT_EQ(ops[1].name, "glissom");
        EXPECT_EQ(ops[1].size, c.size);
        EXPECT_EQ(ops[1].samples, 0);
        EXPECT_EQ(ops[2].shader, &sh.m_shader2);
        EXPECT_EQ(ops[3].name, "u_font");
        EXPECT_EQ(ops[3].source, "ibmpcfont");
        EXPECT_EQ(ops[3].sampler, m_samplerwrap);
        EXPECT_EQ(ops[4].func, &submitanalyzer);
    }
}

// run announces the atlas and registers the producer; the frame graph then
// calls the code function, which records the target.
TEST_F(Glissom, RunAnnouncesTheAtlasAndRegisters) {
    storage_t instance;
    const size_t consumedbefore = gr2.newConsummates.size();
    run(&instance);
    ASSERT_EQ(opkinds(gr.m_ops), (std::vector<optype_t>{OP_TEXSRC, OP_RETURN}));
    ASSERT_EQ(textures.size(), 1u);
    EXPECT_EQ(gr.m_ops[0].tex, &textures[0]);
    EXPECT_STREQ(textures[0].m_grname, "ibmpcfont");

    const int producer = gr2.producerNamesList.findSlot("glissom", 0);
    const int product = gr2.productList.findSlot("glissom", 0);
    const int sequence = gr2.productList.findSlot("sequence", 0);
    EXPECT_EQ(sequence, 28);
    const auto& p = gr2.producerList[producer];
    EXPECT_TRUE(p.m_producerMask.test(size_t(product)));
    EXPECT_EQ(p.m_producerMask.count(), 1u);
    EXPECT_TRUE(p.m_consumerMask.test(size_t(sequence)));
    EXPECT_EQ(gr2.productProducers[product], producer);
    EXPECT_TRUE(gr2.productConsumers[sequence].test(size_t(producer)));
    ASSERT_EQ(gr2.newConsummates.size(), consumedbefore + 1);
    EXPECT_EQ(gr2.newConsummates.back(), sequence);
    EXPECT_EQ(gr2.currentProducer, -1);
    ASSERT_TRUE(bool(p.m_code));
    // The code function itself is registered, not a wrapper around it.
    using codefunc_t = void (*)();
    const codefunc_t* code = p.m_code.target<codefunc_t>();
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(*code, &drawanalyzer);

    p.m_code();
    const std::vector<optype_t> kinds = {OP_TEXSRC, OP_RETURN, OP_ATTACHMENT, OP_TARGET2,
                                         OP_SHADER, OP_TEXSMP, OP_FUNC,       OP_RETURN};
    EXPECT_EQ(opkinds(gr.m_ops), kinds);
}

// ---- the plug-in in the host ----

bool near3(const glm::vec4& p, vec3 c, float eps) {
    return glm::abs(p.x - c.x) <= eps && glm::abs(p.y - c.y) <= eps && glm::abs(p.z - c.z) <= eps;
}

// The analyzer picture worked out from its figures: every box, line and
// glyph in the order it is drawn, composited over the host's clear.
class figures_t {
  public:
    figures_t(const vec3 (&points)[80], float T) {
        const mat4 rotta =
            glm::rotate(glm::rotate(mat4(1), T * 0.4412f, vec3(0, 1, 0)), T * 0.333333f, vec3(0, 0, 1));
        vec2 at[80], floorat[80];
        for (int i = 0; i < 80; ++i) {
            const vec3 e = vec3(rotta * vec4(points[i], 1));
            at[i] = vec2(-f * e.x / (e.z + 10), -f * e.y / (e.z + 10) - 0.1f);
            floorat[i] = vec2(-f * e.x / (e.z + 10), 1.1f * f / (e.z + 10) - 0.1f);
        }
        add(BOX, vec2(-0.9f, -0.6f), vec2(0.9f, 0.6f), vec4(0.1f, 0.04f, 0.04f, 1));
        for (int i = 0; i < 40; ++i) add(LINE, floorat[2 * i], floorat[2 * i + 1], vec4(0, 0, 0, 1), 0.004f);
        for (int i = 0; i < 40; ++i)
            add(LINE, at[2 * i] + vec2(0.01f), at[2 * i + 1] + vec2(0.01f), vec4(0, 0, 0, 0.4f), 0.006f);
        for (int i = 0; i < 40; ++i) add(LINE, at[2 * i], at[2 * i + 1], vec4(0.2f, 0.4f, 0.2f, 1), 0.004f);
        marker(at[0], -0.5f, vec4(0.3f, 1.3f, 1.9f, 1), "Sol", -0.65f, -0.51f);
        marker(at[50], 0.5f, vec4(1.3f, 0.2f, 1.2f, 1), "Artefact", 0.51f, 0.81f);
        const char* title = "SPACE CURRENTS ANALYZER";
        text(vec2(-0.5f, 0.52f), vec2(0.5f, 0.5f), title, vec4(0.5f, 0.1f, 0, 0.5f));  // upside down
        text(vec2(-0.49f, 0.41f), vec2(0.51f, 0.51f), title, vec4(0, 0, 0, 0.9f));
        text(vec2(-0.5f, 0.4f), vec2(0.5f, 0.5f), title, vec4(0.7f, 0.01f, 0, 1));
    }

    // The colour at batcher position q; false where q lies within `eps` of
    // an edge of something drawn there, or near a boundary of a glyph's texels.
    bool colour(vec2 q, float eps, vec3* out) const {
        vec3 dst(0);
        for (const prim_t& p : m_prims) {
            float margin, coverage = 1;
            if (p.kind == LINE) {
                const float len = glm::length(p.c2 - p.c1);
                if (len == 0) continue;  // draws nothing
                const vec2 d = (p.c2 - p.c1) / len, r = q - p.c1;
                const float along = glm::dot(r, d), across = glm::abs(d.x * r.y - d.y * r.x);
                margin = glm::min(glm::min(along, len - along), p.thick - across);
            } else {
                const vec2 lo = glm::min(p.c1, p.c2), hi = glm::max(p.c1, p.c2);
                margin = glm::min(glm::min(q.x - lo.x, hi.x - q.x), glm::min(q.y - lo.y, hi.y - q.y));
            }
            if (glm::abs(margin) <= eps) return false;
            if (margin < 0) continue;
            if (p.kind == GLYPH) {
                // The cell's lowest u and v at c1; nearest texel.
                const vec2 uv = (q - p.c1) / (p.c2 - p.c1);
                const float tu = ((p.code % 16) + uv.x) / 16 * m_atlas.w, tv = ((p.code / 16) + uv.y) / 16 * m_atlas.h;
                const float fu = tu - std::floor(tu), fv = tv - std::floor(tv);
                if (fu < 0.02f || fu > 0.98f || fv < 0.02f || fv > 0.98f) return false;
                // The host puts the file's top row at t = 1.
                coverage = m_atlas.red(int(tu), m_atlas.h - 1 - int(tv)) / 255.0f;
            }
            const float a = p.col.a * coverage;
            dst = vec3(p.col) * a + dst * (1 - a);
        }
        *out = dst;
        return true;
    }

  private:
    enum kind_t { BOX, LINE, GLYPH };
    struct prim_t {
        kind_t kind;
        vec2 c1, c2;
        vec4 col;
        float thick;
        int code;
    };
    void add(kind_t kind, vec2 c1, vec2 c2, vec4 col, float thick = 0, int code = 0) {
        m_prims.push_back({kind, c1, c2, col, thick, code});
    }
    void text(vec2 c1, vec2 c2, const char* s, vec4 col) {
        const int n = int(strlen(s));
        for (int i = 0; i < n; ++i)
            add(GLYPH, vec2(c1.x + (c2.x - c1.x) * i / n, c1.y), vec2(c1.x + (c2.x - c1.x) * (i + 1) / n, c2.y), col, 0,
                s[i]);
    }
    // The faint square on the point, the leg at 45 degrees from the knee,
    // the level leg from the anchor and the label at the knee's height.
    void marker(vec2 p, float xt, vec4 col, const char* label, float x1, float x2) {
        const float k = glm::min(glm::abs(p.x - xt), 0.3f);
        const vec2 knee(p.x + (xt < 0 ? -k : k), p.y - k);
        add(BOX, p - vec2(0.04f), p + vec2(0.04f), vec4(1, 1, 1, 0.1f));
        add(LINE, knee, p, col, 0.002f);
        add(LINE, vec2(xt, knee.y), knee, col, 0.002f);
        text(vec2(x1, knee.y - 0.04f), vec2(x2, knee.y + 0.04f), label, col);
    }

    std::vector<prim_t> m_prims;
    image_t m_atlas = loadatlas();
};

// The shared library, loaded and run by the host for two frames: the
// "glissom" target against the picture worked out from the figures, pixel
// by pixel. The library draws its points from rand like this test does, so
// both start from the same seed.
TEST(GlissomPlugin, HostDrawsThePicture) {
    ombrel::host_t& host = testhost();
    resethoststate();
    const ivec2 size(640, 360);
    globals.setvec2("effureso", vec2(size));
    host.pin("effureso");
    const unsigned seed = 20261227;
    vec3 points[80];
    srand(seed);
    for (vec3& p : points) p = glm::sphericalRand(1.0f);
    srand(seed);
    std::string err;
    ASSERT_TRUE(host.load(pluginpath("glissom"), &err)) << err;
    host.frame();
    host.frame();
    const float T = g_frametime;
    const pixels_t px = readback("glissom");
    host.unload(host.m_plugins.size() - 1);
    ASSERT_EQ(px.size, size);
    savepng(px, "glissom_host");

    // Test output 160x90: the aspect is 16/9, so x divides by 1.778.
    const vec2 aspect(float(test_width) / test_height, 1.0f);
    auto at = [&](vec2 b) {
        const vec2 ndc(b.x / aspect.x, -b.y / aspect.y);
        return px.at(int((ndc.x * 0.5f + 0.5f) * size.x), int((ndc.y * 0.5f + 0.5f) * size.y));
    };
    EXPECT_TRUE(near3(at(vec2(-0.85f, -0.55f)), vec3(0.1f, 0.04f, 0.04f), 0.003f));  // panel corner
    EXPECT_TRUE(near3(at(vec2(0.85f, 0.55f)), vec3(0.1f, 0.04f, 0.04f), 0.003f));
    EXPECT_TRUE(near3(at(vec2(-0.95f, 0.0f)), vec3(0), 0.0f));  // outside the panel
    EXPECT_TRUE(near3(at(vec2(0.0f, -0.8f)), vec3(0), 0.0f));

    int title = 0, segment = 0, sol = 0, artefact = 0;
    for (int y = 0; y < size.y; ++y)
        for (int x = 0; x < size.x; ++x) {
            const glm::vec4 p = px.at(x, y);
            if (p.x > 0.5f && p.y < 0.05f && p.z < 0.05f) ++title;
            if (near3(p, vec3(0.2f, 0.4f, 0.2f), 0.01f)) ++segment;
            if (p.y > 1.0f && p.z > 1.0f) ++sol;      // float colour above 1
            if (p.x > 1.0f && p.z > 1.0f) ++artefact;
        }
    EXPECT_GT(title, 500);
    EXPECT_GT(segment, 500);
    EXPECT_GT(sol, 30);
    EXPECT_GT(artefact, 30);

    // Every pixel not on an edge: the target keeps about six significant
    // bits a channel, and each blend rounds again.
    const figures_t figures(points, T);
    const float pixel = 2.0f / size.y;
    int judged = 0, wrong = 0;
    for (int y = 0; y < size.y; ++y)
        for (int x = 0; x < size.x; ++x) {
            vec3 want;
            if (!figures.colour(batcherpos(x, y, size, aspect), 0.1f * pixel, &want)) continue;
            ++judged;
            const vec3 got = vec3(px.at(x, y));
            if (glm::all(glm::lessThanEqual(glm::abs(got - want), vec3(3e-3f) + glm::abs(want) * (3.0f / 64)))) continue;
            if (wrong++ < 5)
                ADD_FAILURE() << x << "," << y << ": " << got.x << "," << got.y << "," << got.z << " want " << want.x
                              << "," << want.y << "," << want.z;
        }
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(judged, size.x * size.y * 3 / 4);
}

}  // namespace
