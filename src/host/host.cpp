// host.cpp - the host: start-up, plug-ins and the frame.
//
// Index:
//   [exported state]   g_aspect, g_frametime, g_frame, config::debug
//   [host notes]       failed files, debug names, producer owners, warnings
//   [start and stop]   context, GL entry points, defaults
//   [plug-ins]         load and unload
//   [frame]            beginframe, record, execute
// The built-in products are in builtins.cpp.
#include "host/host.h"

#include "gfxbase/oplist.h"
#include "notes.h"
#include "ordersolver2/ordersolver2.h"

#include <dirent.h>
#include <dlfcn.h>
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <stdexcept>

// ---- [exported state] ----

OMBREL_API glm::vec2 g_aspect = glm::vec2(16.0f / 9.0f, 1.0f);
OMBREL_API float g_frametime = 0.0f;
OMBREL_API int g_frame = 0;
namespace config {
OMBREL_API bool debug = false;
}

// ---- [host notes] ----

static std::vector<std::string> s_failedfiles;
static int s_namedtexturesdestroyed = 0;
static std::deque<std::string> s_debugnames;  // deque: the names' addresses stay put
static std::string s_loading = "host";
static int s_programsmade = 0;
static int s_producerowner[ordersolver2_t::producerCount];
static std::vector<std::string> s_warned;
static std::vector<std::string> s_knownnames;

void ombrel_note_failed_file(const char* fn, const char* reason) {
    s_failedfiles.push_back(std::string(fn) + ": " + (reason ? reason : "unknown reason"));
}
const std::vector<std::string>& ombrel_failed_files() { return s_failedfiles; }
void ombrel_clear_failed_files() { s_failedfiles.clear(); }

void ombrel_texture_destroyed(const texture_t* tex) {
    if (tex->m_grname) s_namedtexturesdestroyed++;
}
int ombrel_named_textures_destroyed() { return s_namedtexturesdestroyed; }

void ombrel_set_loading(const char* name) {
    s_loading = name;
    s_programsmade = 0;
}
const char* ombrel_debugname() {
    s_debugnames.push_back(s_loading + " program " + std::to_string(++s_programsmade));
    return s_debugnames.back().c_str();
}

int ombrel_producer_owner(int slot) {
    return slot >= 0 && slot < ordersolver2_t::producerCount ? s_producerowner[slot] : -1;
}
void ombrel_set_producer_owner(int slot, int owner) {
    if (slot >= 0 && slot < ordersolver2_t::producerCount) s_producerowner[slot] = owner;
}
void ombrel_producer_owners_reset() {
    for (int& o : s_producerowner) o = -1;
}

void ombrel_warnonce(const std::string& message) {
    if (std::find(s_warned.begin(), s_warned.end(), message) != s_warned.end()) return;
    s_warned.push_back(message);
    fprintf(stderr, "ombrel: %s\n", message.c_str());
}

static uint64_t fnv1a(const std::string& name) {
    uint64_t h = fnv1a_offsetbasis;
    for (size_t i = 0; i <= name.size(); i++) h = (h ^ uint8_t(name.c_str()[i])) * fnv1a_prime;
    return h;
}
void ombrel_knowname(const std::string& name) {
    if (std::find(s_knownnames.begin(), s_knownnames.end(), name) == s_knownnames.end())
        s_knownnames.push_back(name);
}
std::string ombrel_nameofhash(uint64_t hash) {
    for (const std::string& n : s_knownnames)
        if (fnv1a(n) == hash) return n;
    char buf[32];
    snprintf(buf, sizeof buf, "%016llx", (unsigned long long)hash);
    return buf;
}

