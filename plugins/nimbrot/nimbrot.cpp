// nimbrot.cpp - the starfield: one million points on a sphere of radius 20,
// drawn by whoever borrows "drawstars" into the target they have open.
// nimbrot records no pass of its own.
//
// Index:
//   ---- start-up ----   mod_first: point sizes, the program, "noise0", publication
//   ---- per frame ----  mod_run (nothing: the frame announces "noise0");
//                        drawstars, called from other plug-ins' code functions
//                        with its callbacks setupstars and unsetupstars
//   ---- shut-down ----  mod_last: withdraw "drawstars"
#include "assetmodule.h"  // first: `textures` must outlive every static below

#include "nimbrot.h"
#include "viewercamera.h"

shader_t m_shader1;

// ---- start-up ----

void mod_first() {
    // The vertex stage sets gl_PointSize; left on for the host's whole run.
    glEnable(GL_PROGRAM_POINT_SIZE);
    m_shader1.createshaders(stars_vs, nullptr, stars_fs);
    gentex(0, ivec2(1024, 1024), "noise0");
    // Published last, once the program and the texture exist.
    globals.addptr("drawstars", (void*)&drawstars);
}

// ---- per frame ----

void mod_run() {}

void drawstars() {
    // Read by setupstars when the host executes: the latest call's camera
    // wins, for every star draw recorded before that moment.
    static mat4 mat_clipfromworld = mat4(1.0f);

    // The shared viewer camera.
    const vec3 fakepos = globals.getvec3("sppos");
    const vec3 faketargetpos = globals.getvec3("stppos");
    const mat4 mat_fake_lookat = viewerlookat(fakepos, faketargetpos);
    const mat4 mat_fake_project = viewerprojection();
    mat_clipfromworld = mat_fake_project * mat_fake_lookat;

    // The callbacks, run when the host executes the caller's target with the
    // star program current.
    const cbfunc_t setupstars = [] {
        const shader_t* prog = gr.m_curprogram;
        // The star program declares neither of these: the uploads go to
        // location -1, which OpenGL ignores.
        glUniform1f(GLint(prog->uniform("u_bgmul")), globals.getf("bf.bgmul"));
        glUniform1f(GLint(prog->uniform("u_glitch")), globals.getf("bf.glitch"));
        // Tested against the caller's depth buffer, with the caller's blending.
        glEnable(GL_DEPTH_TEST);
        glUniformMatrix4fv(GLint(prog->uniform("u_mat_clipfromworld")), 1, GL_FALSE,
                           glm::value_ptr(mat_clipfromworld));
    };
    const cbfunc_t unsetupstars = [] { glDisable(GL_DEPTH_TEST); };

    // Joins the caller's open target; the caller closes it.
    gr.op_shader(&m_shader1);
    gr.op_tex("u_noise", "noise0");
    gr.op_func(setupstars);
    gr.op_render(GL_POINTS, 1000000, 0);
    gr.op_func(unsetupstars);
}

// ---- shut-down ----

void mod_last() {
    // The key stays, holding null, so readers skip the stars.
    globals.addptr("drawstars", nullptr);
}
