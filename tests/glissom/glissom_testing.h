// glissom_testing.h - what glissom's test programs share: the plug-in's
// globals (linked in from glissom_static), a look inside the batcher, a
// started plug-in per process, and drawing a few records into a probe target.
#pragma once

#include "boxshape.h"
#include "glfixture.h"
#include "module.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

// ---- the plug-in's globals ----

extern boxshape_t sh;
extern vec3 points3d[80];
extern glsampler_t m_samplerwrap;
extern std::vector<texture_t> textures;
void drawanalyzer();
void submitanalyzer();
void dotexturemagic();

// ---- inside the batcher ----

struct boxshape_test {
    struct call_t {
        uint32_t type;
        int bindstart, bindend, elemcount;
    };
    static std::vector<call_t> calls(const boxshape_t& b) {
        std::vector<call_t> out;
        for (const auto& dc : b.m_drawcalls) out.push_back({uint32_t(dc.type), dc.bindstart, dc.bindend, dc.elemcount});
        return out;
    }
    static int fillptr(const boxshape_t& b) { return b.m_fillptr; }
    static uint32_t curtype(const boxshape_t& b) { return uint32_t(b.m_curtype); }
    static bool hascurdraw(const boxshape_t& b) { return b.m_curdraw != nullptr; }
    static const char* staging(const boxshape_t& b) { return b.m_linedata_cpu; }
    static int ssbosize() { return boxshape_t::m_ssbosize; }
    static GLuint ssbo(const boxshape_t& b) { return b.m_linessbo; }
    static GLuint vao(const boxshape_t& b) { return b.m_packetvao; }
    static GLuint vbo(const boxshape_t& b) { return b.m_packetvbo; }
    static size_t corners(const boxshape_t& b) { return b.m_fillpolys.size(); }
    static vec2 corner(const boxshape_t& b, size_t i) { return b.m_fillpolys[i].pos1; }
};

enum : uint32_t { KIND_NONE = 0, KIND_BOX = 1, KIND_TEXT = 2, KIND_LINE = 3 };

// A record of the staging array at a byte offset.
template <typename T>
T staged(int offset) {
    T r;
    memcpy(&r, boxshape_test::staging(sh) + offset, sizeof r);
    return r;
}

// Bytes of the storage buffer as the GPU holds them.
inline std::vector<char> ssbobytes(int offset, int n) {
    std::vector<char> out(size_t(n > 0 ? n : 0));
    if (n > 0) glGetNamedBufferSubData(boxshape_test::ssbo(sh), offset, n, out.data());
    return out;
}

template <typename T>
T gpurecord(int offset) {
    T r;
    const std::vector<char> b = ssbobytes(offset, int(sizeof r));
    memcpy(&r, b.data(), sizeof r);
    return r;
}

// ---- a started plug-in ----

// The host with a context, its recording cleared, the clock at 0 and the
// aspect of the test output; glissom started once per process.
class Glissom : public ::testing::Test {
  protected:
    void SetUp() override {
        testhost();
        resethoststate();
        static storage_t instance;
        static bool started = false;
        if (!started) {
            first(&instance);
            started = true;
        }
        g_frametime = 0.0f;
        g_aspect = vec2(float(test_width) / float(test_height), 1.0f);
        while (glGetError() != GL_NO_ERROR) {
        }
    }
    void TearDown() override { ombrel::g_executor.discard(); }
};

// ---- probe target ----

// Fills the batcher with `fill`, uploads it and draws it the way the
// analyzer's block does, into an RGBA32F target of `size` (cleared to zero by
// the host), with the texture announced as `atlas` on u_font. A `before`
// callback runs in the block just ahead of the batcher's.
inline pixels_t drawprobe(ivec2 size, const std::function<void()>& fill, const char* atlas = "ibmpcfont",
                          cbfunc_t before = nullptr) {
    sh.init();
    fill();
    sh.uploadinstances();
    dotexturemagic();
    gr.op_attachment(GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, GL_RGBA32F);
    gr.op_target2("glissomprobe", size, 0);
    gr.op_shader(&sh.m_shader2);
    gr.op_texsmp("u_font", atlas, m_samplerwrap);
    if (before) gr.op_func(before);
    gr.op_func(submitanalyzer);
    gr.op_return();
    ombrel::g_executor.execute();
    return readback("glissomprobe");
}

// Writes a picture for a person to look at when GLISSOM_PNG_DIR is set.
void savepng(const pixels_t& px, const std::string& name);

// True when the pixel holds exactly this colour (rgb; the probe's alpha is
// what blending left and is not compared).
inline bool isrgb(const glm::vec4& p, vec3 c, float eps = 1e-4f) {
    return glm::abs(p.x - c.x) <= eps && glm::abs(p.y - c.y) <= eps && glm::abs(p.z - c.z) <= eps;
}

// Pixel (x, y) of a bottom-up readback, its centre in batcher coordinates
// (y down, divided by aspect) for a target of `size`.
inline vec2 batcherpos(int x, int y, ivec2 size, vec2 aspect) {
    const float ndcx = (x + 0.5f) / size.x * 2.0f - 1.0f;
    const float ndcy = (y + 0.5f) / size.y * 2.0f - 1.0f;
    return vec2(ndcx * aspect.x, -ndcy * aspect.y);
}

// data/zelqfont.png as the file holds it, rows from the top.
struct image_t {
    int w = 0, h = 0;
    std::vector<unsigned char> rgba;
    unsigned char red(int x, int y) const { return rgba[(size_t(y) * w + x) * 4]; }  // y from the top
};
image_t loadatlas();
