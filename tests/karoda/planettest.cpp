/*
 * Drives the planet plug-in by hand and measures what its GPU stages produce. A test starts with
 * restartplanet, which leaves bufidx at 0, then advances with planetframe or computesteps, or
 * plants its own list with seedlist. Lists move as a count word followed by key and base records,
 * and the tree builders here make such lists on the CPU. Probes and the captured vertex stage run
 * in programs of their own, and the seam and crack counters work on the captured vertices. The
 * tests share the plug-in's global buffers, so the order of calls matters.
 */
#include "planettest.h"

#include "capture.h"

#include "module.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_map>
#include <set>
#include <string>

// ---- the plug-in ----

static storage_t instancestore;

void restartplanet(storage_t* store) {
    testhost();
    resethoststate();
    // The objects go only at unload; a restarted plug-in must not keep
    // piling up 128 MiB per test when tests share a process.
    for (glbuffer_t& b : tribuf) b.release();
    for (glbuffer_t& b : leafbuf) b.release();
    indirbuf.release();
    tex.cleanup();
    bufidx = 0;
    // A null store falls back to the static one above. planetframe passes that static store to
    // run, whatever was passed here.
    first(store ? store : &instancestore);
}

// Frame number and time are set before run, so that run, recording and execution see the same
// values. Without run, the host still records and executes a frame.
void planetframe(int frame, float time, bool withrun) {
    g_frame = frame;
    g_frametime = time;
    if (withrun) run(&instancestore);
    testhost().record();
    testhost().execute();
}

void computesteps(int frame) {
    g_frame = frame;
    g_frametime = 0.0f;
    makematrix();
    glUseProgram(m_shader1_comp.m_program);
    gr.bindbase(&m_shader1_comp);
    // A dispatch uses the program and bindings current at that moment, so each step binds its own
    // just before its callback. The level-of-detail step goes first, then the indirect step.
    dispatchlod();
    glUseProgram(m_shader2_comp.m_program);
    gr.bindbase(&m_shader2_comp);
    dispatchindir();
    glUseProgram(0);
}

// ---- buffers ----

std::vector<uint32_t> readwords(GLuint buf, size_t first, size_t count) {
    std::vector<uint32_t> words(count);
    // Shader writes are not sure to show in a buffer read-back until this barrier has been issued;
    // without it the words could be stale.
    glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
    glGetNamedBufferSubData(buf, GLintptr(first * 4), GLsizeiptr(count * 4), words.data());
    return words;
}

void writewords(GLuint buf, size_t first, const std::vector<uint32_t>& words) {
    glNamedBufferSubData(buf, GLintptr(first * 4), GLsizeiptr(words.size() * 4), words.data());
}

std::vector<tridata_t> readlist(GLuint buf) {
    // The count word is clamped so that a counter beyond tricapacity cannot ask for records past
    // the list. The barrier inside readwords also covers the record read below, which starts at
    // byte 4, after the count.
    const uint32_t count = std::min(readwords(buf, 0, 1)[0], tricapacity);
    std::vector<tridata_t> tris(count);
    if (count) glGetNamedBufferSubData(buf, 4, GLsizeiptr(count * sizeof(tridata_t)), tris.data());
    return tris;
}

void seedlist(const std::vector<tridata_t>& tris) {
    // bufidx picks one of the first two lists as input and the other as output: 0 reads list 0 and
    // writes list 1, and 1 the reverse.
    const GLuint in = tribuf[bufidx], out = tribuf[(bufidx + 1) % 2];
    const uint32_t count = uint32_t(tris.size());
    glNamedBufferSubData(in, 0, 4, &count);
    if (count) glNamedBufferSubData(in, 4, GLsizeiptr(count * sizeof(tridata_t)), tris.data());
    // Rounded up to groups of 64 records: 0 records give 0 groups, 64 give 1 and 65 give 2.
    const uint32_t zero = 0, groups = (count + 63) / 64;
    // Only the count is cleared; old records stay behind it, but a count of 0 makes readlist
    // return none of them.
    glNamedBufferSubData(out, 0, 4, &zero);
    glNamedBufferSubData(indirbuf, 0, 4, &groups);
    writewords(leafbuf[bufidx], 0, leafwords(tris));
}

// One word per possible node, at base * leafwordsperbase + key, so key 5 of base 2 sets word 2 *
// leafwordsperbase + 5. Records whose key or base is out of range are skipped, which keeps the
// index within the field.
std::vector<uint32_t> leafwords(const std::vector<tridata_t>& tris) {
    std::vector<uint32_t> words(leafbufsize / 4, 0u);
    for (const tridata_t& t : tris)
        if (t.key < (2u << maxlevel) && t.aux < basecount)
            words[t.aux * leafwordsperbase + t.key] = 1u;
    return words;
}

