// oplist.cpp - the operation list: recording, ordering and execution.
//
// Index:
//   [recording]   the op_ functions: append plain records to m_ops
//   [grouping]    targets(): the recording cut into targets
//   [ordering]    executionorder(): each target after what it names
//   [execution]   execute(): framebuffers, bindings, draws and callbacks
#include "gfxbase/oplist.h"

#include "host/host.h"
#include "hostlog.h"

#include <algorithm>
#include <cstring>

OMBREL_API ordersolver_t gr;

// ---- [recording] ----

static op_t makeop(optype_t type, int owner) {
    op_t op;
    op.type = type;
    op.owner = owner;
    return op;
}

void ordersolver_t::op_target(const char* name, glm::ivec2 size, GLuint format) {
    op_t op = makeop(OP_TARGET, m_owner);
    op.name = name;
    op.size = size;
    op.format = format;
    m_ops.push_back(op);
}

void ordersolver_t::op_attachment(GLenum attachment, GLenum kind, GLenum format) {
    op_t op = makeop(OP_ATTACHMENT, m_owner);
    op.attachment = {attachment, kind, format};
    m_ops.push_back(op);
}

void ordersolver_t::op_target2(const char* name, glm::ivec2 size, int samples) {
    op_t op = makeop(OP_TARGET2, m_owner);
    op.name = name;
    op.size = size;
    op.samples = samples;
    m_ops.push_back(op);
}

void ordersolver_t::op_texsrc(texture_t* texture) {
    op_texsrc(texture && texture->m_grname ? texture->m_grname : "", texture);
}

void ordersolver_t::op_texsrc(const char* name, texture_t* texture) {
    op_t op = makeop(OP_TEXSRC, m_owner);
    op.name = name;
    op.tex = texture;
    m_ops.push_back(op);
}

void ordersolver_t::op_shader(shader_t* shader) {
    op_t op = makeop(OP_SHADER, m_owner);
    op.shader = shader;
    m_ops.push_back(op);
}

void ordersolver_t::op_tex(const char* uniform, const char* source) { op_texsmp(uniform, source, 0); }

void ordersolver_t::op_texsmp(const char* uniform, const char* source, GLuint sampler) {
    op_t op = makeop(OP_TEX, m_owner);
    if (sampler) op.type = OP_TEXSMP;
    op.name = uniform;
    op.source = source;
    op.sampler = sampler;
    m_ops.push_back(op);
}

void ordersolver_t::op_blitfb(const char* source) {
    op_t op = makeop(OP_BLITFB, m_owner);
    op.source = source;
    m_ops.push_back(op);
}

void ordersolver_t::op_manualbind() { m_ops.push_back(makeop(OP_MANUALBIND, m_owner)); }

void ordersolver_t::op_render(GLenum mode, int count, GLuint vao) {
    op_t op = makeop(OP_RENDER, m_owner);
    op.mode = mode;
    op.count = count;
    op.vao = vao;
    m_ops.push_back(op);
}

void ordersolver_t::op_func(cbfunc_t func) {
    op_t op = makeop(OP_FUNC, m_owner);
    op.func = func;
    m_ops.push_back(op);
}

void ordersolver_t::op_return() { m_ops.push_back(makeop(OP_RETURN, m_owner)); }

void ordersolver_t::bindbase(shader_t* shader) {
    if (!shader || !shader->m_program) return;
    const GLuint p = shader->m_program;
    glProgramUniform1f(p, glGetUniformLocation(p, "u_time"), g_frametime);
    glProgramUniform1i(p, glGetUniformLocation(p, "u_frame"), g_frame);
    glProgramUniform2f(p, glGetUniformLocation(p, "u_aspect"), g_aspect.x / g_aspect.y, 1.0f);
}

void ordersolver_t::warnonce(const std::string& message) { ombrel_warnonce(message); }

// ---- [grouping] ----

static bool opens(optype_t t) { return t == OP_TARGET || t == OP_TARGET2 || t == OP_TEXSRC; }

