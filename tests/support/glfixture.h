// glfixture.h - one real headless host per test program, and what the
// tests ask of it.
#pragma once

#include "host/host.h"
#include "gfxbase/oplist.h"
#include "ordersolver2/ordersolver2.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

// The output size of the tests' host: small, so that pixel tests stay quick.
constexpr int test_width = 160;
constexpr int test_height = 90;

// Started on first use with a test_width by test_height output and stopped
// at exit; a test program without an OpenGL 4.5 context fails here.
ombrel::host_t& testhost();

// <build>/plugins/NAME.so
std::string pluginpath(const std::string& name);

// Whether the plug-in NAME is built in this tree (a tree may build only
// some of them, or the host alone).
bool pluginbuilt(const std::string& name);
#define SKIP_UNLESS_BUILT(name) \
    if (!pluginbuilt(name)) GTEST_SKIP() << (name) << " is not built"

// A target's colour read back as RGBA floats, rows bottom-up.
struct pixels_t {
    glm::ivec2 size = glm::ivec2(0, 0);
    int channels = 0;
    std::vector<float> rgba;
    glm::vec4 at(int x, int y) const {
        const float* p = &rgba[(size_t(y) * size.x + x) * 4];
        return glm::vec4(p[0], p[1], p[2], p[3]);
    }
};
pixels_t readback(const std::string& target);

// The names of the recorded targets and their operation kinds, in order.
std::vector<optype_t> opkinds(const std::vector<op_t>& ops);

// Writes every target as NAME.png into $OMBREL_TEST_PICTURES/folder, for a
// person to look at, when that variable is set; otherwise does nothing.
void keeptargets(const std::string& folder);

// Live OpenGL objects of each kind, found by asking about every name of a
// range far above what the tests ever make: what a test leaves behind shows
// as a count that grows.
struct globjects_t {
    int buffers = 0, textures = 0, programs = 0, framebuffers = 0, renderbuffers = 0, vertexarrays = 0,
        samplers = 0;
    bool operator==(const globjects_t& o) const {
        return buffers == o.buffers && textures == o.textures && programs == o.programs &&
               framebuffers == o.framebuffers && renderbuffers == o.renderbuffers &&
               vertexarrays == o.vertexarrays && samplers == o.samplers;
    }
};
std::ostream& operator<<(std::ostream& out, const globjects_t& c);
globjects_t liveobjects();

// Clears gr's recording and gr2's tables, and resets the store to the
// host's defaults, so that each test starts from one state.
void resethoststate();

// Writes the test plug-in's 2x2 image to path: top row red and green, bottom
// row blue and white. Written beside it and renamed into place, so that test
// programs running side by side never read half a file.
bool writetestimage(const std::string& path);