namespace ombrel {

// ---- [start and stop] ----

static int s_glerrors = 0;

static void GLAPIENTRY ondebugmessage(GLenum source, GLenum type, GLuint id, GLenum severity, GLsizei length,
                                      const GLchar* message, const void* user) {
    if (type != GL_DEBUG_TYPE_ERROR) return;
    if (s_glerrors++ < 20) fprintf(stderr, "ombrel: OpenGL error: %s\n", message);
    if (user) ((host_t*)user)->m_gldebugerrors = s_glerrors;
}

// Every global key that the host's built-in products or the five plug-ins
// read, with its number of floats and its default ("effureso": the output
// size). "drawstars" holds nimbrot's drawing function, set by nimbrot alone.
static const knownkey_t s_knownkeys[] = {
    {"effureso", 2, glm::vec3(0.0f)},
    {"sppos", 3, glm::vec3(0.0f, 1.5f, 6.0f)},
    {"stppos", 3, glm::vec3(0.0f)},
    {"effutime", 1, glm::vec3(144.1f, 0.0f, 0.0f)},
    {"frustum.zpos", 1, glm::vec3(5.0f, 0.0f, 0.0f)},
    {"dode.cam", 1, glm::vec3(0.0f)},
    {"dode.ang", 1, glm::vec3(0.0f)},
    {"dode.x", 1, glm::vec3(0.0f)},
    {"dode.y", 1, glm::vec3(0.0f)},
    {"dode.z", 1, glm::vec3(0.0f)},
    {"dode.grad", 1, glm::vec3(0.0f)},
    {"bf.bgmul", 1, glm::vec3(1.0f, 0.0f, 0.0f)},
    {"bf.glitch", 1, glm::vec3(0.0f)},
    {"drawstars", 0, glm::vec3(0.0f)},
};

const knownkey_t* knownkey(const std::string& key) {
    for (const knownkey_t& k : s_knownkeys)
        if (key == k.name) return &k;
    return nullptr;
}

void setkey(storage_t& store, const char* key, int components, glm::vec3 v) {
    if (components == 1) store.setf(key, v.x);
    if (components == 2) store.setvec2(key, glm::vec2(v));
    if (components == 3) store.setvec3(key, v);
}

void setdefaults(storage_t& store, glm::ivec2 size) {
    for (const knownkey_t& k : s_knownkeys) setkey(store, k.name, k.components, k.value);
    store.setvec2("effureso", glm::vec2(size));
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
    gr.m_defaultsize = config.size;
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
    gr.release();
    m_gl.destroy();
    m_started = false;
}

// ---- [plug-ins] ----

std::string host_t::plugindir() {
    const char* env = getenv("OMBREL_PLUGIN_DIR");
    return env && *env ? env : OMBREL_PLUGIN_DIR;
}

std::vector<std::string> host_t::builtplugins() {
    // nimbrot first: it publishes "drawstars", which karoda and wixel call.
    std::vector<std::string> found;
    for (const char* name : {"nimbrot", "torvik", "glissom", "karoda", "wixel"}) {
        const std::string path = plugindir() + "/" + name + ".so";
        if (FILE* f = fopen(path.c_str(), "rb")) {
            fclose(f);
            found.push_back(name);
        }
    }
    return found;
}

// The path with every link and "." or ".." resolved; as given when it
// cannot be resolved (a missing file, which dlopen then names).
static std::string resolved(const std::string& path) {
    char* r = realpath(path.c_str(), nullptr);
    const std::string s = r ? r : path;
    free(r);
    return s;
}

bool host_t::load(const std::string& nameorpath, std::string* err) {
    const bool ispath = nameorpath.find('/') != std::string::npos;
    std::string name = nameorpath.substr(nameorpath.find_last_of('/') + 1);
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0) name.resize(name.size() - 3);
    const std::string path = ispath ? nameorpath : plugindir() + "/" + name + ".so";

    // A library named twice would be one module state started twice.
    const std::string real = resolved(path);
    for (const plugin_t* p : m_plugins) {
        if (p->path == real) {
            *err = "the plug-in \"" + nameorpath + "\" is " + real + ", which is already loaded as \"" + p->name +
                   "\"; each plug-in is named once";
            return false;
        }
    }
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        *err = "cannot load the plug-in \"" + nameorpath + "\": " + dlerror();
        if (!ispath) *err += " (the built plug-ins are in " + plugindir() + ")";
        return false;
    }
    auto* p = new plugin_t;
    p->name = name;
    p->path = real;
    p->handle = handle;
    p->id = m_nextid++;
    const char* missing = nullptr;
    if (!(p->first = (void (*)(storage_t*))dlsym(handle, "first"))) missing = "first";
    else if (!(p->run = (void (*)(storage_t*))dlsym(handle, "run"))) missing = "run";
    else if (!(p->last = (void (*)(storage_t*))dlsym(handle, "last"))) missing = "last";
    if (missing) {
        *err = "the plug-in \"" + path + "\" has no entry point \"" + missing + "\"";
        dlclose(handle);
        delete p;
        return false;
    }
    Dl_info info;
    if (dladdr((void*)p->first, &info)) p->base = info.dli_fbase;
    startplugin(p);
    return true;
}

