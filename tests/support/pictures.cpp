/*
 * Decodes PNG files through stb and PFM files by hand into arrays of three channels per pixel,
 * returning false on failure.
 */
#include "pictures.h"

#include <stb/stb_image.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

std::string readfile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool loadpng(const std::string& path, png_t* png) {
    int n = 0;
    // The flip is a process-wide setting of stb that the host also sets.
    stbi_set_flip_vertically_on_load(0);
    uint8_t* p = stbi_load(path.c_str(), &png->w, &png->h, &n, 3);
    if (!p) return false;
    // Three channels were requested, so p holds three bytes per pixel whatever count n reports for
    // the file.
    png->rgb.assign(p, p + size_t(png->w) * png->h * 3);
    stbi_image_free(p);
    return true;
}

bool loadpfm(const std::string& path, pfm_t* pfm) {
    const std::string s = readfile(path);
    int headerlen = 0;
    if (sscanf(s.c_str(), "PF\n%d %d\n%f\n%n", &pfm->w, &pfm->h, &pfm->scale, &headerlen) != 3 || headerlen == 0 ||
        pfm->w <= 0 || pfm->h <= 0)
        return false;
    // A 2 by 1 picture needs 2 * 1 * 3 * 4 = 24 bytes after its header.
    const size_t bytes = size_t(pfm->w) * pfm->h * 3 * sizeof(float);
    if (s.size() != size_t(headerlen) + bytes) return false;
    pfm->rgb.resize(bytes / sizeof(float));
    memcpy(pfm->rgb.data(), s.data() + headerlen, bytes);
    return true;
}
