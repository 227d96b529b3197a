/*
 * Builds, reuses and frees the GL objects behind a render target, and gives readers a plain 2D
 * texture of its colour. ensure compares the wanted shape with the stored one and rebuilds
 * everything when any part differs. Drawing goes to m_fbo; when that is multisampled, colortexture
 * copies it into m_resolved, but only while m_resolvedirty is set. Here the flag is set by a
 * rebuild and cleared by the copy, so code that draws later must set it again or readers get the
 * old picture.
 */
#include "host/framebuffer.h"

#include "notes.h"

#include <algorithm>

static bool isdepth(const attachment_t& a) {
    return a.attachment == GL_DEPTH_ATTACHMENT || a.attachment == GL_DEPTH_STENCIL_ATTACHMENT;
}

// Unsized depth formats are not accepted for storage; give them 24 bits.
static GLenum storageformat(GLenum format) {
    if (format == GL_DEPTH_COMPONENT) return GL_DEPTH_COMPONENT24;
    if (format == GL_DEPTH_STENCIL) return GL_DEPTH24_STENCIL8;
    if (format == GL_RGBA) return GL_RGBA8;
    if (format == GL_RGB) return GL_RGB8;
    return format;
}

// The driver's limit, asked once.
static int maxsamples() {
    // The query runs on the first call, so a context must be current by then.
    static const int samples = [] {
        GLint s = 0;
        glGetIntegerv(GL_MAX_SAMPLES, &s);
        return std::max(0, int(s));
    }();
    return samples;
}

