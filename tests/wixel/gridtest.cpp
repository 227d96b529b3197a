#include "gridtest.h"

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

static GLuint compile(GLenum stage, const std::string& text) {
    GLuint s = glCreateShader(stage);
    const char* src = text.c_str();
    glShaderSource(s, 1, &src, nullptr);
    glCompileShader(s);
    GLint ok = 0;
    glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        char log[4096];
        glGetShaderInfoLog(s, sizeof log, nullptr, log);
        ADD_FAILURE() << "grid vertex stage: " << log;
    }
    return s;
}

std::vector<gridvertex_t> capturegrid(const mat4& worldfromclip, const mat4& clipfromworld, float effutime) {
    static GLuint program = 0, buffer = 0, vao = 0, fbo = 0, fbotex = 0;
    if (!program) {
        // The very text the plug-in compiles, captured instead of drawn.
        program = glCreateProgram();
        GLuint vs = compile(GL_VERTEX_SHADER, shader_source({grid_vs}));
        glAttachShader(program, vs);
        const char* varyings[] = {"gl_Position", "v_br", "gl_PointSize"};
        glTransformFeedbackVaryings(program, 3, varyings, GL_INTERLEAVED_ATTRIBS);
        glLinkProgram(program);
        GLint ok = 0;
        glGetProgramiv(program, GL_LINK_STATUS, &ok);
        EXPECT_TRUE(ok) << "grid capture program does not link";
        glDeleteShader(vs);
        glCreateBuffers(1, &buffer);
        glNamedBufferStorage(buffer, GLsizeiptr(grid_count * sizeof(gridvertex_t)), nullptr, 0);
        glCreateVertexArrays(1, &vao);
        // A headless context has no default framebuffer to draw into, not
        // even with rasterisation off.
        glCreateTextures(GL_TEXTURE_2D, 1, &fbotex);
        glTextureStorage2D(fbotex, 1, GL_RGBA8, 1, 1);
        glCreateFramebuffers(1, &fbo);
        glNamedFramebufferTexture(fbo, GL_COLOR_ATTACHMENT0, fbotex, 0);
    }
    glUseProgram(program);
    glUniform1f(glGetUniformLocation(program, "u_effutime"), effutime);
    glUniformMatrix4fv(glGetUniformLocation(program, "u_mat_worldfromclip"), 1, GL_FALSE,
                       glm::value_ptr(worldfromclip));
    glUniformMatrix4fv(glGetUniformLocation(program, "u_mat_clipfromworld"), 1, GL_FALSE,
                       glm::value_ptr(clipfromworld));
    glBindVertexArray(vao);
    glBindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, 0, buffer);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glEnable(GL_RASTERIZER_DISCARD);
    glBeginTransformFeedback(GL_POINTS);
    glDrawArrays(GL_POINTS, 0, grid_count);
    glEndTransformFeedback();
    glDisable(GL_RASTERIZER_DISCARD);
    glBindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, 0, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glBindVertexArray(0);
    glUseProgram(0);

    std::vector<gridvertex_t> out(grid_count);
    glGetNamedBufferSubData(buffer, 0, GLsizeiptr(out.size() * sizeof(gridvertex_t)), out.data());
    return out;
}