indirectargs_t readindirect() {
    indirectargs_t args;
    glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
    glGetNamedBufferSubData(indirbuf, 0, sizeof(args), &args);
    return args;
}

// Keys of level n run from 2^n to 2^(n+1) - 1, so level 2 gives keys 4 to 7 for each base, base by
// base.
std::vector<tridata_t> uniformtree(uint32_t level) {
    std::vector<tridata_t> tris;
    for (uint32_t b = 0; b < basecount; b++)
        for (uint32_t k = 1u << level; k < (2u << level); k++) tris.push_back({k, b});
    return tris;
}

// Splits the leaf t together with the node across its split edge, so that no corner is left
// hanging. The node t must be a leaf. If its partner is missing, the partner's parent is still
// unsplit and is split first; each recursion therefore goes one level coarser and ends at the
// roots at the latest.
static void forcesplit(std::set<twin::node_t>& leaves, twin::node_t t) {
    const twin::node_t across = twin::splitneighbour(t);
    if (!leaves.count(across)) forcesplit(leaves, {across.first, across.second >> 1});
    for (const twin::node_t& n : {t, across}) {
        leaves.erase(n);
        // The children of key k are 2k and 2k + 1: key 5 gives 10 and 11.
        leaves.insert({n.first, n.second << 1});
        leaves.insert({n.first, n.second << 1 | 1u});
    }
}

std::vector<tridata_t> conformingtree(const std::vector<tridata_t>& nodes) {
    std::set<twin::node_t> leaves;
    for (uint32_t b = 0; b < basecount; b++) leaves.insert({b, 1u});
    // Walks from the root down to the node's parent and splits each ancestor that is still a leaf.
    // Key 13 visits 1, 3 and 6, after which 13 exists. An ancestor split earlier, perhaps by a
    // neighbour, is passed over. Key 0 has level -1 as an int, so it adds nothing.
    for (const tridata_t& n : nodes)
        for (int up = int(twin::keyLevel(n.key)); up > 0; up--)
            if (leaves.count({n.aux, n.key >> up})) forcesplit(leaves, {n.aux, n.key >> up});
    std::vector<tridata_t> tris;
    // Nodes are (base, key) but records are (key, base), hence the swap. The set's order makes the
    // list sorted by base, then key.
    for (const twin::node_t& n : leaves) tris.push_back({n.second, n.first});
    return tris;
}

bool ispartition(const std::vector<tridata_t>& tris, std::string* why) {
    // Each key covers a range of the level-14 descendants of its base.
    std::map<uint32_t, std::vector<std::pair<uint32_t, uint32_t>>> ranges;
    for (const tridata_t& t : tris) {
        if (t.aux >= basecount || t.key == 0 || twin::keyLevel(t.key) > maxlevel) {
            *why = "record (" + std::to_string(t.key) + ", " + std::to_string(t.aux) + ") is no tree node";
            return false;
        }
        // A key of level n stands for 2^(maxlevel - n) deepest descendants. With 14 as the deepest
        // level, key 5 is of level 2, shifts by 12 and covers 20480 up to but not including 24576.
        const uint32_t shift = maxlevel - twin::keyLevel(t.key);
        ranges[t.aux].push_back({t.key << shift, (t.key + 1) << shift});
    }
    // Goes over the bases rather than the map's entries, so a base without records is caught too:
    // its range list is empty and next never leaves the start.
    for (uint32_t b = 0; b < basecount; b++) {
        auto& r = ranges[b];
        std::sort(r.begin(), r.end());
        uint32_t next = 1u << maxlevel;
        // In sorted order each range must begin exactly where the last one ended. A later start is
        // a gap; an earlier one is a duplicate or a key lying under another.
        for (const auto& range : r) {
            if (range.first != next) {
                *why = "base " + std::to_string(b) + ": gap or overlap at " + std::to_string(range.first);
                return false;
            }
            next = range.second;
        }
        if (next != (2u << maxlevel)) {
            *why = "base " + std::to_string(b) + " is not covered";
            return false;
        }
    }
    return true;
}

// ---- the prelude on the GPU ----

