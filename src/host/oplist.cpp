// oplist.cpp - the operation list: recording, ordering and execution.
//
// Index:
//   [recording]   the op_ functions: append plain records to m_ops
//   [grouping]    targets(): the recording cut into targets
//   [ordering]    executionorder(): each target after what it names
//   [execution]   execute(): framebuffers, bindings, draws and callbacks
#include "gfxbase/oplist.h"

#include "host/host.h"
#include "notes.h"

#include <algorithm>
#include <cstring>

OMBREL_API ordersolver_t gr;

// ---- [recording] ----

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

void ordersolver_t::warnonce(const std::string& message) { ombrel_warnonce(message); }

// ---- [grouping] ----

static bool opens(optype_t t) { return t == OP_TARGET || t == OP_TARGET2 || t == OP_TEXSRC; }

std::vector<ordersolver_t::target_t> ordersolver_t::targets() const {
    std::vector<target_t> groups;
    findtargets(&groups);
    return groups;
}

// Fills `groups` in place: the entries (and their names' storage) of the
// frame before are reused.
void ordersolver_t::findtargets(std::vector<target_t>* groups) const {
    size_t n = 0;
    bool open = false;
    int attachments = -1;  // first of the attachments waiting for an op_target2
    for (int i = 0; i < int(m_ops.size()); i++) {
        const op_t& op = m_ops[size_t(i)];
        if (opens(op.type)) {
            if (open) (*groups)[n - 1].last = i - 1;  // an unclosed target ends here
            if (n == groups->size()) groups->emplace_back();
            target_t& g = (*groups)[n++];
            g.name = op.name;
            g.first = op.type == OP_TARGET2 && attachments >= 0 ? attachments : i;
            g.last = int(m_ops.size()) - 1;
            g.framebuffer = op.type != OP_TEXSRC;
            open = true;
            attachments = -1;
        } else if (op.type == OP_ATTACHMENT && !open) {
            if (attachments < 0) attachments = i;
        } else if (op.type == OP_RETURN && open) {
            (*groups)[n - 1].last = i;
            open = false;
        }
    }
    groups->resize(n);
}

// ---- [ordering] ----

std::vector<int> ordersolver_t::executionorder(const std::vector<target_t>& groups) {
    std::vector<int> order;
    findorder(groups, &order);
    return order;
}

// The first target that provides `name`; -1 when none does.
static int provider(const std::vector<ordersolver_t::target_t>& groups, const std::string& name) {
    for (size_t g = 0; g < groups.size(); g++)
        if (groups[g].name == name) return int(g);
    return -1;
}

