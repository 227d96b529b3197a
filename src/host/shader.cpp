#include "renderbase/shader.h"

#include "notes.h"

#include <string>

// What every stage sees before its own chunks. The shared uniforms are
// uploaded by the host whenever a target switches to the program.
static const char* const prologue =
    "#version 450 core\n"
    "uniform float u_time;\n"
    "uniform int u_frame;\n"
    "uniform vec2 u_aspect;\n"
    "#line 1\n";

static bool ismarker(const std::string& line) {
    const size_t b = line.find_first_not_of(" \t\r");
    if (b == std::string::npos) return false;
    const size_t e = line.find_last_not_of(" \t\r");
    const std::string word = line.substr(b, e - b + 1);
    return word == "GLBEGIN" || word == "GLEND";
}

std::string shader_source(const std::vector<const char*>& chunks) {
    std::string joined;
    for (const char* chunk : chunks)
        if (chunk) joined += chunk;
    // Marker lines become empty lines, so the driver's line numbers still
    // count the lines of the joined chunks.
    std::string out = prologue;
    size_t start = 0;
    while (start <= joined.size()) {
        size_t end = joined.find('\n', start);
        const bool last = end == std::string::npos;
        if (last) end = joined.size();
        const std::string line = joined.substr(start, end - start);
        if (!ismarker(line)) out += line;
        if (!last) out += '\n';
        start = end + 1;
    }
    return out;
}

static const char* stagename(GLenum stage) {
    switch (stage) {
        case GL_VERTEX_SHADER: return "vertex";
        case GL_GEOMETRY_SHADER: return "geometry";
        case GL_FRAGMENT_SHADER: return "fragment";
        case GL_COMPUTE_SHADER: return "compute";
        default: return "unknown";
    }
}

static GLuint compile(GLenum stage, const std::vector<const char*>& chunks, const char* debugname) {
    const std::string text = shader_source(chunks);
    const char* src = text.c_str();
    GLuint s = glCreateShader(stage);
    glShaderSource(s, 1, &src, nullptr);
    glCompileShader(s);
    GLint ok = 0;
    glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        GLint len = 0;
        glGetShaderiv(s, GL_INFO_LOG_LENGTH, &len);
        std::string log(size_t(len > 0 ? len : 1), '\0');
        glGetShaderInfoLog(s, GLsizei(log.size()), nullptr, &log[0]);
        fprintf(stderr, "ombrel: %s shader of %s does not compile:\n%s\n", stagename(stage), debugname, log.c_str());
        glDeleteShader(s);
        return 0;
    }
    return s;
}

static bool link(GLuint program, const char* debugname) {
    glLinkProgram(program);
    GLint ok = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &ok);
    if (ok) return true;
    GLint len = 0;
    glGetProgramiv(program, GL_INFO_LOG_LENGTH, &len);
    std::string log(size_t(len > 0 ? len : 1), '\0');
    glGetProgramInfoLog(program, GLsizei(log.size()), nullptr, &log[0]);
    fprintf(stderr, "ombrel: program %s does not link:\n%s\n", debugname, log.c_str());
    return false;
}

// A program made in a context that is gone went with it.
shader_t::~shader_t() {
    if (ombrel_glcurrent()) release();
}

void shader_t::release() {
    for (GLuint* s : {&m_vs, &m_tcs, &m_tes, &m_gs, &m_fs, &m_cs}) {
        if (*s) glDeleteShader(*s);
        *s = 0;
    }
    if (m_program) glDeleteProgram(m_program);
    m_program = 0;
    // A new program may get the same name: nothing known carries over.
    m_known = 0;
    m_locations.clear();
}

bool shader_t::createshaders(const char* vs, const char* mid, const char* fs) {
    std::vector<const char*> v, m, f;
    if (vs) v.push_back(vs);
    if (mid) m.push_back(mid);
    if (fs) f.push_back(fs);
    return createshaders(v, m, f);
}

bool shader_t::createshaders(const std::vector<const char*>& vs, const std::vector<const char*>& mid,
                             const std::vector<const char*>& fs) {
    release();
    m_debugname = ombrel_debugname();
    bool ok = true;
    if (!vs.empty()) ok &= (m_vs = compile(GL_VERTEX_SHADER, vs, m_debugname)) != 0;
    if (!mid.empty()) ok &= (m_gs = compile(GL_GEOMETRY_SHADER, mid, m_debugname)) != 0;
    if (!fs.empty()) ok &= (m_fs = compile(GL_FRAGMENT_SHADER, fs, m_debugname)) != 0;
    m_program = glCreateProgram();
    for (GLuint s : {m_vs, m_gs, m_fs})
        if (s) glAttachShader(m_program, s);
    return finish(ok);
}

bool shader_t::createshaders_cs(const std::vector<const char*>& cs) {
    release();
    m_debugname = ombrel_debugname();
    bool ok = (m_cs = compile(GL_COMPUTE_SHADER, cs, m_debugname)) != 0;
    m_program = glCreateProgram();
    if (m_cs) glAttachShader(m_program, m_cs);
    return finish(ok);
}

// A stage that failed has said so already. The program stays unlinked (the
// other stages alone might link into something that draws garbage), so the
// host skips its draws.
bool shader_t::finish(bool compiled) {
    m_known = m_program;
    m_linked = compiled && link(m_program, m_debugname);
    return m_linked;
}

bool shader_t::linked() const {
    if (!m_program) return false;
    if (m_known != m_program) {  // a program made outside the builder
        GLint ok = 0;
        glGetProgramiv(m_program, GL_LINK_STATUS, &ok);
        m_known = m_program;
        m_linked = ok != 0;
        m_locations.clear();
    }
    return m_linked;
}

GLuint shader_t::uniform(const char* name) const {
    if (!linked() || !name) return GLuint(-1);
    for (const location_t& l : m_locations)
        if (l.name == name) return GLuint(l.location);
    const GLint location = glGetUniformLocation(m_program, name);
    m_locations.push_back({name, location});
    return GLuint(location);
}
