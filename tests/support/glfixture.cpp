/*
 * Keeps one host running for the whole test process and lets tests reset it, read its targets and
 * count OpenGL objects. The first call of testhost starts the host; a failed start prints the
 * error and aborts the program. resethoststate goes through testhost, so it may be the first thing
 * a test calls, while liveobjects asks OpenGL directly and needs a current context.
 */
#include "glfixture.h"

#include <stb/stb_image_write.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

ombrel::host_t& testhost() {
    // Stopped by its destructor at exit, after every test and environment:
    // the plug-ins are unloaded and everything the host made is freed.
    static ombrel::host_t host;
    static bool started = false;
    if (!started) {
        ombrel::hostconfig_t config;
        config.size = glm::ivec2(test_width, test_height);
        std::string err;
        if (!host.start(config, &err)) {
            fprintf(stderr, "test host: %s\n", err.c_str());
            abort();
        }
        started = true;
    }
    return host;
}

std::string pluginpath(const std::string& name) { return std::string(OMBREL_TEST_PLUGIN_DIR) + "/" + name + ".so"; }

bool pluginbuilt(const std::string& name) { return access(pluginpath(name).c_str(), R_OK) == 0; }

void keeptargets(const std::string& folder) {
    const char* dir = getenv("OMBREL_TEST_PICTURES");
    if (!dir || !*dir) return;
    std::string err;
    if (ombrel::writetargets(std::string(dir) + "/" + folder, false, &err) < 0)
        fprintf(stderr, "keeptargets: %s\n", err.c_str());
}

pixels_t readback(const std::string& target) {
    pixels_t px;
    ombrel::readtarget(target, &px.rgba, &px.size, &px.channels);
    return px;
}

std::vector<optype_t> opkinds(const std::vector<op_t>& ops) {
    std::vector<optype_t> kinds;
    for (const op_t& op : ops) kinds.push_back(op.type);
    return kinds;
}

std::ostream& operator<<(std::ostream& out, const globjects_t& c) {
    return out << c.buffers << " buffers, " << c.textures << " textures, " << c.programs << " programs, "
               << c.framebuffers << " framebuffers, " << c.renderbuffers << " renderbuffers, " << c.vertexarrays
               << " vertex arrays, " << c.samplers << " samplers";
}

globjects_t liveobjects() {
    globjects_t c;
    // Name 0 is never an object, so the scan starts at 1. Each glIs call gives 1 or 0, which adds
    // straight into its count; a buffer name reserved by glGenBuffers but never bound gives 0.
    for (GLuint n = 1; n < 16384; n++) {
        c.buffers += glIsBuffer(n);
        c.textures += glIsTexture(n);
        c.programs += glIsProgram(n);
        c.framebuffers += glIsFramebuffer(n);
        c.renderbuffers += glIsRenderbuffer(n);
        c.vertexarrays += glIsVertexArray(n);
        c.samplers += glIsSampler(n);
    }
    return c;
}

void resethoststate() {
    ombrel::host_t& host = testhost();
    ombrel::g_executor.discard();
    gr2.reset();
    // Cleared before the defaults are written, so that values an earlier test left do not stay
    // beside them.
    globals.clear();
    ombrel::setdefaults(globals, host.m_config.size);
}

bool writetestimage(const std::string& path) {
    const uint8_t px[] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
    const std::string part = path + "." + std::to_string(getpid()) + ".part";
    // The stride is 8 bytes, two pixels of four. The rename runs only if the write succeeded, and
    // the process id in the temporary name keeps parallel programs apart.
    return stbi_write_png(part.c_str(), 2, 2, 4, px, 8) && rename(part.c_str(), path.c_str()) == 0;
}
