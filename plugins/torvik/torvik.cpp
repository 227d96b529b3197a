// torvik.cpp - the shaded mesh: a dodecahedron placed and turned by the
// "dode." keys, drawn into "color" with palette shading and into "velocity"
// with its screen-space motion since the previous recorded frame.
//
// Index
//   ---- shader sources ----   vert, frag (one fragment source, two programs)
//   ---- module state ----
//   ---- start-up ----         mod_first
//   ---- per frame ----        mod_run, makematrix, mouselook_makematrix,
//                              drawmesh, dologo
//   ---- callbacks ----        setupmesh, unsetupmesh
//   ---- shut-down ----        mod_last
#include "assetmodule.h"  // first: the texture list outlives every object below

#include "mesh.h"
#include "renderbase/glname.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// ---- shader sources ----

// Both programs. Vertex inputs as meshloader_t lays them out.
const char* vert = R"(
GLBEGIN
layout(location = 0) in vec3 a_pos;
layout(location = 1) in vec3 a_nor;
layout(location = 2) in vec2 a_uv;

uniform mat4 u_mat_clipfromlocal;
uniform mat4 u_mat_clipfromlocal_prev;
uniform mat4 u_mat_worldfromlocal;

out vec3 v_nor;
out vec2 v_uv;
out vec4 v_2dpos;
out vec4 v_2dpos_prev;

void main() {
    v_2dpos = u_mat_clipfromlocal * vec4(a_pos, 1.0);
    gl_Position = v_2dpos;
    v_2dpos_prev = u_mat_clipfromlocal_prev * vec4(a_pos, 1.0);
    // The placement holds no scale: this is the rotated normal.
    v_nor = mat3(u_mat_worldfromlocal) * a_nor;
    v_uv = a_uv;
}
GLEND
)";

// Both programs, after a define chunk: VELOCITY_OUTPUT writes the motion,
// anything else (COLOR_OUTPUT) the shaded colour.
const char* frag = R"(
GLBEGIN
in vec3 v_nor;
in vec2 v_uv;
in vec4 v_2dpos;
in vec4 v_2dpos_prev;

uniform sampler2D u_tex;
uniform sampler2D u_noise;
uniform int u_grad;

layout(location = 0) out vec4 FragColor;

// Four five-colour palettes, one row each.
const vec3 palettes[20] = vec3[20](
    vec3(0.541, 0.066, 0.349), vec3(0.768, 0.247, 0.329), vec3(0.921, 0.474, 0.298),
    vec3(0.988, 0.717, 0.309), vec3(0.976, 0.972, 0.443),
    vec3(0.416, 0.000, 0.184), vec3(0.647, 0.176, 0.380), vec3(0.529, 0.075, 0.275),
    vec3(0.290, 0.000, 0.125), vec3(0.161, 0.000, 0.071),
    vec3(0.263, 0.451, 0.000), vec3(0.486, 0.702, 0.188), vec3(0.369, 0.573, 0.082),
    vec3(0.180, 0.314, 0.000), vec3(0.102, 0.176, 0.000),
    vec3(0.443, 0.482, 0.000), vec3(0.706, 0.753, 0.204), vec3(0.573, 0.616, 0.090),
    vec3(0.310, 0.337, 0.000), vec3(0.173, 0.188, 0.000));

// One component of the per-frame dither offset. Only its low ten bits reach
// the texel address, so a product beyond the int range is first brought
// back into it modulo 1024; every product inside the range converts as is.
int ditheroffset(float p) {
    if (abs(p) >= 2147483648.0) p = mod(p, 1024.0);
    return int(p);
}

