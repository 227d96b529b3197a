// glissom.cpp - the analyzer overlay: a dark panel with 40 turning segments
// between points on a sphere (floor and drop shadows), two labelled markers
// and a title, rebuilt every frame in the batcher and drawn into "glissom".
//
//   ---- module state ----
//   ---- start-up ----     mod_first: batcher, atlas, sampler, points
//   ---- per frame ----    mod_run (registration), drawanalyzer (records)
//   ---- callback ----     submitanalyzer
//   ---- shut-down ----    mod_last
#include "assetmodule.h"  // first: the texture list must outlive sh

#include "boxshape.h"

#include <glm/gtc/random.hpp>

// ---- module state ----

boxshape_t sh;
vec3 points3d[80];  // unit-sphere points, fixed at start-up
glsampler_t m_samplerwrap;

void drawanalyzer();
void submitanalyzer();

// ---- start-up ----

void mod_first() {
    sh.create();
    sh.upload();

    loadtex("data/zelqfont.png", "ibmpcfont");

    glGenSamplers(1, &m_samplerwrap.m_name);
    glSamplerParameteri(m_samplerwrap, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glSamplerParameteri(m_samplerwrap, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glSamplerParameteri(m_samplerwrap, GL_TEXTURE_WRAP_S, GL_REPEAT);
    glSamplerParameteri(m_samplerwrap, GL_TEXTURE_WRAP_T, GL_REPEAT);

    // glm draws from rand(), which nothing seeds: every start shows the same picture.
    for (int i = 0; i < 80; ++i) points3d[i] = glm::sphericalRand(1.0f);
}

// ---- per frame ----

void mod_run() {
    gr2.name("glissom", 0);
    gr2.produces("glissom", 0);
    gr2.consumes("sequence", 0);
    gr2.code(drawanalyzer);
    gr2.end();
}

// The faint square on the point, the 45-degree leg up to the knee and the
// level leg out to the anchor xt; side is -1 for a label on the left.
static vec2 drawmarker(vec2 p, float xt, float side, vec4 col) {
    const float k = glm::min(glm::abs(p.x - xt), 0.3f);
    const vec2 knee(p.x + side * k, p.y - k);
    sh.drawbox(vec2(p.x - 0.04f, p.y - 0.04f), vec2(p.x + 0.04f, p.y + 0.04f), 0.0f, vec4(1, 1, 1, 0.1f));
    sh.drawline(knee, p, 0.002f, col);
    sh.drawline(vec2(xt, knee.y), knee, 0.002f, col);
    return knee;
}

// The code function: everything comes from g_frametime and points3d, so the
// same time always gives the same records.
void drawanalyzer() {
    const float T = g_frametime;
    sh.init();

    sh.drawbox(vec2(-0.9f, -0.6f), vec2(0.9f, 0.6f), 0.0f, vec4(0.1f, 0.04f, 0.04f, 1));

    const float a = T * 0.4412f;
    const float b = T * 0.333333f;
    const mat4 rotta = glm::rotate(glm::rotate(mat4(1), a, vec3(0, 1, 0)), b, vec3(0, 0, 1));

    const mat4 lookmtx = glm::translate(mat4(1), vec3(0, 0, 10));
    const mat4 mat_project = glm::perspective(0.5f, 1.0f, 0.1f, 6000.0f) * lookmtx;

    // Clip w is -(z + 10): the divide turns the view upright for the batcher's
    // downward y. Everything sits 0.1 higher.
    vec2 points2D[80];
    vec2 points2D2[80];
    for (int i = 0; i < 80; ++i) {
        vec4 rotted = rotta * vec4(points3d[i], 1);
        const vec4 pp1 = mat_project * rotted;
        points2D[i] = vec2(pp1.x / pp1.w, pp1.y / pp1.w - 0.1f);
        rotted.y = -1.1f;  // the floor point, just under the sphere
        const vec4 pp2 = mat_project * rotted;
        points2D2[i] = vec2(pp2.x / pp2.w, pp2.y / pp2.w - 0.1f);
    }

    // Floor shadows, drop shadows, segments: one line batch, drawn back to front.
    for (int i = 0; i < 40; ++i)
        sh.drawline(points2D2[2 * i], points2D2[2 * i + 1], 0.004f, vec4(0, 0, 0, 1));
    const vec2 sho(0.01f, 0.01f);
    for (int i = 0; i < 40; ++i)
        sh.drawline(points2D[2 * i] + sho, points2D[2 * i + 1] + sho, 0.006f, vec4(0, 0, 0, 0.4f));
    for (int i = 0; i < 40; ++i)
        sh.drawline(points2D[2 * i], points2D[2 * i + 1], 0.004f, vec4(0.2f, 0.4f, 0.2f, 1));

    // Colours above 1 are meant: the target keeps floating-point colour.
    const vec4 solcol(0.3f, 1.3f, 1.9f, 1);
    const vec2 solknee = drawmarker(points2D[0], -0.5f, -1.0f, solcol);
    sh.drawtextf(vec2(-0.65f, solknee.y - 0.04f), vec2(-0.51f, solknee.y + 0.04f), solcol, "Sol");

    const vec4 artcol(1.3f, 0.2f, 1.2f, 1);
    const vec2 artknee = drawmarker(points2D[50], 0.5f, 1.0f, artcol);
    sh.drawtextf(vec2(0.51f, artknee.y - 0.04f), vec2(0.81f, artknee.y + 0.04f), artcol, "Artefact");

    // Reflection (c1 below c2: upside down, squeezed), shadow, title.
    sh.drawtextf(vec2(-0.5f, 0.52f), vec2(0.5f, 0.5f), vec4(0.5f, 0.1f, 0, 0.5f), "SPACE CURRENTS ANALYZER");
    sh.drawtextf(vec2(-0.49f, 0.41f), vec2(0.51f, 0.51f), vec4(0, 0, 0, 0.9f), "SPACE CURRENTS ANALYZER");
    sh.drawtextf(vec2(-0.5f, 0.4f), vec2(0.5f, 0.5f), vec4(0.7f, 0.01f, 0, 1), "SPACE CURRENTS ANALYZER");

    sh.uploadinstances();

    const vec2 size = globals.getvec2("effureso");
    const ivec2 effureso(int(size.x), int(size.y));  // truncated toward zero
    gr.op_attachment(GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, GL_R11F_G11F_B10F);
    gr.op_target2("glissom", effureso, 0);
    gr.op_shader(&sh.m_shader2);
    gr.op_texsmp("u_font", "ibmpcfont", m_samplerwrap);
    gr.op_func(submitanalyzer);
    gr.op_return();
}

// ---- callback ----

void submitanalyzer() { sh.submit(); }

// ---- shut-down ----

// The storage buffer, the sampler and the program stay until unload, where
// their destructors release them.
void mod_last() { sh.uncreate(); }
