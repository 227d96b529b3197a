// framebuffer.h - the host's render targets: a framebuffer with its
// attachments, made on first use and reused while its shape holds.
#pragma once

#include "../common.h"
#include "../gfxbase/oplist.h"

#include <vector>

// A target's framebuffer. The object owns every GL name it holds. With
// samples > 0 the attachments are multisampled and `m_resolved` holds the
// single-sample copy of colour attachment 0 that blits and bindings read.
class OMBREL_API framebuffer_t {
  public:
    GLuint m_fbo = 0;
    glm::ivec2 m_size = glm::ivec2(0, 0);
    int m_samples = 0;  // as made, after clamping to the driver's limit
    std::vector<attachment_t> m_attachments;
    std::vector<GLuint> m_names;  // one texture or renderbuffer per attachment
    GLuint m_resolvefbo = 0;
    GLuint m_resolved = 0;
    bool m_resolvedirty = true;
    bool m_complete = false;  // as ensure last made it: only then can it be drawn into or read
    int m_clearedin = -1;  // the operation list's execution that last cleared it
    int m_builds = 0;      // counts the times ensure made it anew (its GL names may be reused)

    framebuffer_t() = default;
    framebuffer_t(const framebuffer_t&) = delete;
    framebuffer_t& operator=(const framebuffer_t&) = delete;
    ~framebuffer_t();  // release(), while a context is current

    // Makes the framebuffer, or keeps it when it already has this shape.
    // Returns false when it is incomplete, also when kept (the reason is said
    // on standard error when it is made).
    bool ensure(const std::vector<attachment_t>& attachments, glm::ivec2 size, int samples);
    void release();

    // The colour texture that readers see: the resolved copy when multisampled.
    GLuint colortexture();
    GLenum colorformat() const;
};