bool host_t::adopt(const std::string& name, void (*first)(storage_t*), void (*run)(storage_t*),
                   void (*last)(storage_t*)) {
    auto* p = new plugin_t;
    p->name = name;
    p->first = first;
    p->run = run;
    p->last = last;
    p->id = m_nextid++;
    startplugin(p);
    return true;
}

// Lists the plug-in and calls its first; the programs it builds are named for it.
void host_t::startplugin(plugin_t* p) {
    ombrel_knowname(p->name);
    m_plugins.push_back(p);
    ombrel_set_loading(p->name.c_str());
    p->first(&p->instance);
    ombrel_set_loading("host");
}

// True when `ptr` lies in the library whose base address is `base`.
static bool inlibrary(const void* ptr, const void* base) {
    if (!ptr || !base) return false;
    Dl_info info;
    return dladdr(ptr, &info) && info.dli_fbase == base;
}

void host_t::unload(size_t index) {
    if (index >= m_plugins.size()) return;
    plugin_t* p = m_plugins[index];
    p->last(&p->instance);

    // Nothing that refers to the library may outlive it: recorded operations,
    // code functions and pointers left in the global store.
    for (int slot = 0; slot < ordersolver2_t::producerCount; slot++) {
        if (ombrel_producer_owner(slot) != p->id) continue;
        gr2.producerList[slot].m_code = nullptr;
        ombrel_set_producer_owner(slot, -1);
    }
    // An adopted plug-in has no library (base null): only its own records go.
    const void* base = p->base;
    gr.discardwhere([&](const op_t& op) {
        return op.owner == p->id || inlibrary((const void*)op.func, base) || inlibrary(op.shader, base) ||
               inlibrary(op.tex, base);
    });
    for (const uniform_t& u : globals.entries()) {
        if (u.type == uniform_t::PTR && inlibrary(u.ptr, base)) {
            if (config::debug)
                fprintf(stderr, "ombrel: \"%s\" still points into %s at unload; it is set to null\n", u.name,
                        p->name.c_str());
            globals.addptr(u.name, nullptr);  // the key exists: no entry moves
        }
    }
    if (p->handle) dlclose(p->handle);
    m_plugins.erase(m_plugins.begin() + long(index));
    delete p;
    // What the plug-in and the driver freed (the planet alone had 160 MiB)
    // goes back to the system, so that reloading does not keep the heap at
    // its high-water mark.
    malloc_trim(0);
}

void host_t::unloadall() {
    // Reverse order of loading: publishers (nimbrot) outlive their readers.
    while (!m_plugins.empty()) unload(m_plugins.size() - 1);
}

// ---- [frame] ----

void host_t::pin(const char* key) {
    if (!ispinned(key)) m_pinned.push_back(key);
}

bool host_t::ispinned(const char* key) const {
    return std::find(m_pinned.begin(), m_pinned.end(), key) != m_pinned.end();
}

void host_t::beginframe() {
    g_frame = m_framecount;
    g_frametime = float(m_framecount) / m_config.fps;
    m_framecount++;
    const float t = g_frametime;
    // The show's motion; a key pinned on the command line stays as set.
    if (!ispinned("sppos")) {
        const float a = t * (2.0f * 3.14159265f / 40.0f);
        globals.setvec3("sppos", glm::vec3(6.0f * std::sin(a), 1.5f, 6.0f * std::cos(a)));
    }
    if (!ispinned("effutime")) globals.setf("effutime", 144.1f + t);
    if (!ispinned("dode.ang")) globals.setf("dode.ang", 0.5f * t);
}

void host_t::record() {
    registerbuiltins();
    for (plugin_t* p : m_plugins) {
        bool hadcode[ordersolver2_t::producerCount];
        for (int s = 0; s < ordersolver2_t::producerCount; s++) hadcode[s] = bool(gr2.producerList[s].m_code);
        gr.m_owner = p->id;
        p->run(&p->instance);
        gr.m_owner = -1;
        for (int s = 0; s < ordersolver2_t::producerCount; s++)
            if (!hadcode[s] && gr2.producerList[s].m_code) ombrel_set_producer_owner(s, p->id);
    }
    gr2.execute();
}

void host_t::execute() {
    gr.m_defaultsize = m_config.size;
    gr.execute();
}

}  // namespace ombrel