std::vector<ordersolver_t::target_t> ordersolver_t::targets() const {
    std::vector<target_t> groups;
    bool open = false;
    int attachments = -1;  // first of the attachments waiting for an op_target2
    for (int i = 0; i < int(m_ops.size()); i++) {
        const op_t& op = m_ops[size_t(i)];
        if (opens(op.type)) {
            if (open) groups.back().last = i - 1;  // an unclosed target ends here
            target_t g;
            g.name = op.name;
            g.first = op.type == OP_TARGET2 && attachments >= 0 ? attachments : i;
            g.last = int(m_ops.size()) - 1;
            g.framebuffer = op.type != OP_TEXSRC;
            groups.push_back(g);
            open = true;
            attachments = -1;
        } else if (op.type == OP_ATTACHMENT && !open) {
            if (attachments < 0) attachments = i;
        } else if (op.type == OP_RETURN && open) {
            groups.back().last = i;
            open = false;
        }
    }
    return groups;
}

// ---- [ordering] ----

std::vector<int> ordersolver_t::executionorder(const std::vector<target_t>& groups) {
    const int n = int(groups.size());
    auto provider = [&](const std::string& name) {
        for (int g = 0; g < n; g++)
            if (groups[size_t(g)].name == name) return g;
        return -1;
    };
    std::vector<std::vector<int>> needs(static_cast<size_t>(n));
    for (int g = 0; g < n; g++) {
        for (int i = groups[size_t(g)].first; i <= groups[size_t(g)].last; i++) {
            const op_t& op = m_ops[size_t(i)];
            if (op.type != OP_TEX && op.type != OP_TEXSMP && op.type != OP_BLITFB) continue;
            const int p = provider(op.source);
            if (p < 0)
                warnonce("\"" + groups[size_t(g)].name + "\" reads \"" + op.source +
                         "\", which no target or texture provides");
            else if (p != g)
                needs[size_t(g)].push_back(p);
        }
    }
    // Kahn's order, always taking the earliest recorded target that is ready,
    // so that independent targets keep their recorded order.
    std::vector<int> order;
    std::vector<bool> done(size_t(n), false);
    while (int(order.size()) < n) {
        int pick = -1;
        for (int g = 0; g < n && pick < 0; g++) {
            if (done[size_t(g)]) continue;
            const auto& d = needs[size_t(g)];
            if (std::all_of(d.begin(), d.end(), [&](int p) { return done[size_t(p)]; })) pick = g;
        }
        if (pick < 0) {
            std::string names;
            for (int g = 0; g < n; g++)
                if (!done[size_t(g)]) names += (names.empty() ? "\"" : ", \"") + groups[size_t(g)].name + "\"";
            warnonce("the targets " + names + " read each other in a cycle; they run in recorded order");
            for (int g = 0; g < n && pick < 0; g++)
                if (!done[size_t(g)]) pick = g;
        }
        done[size_t(pick)] = true;
        order.push_back(pick);
    }
    return order;
}

// ---- [execution] ----

framebuffer_t* ordersolver_t::framebuffer(const std::string& name) {
    for (size_t i = 0; i < m_fbnames.size(); i++)
        if (m_fbnames[i] == name) return m_fbs[i];
    return nullptr;
}

static bool linked(const shader_t* s) { return s && s->linked(); }

// The attachments a target asks for: op_target's fixed pair, or the
// op_attachment records before its op_target2.
std::vector<attachment_t> ordersolver_t::attachmentsof(const target_t& g, int openindex) {
    const op_t& open = m_ops[size_t(openindex)];
    if (open.type == OP_TARGET)
        return {{GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, open.format},
                {GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, GL_DEPTH_COMPONENT24}};
    std::vector<attachment_t> attachments;
    for (int i = g.first; i < openindex; i++) attachments.push_back(m_ops[size_t(i)].attachment);
    if (attachments.empty()) {
        warnonce("\"" + g.name + "\" opens with no attachment; it gets one RGBA16F colour texture");
        attachments = {{GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, GL_RGBA16F}};
    }
    return attachments;
}

