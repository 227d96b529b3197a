// context.cpp - a headless OpenGL 4.5 core context through EGL, and the
// host's start and stop around it.
#include "host/host.h"

#include "gfxbase/oplist.h"
#include "notes.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <cstring>

bool ombrel_glcurrent() { return eglGetCurrentContext() != EGL_NO_CONTEXT; }

namespace ombrel {

static EGLDisplay opendisplay() {
    // Surfaceless first: no window system needed, the GPU's driver where there
    // is one, llvmpipe where there is none.
    auto getplatformdisplay = (PFNEGLGETPLATFORMDISPLAYEXTPROC)eglGetProcAddress("eglGetPlatformDisplayEXT");
    const char* extensions = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    if (getplatformdisplay && extensions && strstr(extensions, "EGL_MESA_platform_surfaceless")) {
        EGLDisplay d = getplatformdisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        if (d != EGL_NO_DISPLAY && eglInitialize(d, nullptr, nullptr)) return d;
    }
    EGLDisplay d = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    if (d != EGL_NO_DISPLAY && eglInitialize(d, nullptr, nullptr)) return d;
    return EGL_NO_DISPLAY;
}

bool glcontext_t::create(bool debug, std::string* err) {
    EGLDisplay display = opendisplay();
    if (display == EGL_NO_DISPLAY) {
        *err = "no EGL display (is Mesa's EGL installed? Debian: libegl-mesa0, libgl1-mesa-dri)";
        return false;
    }
    if (!eglBindAPI(EGL_OPENGL_API)) {
        *err = "EGL offers no desktop OpenGL";
        eglTerminate(display);
        return false;
    }
    const EGLint configattribs[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_NONE};
    EGLConfig config = nullptr;
    EGLint count = 0;
    eglChooseConfig(display, configattribs, &config, 1, &count);
    const EGLint contextattribs[] = {EGL_CONTEXT_MAJOR_VERSION, 4,
                                     EGL_CONTEXT_MINOR_VERSION, 5,
                                     EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                                     EGL_CONTEXT_OPENGL_DEBUG, debug ? EGL_TRUE : EGL_FALSE,
                                     EGL_NONE};
    // Without a config, EGL_KHR_no_config_context lets the context go without one.
    EGLContext context = eglCreateContext(display, count > 0 ? config : (EGLConfig) nullptr, EGL_NO_CONTEXT,
                                          contextattribs);
    if (context == EGL_NO_CONTEXT) {
        *err = "the driver gives no OpenGL 4.5 core context";
        eglTerminate(display);
        return false;
    }
    if (!eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
        *err = "the OpenGL 4.5 context cannot be made current without a surface";
        eglDestroyContext(display, context);
        eglTerminate(display);
        return false;
    }
    m_display = display;
    m_context = context;
    return true;
}

// The display stays initialised: EGL keeps one per process and a later
// create initialises it again at no cost. Terminating it would unload the
// driver, and LeakSanitizer could then no longer tell whose the few blocks
// are that the driver keeps to the end.
void glcontext_t::destroy() {
    if (!m_display) return;
    eglMakeCurrent(m_display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    if (m_context) eglDestroyContext(m_display, m_context);
    m_display = m_context = nullptr;
}


// ---- [start and stop] ----

static int s_glerrors = 0;

static void GLAPIENTRY ondebugmessage(GLenum source, GLenum type, GLuint id, GLenum severity, GLsizei length,
                                      const GLchar* message, const void* user) {
    if (type != GL_DEBUG_TYPE_ERROR) return;
    if (s_glerrors++ < 20) fprintf(stderr, "ombrel: OpenGL error: %s\n", message);
    if (user) ((host_t*)user)->m_gldebugerrors = s_glerrors;
}


bool host_t::start(const hostconfig_t& config, std::string* err) {
    if (config.size.x <= 0 || config.size.y <= 0) {
        *err = "the output size must be at least 1x1";
        return false;
    }
    m_config = config;
    config::debug = config.debug;
    if (!m_gl.create(config.debug, err)) return false;

    // Debian's GLEW is built for GLX: under EGL it loads every entry point and
    // then reports that it found no GLX display, which is no failure here.
    glewExperimental = GL_TRUE;
    const GLenum glew = glewInit();
    if (glew != GLEW_OK && glew != GLEW_ERROR_NO_GLX_DISPLAY) {
        *err = std::string("GLEW cannot load the OpenGL entry points: ") + (const char*)glewGetErrorString(glew);
        m_gl.destroy();
        return false;
    }
    GLint major = 0, minor = 0;
    glGetIntegerv(GL_MAJOR_VERSION, &major);
    glGetIntegerv(GL_MINOR_VERSION, &minor);
    if (!GLEW_VERSION_4_5 || major * 10 + minor < 45) {
        *err = "the driver gives OpenGL " + std::to_string(major) + "." + std::to_string(minor) + ", not 4.5";
        m_gl.destroy();
        return false;
    }
    if (config.debug) {
        glEnable(GL_DEBUG_OUTPUT);
        glEnable(GL_DEBUG_OUTPUT_SYNCHRONOUS);
        glDebugMessageCallback(ondebugmessage, this);
    }

    g_aspect = glm::vec2(float(config.size.x) / float(config.size.y), 1.0f);
    g_frame = 0;
    g_frametime = 0.0f;
    g_executor.m_defaultsize = config.size;
    ombrel_producer_owners_reset();
    setdefaults(globals, config.size);
    startbuiltins();
    m_started = true;
    m_framecount = 0;
    return true;
}

void host_t::stop() {
    if (!m_started) return;
    unloadall();
    stopbuiltins();
    g_executor.release();
    m_gl.destroy();
    m_started = false;
}
}  // namespace ombrel
