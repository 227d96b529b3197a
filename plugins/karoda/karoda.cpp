// karoda.cpp - the planet plug-in: state, start-up, per-frame recording,
// callbacks, shut-down.
//
// Index:
//   ---- module state ----
//   ---- start-up ----      mod_first: programs, triangle lists, indirbuf, leaf fields
//   ---- per frame ----     mod_run, drawplanet, makematrix
//   ---- callbacks ----     bindbuffers, dispatchlod, dispatchindir, submitplanet
//   ---- shut-down ----     mod_last
//
// Per frame the GPU runs three steps in this order, fixed by the blocks'
// op_tex names: "lodfunc_fake" (split / merge / stay into the other list),
// "indir_fake" (swap lists, write the next dispatch and this draw's counts),
// "karoda" (velocity copy, stars, planet). No count ever comes back to the CPU.

// The frame first, so that `textures` outlives everything below.
#include "assetmodule.h"

#include "karoda.h"
#include "viewercamera.h"

#include <algorithm>
#include <vector>

// ---- module state ----

shader_t m_shader1_comp;
shader_t m_shader2_comp;
shader_t m_shader2;
texture_t tex;
mat4 frame_mtx = mat4(1.0f);

glbuffer_t tribuf[4];
glbuffer_t indirbuf;
glbuffer_t leafbuf[2];
vec3 playerpos = vec3(0.0f);
int bufidx = 0;

// Uploaded to the programs, which ignore them.
float polydensitymul = 0.0f;
float heightmip = 8.0f;
float heightmip_rend = 0.0f;
// Below 0 the vertex stage morphs by distance; 0 or more fixes the ratio.
float forceratio = -1.0f;

// ---- start-up ----

void mod_first() {
    glGenTextures(1, &tex.m_tex);

    const std::vector<const char*> shader1_comp = {commonstuff, comp};
    const std::vector<const char*> shader2_comp = {commonstuff, comp2};
    const std::vector<const char*> shader2_vert = {commonstuff, vertex};
    const std::vector<const char*> nul;
    const std::vector<const char*> shader2_frag = {frag};
    m_shader1_comp.createshaders_cs(shader1_comp);
    m_shader2_comp.createshaders_cs(shader2_comp);
    m_shader2.createshaders(shader2_vert, nul, shader2_frag);

    // Every list gets the 24 roots in base order; only tribuf[0] counts them.
    {
        std::vector<uint32_t> tripreload(tribufsize / sizeof(uint32_t), 0u);
        tripreload[0] = basecount;
        for (uint32_t y = 0; y < basecount; y++) {
            tripreload[1 + 2 * y] = 1u;  // the root key
            tripreload[2 + 2 * y] = y;   // its base
        }
        for (int i = 0; i < 4; i++) {
            glGenBuffers(1, &tribuf[i].m_name);
            glBindBuffer(GL_SHADER_STORAGE_BUFFER, tribuf[i]);
            glBufferData(GL_SHADER_STORAGE_BUFFER, tribufsize, tripreload.data(), GL_STATIC_DRAW);
            if (i == 0) tripreload[0] = 0u;
        }
    }

    // 32 groups cover the roots; the draw starts at one instance until the
    // first indirect-argument step writes the real count.
    const indirectargs_t data = {32, 1, 1, 0, 3, 1, 0, 0};
    glGenBuffers(1, &indirbuf.m_name);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, indirbuf);
    glBufferData(GL_SHADER_STORAGE_BUFFER, sizeof(data), &data, GL_STATIC_DRAW);

    // The leaf fields go with the lists: tribuf[0]'s marks its 24 roots.
    {
        std::vector<uint32_t> leaves(leafbufsize / sizeof(uint32_t), 0u);
        for (uint32_t y = 0; y < basecount; y++) leaves[y * leafwordsperbase + 1] = 1u;  // key 1
        for (int i = 0; i < 2; i++) {
            glGenBuffers(1, &leafbuf[i].m_name);
            glBindBuffer(GL_SHADER_STORAGE_BUFFER, leafbuf[i]);
            glBufferData(GL_SHADER_STORAGE_BUFFER, leafbufsize, leaves.data(), GL_STATIC_DRAW);
            if (i == 0) std::fill(leaves.begin(), leaves.end(), 0u);
        }
    }
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, indirbuf);

    glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
}

// ---- per frame ----

void mod_run() {
    gr2.name("karoda", 0);
    gr2.produces("karoda", 0);
    gr2.consumes("sequence", 0);
    gr2.consumes("sunspace", 0);
    gr2.consumes("velocityeffect", 0);
    gr2.code([] { drawplanet(); });
    gr2.end();
}

