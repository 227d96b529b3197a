/*
 * Links programs whose vertex outputs are recorded, then runs a draw and hands the recorded bytes
 * back. The overload that takes source text compiles one vertex shader and passes it to the
 * overload that takes shaders, so link errors are reported the same way. A capture fills a
 * temporary buffer from the caller's memory, records into it and reads it back. The framebuffer
 * and vertex array are made once and reused, so later captures need the same context.
 */
#include "capture.h"

#include <gtest/gtest.h>

static std::string infolog(GLuint object, bool program) {
    char log[8192] = {};
    if (program)
        glGetProgramInfoLog(object, sizeof log, nullptr, log);
    else
        glGetShaderInfoLog(object, sizeof log, nullptr, log);
    return log;
}

static void failed(std::string* log, const std::string& what) {
    if (log)
        *log = what;
    else
        ADD_FAILURE() << what;
}

GLuint tfprogram(const std::vector<GLuint>& shaders, const std::vector<const char*>& varyings, std::string* log) {
    const GLuint program = glCreateProgram();
    for (GLuint s : shaders) glAttachShader(program, s);
    // The varyings take effect at the next link, so they must be set before glLinkProgram.
    glTransformFeedbackVaryings(program, GLsizei(varyings.size()), varyings.data(), GL_INTERLEAVED_ATTRIBS);
    glLinkProgram(program);
    // The linked program no longer needs the shaders; once detached, they are freed as soon as
    // their owner deletes them.
    for (GLuint s : shaders) glDetachShader(program, s);
    GLint ok = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &ok);
    if (ok) return program;
    failed(log, "the capture program does not link: " + infolog(program, true));
    glDeleteProgram(program);
    return 0;
}

GLuint tfprogram(const std::string& source, const std::vector<const char*>& varyings, std::string* log) {
    const GLuint vs = glCreateShader(GL_VERTEX_SHADER);
    const char* text = source.c_str();
    glShaderSource(vs, 1, &text, nullptr);
    glCompileShader(vs);
    GLint ok = 0;
    glGetShaderiv(vs, GL_COMPILE_STATUS, &ok);
    GLuint program = 0;
    if (ok)
        program = tfprogram(std::vector<GLuint>{vs}, varyings, log);
    else
        failed(log, "the captured vertex stage does not compile: " + infolog(vs, false));
    glDeleteShader(vs);
    return program;
}

void tfcapturebytes(GLuint program, GLenum primitive, void* out, size_t bytes, const std::function<void()>& draw) {
    // A draw needs a complete framebuffer even with rasterising off, and
    // the tests' context has no default one.
    static const GLuint fbo = [] {
        GLuint f = 0;
        glCreateFramebuffers(1, &f);
        // With no attachments, a framebuffer is complete only if its default width and height are
        // nonzero.
        glNamedFramebufferParameteri(f, GL_FRAMEBUFFER_DEFAULT_WIDTH, 1);
        glNamedFramebufferParameteri(f, GL_FRAMEBUFFER_DEFAULT_HEIGHT, 1);
        return f;
    }();
    static const GLuint vao = [] {
        GLuint v = 0;
        glCreateVertexArrays(1, &v);
        return v;
    }();
    GLuint buffer = 0;
    glCreateBuffers(1, &buffer);
    // Starting from the caller's bytes means that records the draw never reaches read back
    // unchanged.
    glNamedBufferData(buffer, GLsizeiptr(bytes), out, GL_STATIC_READ);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glUseProgram(program);
    glBindVertexArray(vao);
    glBindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, 0, buffer);
    glEnable(GL_RASTERIZER_DISCARD);
    glBeginTransformFeedback(primitive);
    draw();
    glEndTransformFeedback();
    glDisable(GL_RASTERIZER_DISCARD);
    glBindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, 0, 0);
    glBindVertexArray(0);
    glUseProgram(0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glGetNamedBufferSubData(buffer, 0, GLsizeiptr(bytes), out);
    glDeleteBuffers(1, &buffer);
    // An error left pending from before this call is reported here too.
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR)) << "capturing the vertex stage";
}
