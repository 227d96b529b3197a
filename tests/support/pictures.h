// pictures.h - the pictures the command line writes, read back: PNG bytes
// and PFM floats.
#pragma once

#include <glm/glm.hpp>

#include <cstdint>
#include <string>
#include <vector>

struct png_t {
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;  // rows top-down
    const uint8_t* at(int x, int y) const { return &rgb[(size_t(y) * w + x) * 3]; }
};

// False when it is not a whole PNG.
bool loadpng(const std::string& path, png_t* png);

struct pfm_t {
    int w = 0, h = 0;
    float scale = 0;          // negative: little-endian
    std::vector<float> rgb;  // rows bottom-up
    glm::vec3 at(int x, int y) const {
        const float* p = &rgb[(size_t(y) * w + x) * 3];
        return glm::vec3(p[0], p[1], p[2]);
    }
    // The pixel that the PNG of the same picture holds at (x, y).
    glm::vec3 atpng(int x, int y) const { return at(x, h - 1 - y); }
};

// False also for a file shorter or longer than its header says.
bool loadpfm(const std::string& path, pfm_t* pfm);

// The whole file; empty when it cannot be read.
std::string readfile(const std::string& path);
