// executor.cpp - runs gr's recording once a frame: cuts it into targets,
// orders them, and executes each with its framebuffer and bindings.
//
// Index:
//   [grouping]    targets(): the recording cut into targets
//   [ordering]    executionorder(): each target after what it names
//   [execution]   execute(): framebuffers, bindings, draws and callbacks
#include "host/executor.h"

#include "notes.h"

namespace ombrel {

OMBREL_API executor_t g_executor;

// ---- [grouping] ----

static bool opens(optype_t t) { return t == OP_TARGET || t == OP_TARGET2 || t == OP_TEXSRC; }

std::vector<executor_t::target_t> executor_t::targets() const {
    std::vector<target_t> groups;
    findtargets(&groups);
    return groups;
}

// Fills `groups` in place: the entries (and their names' storage) of the
// frame before are reused.
void executor_t::findtargets(std::vector<target_t>* groups) const {
    size_t n = 0;
    bool open = false;
    int attachments = -1;  // first of the attachments waiting for an op_target2
    for (int i = 0; i < int(gr.m_ops.size()); i++) {
        const op_t& op = gr.m_ops[size_t(i)];
        if (opens(op.type)) {
            if (open) (*groups)[n - 1].last = i - 1;  // an unclosed target ends here
            if (n == groups->size()) groups->emplace_back();
            target_t& g = (*groups)[n++];
            g.name = op.name;
            g.first = op.type == OP_TARGET2 && attachments >= 0 ? attachments : i;
            g.last = int(gr.m_ops.size()) - 1;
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

std::vector<int> executor_t::executionorder(const std::vector<target_t>& groups) {
    std::vector<int> order;
    findorder(groups, &order);
    return order;
}

// The first target that provides `name`; -1 when none does.
static int provider(const std::vector<executor_t::target_t>& groups, const std::string& name) {
    for (size_t g = 0; g < groups.size(); g++)
        if (groups[g].name == name) return int(g);
    return -1;
}

void executor_t::findorder(const std::vector<target_t>& groups, std::vector<int>* order) {
    const int n = int(groups.size());
    m_needs.clear();
    m_needsfirst.clear();
    for (int g = 0; g < n; g++) {
        m_needsfirst.push_back(int(m_needs.size()));
        for (int i = groups[size_t(g)].first; i <= groups[size_t(g)].last; i++) {
            const op_t& op = gr.m_ops[size_t(i)];
            if (op.type != OP_TEX && op.type != OP_TEXSMP && op.type != OP_BLITFB) continue;
            const int p = provider(groups, op.source);
            if (p < 0)
                ombrel_warnonce("\"" + groups[size_t(g)].name + "\" reads \"" + op.source +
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
            ombrel_warnonce("the targets " + names + " read each other in a cycle; they run in recorded order");
            for (int g = 0; g < n && pick < 0; g++)
                if (!m_done[size_t(g)]) pick = g;
        }
        m_done[size_t(pick)] = 1;
        order->push_back(pick);
    }
}

// ---- [execution] ----

framebuffer_t* executor_t::findframebuffer(const std::string& name) {
    for (const namedfb_t& f : m_fbs)
        if (f.name == name) return f.fb.get();
    return nullptr;
}

framebuffer_t* executor_t::framebuffer(const std::string& name) {
    framebuffer_t* fb = findframebuffer(name);
    return fb && fb->m_complete ? fb : nullptr;
}

std::vector<std::string> executor_t::framebuffernames() const {
    std::vector<std::string> names;
    for (const namedfb_t& f : m_fbs)
        if (f.fb->m_complete) names.push_back(f.name);
    return names;
}

static bool linked(const shader_t* s) { return s && s->linked(); }

// The attachments a target asks for: op_target's fixed pair, or the
// op_attachment records before its op_target2.
const std::vector<attachment_t>& executor_t::attachmentsof(const target_t& g, int openindex) {
    const op_t& open = gr.m_ops[size_t(openindex)];
    m_attachments.clear();
    if (open.type == OP_TARGET) {
        m_attachments.push_back({GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, open.format});
        m_attachments.push_back({GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, GL_DEPTH_COMPONENT24});
        return m_attachments;
    }
    for (int i = g.first; i < openindex; i++) m_attachments.push_back(gr.m_ops[size_t(i)].attachment);
    if (m_attachments.empty()) {
        ombrel_warnonce("\"" + g.name + "\" opens with no attachment; it gets one RGBA16F colour texture");
        m_attachments.push_back({GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, GL_RGBA16F});
    }
    return m_attachments;
}

// Makes (or keeps) the target's framebuffer, clears it on its first use in
// the frame and asks for it to be bound; null when the target cannot have
// one and is to be skipped.
framebuffer_t* executor_t::bindtarget(const target_t& g, int openindex) {
    const op_t& open = gr.m_ops[size_t(openindex)];
    glm::ivec2 size = open.size;
    if (size.x == 0 && size.y == 0) size = m_defaultsize;
    if (!m_maxrenderbuffer) glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &m_maxrenderbuffer);
    const int maxsize = m_maxrenderbuffer;
    if (size.x <= 0 || size.y <= 0 || size.x > maxsize || size.y > maxsize) {
        ombrel_warnonce("\"" + g.name + "\" asks for a size of " + std::to_string(size.x) + "x" + std::to_string(size.y) +
                 " (the driver makes 1 to " + std::to_string(maxsize) + " a side); it is skipped");
        m_skippedtargets++;
        return nullptr;
    }
    framebuffer_t* fb = findframebuffer(g.name);
    if (!fb) {
        m_fbs.push_back({g.name, std::make_unique<framebuffer_t>()});
        fb = m_fbs.back().fb.get();
    }
    const int builds = fb->m_builds;
    const bool made = fb->ensure(attachmentsof(g, openindex), size, open.type == OP_TARGET2 ? open.samples : 0);
    // A framebuffer made anew deleted its old names, which OpenGL unbinds and
    // may hand out again: what the host thinks is bound no longer holds.
    if (fb->m_builds != builds) forget(&m_bound);
    if (!made) {
        // Said every frame: each frame of the run misses the target.
        fprintf(stderr, "ombrel: the framebuffer of \"%s\" cannot be made; it is skipped\n", g.name.c_str());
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

void executor_t::blit(const target_t& g, framebuffer_t* into, const std::string& source) {
    framebuffer_t* src = framebuffer(source);
    if (!into) {
        ombrel_warnonce("\"" + g.name + "\" has no framebuffer to blit \"" + source + "\" into");
    } else if (!src || !src->m_fbo) {
        ombrel_warnonce("\"" + g.name + "\" blits \"" + source + "\", which is no framebuffer target");
    } else if (into->m_samples) {
        ombrel_warnonce("\"" + g.name + "\" is multisampled and cannot take the blit of \"" + source + "\"");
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
GLuint executor_t::sourcetexture(const std::string& name) {
    const int p = provider(m_groups, name);
    if (p < 0) return 0;
    const target_t& g = m_groups[size_t(p)];
    if (!g.framebuffer) {
        // A name that was only generated, never given storage, has no
        // texture type yet and cannot be bound: such a block provides
        // ordering, not pixels. The host's own records know their type.
        const texture_t* tex = gr.m_ops[size_t(g.first)].tex;
        if (!tex || !tex->m_tex) return 0;
        return tex->m_textype || glIsTexture(tex->m_tex) ? tex->m_tex : 0;
    }
    framebuffer_t* fb = framebuffer(name);
    return fb ? fb->colortexture() : 0;
}

void executor_t::forget(bindings_t* b) {
    b->fbo = b->program = b->vao = unknown;
    b->viewport = glm::ivec2(-1);
    for (unit_t& u : b->units) u = {unknown, unknown};
}

// Wants no program, no vertex array and no texture on any unit.
void executor_t::wantnone() {
    m_want.program = m_want.vao = 0;
    m_wantvao = true;
    for (unit_t& u : m_want.units) u = {0, 0};
}

// Sends what the target wants and OpenGL does not have yet.
void executor_t::applybindings() {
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

void executor_t::runtarget(const target_t& g) {
    int openindex = g.first;
    while (gr.m_ops[size_t(openindex)].type == OP_ATTACHMENT) openindex++;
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
        const op_t& op = gr.m_ops[size_t(i)];
        switch (op.type) {
            case OP_SHADER:
                gr.m_curprogram = op.shader;
                unit = 0;
                if (linked(op.shader)) {
                    m_want.program = op.shader->m_program;
                    gr.bindbase(op.shader);
                } else {
                    m_want.program = 0;
                    ombrel_warnonce(std::string("\"") + g.name + "\" uses a program that did not build (" +
                             (op.shader && op.shader->m_debugname ? op.shader->m_debugname : "unnamed") +
                             "); its draws are skipped");
                }
                break;
            case OP_TEX:
            case OP_TEXSMP: {
                if (size_t(unit) >= m_want.units.size()) m_want.units.resize(size_t(unit) + 1, {0, 0});
                m_want.units[size_t(unit)] = {sourcetexture(op.source), op.sampler};
                const GLint location = linked(gr.m_curprogram) ? GLint(gr.m_curprogram->uniform(op.name.c_str())) : -1;
                if (location >= 0) glProgramUniform1i(gr.m_curprogram->m_program, location, unit);
                unit++;
                break;
            }
            case OP_BLITFB:
                blit(g, fb, op.source);
                break;
            case OP_RENDER:
                if (linked(gr.m_curprogram) && op.count > 0) {
                    m_want.vao = op.vao ? op.vao : gr.m_emptyvao;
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
    gr.m_curprogram = nullptr;
}

void executor_t::execute() {
    if (!m_emptyvao) {
        glCreateVertexArrays(1, &m_emptyvao.m_name);
        gr.m_emptyvao = m_emptyvao;
    }
    const int set = m_executions % 2;
    if (m_timetargets) readtimers(1 - set);
    findtargets(&m_groups);
    findorder(m_groups, &m_order);
    // Plug-in code ran since the last execution and may have bound anything.
    forget(&m_bound);
    m_want.viewport = glm::ivec2(-1);
    for (int gi : m_order) {
        const target_t& g = m_groups[size_t(gi)];
        if (m_timetargets) starttimer(set, gi);
        runtarget(g);
        if (m_timetargets) stoptimer(set);
    }
    // The frame ends with the default bindings.
    m_want.fbo = 0;
    m_want.viewport = glm::ivec2(-1);
    wantnone();
    applybindings();
    gr.m_ops.clear();
    m_executions++;
}

// Starts timing the target m_groups[group] with the next timer of `set`.
void executor_t::starttimer(int set, int group) {
    if (m_timersused[set] == m_timers[set].size()) m_timers[set].emplace_back();
    timer_t& t = m_timers[set][m_timersused[set]++];
    if (!t.begin) {
        glCreateQueries(GL_TIMESTAMP, 1, &t.begin.m_name);
        glCreateQueries(GL_TIMESTAMP, 1, &t.end.m_name);
    }
    const std::string& name = m_groups[size_t(group)].name;
    int occurrence = 0;
    for (int g = 0; g < group; g++) occurrence += m_groups[size_t(g)].name == name;
    t.target = -1;
    for (size_t k = 0; k < m_gputimes.size() && t.target < 0; k++)
        if (m_gputimes[k].occurrence == occurrence && m_gputimes[k].target == name) t.target = int(k);
    if (t.target < 0) {
        t.target = int(m_gputimes.size());
        const std::string shown = occurrence ? name + " #" + std::to_string(occurrence + 1) : name;
        m_gputimes.push_back({shown, 0.0, 0, name, occurrence});
    }
    glQueryCounter(t.begin, GL_TIMESTAMP);
}

const std::vector<executor_t::gputime_t>& executor_t::gputimes() {
    if (m_executions > 0) readtimers((m_executions - 1) % 2);
    return m_gputimes;
}

void executor_t::stoptimer(int set) { glQueryCounter(m_timers[set][m_timersused[set] - 1].end, GL_TIMESTAMP); }

// Adds up the timers of `set`, which are about to be reused: a frame late,
// so the GPU has as good as always finished them and the read seldom waits.
void executor_t::readtimers(int set) {
    for (size_t i = 0; i < m_timersused[set]; i++) {
        const timer_t& t = m_timers[set][i];
        GLuint64 begin = 0, end = 0;
        glGetQueryObjectui64v(t.begin, GL_QUERY_RESULT, &begin);
        glGetQueryObjectui64v(t.end, GL_QUERY_RESULT, &end);
        if (end < begin) continue;
        m_gputimes[size_t(t.target)].totalms += double(end - begin) * 1e-6;
        m_gputimes[size_t(t.target)].frames++;
    }
    m_timersused[set] = 0;
}

void executor_t::discardwhere(const std::function<bool(const op_t&)>& refers) {
    std::vector<op_t> kept;
    const std::vector<target_t> groups = targets();
    size_t gi = 0;
    bool undershader = false;  // after a dropped op_shader, until the next op_shader
    for (int i = 0; i < int(gr.m_ops.size()); i++) {
        const op_t& op = gr.m_ops[size_t(i)];
        while (gi < groups.size() && groups[gi].last < i) gi++;
        const bool ingroup = gi < groups.size() && groups[gi].first <= i;
        if (ingroup && i == groups[gi].first) {
            undershader = false;
            bool opening = false;  // the target's own framebuffer or texture refers
            for (int j = groups[gi].first; j <= groups[gi].last && !opening; j++) {
                opening = refers(gr.m_ops[size_t(j)]);
                if (opens(gr.m_ops[size_t(j)].type)) break;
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
    gr.m_ops.swap(kept);
}

void executor_t::release() {
    m_fbs.clear();
    m_emptyvao.release();
    gr.m_emptyvao = 0;
    for (std::vector<timer_t>& timers : m_timers) timers.clear();
    m_timersused[0] = m_timersused[1] = 0;
    m_gputimes.clear();
    m_maxrenderbuffer = 0;
    gr.m_ops.clear();
}

}  // namespace ombrel
