// testlender - lends a drawing function, as the starfield does, for the
// host's unload tests: published under "test.lend", it records its program
// and a draw that paints the left half of the caller's open target magenta.
#include "assetmodule.h"

#include "fullscreen.h"

static shader_t m_shader1;

// The left half of a 160-pixel-wide target (the tests' output size).
static const char* const half_fs = R"(
GLBEGIN
out vec4 FragColor;
void main() {
    if (gl_FragCoord.x >= 80.0) discard;
    FragColor = vec4(1.0, 0.0, 1.0, 1.0);
}
GLEND
)";

// Joins the caller's open target; the caller closes it.
static void lend() {
    gr.op_shader(&m_shader1);
    gr.op_render(GL_TRIANGLES, 3, 0);
}

void mod_first() {
    m_shader1.createshaders(fullscreen_vs, nullptr, half_fs);
    globals.addptr("test.lend", (void*)&lend);
}

void mod_run() {}

void mod_last() { globals.addptr("test.lend", nullptr); }
