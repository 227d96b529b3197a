// wixel.cpp - the frustum grid: a 64^3 point lattice that fills one camera's
// view volume, drawn additively under the shared viewer camera into the
// multisampled "wixelAA" (after the stars, when they are published) and
// blitted from there into "wixel".
//
// Index:
//   ---- start-up ----   mod_first: point sizes from the shader, the program
//   ---- per frame ----  mod_run: the registration; drawgrid: cameras and the
//                        two targets, with the setupgrid/unsetupgrid callbacks
//   ---- shut-down ----  mod_last: nothing to release
#include "assetmodule.h"  // first: `textures` must outlive every static below

#include "viewercamera.h"
#include "wixel.h"

shader_t m_shader1;

// ---- start-up ----

void mod_first() {
    // The vertex stage sizes the points (1 or 2); it stays on for the host's run.
    glEnable(GL_PROGRAM_POINT_SIZE);
    m_shader1.createshaders(grid_vs, nullptr, grid_fs);
}

// ---- per frame ----

void mod_run() {
    gr2.name("wixel", 0);
    gr2.produces("wixel", 0);
    gr2.consumes("sequence", 0);
    gr2.consumes("sunspace", 0);
    gr2.consumes("mouselook", 0);
    gr2.code([] { drawgrid(); });
    gr2.end();
}

void drawgrid() {
    // Read by setupgrid when the host executes, so the last recording wins.
    static mat4 mat_clipfromworld = mat4(1.0f);
    static mat4 mat_worldfromclip = mat4(1.0f);

    // Frustum camera: on the z axis at "frustum.zpos", looking at the origin.
    const float near_z = 1.0f;
    const mat4 mat_project = glm::perspective(0.5f, 1.0f, near_z, 60.0f);
    const float kaukaisuus = globals.getf("frustum.zpos");
    const vec3 lookatcampos = vec3(0.0f, 0.0f, kaukaisuus);
    const mat4 mat_lookat = glm::lookAt(lookatcampos, vec3(0.0f), vec3(0.0f, 1.0f, 0.0f));

    // Viewer camera, the starfield's.
    const mat4 mat_fake_project = viewerprojection();
    const vec3 fakepos = globals.getvec3("sppos");
    const vec3 faketargetpos = globals.getvec3("stppos");
    const mat4 mat_fake_lookat = viewerlookat(fakepos, faketargetpos);

    mat_worldfromclip = glm::inverse(mat_project * mat_lookat);
    mat_clipfromworld = mat_fake_project * mat_fake_lookat;

    const vec2 effureso = globals.getvec2("effureso");
    const ivec2 size = ivec2(int(effureso.x), int(effureso.y));  // truncated toward zero

    // Clears the stars' colour (recorded before it), uploads the cameras and
    // the effect time of the moment, and blends the points additively.
    const cbfunc_t setupgrid = [] {
        glClearColor(0.02f, 0.02f, 0.08f, 0.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
        // The host always sets the target's program before its callbacks;
        // without one there is nothing to upload to.
        const shader_t* prog = gr.m_curprogram;
        if (prog) {
            glUniform1f(GLint(prog->uniform("u_effutime")), globals.getf("effutime"));
            glUniformMatrix4fv(GLint(prog->uniform("u_mat_clipfromworld")), 1, GL_FALSE,
                               glm::value_ptr(mat_clipfromworld));
            glUniformMatrix4fv(GLint(prog->uniform("u_mat_worldfromclip")), 1, GL_FALSE,
                               glm::value_ptr(mat_worldfromclip));
        }
        glEnable(GL_BLEND);
        glBlendFunc(GL_ONE, GL_ONE);
    };
    // The blend function is left as set.
    const cbfunc_t unsetupgrid = [] { glDisable(GL_BLEND); };

    // "wixel" names "wixelAA" in its blit, so the host runs "wixelAA" first.
    gr.op_attachment(GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, GL_R11F_G11F_B10F);
    gr.op_target2("wixel", size, 0);
    gr.op_blitfb("wixelAA");
    gr.op_return();

    gr.op_attachment(GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, GL_R11F_G11F_B10F);
    gr.op_attachment(GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, GL_DEPTH_COMPONENT);
    gr.op_target2("wixelAA", ivec2(0, 0), 8);
    // The stars record into the open "wixelAA" and switch its program to theirs.
    const cbfunc_t drawstars = reinterpret_cast<cbfunc_t>(globals.getptr("drawstars"));
    if (drawstars) drawstars();
    gr.op_shader(&m_shader1);
    gr.op_func(setupgrid);
    gr.op_render(GL_POINTS, gridside * gridside * gridside, 0);  // no vertex data: points come from gl_VertexID
    gr.op_func(unsetupgrid);
    gr.op_return();
}

// ---- shut-down ----

// The program stays built until unload; nothing else to release.
void mod_last() {}
