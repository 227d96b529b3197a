// testlender - lends a drawing function, as the starfield does, for the
// host's unload tests: published under "test.lend", it records its program
// and a draw that paints the left half of the caller's open target magenta.
#include "assetmodule.h"

static shader_t m_shader1;

static const char* const half_vs = R"(
GLBEGIN
out float v_x;
void main() {
    vec2 p = vec2(float((gl_VertexID & 1) * 4 - 1), float((gl_VertexID & 2) * 2 - 1));
    v_x = p.x;
    gl_Position = vec4(p, 0.5, 1.0);
}
GLEND
)";

static const char* const half_fs = R"(
GLBEGIN
in float v_x;
out vec4 FragColor;
void main() {
    if (v_x > 0.0) discard;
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
    m_shader1.createshaders(half_vs, nullptr, half_fs);
    globals.addptr("test.lend", (void*)&lend);
}

void mod_run() {}

void mod_last() { globals.addptr("test.lend", nullptr); }
