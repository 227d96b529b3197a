/*
 * Puts the plug-in into a known state and supplies both sides of the lattice comparison: positions
 * computed in double from geometry, and the vertex stage's own outputs. resetwixel calls
 * startwixel itself; capturegrid does not, so a start must come before it.
 */
#include "gridtest.h"

#include "capture.h"

#include "module.h"

static storage_t instance;

void startwixel() {
    testhost();
    static bool started = false;
    if (!started) {
        started = true;
        first(&instance);
    }
}

void resetwixel(float zpos, vec3 sppos, vec3 stppos) {
    startwixel();
    resethoststate();
    globals.setf("frustum.zpos", zpos);
    globals.setvec3("sppos", sppos);
    globals.setvec3("stppos", stppos);
    globals.setvec2("effureso", vec2(test_width, test_height));
    // At 144 the marker has covered (144 - 142) * 0.12 = 0.24 of its way.
    globals.setf("effutime", 144.0f);
    globals.addptr("drawstars", nullptr);
}

mat4 frustumclipfromworld(float zpos) {
    return glm::perspective(0.5f, 1.0f, 1.0f, 60.0f) *
           glm::lookAt(vec3(0.0f, 0.0f, zpos), vec3(0.0f), vec3(0.0f, 1.0f, 0.0f));
}

mat4 viewerclipfromworld(vec3 eye, vec3 target) {
    return glm::perspective(0.5f, g_aspect.x / g_aspect.y, 0.1f, 6000.0f) *
           glm::lookAt(eye, target, vec3(0.0f, 1.0f, 0.0f));
}

// Layers are even in device depth, z = 2k / 63 - 1; undoing the projection with near 1 and far 60
// gives this. k = 0 yields 1 and k = 63 yields 3780 / 63 = 60.
double layerdistance(int k) { return 3780.0 / (3780.0 - 59.0 * k); }

glm::dvec3 latticepoint(int i, int j, int k, double zpos) {
    const double d = layerdistance(k);
    const double half = d * std::tan(0.25);
    const double x = half * (2.0 * i / 63.0 - 1.0);
    const double y = half * (2.0 * j / 63.0 - 1.0);
    // Looking down -z from a positive eye, camera right is +x; from a
    // negative eye (looking down +z) it is -x.
    const double s = zpos > 0 ? 1.0 : -1.0;
    return glm::dvec3(s * x, y, zpos - s * d);
}

std::vector<gridvertex_t> capturegrid(const mat4& worldfromclip, const mat4& clipfromworld, float effutime) {
    // The very text the plug-in compiles, captured instead of drawn.
    static const GLuint program = tfprogram(shader_source({grid_vs}), {"gl_Position", "v_br", "gl_PointSize"});
    // The program is kept between calls, so all three uniforms are set anew each time.
    glProgramUniform1f(program, glGetUniformLocation(program, "u_effutime"), effutime);
    glProgramUniformMatrix4fv(program, glGetUniformLocation(program, "u_mat_worldfromclip"), 1, GL_FALSE,
                              glm::value_ptr(worldfromclip));
    glProgramUniformMatrix4fv(program, glGetUniformLocation(program, "u_mat_clipfromworld"), 1, GL_FALSE,
                              glm::value_ptr(clipfromworld));
    return tfcapture<gridvertex_t>(program, GL_POINTS, size_t(grid_count),
                                   [] { glDrawArrays(GL_POINTS, 0, grid_count); });
}