static const char* const probe_cs = R"(
GLBEGIN
layout(local_size_x = 1) in;
struct probe_t { uint base; uint key; float dist; float pad; vec4 point; vec4 levels; };
struct answer_t { vec4 tri[3]; vec4 pos; uvec4 keys; vec4 xform[3]; vec4 misc; uvec4 ints; };
layout(std430, binding = 0) readonly buffer probes { probe_t q[]; };
layout(std430, binding = 1) writeonly buffer answers { answer_t a[]; };
void main() {
    uint i = gl_GlobalInvocationID.x;
    probe_t p = q[i];
    vec3 tri[3];
    getkeytri(p.base, p.key, tri);
    for (int k = 0; k < 3; k++) a[i].tri[k] = vec4(tri[k], 0.0);
    vec3 g = getpos(p.point.xyz);
    a[i].pos = vec4(g, length(g));
    uint ch[2];
    childrenKeys(p.key, ch);
    a[i].keys = uvec4(keyLevel(p.key), parentKey(p.key), ch[0], ch[1]);
    mat3 m = keyToXform(p.key);
    for (int k = 0; k < 3; k++) a[i].xform[k] = vec4(m[k], 0.0);
    a[i].misc = vec4(disttolevel(p.dist), 0.0, 0.0, 0.0);
    tridata_t rec = tridata_t(0u, 0u);
    tridata_setkey(rec, p.key);
    tridata_setbase(rec, p.base);
    a[i].ints = uvec4(lodentry(p.levels.x, p.levels.y), tridata_getkey(rec), tridata_getbase(rec), 0u);
}
GLEND
)";

std::vector<answer_t> runprobes(const std::vector<probe_t>& probes, float time) {
    static shader_t program;
    // Built on the first call and kept for later ones. A failed build is reported, but does not
    // stop the function.
    if (!program.m_program) {
        EXPECT_TRUE(program.createshaders_cs({commonstuff, probe_cs}));
    }
    GLuint bufs[2];
    glCreateBuffers(2, bufs);
    // The structs are copied byte for byte, so their layout must match the std430 blocks in the
    // shader; the header's static asserts guard the C++ side.
    glNamedBufferData(bufs[0], GLsizeiptr(probes.size() * sizeof(probe_t)), probes.data(), GL_STATIC_DRAW);
    glNamedBufferData(bufs[1], GLsizeiptr(probes.size() * sizeof(answer_t)), nullptr, GL_STATIC_READ);
    glUseProgram(program.m_program);
    // glUniform1f acts on the current program, so it has to follow glUseProgram.
    glUniform1f(program.uniform("u_time"), time);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, bufs[0]);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 1, bufs[1]);
    // One group of one invocation per probe, so answer i belongs to probe i. The number of probes
    // must stay within GL's work group limit, which is at least 65535.
    glDispatchCompute(GLuint(probes.size()), 1, 1);
    glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
    std::vector<answer_t> answers(probes.size());
    glGetNamedBufferSubData(bufs[1], 0, GLsizeiptr(answers.size() * sizeof(answer_t)), answers.data());
    glUseProgram(0);
    glDeleteBuffers(2, bufs);
    return answers;
}

probe_t keyprobe(uint32_t base, uint32_t key) {
    probe_t p = {};
    p.base = base;
    p.key = key;
    // The shader evaluates getpos for every probe, even one made for its key; this gives it a
    // direction of non-zero length.
    p.point = vec4(0, 1, 0, 0);
    return p;
}

// Base and key stay 0, and key 0 is no tree node, so only the position in the answer is
// meaningful.
probe_t pointprobe(vec3 point) {
    probe_t p = {};
    p.point = vec4(point, 0.0f);
    return p;
}

std::vector<vec3> gpugetpos(const std::vector<vec3>& points, float time) {
    std::vector<probe_t> probes;
    for (const vec3& p : points) probes.push_back(pointprobe(p));
    std::vector<vec3> out;
    for (const answer_t& a : runprobes(probes, time)) out.push_back(vec3(a.pos));
    return out;
}

// ---- the vertex stage, captured ----