// Makes (or keeps) the target's framebuffer and binds it; null when the
// target cannot have one and is to be skipped.
framebuffer_t* ordersolver_t::bindtarget(const target_t& g, int openindex, std::vector<std::string>* cleared) {
    const op_t& open = m_ops[size_t(openindex)];
    glm::ivec2 size = open.size;
    if (size.x == 0 && size.y == 0) size = m_defaultsize;
    GLint maxsize = 0;
    glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &maxsize);
    if (size.x <= 0 || size.y <= 0 || size.x > maxsize || size.y > maxsize) {
        warnonce("\"" + g.name + "\" asks for a size of " + std::to_string(size.x) + "x" + std::to_string(size.y) +
                 " (the driver makes 1 to " + std::to_string(maxsize) + " a side); it is skipped");
        return nullptr;
    }
    framebuffer_t* fb = framebuffer(g.name);
    if (!fb) {
        fb = new framebuffer_t;
        m_fbnames.push_back(g.name);
        m_fbs.push_back(fb);
    }
    if (!fb->ensure(attachmentsof(g, openindex), size, open.type == OP_TARGET2 ? open.samples : 0)) {
        warnonce("the framebuffer of \"" + g.name + "\" cannot be made; it is skipped");
        return nullptr;
    }
    glBindFramebuffer(GL_FRAMEBUFFER, fb->m_fbo);
    glViewport(0, 0, size.x, size.y);
    // Nothing carries over between frames: each framebuffer starts every
    // frame as transparent black at the far depth.
    if (std::find(cleared->begin(), cleared->end(), g.name) == cleared->end()) {
        cleared->push_back(g.name);
        const float zero[4] = {0, 0, 0, 0};
        const float far = 1.0f;
        for (const attachment_t& a : fb->m_attachments) {
            if (a.attachment == GL_DEPTH_ATTACHMENT)
                glClearNamedFramebufferfv(fb->m_fbo, GL_DEPTH, 0, &far);
            else if (a.attachment == GL_DEPTH_STENCIL_ATTACHMENT)
                glClearNamedFramebufferfi(fb->m_fbo, GL_DEPTH_STENCIL, 0, far, 0);
            else
                glClearNamedFramebufferfv(fb->m_fbo, GL_COLOR, GLint(a.attachment - GL_COLOR_ATTACHMENT0), zero);
        }
    }
    return fb;
}

void ordersolver_t::blit(const target_t& g, framebuffer_t* into, const std::string& source) {
    framebuffer_t* src = framebuffer(source);
    if (!into) {
        warnonce("\"" + g.name + "\" has no framebuffer to blit \"" + source + "\" into");
    } else if (!src || !src->m_fbo) {
        warnonce("\"" + g.name + "\" blits \"" + source + "\", which is no framebuffer target");
    } else if (into->m_samples) {
        warnonce("\"" + g.name + "\" is multisampled and cannot take the blit of \"" + source + "\"");
    } else {
        GLuint from = src->m_fbo;
        if (src->m_samples) {
            src->colortexture();  // resolves into m_resolvefbo
            from = src->m_resolvefbo;
        }
        const glm::ivec2 s = src->m_size, d = into->m_size;
        glBlitNamedFramebuffer(from, into->m_fbo, 0, 0, s.x, s.y, 0, 0, d.x, d.y, GL_COLOR_BUFFER_BIT,
                               s == d ? GL_NEAREST : GL_LINEAR);
    }
}

// The texture that a source name stands for this frame: an announced
// texture, or a framebuffer target's colour (resolved when multisampled).
GLuint ordersolver_t::sourcetexture(const std::vector<target_t>& groups, const std::string& name) {
    for (const target_t& g : groups) {
        if (g.name != name) continue;
        if (!g.framebuffer) {
            // A name that was only generated, never given storage, has no
            // texture type yet and cannot be bound: such a block provides
            // ordering, not pixels.
            const op_t& open = m_ops[size_t(g.first)];
            return open.tex && glIsTexture(open.tex->m_tex) ? open.tex->m_tex : 0;
        }
        framebuffer_t* fb = framebuffer(name);
        return fb ? fb->colortexture() : 0;
    }
    return 0;
}