void ordersolver_t::findorder(const std::vector<target_t>& groups, std::vector<int>* order) {
    const int n = int(groups.size());
    m_needs.clear();
    m_needsfirst.clear();
    for (int g = 0; g < n; g++) {
        m_needsfirst.push_back(int(m_needs.size()));
        for (int i = groups[size_t(g)].first; i <= groups[size_t(g)].last; i++) {
            const op_t& op = m_ops[size_t(i)];
            if (op.type != OP_TEX && op.type != OP_TEXSMP && op.type != OP_BLITFB) continue;
            const int p = provider(groups, op.source);
            if (p < 0)
                warnonce("\"" + groups[size_t(g)].name + "\" reads \"" + op.source +
                         "\", which no target or texture provides");
            else if (p != g)
                m_needs.push_back(p);
        }
    }
    m_needsfirst.push_back(int(m_needs.size()));
    // Kahn's order, always taking the earliest recorded target that is ready,
    // so that independent targets keep their recorded order.
    order->clear();
    m_done.assign(size_t(n), 0);
    auto ready = [&](int g) {
        for (int k = m_needsfirst[size_t(g)]; k < m_needsfirst[size_t(g) + 1]; k++)
            if (!m_done[size_t(m_needs[size_t(k)])]) return false;
        return true;
    };
    while (int(order->size()) < n) {
        int pick = -1;
        for (int g = 0; g < n && pick < 0; g++)
            if (!m_done[size_t(g)] && ready(g)) pick = g;
        if (pick < 0) {
            std::string names;
            for (int g = 0; g < n; g++)
                if (!m_done[size_t(g)]) names += (names.empty() ? "\"" : ", \"") + groups[size_t(g)].name + "\"";
            warnonce("the targets " + names + " read each other in a cycle; they run in recorded order");
            for (int g = 0; g < n && pick < 0; g++)
                if (!m_done[size_t(g)]) pick = g;
        }
        m_done[size_t(pick)] = 1;
        order->push_back(pick);
    }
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
const std::vector<attachment_t>& ordersolver_t::attachmentsof(const target_t& g, int openindex) {
    const op_t& open = m_ops[size_t(openindex)];
    m_attachments.clear();
    if (open.type == OP_TARGET) {
        m_attachments.push_back({GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, open.format});
        m_attachments.push_back({GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, GL_DEPTH_COMPONENT24});
        return m_attachments;
    }
    for (int i = g.first; i < openindex; i++) m_attachments.push_back(m_ops[size_t(i)].attachment);
    if (m_attachments.empty()) {
        warnonce("\"" + g.name + "\" opens with no attachment; it gets one RGBA16F colour texture");
        m_attachments.push_back({GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, GL_RGBA16F});
    }
    return m_attachments;
}

// Makes (or keeps) the target's framebuffer, clears it on its first use in
// the frame and asks for it to be bound; null when the target cannot have
// one and is to be skipped.
framebuffer_t* ordersolver_t::bindtarget(const target_t& g, int openindex) {
    const op_t& open = m_ops[size_t(openindex)];
    glm::ivec2 size = open.size;
    if (size.x == 0 && size.y == 0) size = m_defaultsize;
    if (!m_maxrenderbuffer) glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &m_maxrenderbuffer);
    const int maxsize = m_maxrenderbuffer;
    if (size.x <= 0 || size.y <= 0 || size.x > maxsize || size.y > maxsize) {
        warnonce("\"" + g.name + "\" asks for a size of " + std::to_string(size.x) + "x" + std::to_string(size.y) +
                 " (the driver makes 1 to " + std::to_string(maxsize) + " a side); it is skipped");
        m_skippedtargets++;
        return nullptr;
    }
    framebuffer_t* fb = framebuffer(g.name);
    if (!fb) {
        fb = new framebuffer_t;
        m_fbnames.push_back(g.name);
        m_fbs.push_back(fb);
    }
    const int builds = fb->m_builds;
    const bool made = fb->ensure(attachmentsof(g, openindex), size, open.type == OP_TARGET2 ? open.samples : 0);
    // A framebuffer made anew deleted its old names, which OpenGL unbinds and
    // may hand out again: what the host thinks is bound no longer holds.
    if (fb->m_builds != builds) forget(&m_bound);
    if (!made) {
        warnonce("the framebuffer of \"" + g.name + "\" cannot be made; it is skipped");
        m_skippedtargets++;
        return nullptr;
    }
    m_want.fbo = fb->m_fbo;
    m_want.viewport = size;
    // Nothing carries over between frames: each framebuffer starts every
    // frame as transparent black at the far depth.
    if (fb->m_clearedin != m_executions) {
        fb->m_clearedin = m_executions;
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
        const glm::ivec2 s = src->m_size, d = into->m_size;
        GLuint from = src->m_fbo;
        // A multisampled source resolves straight into a target of its size
        // and format; otherwise through its resolved copy, which scales.
        if (src->m_samples && (s != d || src->colorformat() != into->colorformat())) {
            src->colortexture();  // resolves into m_resolvefbo
            from = src->m_resolvefbo;
        }
        glBlitNamedFramebuffer(from, into->m_fbo, 0, 0, s.x, s.y, 0, 0, d.x, d.y, GL_COLOR_BUFFER_BIT,
                               s == d ? GL_NEAREST : GL_LINEAR);
    }
}

// The texture that a source name stands for this frame: an announced
// texture, or a framebuffer target's colour (resolved when multisampled).
GLuint ordersolver_t::sourcetexture(const std::string& name) {
    const int p = provider(m_groups, name);
    if (p < 0) return 0;
    const target_t& g = m_groups[size_t(p)];
    if (!g.framebuffer) {
        // A name that was only generated, never given storage, has no
        // texture type yet and cannot be bound: such a block provides
        // ordering, not pixels. The host's own records know their type.
        const texture_t* tex = m_ops[size_t(g.first)].tex;
        if (!tex || !tex->m_tex) return 0;
        return tex->m_textype || glIsTexture(tex->m_tex) ? tex->m_tex : 0;
    }
    framebuffer_t* fb = framebuffer(name);
    return fb ? fb->colortexture() : 0;
}

