#include "planettest.h"

#include "capture.h"

#include "module.h"

#include <algorithm>
#include <cstring>
#include <map>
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
    first(store ? store : &instancestore);
}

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
    dispatchlod();
    glUseProgram(m_shader2_comp.m_program);
    gr.bindbase(&m_shader2_comp);
    dispatchindir();
    glUseProgram(0);
}

// ---- buffers ----

std::vector<uint32_t> readwords(GLuint buf, size_t first, size_t count) {
    std::vector<uint32_t> words(count);
    glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
    glGetNamedBufferSubData(buf, GLintptr(first * 4), GLsizeiptr(count * 4), words.data());
    return words;
}

void writewords(GLuint buf, size_t first, const std::vector<uint32_t>& words) {
    glNamedBufferSubData(buf, GLintptr(first * 4), GLsizeiptr(words.size() * 4), words.data());
}

std::vector<tridata_t> readlist(GLuint buf) {
    const uint32_t count = std::min(readwords(buf, 0, 1)[0], tricapacity);
    std::vector<tridata_t> tris(count);
    if (count) glGetNamedBufferSubData(buf, 4, GLsizeiptr(count * sizeof(tridata_t)), tris.data());
    return tris;
}

void seedlist(const std::vector<tridata_t>& tris) {
    const GLuint in = tribuf[bufidx], out = tribuf[(bufidx + 1) % 2];
    const uint32_t count = uint32_t(tris.size());
    glNamedBufferSubData(in, 0, 4, &count);
    if (count) glNamedBufferSubData(in, 4, GLsizeiptr(count * sizeof(tridata_t)), tris.data());
    const uint32_t zero = 0, groups = (count + 63) / 64;
    glNamedBufferSubData(out, 0, 4, &zero);
    glNamedBufferSubData(indirbuf, 0, 4, &groups);
    writewords(leafbuf[bufidx], 0, leafwords(tris));
}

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

std::vector<tridata_t> uniformtree(uint32_t level) {
    std::vector<tridata_t> tris;
    for (uint32_t b = 0; b < basecount; b++)
        for (uint32_t k = 1u << level; k < (2u << level); k++) tris.push_back({k, b});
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
        const uint32_t shift = maxlevel - twin::keyLevel(t.key);
        ranges[t.aux].push_back({t.key << shift, (t.key + 1) << shift});
    }
    for (uint32_t b = 0; b < basecount; b++) {
        auto& r = ranges[b];
        std::sort(r.begin(), r.end());
        uint32_t next = 1u << maxlevel;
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
    if (!program.m_program) {
        EXPECT_TRUE(program.createshaders_cs({commonstuff, probe_cs}));
    }
    GLuint bufs[2];
    glCreateBuffers(2, bufs);
    glNamedBufferData(bufs[0], GLsizeiptr(probes.size() * sizeof(probe_t)), probes.data(), GL_STATIC_DRAW);
    glNamedBufferData(bufs[1], GLsizeiptr(probes.size() * sizeof(answer_t)), nullptr, GL_STATIC_READ);
    glUseProgram(program.m_program);
    glUniform1f(program.uniform("u_time"), time);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, bufs[0]);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 1, bufs[1]);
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
    p.point = vec4(0, 1, 0, 0);
    return p;
}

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
    static const GLuint prog = tfprogram(shader_source({commonstuff, vertex}), {"gl_Position", "v_col", "v_nor", "v_fade"});
    GLuint list = 0;
    glCreateBuffers(1, &list);
    std::vector<uint32_t> words(1 + 2 * tris.size());
    words[0] = uint32_t(tris.size());
    memcpy(&words[1], tris.data(), tris.size() * sizeof(tridata_t));
    glNamedBufferData(list, GLsizeiptr(words.size() * 4), words.data(), GL_STATIC_DRAW);
    glProgramUniformMatrix4fv(prog, glGetUniformLocation(prog, "u_mtx"), 1, GL_FALSE, &c.mtx[0][0]);
    glProgramUniform3fv(prog, glGetUniformLocation(prog, "u_playerpos"), 1, &c.eye.x);
    glProgramUniform1f(prog, glGetUniformLocation(prog, "u_forceratio"), c.forceratio);
    glProgramUniform1f(prog, glGetUniformLocation(prog, "u_time"), c.time);
    const std::vector<tfvertex_t> out = tfcapture<tfvertex_t>(prog, GL_TRIANGLES, tris.size() * 3, [&] {
        glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 5, list);
        glDrawArraysInstanced(GL_TRIANGLES, 0, 3, GLsizei(tris.size()));
    });
    glDeleteBuffers(1, &list);
    return out;
}
