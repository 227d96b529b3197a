// glname.h - an OpenGL buffer, sampler, vertex array or query name that one
// object owns (a plug-in's module-level object, or the host's), deleted when
// that object is destroyed.
//
// Module objects are destroyed when the host closes the library, which it
// does with its context current: what a plug-in still holds between last and
// unload goes then instead of piling up in the context over reloads. With no
// context current (a plug-in linked into a test program, destroyed at process
// exit after the host has stopped) nothing is deleted: the name went with its
// context.
//
//   glbuffer_t indirbuf;                 // reads as its GLuint name
//   glGenBuffers(1, &indirbuf.m_name);
//   glBindBuffer(GL_DRAW_INDIRECT_BUFFER, indirbuf);
#pragma once

#include "../common.h"

enum glnamekind_t { GLNAME_BUFFER, GLNAME_SAMPLER, GLNAME_VERTEXARRAY, GLNAME_QUERY };

template <glnamekind_t kind>
class OMBREL_API glname_t {
  public:
    GLuint m_name = 0;  // 0: none

    glname_t() = default;
    glname_t(const glname_t&) = delete;
    glname_t& operator=(const glname_t&) = delete;
    glname_t(glname_t&& o) noexcept : m_name(o.m_name) { o.m_name = 0; }
    glname_t& operator=(glname_t&& o) noexcept {
        if (this != &o) {
            release();
            m_name = o.m_name;
            o.m_name = 0;
        }
        return *this;
    }
    ~glname_t() { release(); }

    operator GLuint() const { return m_name; }

    // Deletes the object when a context is current; the name is 0 after.
    void release();
};

using glbuffer_t = glname_t<GLNAME_BUFFER>;
using glsampler_t = glname_t<GLNAME_SAMPLER>;
using glvertexarray_t = glname_t<GLNAME_VERTEXARRAY>;
using glquery_t = glname_t<GLNAME_QUERY>;