void ordersolver_t::forget(bindings_t* b) {
    b->fbo = b->program = b->vao = unknown;
    b->viewport = glm::ivec2(-1);
    for (unit_t& u : b->units) u = {unknown, unknown};
}

// Wants no program, no vertex array and no texture on any unit.
void ordersolver_t::wantnone() {
    m_want.program = m_want.vao = 0;
    m_wantvao = true;
    for (unit_t& u : m_want.units) u = {0, 0};
}

// Sends what the target wants and OpenGL does not have yet.
void ordersolver_t::applybindings() {
    if (m_bound.fbo != m_want.fbo) glBindFramebuffer(GL_FRAMEBUFFER, m_bound.fbo = m_want.fbo);
    if (m_want.viewport.x >= 0 && m_bound.viewport != m_want.viewport) {
        m_bound.viewport = m_want.viewport;
        glViewport(0, 0, m_want.viewport.x, m_want.viewport.y);
    }
    if (m_bound.program != m_want.program) glUseProgram(m_bound.program = m_want.program);
    if (m_wantvao && m_bound.vao != m_want.vao) glBindVertexArray(m_bound.vao = m_want.vao);
    if (m_bound.units.size() < m_want.units.size()) m_bound.units.resize(m_want.units.size(), {unknown, unknown});
    for (size_t u = 0; u < m_want.units.size(); u++) {
        unit_t& have = m_bound.units[u];
        const unit_t& want = m_want.units[u];
        if (have.tex != want.tex) glBindTextureUnit(GLuint(u), have.tex = want.tex);
        if (have.sampler != want.sampler) glBindSampler(GLuint(u), have.sampler = want.sampler);
    }
}

void ordersolver_t::runtarget(const target_t& g) {
    int openindex = g.first;
    while (m_ops[size_t(openindex)].type == OP_ATTACHMENT) openindex++;
    // What the target's draws and callbacks see until its own operations
    // say otherwise: its framebuffer (a compute-only block: none), no
    // program, no vertex array, no textures.
    wantnone();
    framebuffer_t* fb = nullptr;
    if (g.framebuffer) {
        if (!(fb = bindtarget(g, openindex))) return;
    } else {
        m_want.fbo = 0;
    }

    int unit = 0;  // texture units bound since the last op_shader
    for (int i = openindex + 1; i <= g.last; i++) {
        const op_t& op = m_ops[size_t(i)];
        switch (op.type) {
            case OP_SHADER:
                m_curprogram = op.shader;
                unit = 0;
                if (linked(op.shader)) {
                    m_want.program = op.shader->m_program;
                    bindbase(op.shader);
                } else {
                    m_want.program = 0;
                    warnonce(std::string("\"") + g.name + "\" uses a program that did not build (" +
                             (op.shader && op.shader->m_debugname ? op.shader->m_debugname : "unnamed") +
                             "); its draws are skipped");
                }
                break;
            case OP_TEX:
            case OP_TEXSMP: {
                if (size_t(unit) >= m_want.units.size()) m_want.units.resize(size_t(unit) + 1, {0, 0});
                m_want.units[size_t(unit)] = {sourcetexture(op.source), op.sampler};
                const GLint location = linked(m_curprogram) ? GLint(m_curprogram->uniform(op.name.c_str())) : -1;
                if (location >= 0) glProgramUniform1i(m_curprogram->m_program, location, unit);
                unit++;
                break;
            }
            case OP_BLITFB:
                blit(g, fb, op.source);
                break;
            case OP_RENDER:
                if (linked(m_curprogram) && op.count > 0) {
                    m_want.vao = op.vao ? op.vao : m_emptyvao;
                    m_wantvao = true;
                    applybindings();
                    glDrawArrays(op.mode, 0, op.count);
                }
                break;
            case OP_FUNC:
                if (op.func) {
                    applybindings();
                    op.func();
                    m_bound.vao = unknown;
                    m_wantvao = false;
                }
                break;
            default:  // OP_MANUALBIND and OP_RETURN change nothing here
                break;
        }
    }

    if (fb) fb->m_resolvedirty = true;
    m_curprogram = nullptr;
}