void main() {
    vec3 lightdir = normalize(vec3(0.0, 1.0, 0.0));

    // A palette index outside 0 to 3 falls back to palette 0.
    int row = (u_grad >= 0 && u_grad <= 3) ? u_grad : 0;
    vec3 grad[5];
    for (int i = 0; i < 5; i++) grad[i] = palettes[row * 5 + i];

    float cv = pow(texture(u_tex, v_uv).r, 1.0 / 2.2);
    cv = cv * cv;

    float v = 1.0 - clamp(dot(lightdir, v_nor), 0.0, 1.0);
    // v lies in [0, 1]; the lower bound only guards a non-number normal.
    int v2int = clamp(int(floor(4.0 * v)), 0, 3);
    vec3 c = mix(grad[v2int], grad[v2int + 1], fract(4.0 * v));

    c = c * 0.04;
    c = c * cv;

    ivec2 off = ivec2(ditheroffset(float(u_frame) * 499.25383287532),
                      ditheroffset(float(u_frame) * 583.53234));
    ivec2 texel = (ivec2(gl_FragCoord.xy) + off) & 1023;
    float n = texelFetch(u_noise, texel, 0).r;
    c = c + n * 0.001;
    c = c * 100.0;

    vec2 fragpos = v_2dpos.xy / v_2dpos.w;
    vec2 fragpos_prev = v_2dpos_prev.xy / v_2dpos_prev.w;
#ifdef VELOCITY_OUTPUT
    c = vec3(fragpos - fragpos_prev, 0.0);
#endif
    FragColor = vec4(c, 1.0);
}
GLEND
)";

// ---- module state ----

shader_t m_shader;      // colour pass
shader_t m_shader_vel;  // velocity pass
GLuint dodek_vao = 0;
int32_t dodek_count = 0;
glbuffer_t dodek_vbo;  // behind dodek_vao; outlives last, released at unload

mat4 mat_clipfromview = mat4(1.0f);
mat4 mat_viewfromworld = mat4(1.0f);
mat4 mat_worldfromlocal = mat4(1.0f);
mat4 mat_clipfromlocal = mat4(1.0f);
mat4 mat_clipfromlocal_prev = mat4(1.0f);  // the identity until the second frame

// A float key used as an integer, truncated toward zero. A value that no int
// holds (not a number, or beyond the range) reads as 0, which selects the
// first camera and the first palette.
static int32_t truncatekey(float f) {
    if (!(f >= -2147483648.0f && f < 2147483648.0f)) return 0;
    return int32_t(f);
}

// ---- start-up ----

void mod_first() {
    std::vector<const char*> shader_vert = {vert};
    std::vector<const char*> nul;
    std::vector<const char*> shader_frag = {"\n\n\t\t\t#define COLOR_OUTPUT\n\n\n\t\t\t", frag};
    m_shader.createshaders(shader_vert, nul, shader_frag);
    shader_frag = {"\n\n\t\t\t#define VELOCITY_OUTPUT 1\n\n\n\t\t\t", frag};
    m_shader_vel.createshaders(shader_vert, nul, shader_frag);

    loadtex("data/curvature2.jpg", "curvature2.jpg");
    gentex(0, ivec2(1024, 1024), "noise0");

    const char* const meshfile = "data/dodecahedron.obj";
    meshloader_t meshloader;
    meshloader.guffinit(meshfile);
    dodek_vao = meshloader.getvao(&dodek_count);
    dodek_vbo.m_name = meshloader.m_packetvbo;  // the loader goes, the buffer stays ours
    // Without its mesh the show would draw nothing: the host is told. What
    // the mesh is drawn without is said here, and the run goes on.
    if (!meshloader.m_failure.empty()) ombrel_note_failed_file(meshfile, meshloader.m_failure.c_str());
    for (const std::string& finding : meshloader.m_findings) fprintf(stderr, "torvik: %s: %s\n", meshfile, finding.c_str());
}

// ---- per frame ----

void drawmesh();

void mod_run() {
    gr2.name("torvik", 0);
    gr2.produces("torvik", 0);
    gr2.consumes("effutime", 0);
    gr2.consumes("sequence", 0);
    gr2.consumes("mouselook", 0);
    gr2.code([] { drawmesh(); });
    gr2.end();
}

