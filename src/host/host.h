// host.h - our stand-in for the rendering host: the OpenGL context, the
// plug-ins, the clock, the built-in products and the frame.
//
// One frame:
//   beginframe  advance the clock and the frame counter, animate the keys
//               that the command line did not pin
//   record      every plug-in's run (texture announcements, registration),
//               then the frame graph: the code functions record into gr
//   execute     the executor runs gr's recorded targets in the order their
//               sources need
// Start and stop are in context.cpp, loading in loader.cpp, the frame in
// host.cpp, the show's keys and motion in show.cpp.
#pragma once

#include "../common.h"
#include "../renderbase/storage.h"
#include "executor.h"
#include "show.h"

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

// The frame counter that shaders see as u_frame.
extern OMBREL_API int g_frame;

namespace ombrel {

// A headless OpenGL 4.5 core context through EGL.
struct OMBREL_API glcontext_t {
    void* m_display = nullptr;
    void* m_context = nullptr;
    bool create(bool debug, std::string* err);
    void destroy();
    ~glcontext_t() { destroy(); }
};

struct OMBREL_API plugin_t {
    std::string name;
    std::string path;  // the library's file, links resolved; empty when adopted
    dev_t device = 0;  // the file itself (a hard link has another path)
    ino_t inode = 0;
    void* handle = nullptr;
    void (*first)(storage_t*) = nullptr;
    void (*run)(storage_t*) = nullptr;
    void (*last)(storage_t*) = nullptr;
    storage_t instance;
    int id = -1;             // stamped into the operations it records
    void* base = nullptr;    // load address of the library
};

struct OMBREL_API hostconfig_t {
    glm::ivec2 size = glm::ivec2(1280, 720);  // output size: (0, 0) targets, g_aspect
    float fps = 60.0f;                        // the clock advances 1 / fps a frame
    bool debug = false;                       // config::debug and GL debug output
};

class OMBREL_API host_t {
  public:
    // Makes the context, loads the GL entry points and sets the defaults of
    // every global key. False, with the reason in err, when there is no
    // OpenGL 4.5 context.
    bool start(const hostconfig_t& config, std::string* err);
    // Unloads every plug-in, frees the host's own framebuffers, textures and
    // programs, and ends the context.
    void stop();
    host_t() = default;
    host_t(const host_t&) = delete;
    host_t& operator=(const host_t&) = delete;
    ~host_t() { stop(); }

    // A name ("torvik" or "torvik.so": <plug-in folder>/torvik.so) or a path
    // (holds a '/'). Loads it, finds first, run and last, and calls first.
    // A library already loaded (the same file, under any path or link) is
    // refused; a file that is no library for this machine is told as such.
    bool load(const std::string& nameorpath, std::string* err);
    // Drives entry points linked into this program (tests of a plug-in
    // built as a static library) as if they were a loaded plug-in.
    bool adopt(const std::string& name, void (*first)(storage_t*), void (*run)(storage_t*),
               void (*last)(storage_t*));
    // last, then the recording is run or discarded, then the library closes.
    void unload(size_t index);
    void unloadall();

    // Pins a global key: the host's producers leave it as set.
    void pin(const char* key);

    void beginframe();
    void record();
    void execute();
    void frame() {
        beginframe();
        record();
        execute();
    }

    std::vector<std::unique_ptr<plugin_t>> m_plugins;  // in loading order
    hostconfig_t m_config;
    int m_gldebugerrors = 0;  // errors reported by GL debug output

    static std::string plugindir();
    static std::vector<std::string> builtplugins();  // in the default show's order

  private:
    glcontext_t m_gl;
    std::vector<std::string> m_pinned;
    bool ispinned(const char* key) const;
    // The built-in products (builtins.cpp).
    void startbuiltins();
    void stopbuiltins();
    void registerbuiltins();
    void startplugin(std::unique_ptr<plugin_t> p);
    bool m_started = false;
    int m_framecount = 0;
    int m_nextid = 0;
};

// Fills a framebuffer target's colour as RGBA floats, rows bottom-up.
OMBREL_API bool readtarget(const std::string& name, std::vector<float>* rgba, glm::ivec2* size,
                           int* channels);

// How a PNG shows colour above 1.
enum class tonemap_t {
    reinhard,  // the largest channel m goes through x up to 0.5, 1 - 1/(4x) above; the others scale alike
    clamp,     // each channel clamped to [0, 1]
};
// The colour, in [0, 1], that a PNG shows for linear colour c (before the
// sRGB encoding). Not-a-number and negative channels show as 0.
OMBREL_API glm::vec3 tonemapped(glm::vec3 c, tonemap_t tonemap);

// Makes dir (and its missing parents) and checks that a file can be made in
// it. False, with the reason in err, otherwise.
OMBREL_API bool makeoutdir(const std::string& dir, std::string* err);
// Writes NAME.png (and NAME.pfm when pfm) for every framebuffer target into
// dir; each file appears complete or not at all. The number written, or -1
// with the reason in err.
OMBREL_API int writetargets(const std::string& dir, bool pfm, std::string* err,
                            tonemap_t tonemap = tonemap_t::reinhard);

}  // namespace ombrel
