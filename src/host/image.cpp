// image.cpp - targets read back and written as PNG (and PFM).
//
// PNG: each colour component is clamped to [0, 1] and sRGB-encoded to 8 bits.
// A two-channel target (a velocity map) shows 0.5 + 16 * value in red and
// green and 0.5 in blue, so that no motion is mid grey. PFM keeps the exact
// floats: red, green and blue, rows bottom-up, little-endian.
#include "host/host.h"

#include "gfxbase/oplist.h"

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace ombrel {

// Expects a sized format, as colorformat returns it; whatever is not listed counts as four
// channels.
static int channelsof(GLenum format) {
    switch (format) {
        case GL_R8: case GL_R16F: case GL_R32F: return 1;
        case GL_RG8: case GL_RG16F: case GL_RG32F: return 2;
        case GL_RGB8: case GL_RGB16F: case GL_RGB32F: case GL_R11F_G11F_B10F: return 3;
        default: return 4;
    }
}

// On false the outputs are untouched. On success rgba holds four floats a pixel whatever the
// format, 921600 for 640x360; GL fills missing green and blue with 0 and missing alpha with 1.
// channels tells how many are real.
bool readtarget(const std::string& name, std::vector<float>* rgba, glm::ivec2* size, int* channels) {
    framebuffer_t* fb = gr.framebuffer(name);
    if (!fb || !fb->m_fbo) return false;
    // For a multisampled target this may run the resolve, so it has to precede the read.
    const GLuint tex = fb->colortexture();
    if (!tex) return false;
    *size = fb->m_size;
    *channels = channelsof(fb->colorformat());
    rgba->assign(size_t(size->x) * size->y * 4, 0.0f);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glGetTextureImage(tex, 0, GL_RGBA, GL_FLOAT, GLsizei(rgba->size() * sizeof(float)), rgba->data());
    return true;
}

static uint8_t srgb8(float c) {
    if (!(c > 0.0f)) return 0;  // also not-a-number
    if (c >= 1.0f) return 255;
    // The sRGB curve: linear near black, a power above. Linear 0.5 gives about 0.735, stored as
    // 188.
    const float s = c <= 0.0031308f ? 12.92f * c : 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f;
    return uint8_t(std::lround(s * 255.0f));
}

static uint8_t signed8(float v) {
    // 0 gives 127.5, rounded to 128, the same grey as the fixed blue. Values beyond 1/32 either
    // way saturate, and not-a-number shows as no motion.
    const float c = std::clamp(0.5f + 16.0f * (std::isnan(v) ? 0.0f : v), 0.0f, 1.0f);
    return uint8_t(std::lround(c * 255.0f));
}

static bool writepfm(const std::string& path, const std::vector<float>& rgba, glm::ivec2 size) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    // The negative scale declares little-endian data. The floats go out in the machine's own byte
    // order, so this holds on little-endian machines only.
    fprintf(f, "PF\n%d %d\n-1.0\n", size.x, size.y);
    std::vector<float> row(size_t(size.x) * 3);
    bool ok = true;
    for (int y = 0; y < size.y && ok; y++) {
        for (int x = 0; x < size.x; x++)
            for (int c = 0; c < 3; c++) row[size_t(x) * 3 + c] = rgba[(size_t(y) * size.x + x) * 4 + c];
        ok = fwrite(row.data(), sizeof(float), row.size(), f) == row.size();
    }
    // fclose stands first so that the file is closed even after a failed write; its result counts
    // because buffered data may fail only then.
    return fclose(f) == 0 && ok;
}

// Returns how many targets were written. One that cannot be read is skipped and not counted; the
// first failed write ends the run with -1 and leaves the earlier files in place.
int writetargets(const std::string& dir, bool pfm, std::string* err) {
    if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
        *err = "cannot make the folder \"" + dir + "\": " + strerror(errno);
        return -1;
    }
    int written = 0;
    for (const std::string& name : gr.framebuffernames()) {
        std::vector<float> rgba;
        glm::ivec2 size;
        int channels = 0;
        if (!readtarget(name, &rgba, &size, &channels)) continue;
        // PNG rows go top-down; the read-back is bottom-up.
        std::vector<uint8_t> png(size_t(size.x) * size.y * 3);
        for (int y = 0; y < size.y; y++) {
            for (int x = 0; x < size.x; x++) {
                // Flips the rows: at height 360, PNG row 0 takes read-back row 359.
                const float* p = &rgba[(size_t(size.y - 1 - y) * size.x + x) * 4];
                uint8_t* q = &png[(size_t(y) * size.x + x) * 3];
                if (channels == 2) {
                    q[0] = signed8(p[0]);
                    q[1] = signed8(p[1]);
                    q[2] = 128;
                } else {
                    // A one-channel target repeats red in all three, since its green and blue read
                    // back as 0 and would tint it.
                    for (int c = 0; c < 3; c++) q[c] = srgb8(channels == 1 ? p[0] : p[c]);
                }
            }
        }
        const std::string base = dir + "/" + name;
        if (!stbi_write_png((base + ".png").c_str(), size.x, size.y, 3, png.data(), size.x * 3)) {
            *err = "cannot write \"" + base + ".png\"";
            return -1;
        }
        if (pfm && !writepfm(base + ".pfm", rgba, size)) {
            *err = "cannot write \"" + base + ".pfm\"";
            return -1;
        }
        written++;
    }
    return written;
}

}  // namespace ombrel