// The camera (view from world) of the preset that "dode.cam" selects.
mat4 mouselook_makematrix() {
    struct camview_t {
        float pitch;  // about x, applied last
        float yaw;    // about y, applied after the translation
        vec3 pos;     // applied first: the eye sits at -pos
    };
    static const camview_t cm1 = {0.008629f, 0.213997f, vec3(0.0f, 0.0f, -5.0f)};
    static const camview_t cm2 = {-0.024365f, 6.084609f, vec3(0.0f, 0.0f, -5.0f)};
    static const camview_t cm3 = {0.0f, 0.0f, vec3(0.0f, 0.0f, -100.0f)};

    const int32_t cmi = truncatekey(globals.getf("dode.cam"));
    camview_t cm = cm1;
    if (cmi == 1) cm = cm2;
    if (cmi == 2) cm = cm3;

    mat4 lookmtx = glm::rotate(mat4(1.0f), cm.pitch, vec3(1.0f, 0.0f, 0.0f));
    lookmtx = glm::rotate(lookmtx, cm.yaw, vec3(0.0f, 1.0f, 0.0f));
    lookmtx = glm::translate(lookmtx, cm.pos);
    return lookmtx;
}

// Brings the five matrices up to date, keeping last frame's product for the
// velocity pass.
void makematrix() {
    mat_clipfromlocal_prev = mat_clipfromlocal;
    const float ang = globals.getf("dode.ang");
    mat_clipfromview = glm::perspective(0.5f, g_aspect.x / g_aspect.y, 1.0f, 12000.0f);
    mat_viewfromworld = mouselook_makematrix();

    // One read per statement: the keys are read in the order x, y, z.
    const float x = globals.getf("dode.x");
    const float y = globals.getf("dode.y");
    const float z = globals.getf("dode.z");
    const vec3 dodepos(x, y, z);
    mat_worldfromlocal = glm::translate(mat4(1.0f), dodepos);
    mat_worldfromlocal = glm::rotate(mat_worldfromlocal, 2.1f * ang, vec3(0.0f, -1.0f, 0.0f));
    mat_worldfromlocal = glm::rotate(mat_worldfromlocal, 1.62f * ang, vec3(-1.0f, 0.0f, 0.0f));
    mat_worldfromlocal = glm::rotate(mat_worldfromlocal, 1.587f * ang, vec3(0.0f, 0.0f, -1.0f));

    mat_clipfromlocal = mat_clipfromview * mat_viewfromworld * mat_worldfromlocal;
}

void setupmesh();
void unsetupmesh();

// One pass of the mesh into the target that gr has open.
void dologo(shader_t* shader) {
    gr.op_shader(shader);
    gr.op_tex("u_tex", "curvature2.jpg");
    gr.op_tex("u_noise", "noise0");
    gr.op_func(setupmesh);
    gr.op_render(GL_TRIANGLES, dodek_count, dodek_vao);
    gr.op_func(unsetupmesh);
}

// The code function: both passes, same mesh, same transform.
void drawmesh() {
    makematrix();

    gr.op_target("color", ivec2(0, 0), GL_R11F_G11F_B10F);
    dologo(&m_shader);
    gr.op_return();

    gr.op_target("velocity", ivec2(0, 0), GL_RG16F);
    dologo(&m_shader_vel);
    gr.op_return();
}

// ---- callbacks ----

void setupmesh() {
    shader_t* shad = gr.m_curprogram;
    glUniformMatrix4fv(GLint(shad->uniform("u_mat_clipfromlocal")), 1, GL_FALSE, glm::value_ptr(mat_clipfromlocal));
    glUniformMatrix4fv(GLint(shad->uniform("u_mat_clipfromlocal_prev")), 1, GL_FALSE,
                       glm::value_ptr(mat_clipfromlocal_prev));
    glUniformMatrix4fv(GLint(shad->uniform("u_mat_worldfromlocal")), 1, GL_FALSE, glm::value_ptr(mat_worldfromlocal));
    glUniform1i(GLint(shad->uniform("u_grad")), truncatekey(globals.getf("dode.grad")));
    glEnable(GL_DEPTH_TEST);
    glEnable(GL_CULL_FACE);
}

void unsetupmesh() {
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_CULL_FACE);
}

// ---- shut-down ----

// The programs and the vertex buffer go with their destructors at unload;
// the textures were released by the frame just before.
void mod_last() { glDeleteVertexArrays(1, &dodek_vao); }
