// loader_fuzz.cpp - libFuzzer target: meshloader_t::guffinit on any bytes.
//
// Built by scripts/fuzz with clang (-DOMBREL_FUZZ=ON). The input reaches the
// loader the way the plug-in's does, as a file, so the harness knows nothing
// of how the loader reads it.
//
// Seeds: data/dodecahedron.obj and seeds/. Every input that once made the
// loader fail is kept in found/; torvik_loader_tests loads them all.
#include "mesh.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// What the host exports to the loader.
namespace config {
bool debug = false;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Under $TMPDIR, which scripts/fuzz points into build-fuzz/, so that no
    // run leaves its file in /tmp.
    static const std::string path = [] {
        const char* dir = getenv("TMPDIR");
        return std::string(dir && *dir ? dir : "/tmp") + "/ombrel_loader_fuzz_" + std::to_string(getpid()) + ".obj";
    }();
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) abort();
    if (size && fwrite(data, 1, size, f) != size) abort();
    fclose(f);

    meshloader_t loader;
    loader.guffinit(path.c_str());
    // Whatever the file holds, the list is whole triangles, and a file is
    // refused exactly when it gives none.
    if (loader.m_quadtris.size() % 3 != 0) abort();
    if (loader.m_failure.empty() == loader.m_quadtris.empty()) abort();
    return 0;
}