bool framebuffer_t::ensure(const std::vector<attachment_t>& attachments, glm::ivec2 size, int samples) {
    // With a limit of 8, a request for 16 becomes 8; 0 and 1 both become 0, no multisampling.
    // Clamping comes before the comparison below, otherwise a request for 16 would never match the
    // stored 8 and would rebuild at every call.
    samples = samples > 1 ? std::min(samples, maxsamples()) : 0;
    // An incomplete framebuffer is kept too, so asking again for the same shape neither rebuilds
    // it nor repeats the message.
    if (m_fbo && m_attachments == attachments && m_size == size && m_samples == samples) return m_complete;
    // Must come before the new shape is stored: release reads the old m_attachments to delete the
    // old names, and resets size and samples.
    release();
    m_builds++;
    m_attachments = attachments;
    m_size = size;
    m_samples = samples;
    glCreateFramebuffers(1, &m_fbo);
    std::vector<GLenum> drawbuffers;
    for (const attachment_t& a : attachments) {
        GLuint name = 0;
        const GLenum format = storageformat(a.format);
        if (a.kind == GL_RENDERBUFFER) {
            glCreateRenderbuffers(1, &name);
            if (samples)
                glNamedRenderbufferStorageMultisample(name, samples, format, size.x, size.y);
            else
                glNamedRenderbufferStorage(name, format, size.x, size.y);
            glNamedFramebufferRenderbuffer(m_fbo, a.attachment, GL_RENDERBUFFER, name);
        } else {
            glCreateTextures(samples ? GL_TEXTURE_2D_MULTISAMPLE : GL_TEXTURE_2D, 1, &name);
            if (samples) {
                // Multisample textures have no filter or wrap state, so only the other branch sets
                // it. Fixed sample locations (GL_TRUE) are required when textures and
                // renderbuffers are mixed in one framebuffer.
                glTextureStorage2DMultisample(name, samples, format, size.x, size.y, GL_TRUE);
            } else {
                glTextureStorage2D(name, 1, format, size.x, size.y);
                glTextureParameteri(name, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
                glTextureParameteri(name, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
                glTextureParameteri(name, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
                glTextureParameteri(name, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
            }
            glNamedFramebufferTexture(m_fbo, a.attachment, name, 0);
        }
        // One name per attachment, in the same order: release and colortexture use one index for
        // both vectors.
        m_names.push_back(name);
        if (!isdepth(a)) drawbuffers.push_back(a.attachment);
    }
    // Sorted so that fragment output 0 goes to the lowest colour attachment, whatever the order of
    // the list. Gaps close up: with attachments 0 and 2, output 1 writes attachment 2.
    std::sort(drawbuffers.begin(), drawbuffers.end());
    if (drawbuffers.empty())
        glNamedFramebufferDrawBuffer(m_fbo, GL_NONE);
    else
        glNamedFramebufferDrawBuffers(m_fbo, GLsizei(drawbuffers.size()), drawbuffers.data());
    glNamedFramebufferReadBuffer(m_fbo, drawbuffers.empty() ? GL_NONE : drawbuffers.front());
    m_resolvedirty = true;
    const GLenum status = glCheckNamedFramebufferStatus(m_fbo, GL_FRAMEBUFFER);
    m_complete = status == GL_FRAMEBUFFER_COMPLETE;
    if (!m_complete) {
        fprintf(stderr, "ombrel: framebuffer of %dx%d, %d samples, is incomplete (0x%x)\n", size.x, size.y,
                samples, status);
        return false;
    }
    return true;
}

framebuffer_t::~framebuffer_t() {
    // Without a context no GL call can be made, so the names are simply dropped.
    if (ombrel_glcurrent()) release();
}

void framebuffer_t::release() {
    for (size_t i = 0; i < m_names.size(); i++) {
        if (m_attachments[i].kind == GL_RENDERBUFFER)
            glDeleteRenderbuffers(1, &m_names[i]);
        else
            glDeleteTextures(1, &m_names[i]);
    }
    m_names.clear();
    m_attachments.clear();
    if (m_fbo) glDeleteFramebuffers(1, &m_fbo);
    if (m_resolvefbo) glDeleteFramebuffers(1, &m_resolvefbo);
    if (m_resolved) glDeleteTextures(1, &m_resolved);
    // Zeroed names make a second release harmless and force the next ensure to build.
    m_fbo = m_resolvefbo = m_resolved = 0;
    m_complete = false;
    m_size = glm::ivec2(0);
    m_samples = 0;
}

// The index of the lowest-numbered colour attachment, the one fragment output 0 writes; -1 when
// there is only depth.
static int colorindex(const framebuffer_t& fb) {
    int best = -1;
    for (size_t i = 0; i < fb.m_attachments.size(); i++) {
        const attachment_t& a = fb.m_attachments[i];
        if (isdepth(a)) continue;
        if (best < 0 || a.attachment < fb.m_attachments[size_t(best)].attachment) best = int(i);
    }
    return best;
}

GLenum framebuffer_t::colorformat() const {
    const int i = colorindex(*this);
    return i < 0 ? 0 : storageformat(m_attachments[size_t(i)].format);
}

GLuint framebuffer_t::colortexture() {
    const int i = colorindex(*this);
    if (i < 0) return 0;
    // A renderbuffer cannot be sampled, so readers get 0; a multisampled one still works, because
    // the blit below reads it through the framebuffer.
    if (!m_samples) return m_attachments[size_t(i)].kind == GL_RENDERBUFFER ? 0 : m_names[size_t(i)];
    // Multisampled: resolve colour attachment 0 into a single-sample copy.
    if (!m_resolved) {
        glCreateTextures(GL_TEXTURE_2D, 1, &m_resolved);
        glTextureStorage2D(m_resolved, 1, colorformat(), m_size.x, m_size.y);
        glTextureParameteri(m_resolved, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTextureParameteri(m_resolved, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTextureParameteri(m_resolved, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTextureParameteri(m_resolved, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glCreateFramebuffers(1, &m_resolvefbo);
        glNamedFramebufferTexture(m_resolvefbo, GL_COLOR_ATTACHMENT0, m_resolved, 0);
        m_resolvedirty = true;
    }
    if (m_resolvedirty) {
        glNamedFramebufferReadBuffer(m_fbo, m_attachments[size_t(i)].attachment);
        // GL demands equal rectangles when it resolves samples, hence the copy has the full size
        // of the source.
        glBlitNamedFramebuffer(m_fbo, m_resolvefbo, 0, 0, m_size.x, m_size.y, 0, 0, m_size.x, m_size.y,
                               GL_COLOR_BUFFER_BIT, GL_NEAREST);
        m_resolvedirty = false;
    }
    return m_resolved;
}