std::vector<tfvertex_t> capture(const std::vector<tridata_t>& tris, const drawcase_t& c) {
    // The output names are in the order of tfvertex_t's fields, because the feedback is
    // interleaved into that struct.
    static const GLuint prog = tfprogram(shader_source({commonstuff, vertex}), {"gl_Position", "v_col", "v_nor", "v_fade"});
    GLuint list = 0;
    glCreateBuffers(1, &list);
    // A count word and two words per record, the layout the plug-in's lists have: 3 records make 7
    // words.
    std::vector<uint32_t> words(1 + 2 * tris.size());
    words[0] = uint32_t(tris.size());
    memcpy(&words[1], tris.data(), tris.size() * sizeof(tridata_t));
    glNamedBufferData(list, GLsizeiptr(words.size() * 4), words.data(), GL_STATIC_DRAW);
    glProgramUniformMatrix4fv(prog, glGetUniformLocation(prog, "u_mtx"), 1, GL_FALSE, &c.mtx[0][0]);
    glProgramUniform3fv(prog, glGetUniformLocation(prog, "u_playerpos"), 1, &c.eye.x);
    glProgramUniform1f(prog, glGetUniformLocation(prog, "u_forceratio"), c.forceratio);
    glProgramUniform1f(prog, glGetUniformLocation(prog, "u_time"), c.time);
    // Each record is one instance of three vertices, so record i lands in vertices 3i to 3i + 2.
    const std::vector<tfvertex_t> out = tfcapture<tfvertex_t>(prog, GL_TRIANGLES, tris.size() * 3, [&] {
        glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 5, list);
        glDrawArraysInstanced(GL_TRIANGLES, 0, 3, GLsizei(tris.size()));
    });
    glDeleteBuffers(1, &list);
    return out;
}

// ---- the drawn surface, measured ----

std::vector<tridata_t> drawnlist() {
    // The barrier issued by readindirect serves the record read below as well.
    const uint32_t count = readindirect().instancecount;
    std::vector<tridata_t> tris(count);
    if (count) glGetNamedBufferSubData(tribuf[2], 4, GLsizeiptr(count * sizeof(tridata_t)), tris.data());
    return tris;
}

// Welds the captured corners that lie within `eps` of each other, drops the
// triangles that collapse, and counts how often each edge is used. A pair
// just past its split draws its split point a hair (about 1e-5 here) from
// its parent's corner; far below a pixel, and welded away.
seams_t seams(const std::vector<tfvertex_t>& v, float eps) {
    std::unordered_map<int64_t, std::vector<uint32_t>> cells;
    std::vector<vec3> welded;
    // Hashes a cell to one integer. Two cells may share a hash; that only lengthens the search,
    // since weld compares real distances.
    auto cellkey = [&](glm::ivec3 c) {
        return (int64_t(c.x) * 73856093) ^ (int64_t(c.y) * 19349663) ^ (int64_t(c.z) * 83492791);
    };
    auto weld = [&](vec3 p) {
        // Cells are 4 eps wide, so points within eps of each other lie in the same cell or in
        // adjoining ones, and the 27 cells around p are enough. At eps 1e-4, x = 0.00039 falls in
        // cell 0 and 0.00041 in cell 1, yet they still meet.
        const glm::ivec3 c = glm::ivec3(glm::floor(p / (4.0f * eps)));
        for (int dx = -1; dx <= 1; dx++)
            for (int dy = -1; dy <= 1; dy++)
                for (int dz = -1; dz <= 1; dz++) {
                    auto it = cells.find(cellkey(c + glm::ivec3(dx, dy, dz)));
                    if (it == cells.end()) continue;
                    for (uint32_t id : it->second)
                        if (glm::length(welded[id] - p) <= eps) return id;
                }
        const uint32_t id = uint32_t(welded.size());
        // The first point of a weld stays its reference; later ones are measured against it and do
        // not move it.
        welded.push_back(p);
        cells[cellkey(c)].push_back(id);
        return id;
    };
    std::map<std::pair<uint32_t, uint32_t>, int> uses;
    seams_t s;
    for (size_t t = 0; t + 2 < v.size(); t += 3) {
        // Takes xyz of gl_Position without dividing by w, so eps is measured in the space the
        // capture's matrix maps to.
        const uint32_t a = weld(vec3(v[t].pos)), b = weld(vec3(v[t + 1].pos)), c = weld(vec3(v[t + 2].pos));
        if (a == b || b == c || a == c) continue;
        s.triangles++;
        // The smaller index goes first, so both directions of an edge count as the same one. In a
        // closed surface each edge is used exactly twice.
        for (auto e : {std::make_pair(a, b), std::make_pair(b, c), std::make_pair(c, a)})
            uses[{std::min(e.first, e.second), std::max(e.first, e.second)}]++;
    }
    for (const auto& u : uses) {
        if (u.second == 1) s.open++;
        if (u.second > 2) s.shared++;
    }
    return s;
}

// The captured positions have already been through the vertex stage, so they pass unchanged.
static const char* const crack_vs = R"(
GLBEGIN
layout(location = 0) in vec4 a_pos;
void main() { gl_Position = a_pos; }
GLEND
)";
static const char* const crack_fs = R"(
GLBEGIN
layout(location = 0) out vec4 FragColor;
void main() { FragColor = vec4(1.0); }
GLEND
)";