// The viewer camera, the same as the starfield's.
void makematrix() {
    const vec3 fakepos = globals.getvec3("sppos");
    const vec3 faketargetpos = globals.getvec3("stppos");
    const mat4 lookmtx = viewerlookat(fakepos, faketargetpos);
    const mat4 lookmtx_inv = glm::inverse(lookmtx);
    playerpos = vec3(lookmtx_inv * vec4(0.0f, 0.0f, 0.0f, 1.0f));
    const mat4 proj_mtx = viewerprojection();
    frame_mtx = proj_mtx * lookmtx;
}

void drawplanet() {
    makematrix();

    gr.op_texsrc("lodfunc_fake", &tex);
    gr.op_shader(&m_shader1_comp);
    gr.op_manualbind();
    gr.op_func(dispatchlod);
    gr.op_return();

    gr.op_texsrc("indir_fake", &tex);
    gr.op_shader(&m_shader2_comp);
    gr.op_manualbind();
    gr.op_tex("x", "lodfunc_fake");  // no uniform "x": only orders the blocks
    gr.op_func(dispatchindir);
    gr.op_return();

    const vec2 reso = globals.getvec2("effureso");
    const ivec2 size = ivec2(int(reso.x), int(reso.y));
    gr.op_attachment(GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, GL_R11F_G11F_B10F);
    gr.op_attachment(GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, GL_DEPTH_COMPONENT);
    gr.op_target2("karoda", size, 0);
    gr.op_blitfb("velocityeffect");
    // Looked up every time: the starfield may come and go.
    cbfunc_t stars = reinterpret_cast<cbfunc_t>(globals.getptr("drawstars"));
    if (stars) stars();
    gr.op_shader(&m_shader2);
    gr.op_manualbind();
    gr.op_tex("x", "indir_fake");  // only orders the blocks
    gr.op_func(submitplanet);
    gr.op_return();
}

// ---- callbacks ----

void bindbuffers() {
    const int bufidx2 = (bufidx + 1) % 2;
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, binding_tris1, tribuf[bufidx]);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, binding_tris2, tribuf[bufidx2]);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, binding_draw, tribuf[2]);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, binding_lod, tribuf[3]);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, binding_leaves1, leafbuf[bufidx]);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, binding_leaves2, leafbuf[bufidx2]);
}

void dispatchlod() {
    bindbuffers();
    glUniform1f(m_shader1_comp.uniform("u_polydensitymul"), polydensitymul);
    glUniform1f(m_shader1_comp.uniform("u_heightmip"), heightmip);
    glUniform3fv(m_shader1_comp.uniform("u_playerpos"), 1, &playerpos.x);
    // The output list's leaf field starts empty; the step marks what it writes.
    glClearNamedBufferData(leafbuf[(bufidx + 1) % 2], GL_R32UI, GL_RED_INTEGER, GL_UNSIGNED_INT, nullptr);
    glBindBuffer(GL_DISPATCH_INDIRECT_BUFFER, indirbuf);
    glMemoryBarrier(GL_ALL_BARRIER_BITS);
    glDispatchComputeIndirect(0);
    glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT | GL_ATOMIC_COUNTER_BARRIER_BIT);
    glBindBuffer(GL_DISPATCH_INDIRECT_BUFFER, 0);
}

void dispatchindir() {
    bufidx = (bufidx + 1) % 2;
    bindbuffers();
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, binding_indirect, indirbuf);
    glMemoryBarrier(GL_ALL_BARRIER_BITS);
    glDispatchCompute(1, 1, 1);
    glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT | GL_ATOMIC_COUNTER_BARRIER_BIT | GL_COMMAND_BARRIER_BIT);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, binding_indirect, 0);
}

void submitplanet() {
    glUniform3fv(m_shader2.uniform("u_playerpos"), 1, &playerpos.x);
    glUniform1f(m_shader2.uniform("u_heightmip"), heightmip);
    glUniform1f(m_shader2.uniform("u_heightmip_rend"), heightmip_rend);
    glUniform1f(m_shader2.uniform("u_polydensitymul"), polydensitymul);
    glUniform1f(m_shader2.uniform("u_forceratio"), forceratio);
    bindbuffers();
    glBindVertexArray(gr.m_emptyvao);
    glBindBuffer(GL_DRAW_INDIRECT_BUFFER, indirbuf);
    glEnable(GL_DEPTH_TEST);
    glUniformMatrix4fv(m_shader2.uniform("u_mtx"), 1, GL_FALSE, &frame_mtx[0][0]);
    glMemoryBarrier(GL_ALL_BARRIER_BITS);
    glDrawArraysIndirect(GL_TRIANGLES, reinterpret_cast<const void*>(uintptr_t(16)));
    glDisable(GL_DEPTH_TEST);
    glBindBuffer(GL_DRAW_INDIRECT_BUFFER, 0);
}

// ---- shut-down ----

// The plug-in deletes nothing: the programs, tex and the buffers are still
// valid until unload, where their destructors release them.
void mod_last() {}
