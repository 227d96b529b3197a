// builtins.cpp - the products the host makes itself: "sequence",
// "effutime", "mouselook" and "sunspace" (their keys are set in beginframe)
// and the target "velocityeffect".
#include "host/host.h"

#include "gfxbase/oplist.h"
#include "notes.h"
#include "ordersolver2/ordersolver2.h"
#include "renderbase/shader.h"

#include <memory>

namespace ombrel {

// "velocityeffect": the screen-space speed of a slow swirl of the whole
// picture about its centre, as a dim backdrop: red and green hold the size of
// the motion along x and y (a float target keeps no negative values here),
// blue a faint glow that grows towards the edges.
static const char* const velocity_vs = R"(
GLBEGIN
out vec2 v_ndc;
void main() {
    vec2 p = vec2(float((gl_VertexID & 1) * 4 - 1), float((gl_VertexID & 2) * 2 - 1));
    v_ndc = p;
    gl_Position = vec4(p, 0.0, 1.0);
}
GLEND
)";

static const char* const velocity_fs = R"(
GLBEGIN
in vec2 v_ndc;
out vec4 FragColor;
void main() {
    vec2 p = v_ndc * vec2(u_aspect.x, 1.0);
    vec2 swirl = vec2(-p.y, p.x) * (0.05 + 0.01 * sin(u_time * 0.7));
    FragColor = vec4(abs(swirl), 0.02 + 0.03 * length(p), 1.0);
}
GLEND
)";

static std::unique_ptr<shader_t> s_velocityprogram;

void host_t::startbuiltins() {
    for (const char* n : {"sequence", "effutime", "mouselook", "sunspace", "velocityeffect"}) ombrel_knowname(n);
    ombrel_set_loading("host");
    s_velocityprogram = std::make_unique<shader_t>();
    s_velocityprogram->createshaders(velocity_vs, nullptr, velocity_fs);
}

void host_t::stopbuiltins() {
    s_velocityprogram.reset();
}

static void recordvelocityeffect() {
    gr.op_attachment(GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, GL_R11F_G11F_B10F);
    gr.op_target2("velocityeffect", glm::ivec2(0, 0), 0);
    gr.op_shader(s_velocityprogram.get());
    gr.op_render(GL_TRIANGLES, 3, 0);
    gr.op_return();
}

static void nothing() {}

static void registerbuiltin(namehash_t name, void (*code)()) {
    gr2.name(name, 0);
    gr2.produces(name, 0);
    gr2.code(code);
    gr2.end();
}

void host_t::registerbuiltins() {
    // The products that the plug-ins consume but no plug-in makes. The keys
    // they stand for are set in beginframe, before any plug-in reads them.
    registerbuiltin("sequence", nothing);
    registerbuiltin("effutime", nothing);
    registerbuiltin("mouselook", nothing);
    registerbuiltin("sunspace", nothing);
    registerbuiltin("velocityeffect", recordvelocityeffect);
}

}  // namespace ombrel
