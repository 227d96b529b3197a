// loader.cpp - plug-ins: found by name or path, loaded, started, and unloaded
// so that nothing of a closed library is left behind.
#include "host/host.h"

#include "gfxbase/oplist.h"
#include "notes.h"
#include "ordersolver2/ordersolver2.h"

#include <dlfcn.h>
#include <elf.h>
#include <malloc.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

namespace ombrel {

// ---- [plug-ins] ----

std::string host_t::plugindir() {
    const char* env = getenv("OMBREL_PLUGIN_DIR");
    return env && *env ? env : OMBREL_PLUGIN_DIR;
}

std::vector<std::string> host_t::builtplugins() {
    std::vector<std::string> found;
    for (const char* name : showplugins) {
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

#if defined(__x86_64__)
static const int thismachine = EM_X86_64;
#elif defined(__aarch64__)
static const int thismachine = EM_AARCH64;
#elif defined(__i386__)
static const int thismachine = EM_386;
#elif defined(__arm__)
static const int thismachine = EM_ARM;
#elif defined(__riscv)
static const int thismachine = EM_RISCV;
#elif defined(__powerpc64__)
static const int thismachine = EM_PPC64;
#else
static const int thismachine = EM_NONE;  // not checked
#endif

static std::string machinename(int machine) {
    switch (machine) {
        case EM_X86_64: return "x86-64";
        case EM_AARCH64: return "AArch64";
        case EM_386: return "x86 (32-bit)";
        case EM_ARM: return "ARM (32-bit)";
        case EM_RISCV: return "RISC-V";
        case EM_PPC64: return "64-bit PowerPC";
        default: return "ELF machine " + std::to_string(machine);
    }
}

// Why the file at path, which exists, is no library for this machine, from
// its ELF header; empty when the header fits (dlopen's reason stands then).
static std::string notforthismachine(const std::string& path) {
    unsigned char h[EI_NIDENT + 4] = {};  // e_ident, e_type, e_machine
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return "";
    const size_t n = fread(h, 1, sizeof h, f);
    fclose(f);
    if (n < sizeof h || memcmp(h, ELFMAG, SELFMAG) != 0) return "it is no shared library (it has no ELF header)";
    const int bits = h[EI_CLASS] == ELFCLASS64 ? 64 : h[EI_CLASS] == ELFCLASS32 ? 32 : 0;
    const int ours = int(sizeof(void*)) * 8;
    if (bits != ours)
        return "it is a " + (bits ? std::to_string(bits) + "-bit" : std::string("malformed")) +
               " ELF file; this host loads " + std::to_string(ours) + "-bit libraries";
    const bool big = h[EI_DATA] == ELFDATA2MSB;
    const int machine = big ? h[EI_NIDENT + 2] << 8 | h[EI_NIDENT + 3] : h[EI_NIDENT + 3] << 8 | h[EI_NIDENT + 2];
    if (thismachine != EM_NONE && machine != thismachine)
        return "it is built for " + machinename(machine) + ", not for this machine (" + machinename(thismachine) + ")";
    return "";
}

bool host_t::load(const std::string& nameorpath, std::string* err) {
    const bool ispath = nameorpath.find('/') != std::string::npos;
    std::string name = nameorpath.substr(nameorpath.find_last_of('/') + 1);
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0) name.resize(name.size() - 3);
    const std::string path = ispath ? nameorpath : plugindir() + "/" + name + ".so";

    // A library named twice would be one module state started twice: the
    // loader opens one file once, under whichever path or link it is named.
    const std::string real = resolved(path);
    struct stat st = {};
    const bool exists = stat(path.c_str(), &st) == 0;
    for (const std::unique_ptr<plugin_t>& p : m_plugins) {
        if (exists && p->handle && p->device == st.st_dev && p->inode == st.st_ino) {
            *err = "the plug-in \"" + nameorpath + "\" is " + real +
                   (real != p->path ? ", the same file as " + p->path : std::string()) +
                   ", which is already loaded as \"" + p->name + "\"; each plug-in is named once";
            return false;
        }
    }
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const std::string dl = dlerror();
        const std::string why = exists && S_ISREG(st.st_mode) ? notforthismachine(path) : "";
        *err = "cannot load the plug-in \"" + nameorpath + "\": " + (why.empty() ? dl : path + ": " + why);
        if (!ispath) *err += " (the built plug-ins are in " + plugindir() + ")";
        return false;
    }
    auto p = std::make_unique<plugin_t>();
    p->name = name;
    p->path = real;
    p->device = st.st_dev;
    p->inode = st.st_ino;
    p->handle = handle;
    p->id = m_nextid++;
    const char* missing = nullptr;
    if (!(p->first = (void (*)(storage_t*))dlsym(handle, "first"))) missing = "first";
    else if (!(p->run = (void (*)(storage_t*))dlsym(handle, "run"))) missing = "run";
    else if (!(p->last = (void (*)(storage_t*))dlsym(handle, "last"))) missing = "last";
    if (missing) {
        *err = "the plug-in \"" + path + "\" has no entry point \"" + missing + "\"";
        dlclose(handle);
        return false;
    }
    Dl_info info;
    if (dladdr((void*)p->first, &info)) p->base = info.dli_fbase;
    startplugin(std::move(p));
    return true;
}

bool host_t::adopt(const std::string& name, void (*first)(storage_t*), void (*run)(storage_t*),
                   void (*last)(storage_t*)) {
    auto p = std::make_unique<plugin_t>();
    p->name = name;
    p->first = first;
    p->run = run;
    p->last = last;
    p->id = m_nextid++;
    startplugin(std::move(p));
    return true;
}

// Lists the plug-in and calls its first; the programs it builds are named for it.
void host_t::startplugin(std::unique_ptr<plugin_t> owned) {
    plugin_t* p = owned.get();
    ombrel_knowname(p->name);
    m_plugins.push_back(std::move(owned));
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
    plugin_t* p = m_plugins[index].get();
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
    g_executor.discardwhere([&](const op_t& op) {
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
    // What the plug-in and the driver freed (the planet alone had 160 MiB)
    // goes back to the system, so that reloading does not keep the heap at
    // its high-water mark.
    malloc_trim(0);
}

void host_t::unloadall() {
    // Reverse order of loading: publishers (nimbrot) outlive their readers.
    while (!m_plugins.empty()) unload(m_plugins.size() - 1);
}

}  // namespace ombrel
