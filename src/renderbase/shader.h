// shader.h - a program record built from source chunks.
//
// Sources carry no version line. The builder puts "#version 450 core" and the
// shared uniforms u_time (float), u_frame (int) and u_aspect (vec2) in front,
// joins a stage's chunks in order and drops every line that reads "GLBEGIN"
// or "GLEND". A failed compile or link prints the stage, the program's debug
// name and the driver's log to standard error.
#pragma once

#include "../common.h"

#include <string>
#include <vector>

class OMBREL_API shader_t {
  public:
    GLuint m_vs = 0;
    GLuint m_tcs = 0;
    GLuint m_tes = 0;
    GLuint m_gs = 0;
    GLuint m_fs = 0;
    GLuint m_cs = 0;
    GLuint m_program = 0;
    const char* m_debugname = nullptr;  // set by the builder: "<plug-in> program <n>"

    shader_t() = default;
    shader_t(const shader_t&) = delete;
    shader_t& operator=(const shader_t&) = delete;
    ~shader_t();  // release(), while a context is current

    // Vertex, middle (null: none; used as the geometry stage) and fragment.
    bool createshaders(const char* vs, const char* mid, const char* fs);
    // Lists of chunks; an empty list means no such stage.
    bool createshaders(const std::vector<const char*>& vs, const std::vector<const char*>& mid,
                       const std::vector<const char*>& fs);
    bool createshaders_cs(const std::vector<const char*>& cs);

    // True when the program has linked: only then can it draw. Asked of the
    // driver once per program and kept.
    bool linked() const;

    // The location of a uniform, GLuint(-1) when the program has none of that
    // name. Each name is looked up once per program and kept.
    GLuint uniform(const char* name) const;

    // Deletes the program and its stages.
    void release();

  private:
    bool finish(bool compiled);

    // What the driver said about m_program, kept while it stays the same program.
    struct location_t {
        std::string name;
        GLint location;
    };
    mutable GLuint m_known = 0;  // the program that m_linked and m_locations describe
    mutable bool m_linked = false;
    mutable std::vector<location_t> m_locations;
};

// The text that the builder compiles for one stage: version, prologue, then the
// chunks joined in order with the marker lines removed.
OMBREL_API std::string shader_source(const std::vector<const char*>& chunks);