void ordersolver_t::execute() {
    if (!m_emptyvao) glCreateVertexArrays(1, &m_emptyvao);
    const int set = m_executions % 2;
    if (m_timetargets) readtimers(1 - set);
    findtargets(&m_groups);
    findorder(m_groups, &m_order);
    // Plug-in code ran since the last execution and may have bound anything.
    forget(&m_bound);
    m_want.viewport = glm::ivec2(-1);
    for (int gi : m_order) {
        const target_t& g = m_groups[size_t(gi)];
        if (m_timetargets) starttimer(set, g.name);
        runtarget(g);
        if (m_timetargets) stoptimer(set);
    }
    // The frame ends with the default bindings.
    m_want.fbo = 0;
    m_want.viewport = glm::ivec2(-1);
    wantnone();
    applybindings();
    m_ops.clear();
    m_executions++;
}

// Starts timing the target `name` with the next timer of `set`.
void ordersolver_t::starttimer(int set, const std::string& name) {
    if (m_timersused[set] == m_timers[set].size()) m_timers[set].emplace_back();
    timer_t& t = m_timers[set][m_timersused[set]++];
    if (!t.begin) {
        glCreateQueries(GL_TIMESTAMP, 1, &t.begin);
        glCreateQueries(GL_TIMESTAMP, 1, &t.end);
    }
    t.target = -1;
    for (size_t k = 0; k < m_gputimes.size() && t.target < 0; k++)
        if (m_gputimes[k].name == name) t.target = int(k);
    if (t.target < 0) {
        t.target = int(m_gputimes.size());
        m_gputimes.push_back({name, 0.0, 0});
    }
    glQueryCounter(t.begin, GL_TIMESTAMP);
}

void ordersolver_t::stoptimer(int set) { glQueryCounter(m_timers[set][m_timersused[set] - 1].end, GL_TIMESTAMP); }

// Adds up the timers of the frame before, when the GPU has finished them;
// a timer not finished yet is left out rather than waited for.
void ordersolver_t::readtimers(int set) {
    for (size_t i = 0; i < m_timersused[set]; i++) {
        const timer_t& t = m_timers[set][i];
        GLint available = 0;
        glGetQueryObjectiv(t.end, GL_QUERY_RESULT_AVAILABLE, &available);
        if (!available) continue;
        GLuint64 begin = 0, end = 0;
        glGetQueryObjectui64v(t.begin, GL_QUERY_RESULT, &begin);
        glGetQueryObjectui64v(t.end, GL_QUERY_RESULT, &end);
        if (end < begin) continue;
        m_gputimes[size_t(t.target)].totalms += double(end - begin) * 1e-6;
        m_gputimes[size_t(t.target)].frames++;
    }
    m_timersused[set] = 0;
}

void ordersolver_t::discardwhere(const std::function<bool(const op_t&)>& refers) {
    std::vector<op_t> kept;
    const std::vector<target_t> groups = targets();
    size_t gi = 0;
    bool undershader = false;  // after a dropped op_shader, until the next op_shader
    for (int i = 0; i < int(m_ops.size()); i++) {
        const op_t& op = m_ops[size_t(i)];
        while (gi < groups.size() && groups[gi].last < i) gi++;
        const bool ingroup = gi < groups.size() && groups[gi].first <= i;
        if (ingroup && i == groups[gi].first) {
            undershader = false;
            bool opening = false;  // the target's own framebuffer or texture refers
            for (int j = groups[gi].first; j <= groups[gi].last && !opening; j++) {
                opening = refers(m_ops[size_t(j)]);
                if (opens(m_ops[size_t(j)].type)) break;
            }
            if (opening) {
                i = groups[gi].last;
                continue;
            }
        }
        if (ingroup && op.type == OP_SHADER) undershader = refers(op);
        // A kept target keeps its close, whoever recorded it.
        const bool drop = ingroup ? op.type != OP_RETURN && (undershader || refers(op)) : refers(op);
        if (!drop) kept.push_back(op);
    }
    m_ops.swap(kept);
}

void ordersolver_t::release() {
    for (framebuffer_t* fb : m_fbs) delete fb;
    m_fbs.clear();
    m_fbnames.clear();
    if (m_emptyvao) glDeleteVertexArrays(1, &m_emptyvao);
    m_emptyvao = 0;
    for (std::vector<timer_t>& timers : m_timers) {
        for (timer_t& t : timers) {
            glDeleteQueries(1, &t.begin);
            glDeleteQueries(1, &t.end);
        }
        timers.clear();
    }
    m_timersused[0] = m_timersused[1] = 0;
    m_gputimes.clear();
    m_maxrenderbuffer = 0;
    m_ops.clear();
}