cracks_t crackpixels(const std::vector<tfvertex_t>& captured, const std::vector<tridata_t>& tris, glm::ivec2 size) {
    static shader_t program;
    if (!program.m_program) {
        EXPECT_TRUE(program.createshaders(crack_vs, nullptr, crack_fs));
    }
    std::vector<tfvertex_t> v = captured;
    for (size_t t = 0; t < tris.size() && 3 * t + 2 < v.size(); t++) {
        // Turns the triangles whose parent has an even level. Key 2 has parent 1, level 0, and is
        // swapped; key 4 has parent 2, level 1, and is not. A root has no parent and stays as it
        // is.
        const uint32_t p = tris[t].key >> 1;
        if (p != 0 && (twin::keyLevel(p) & 1) == 0) std::swap(v[3 * t + 1], v[3 * t + 2]);
    }
    GLuint rb[2], fbo = 0, vbo = 0, vao = 0;
    glCreateRenderbuffers(2, rb);
    glNamedRenderbufferStorage(rb[0], GL_R8, size.x, size.y);
    glNamedRenderbufferStorage(rb[1], GL_DEPTH24_STENCIL8, size.x, size.y);
    glCreateFramebuffers(1, &fbo);
    glNamedFramebufferRenderbuffer(fbo, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, rb[0]);
    glNamedFramebufferRenderbuffer(fbo, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, rb[1]);
    glCreateBuffers(1, &vbo);
    glNamedBufferData(vbo, GLsizeiptr(v.size() * sizeof(tfvertex_t)), v.data(), GL_STATIC_DRAW);
    glCreateVertexArrays(1, &vao);
    glVertexArrayVertexBuffer(vao, 0, vbo, 0, sizeof(tfvertex_t));
    glVertexArrayAttribFormat(vao, 0, 4, GL_FLOAT, GL_FALSE, 0);
    glVertexArrayAttribBinding(vao, 0, 0);
    glEnableVertexArrayAttrib(vao, 0);

    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glViewport(0, 0, size.x, size.y);
    const float black[4] = {0, 0, 0, 0};
    glClearNamedFramebufferfv(fbo, GL_COLOR, 0, black);
    glClearNamedFramebufferfi(fbo, GL_DEPTH_STENCIL, 0, 1.0f, 0);
    // Every layer along a ray has to reach the stencil, near or far and facing either way, so
    // neither depth nor culling may drop one.
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_CULL_FACE);
    glDisable(GL_BLEND);
    glEnable(GL_STENCIL_TEST);
    glStencilMask(0xff);
    glStencilFunc(GL_ALWAYS, 0, 0xff);
    // Front faces add one and back faces take one away, so a ray that enters and leaves ends at 0.
    // Wrapping makes the draw order irrelevant: a back face drawn first goes from 0 to 255 and the
    // front face brings it back to 0, where clamping would leave 1.
    glStencilOpSeparate(GL_FRONT, GL_KEEP, GL_KEEP, GL_INCR_WRAP);
    glStencilOpSeparate(GL_BACK, GL_KEEP, GL_KEEP, GL_DECR_WRAP);
    glUseProgram(program.m_program);
    glBindVertexArray(vao);
    glDrawArrays(GL_TRIANGLES, 0, GLsizei(v.size()));
    glDisable(GL_STENCIL_TEST);

    std::vector<uint8_t> colour(size_t(size.x) * size.y), stencil(colour.size());
    // The vectors hold rows without padding. With the default alignment of 4, a row 5 pixels wide
    // would take 8 bytes and the read would run past their end.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, size.x, size.y, GL_RED, GL_UNSIGNED_BYTE, colour.data());
    glReadPixels(0, 0, size.x, size.y, GL_STENCIL_INDEX, GL_UNSIGNED_BYTE, stencil.data());
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glBindVertexArray(0);
    glUseProgram(0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    // GL keeps an error until it is asked for, so one left by an earlier call would show up here
    // too.
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    glDeleteVertexArrays(1, &vao);
    glDeleteBuffers(1, &vbo);
    glDeleteFramebuffers(1, &fbo);
    glDeleteRenderbuffers(2, rb);

    cracks_t c;
    // Any drawn triangle leaves its pixel's colour non-zero; the stencil is non-zero only where
    // the two facings did not cancel. A crack pixel thus counts as covered as well.
    for (size_t i = 0; i < colour.size(); i++) {
        c.covered += colour[i] != 0;
        c.cracks += stencil[i] != 0;
    }
    return c;
}
