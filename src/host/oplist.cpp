// oplist.cpp - the operation list's recording: the op_ functions append
// plain records to m_ops. The executor (executor.cpp) runs them.
#include "gfxbase/oplist.h"

#include "host/host.h"

OMBREL_API ordersolver_t gr;

// Each operation is built in place at the end of m_ops, whose storage is
// kept from frame to frame.
op_t& ordersolver_t::append(optype_t type) {
    op_t& op = m_ops.emplace_back();
    op.type = type;
    op.owner = m_owner;
    return op;
}

void ordersolver_t::op_target(const char* name, glm::ivec2 size, GLuint format) {
    op_t& op = append(OP_TARGET);
    op.name = name;
    op.size = size;
    op.format = format;
}

void ordersolver_t::op_attachment(GLenum attachment, GLenum kind, GLenum format) {
    append(OP_ATTACHMENT).attachment = {attachment, kind, format};
}

void ordersolver_t::op_target2(const char* name, glm::ivec2 size, int samples) {
    op_t& op = append(OP_TARGET2);
    op.name = name;
    op.size = size;
    op.samples = samples;
}

void ordersolver_t::op_texsrc(texture_t* texture) {
    op_texsrc(texture && texture->m_grname ? texture->m_grname : "", texture);
}

void ordersolver_t::op_texsrc(const char* name, texture_t* texture) {
    op_t& op = append(OP_TEXSRC);
    op.name = name;
    op.tex = texture;
}

void ordersolver_t::op_shader(shader_t* shader) { append(OP_SHADER).shader = shader; }

void ordersolver_t::op_tex(const char* uniform, const char* source) { op_texsmp(uniform, source, 0); }

void ordersolver_t::op_texsmp(const char* uniform, const char* source, GLuint sampler) {
    op_t& op = append(sampler ? OP_TEXSMP : OP_TEX);
    op.name = uniform;
    op.source = source;
    op.sampler = sampler;
}

void ordersolver_t::op_blitfb(const char* source) { append(OP_BLITFB).source = source; }

void ordersolver_t::op_manualbind() { append(OP_MANUALBIND); }

void ordersolver_t::op_render(GLenum mode, int count, GLuint vao) {
    op_t& op = append(OP_RENDER);
    op.mode = mode;
    op.count = count;
    op.vao = vao;
}

void ordersolver_t::op_func(cbfunc_t func) { append(OP_FUNC).func = func; }

void ordersolver_t::op_return() { append(OP_RETURN); }

void ordersolver_t::bindbase(shader_t* shader) {
    // Only where the program declares them: most programs read one or none.
    if (!shader || !shader->linked()) return;
    const GLuint p = shader->m_program;
    const GLint time = GLint(shader->uniform("u_time"));
    const GLint frame = GLint(shader->uniform("u_frame"));
    const GLint aspect = GLint(shader->uniform("u_aspect"));
    if (time >= 0) glProgramUniform1f(p, time, g_frametime);
    if (frame >= 0) glProgramUniform1i(p, frame, g_frame);
    if (aspect >= 0) glProgramUniform2f(p, aspect, g_aspect.x / g_aspect.y, 1.0f);
}
