// testplugin - a small plug-in that drives the frame end to end for the
// host's tests. It reports what it sees through keys of `globals`.
//
// Targets, recorded in this order each frame:
//   "testb"  32x18 (or "test.size"), blits "testa" (so it must run after it)
//   "testa"  output size, 8 samples asked, one full-screen triangle of colour
//            "test.color" drawn by its callback, then what "test.lend"
//            (testlender) records, when it is published
//
// At the end of the runs "test.swap1" and "test.swap2" (counted from 1), the
// file that $OMBREL_TEST_SWAP names trades places with FILE.swap: a data file
// that changes while the show runs, at frames the tests choose.
#include "assetmodule.h"

#include "fullscreen.h"
#include "host/testhooks.h"

#include <cstdio>
#include <cstdlib>
#include <string>

// Counts the frame's callbacks, so that the tests can see their order.
static float s_calls = 0.0f;

// Destroyed at unload before `textures`: reports what it can still see.
struct unloadwatch_t {
    ~unloadwatch_t() {
        globals.setf("test.dtor.recs", float(textures.size()));
        globals.setf("test.dtor.named", float(ombrel_named_textures_destroyed()));
    }
};
static unloadwatch_t watch;

static shader_t m_shader1;

static const char* const fill_fs = R"(
GLBEGIN
uniform vec4 u_color;
out vec4 FragColor;
void main() { FragColor = u_color; }
GLEND
)";

static const char* const broken_fs = R"(
GLBEGIN
void main() { this is not glsl; }
GLEND
)";

static void setupa() {
    globals.setf("test.a", ++s_calls);
    const glm::vec3 c = globals.getvec3("test.color");
    glUniform4f(GLint(gr.m_curprogram->uniform("u_color")), c.x, c.y, c.z, 1.0f);
    if (globals.getf("test.depth") != 0.0f) glEnable(GL_DEPTH_TEST);
}

static void unsetupa() { glDisable(GL_DEPTH_TEST); }

static void setupb() { globals.setf("test.b", ++s_calls); }

static void drawtest() {
    const ivec2 asked = ivec2(globals.getvec2("test.size"));  // (0, 0) unless set
    gr.op_attachment(GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, GL_RGBA16F);
    gr.op_target2("testb", asked.x > 0 ? asked : ivec2(32, 18), 0);
    gr.op_blitfb("testa");
    gr.op_func(setupb);
    gr.op_return();

    gr.op_attachment(GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, GL_RGBA16F);
    gr.op_attachment(GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, GL_DEPTH_COMPONENT);
    gr.op_target2("testa", ivec2(0, 0), 8);
    gr.op_shader(&m_shader1);
    gr.op_tex("u_image", "testimage");
    gr.op_func(setupa);
    if (globals.getf("test.skip") == 0.0f) gr.op_render(GL_TRIANGLES, 3, 0);
    gr.op_func(unsetupa);
    // testlender's draw, when it is loaded, joins "testa" on top.
    if (auto lend = reinterpret_cast<cbfunc_t>(globals.getptr("test.lend"))) lend();
    gr.op_return();
}

static int s_runs = 0;

void mod_first() {
    s_runs = 0;
    globals.addptr("test.inst", m_instancedata);
    m_shader1.createshaders(fullscreen_vs, nullptr, globals.getf("test.badshader") != 0.0f ? broken_fs : fill_fs);
    loadtex(TESTPLUGIN_IMAGE, "testimage");
    loadtex(globals.getf("test.missing") != 0.0f ? "missing/nothing.png" : TESTPLUGIN_IMAGE, "missing");
    gentex(7, ivec2(16, 16), "testnoise");
    globals.setf("test.first.recs", float(textures.size()));
}

static void swapfile() {
    const char* file = getenv("OMBREL_TEST_SWAP");
    if (!file) return;
    const std::string path = file, other = path + ".swap", aside = path + ".aside";
    if (rename(path.c_str(), aside.c_str()) != 0 || rename(other.c_str(), path.c_str()) != 0 ||
        rename(aside.c_str(), other.c_str()) != 0)
        perror(("testplugin: cannot swap " + path).c_str());
}

void mod_run() {
    globals.addptr("test.inst.run", m_instancedata);
    s_runs++;
    if (float(s_runs) == globals.getf("test.swap1") || float(s_runs) == globals.getf("test.swap2")) swapfile();
    gr2.name("testplugin", 0);
    gr2.produces("testplugin", 0);
    gr2.consumes("sequence", 0);
    gr2.code(drawtest);
    gr2.end();
}

void mod_last() {
    globals.addptr("test.inst.last", m_instancedata);
    float live = 0;
    for (const texture_t& t : textures) live += t.m_tex != 0 ? 1.0f : 0.0f;
    globals.setf("test.last.live", live);
    globals.setf("test.last.recs", float(textures.size()));
}