void ordersolver_t::runtarget(const std::vector<target_t>& groups, const target_t& g,
                              std::vector<std::string>* cleared) {
    int openindex = g.first;
    while (m_ops[size_t(openindex)].type == OP_ATTACHMENT) openindex++;
    framebuffer_t* fb = nullptr;
    if (g.framebuffer) {
        if (!(fb = bindtarget(g, openindex, cleared))) return;
    } else {
        glBindFramebuffer(GL_FRAMEBUFFER, 0);  // a compute-only block
    }

    int unit = 0, units = 0;  // texture units bound since the last op_shader, and in all
    for (int i = openindex + 1; i <= g.last; i++) {
        const op_t& op = m_ops[size_t(i)];
        switch (op.type) {
            case OP_SHADER:
                m_curprogram = op.shader;
                unit = 0;
                if (linked(op.shader)) {
                    glUseProgram(op.shader->m_program);
                    bindbase(op.shader);
                } else {
                    glUseProgram(0);
                    warnonce(std::string("\"") + g.name + "\" uses a program that did not build (" +
                             (op.shader && op.shader->m_debugname ? op.shader->m_debugname : "unnamed") +
                             "); its draws are skipped");
                }
                break;
            case OP_TEX:
            case OP_TEXSMP:
                glBindTextureUnit(GLuint(unit), sourcetexture(groups, op.source));
                glBindSampler(GLuint(unit), op.sampler);
                if (linked(m_curprogram)) {
                    const GLuint p = m_curprogram->m_program;
                    glProgramUniform1i(p, glGetUniformLocation(p, op.name.c_str()), unit);
                }
                units = std::max(units, ++unit);
                break;
            case OP_BLITFB:
                blit(g, fb, op.source);
                break;
            case OP_RENDER:
                if (linked(m_curprogram) && op.count > 0) {
                    glBindVertexArray(op.vao ? op.vao : m_emptyvao);
                    glDrawArrays(op.mode, 0, op.count);
                }
                break;
            case OP_FUNC:
                if (op.func) op.func();
                break;
            default:  // OP_MANUALBIND and OP_RETURN change nothing here
                break;
        }
    }

    if (fb) fb->m_resolvedirty = true;
    for (int u = 0; u < units; u++) {
        glBindTextureUnit(GLuint(u), 0);
        glBindSampler(GLuint(u), 0);
    }
    glUseProgram(0);
    glBindVertexArray(0);
    m_curprogram = nullptr;
}

void ordersolver_t::execute() {
    if (!m_emptyvao) glCreateVertexArrays(1, &m_emptyvao);
    const std::vector<target_t> groups = targets();
    std::vector<std::string> cleared;  // framebuffers already cleared this frame
    for (int gi : executionorder(groups)) runtarget(groups, groups[size_t(gi)], &cleared);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    m_ops.clear();
}

void ordersolver_t::discardwhere(const std::function<bool(const op_t&)>& refers) {
    std::vector<op_t> kept;
    const std::vector<target_t> groups = targets();
    size_t gi = 0;
    for (int i = 0; i < int(m_ops.size()); i++) {
        while (gi < groups.size() && groups[gi].last < i) gi++;
        const bool ingroup = gi < groups.size() && groups[gi].first <= i;
        if (ingroup) {
            bool touched = false;
            for (int j = groups[gi].first; j <= groups[gi].last; j++) touched |= refers(m_ops[size_t(j)]);
            if (touched) continue;
        } else if (refers(m_ops[size_t(i)])) {
            continue;
        }
        kept.push_back(m_ops[size_t(i)]);
    }
    m_ops.swap(kept);
}

void ordersolver_t::release() {
    for (framebuffer_t* fb : m_fbs) delete fb;
    m_fbs.clear();
    m_fbnames.clear();
    if (m_emptyvao) glDeleteVertexArrays(1, &m_emptyvao);
    m_emptyvao = 0;
    m_ops.clear();
}
