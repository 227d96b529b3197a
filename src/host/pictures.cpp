// pictures.cpp - targets read back and written as PNG (and PFM).
//
// PNG: colour goes through the tone curve (tonemapped) and is sRGB-encoded to
// 8 bits. A two-channel target (a velocity map) shows 0.5 + 16 * value in red
// and green and 0.5 in blue, so that no motion is mid grey. PFM keeps the
// exact floats: red, green and blue, rows bottom-up, little-endian.
//
// Every file is written beside its place under a hidden temporary name and
// renamed into place when complete, so that a reader (or a second host
// writing into the same folder) never meets a part of a picture.
#include "host/host.h"

#include <spng.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>

namespace ombrel {

static int channelsof(GLenum format) {
    switch (format) {
        case GL_R8: case GL_R16F: case GL_R32F: return 1;
        case GL_RG8: case GL_RG16F: case GL_RG32F: return 2;
        case GL_RGB8: case GL_RGB16F: case GL_RGB32F: case GL_R11F_G11F_B10F: return 3;
        default: return 4;
    }
}

bool readtarget(const std::string& name, std::vector<float>* rgba, glm::ivec2* size, int* channels) {
    framebuffer_t* fb = g_executor.framebuffer(name);
    if (!fb || !fb->m_fbo) return false;
    const GLuint tex = fb->colortexture();
    if (!tex) return false;
    *size = fb->m_size;
    *channels = channelsof(fb->colorformat());
    rgba->assign(size_t(size->x) * size->y * 4, 0.0f);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glGetTextureImage(tex, 0, GL_RGBA, GL_FLOAT, GLsizei(rgba->size() * sizeof(float)), rgba->data());
    return true;
}

glm::vec3 tonemapped(glm::vec3 c, tonemap_t tonemap) {
    for (int i = 0; i < 3; i++) c[i] = c[i] > 0.0f ? std::min(c[i], FLT_MAX) : 0.0f;  // also not-a-number
    if (tonemap == tonemap_t::clamp) return glm::min(c, glm::vec3(1.0f));
    // Reinhard's x / (1 + x) fitted above a knee at 0.5, where value and
    // slope meet: what lies up to 0.5 stays as drawn, what lies above nears 1
    // and never reaches it. All three channels scale by what the curve does
    // to the largest, so a bright colour keeps its hue and its saturation.
    const float m = std::max({c.r, c.g, c.b});
    if (m <= 0.5f) return c;
    return c * ((1.0f - 0.25f / m) / m);
}

static uint8_t srgb8(float c) {
    if (!(c > 0.0f)) return 0;  // also not-a-number
    if (c >= 1.0f) return 255;
    const float s = c <= 0.0031308f ? 12.92f * c : 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f;
    return uint8_t(std::lround(s * 255.0f));
}

static uint8_t signed8(float v) {
    const float c = std::clamp(0.5f + 16.0f * (std::isnan(v) ? 0.0f : v), 0.0f, 1.0f);
    return uint8_t(std::lround(c * 255.0f));
}

// A new file beside path, under a hidden name that no reader takes for a
// picture: ".NAME.PID-N.tmp".
static int createbeside(const std::string& path, std::string* tmp) {
    static int counter = 0;
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string file = path.substr(folder.size());
    for (int tries = 0; tries < 100; tries++) {
        *tmp = folder + "." + file + "." + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".tmp";
        const int fd = open(tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Writes path through a temporary file renamed into place when complete; on
// failure the temporary file goes and whatever was at path stays.
static bool writeatomic(const std::string& path, const std::function<bool(FILE*)>& write, std::string* err) {
    std::string tmp;
    const int fd = createbeside(path, &tmp);
    FILE* f = fd < 0 ? nullptr : fdopen(fd, "wb");
    if (f) {
        errno = 0;
        const bool wrote = write(f);
        // fclose flushes the rest: a full disk may show only here.
        if (fclose(f) == 0 && wrote && rename(tmp.c_str(), path.c_str()) == 0) return true;
    } else if (fd >= 0) {
        close(fd);
    }
    const int e = errno;
    if (fd >= 0) unlink(tmp.c_str());
    *err = "cannot write \"" + path + "\"" + (e ? std::string(": ") + strerror(e) : "");
    return false;
}

static bool writepfm(FILE* f, const std::vector<float>& rgba, glm::ivec2 size) {
    if (fprintf(f, "PF\n%d %d\n-1.0\n", size.x, size.y) < 0) return false;
    std::vector<float> row(size_t(size.x) * 3);
    for (int y = 0; y < size.y; y++) {
        for (int x = 0; x < size.x; x++)
            for (int c = 0; c < 3; c++) row[size_t(x) * 3 + c] = rgba[(size_t(y) * size.x + x) * 4 + c];
        if (fwrite(row.data(), sizeof(float), row.size(), f) != row.size()) return false;
    }
    return true;
}

static bool writepng(FILE* f, const std::vector<uint8_t>& rgb, glm::ivec2 size) {
    std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
    if (!ctx) return false;
    spng_ihdr ihdr{uint32_t(size.x), uint32_t(size.y), 8, SPNG_COLOR_TYPE_TRUECOLOR, 0, 0, 0};
    // Quick deflate after the "up" filter: a third to a quarter of the time
    // of the defaults (every filter tried, level 6) on rendered pictures,
    // which come out a little larger than that, smaller than stb's.
    return spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, 3) == 0 &&
           spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_UP) == 0 &&
           spng_set_png_file(ctx.get(), f) == 0 && spng_set_ihdr(ctx.get(), &ihdr) == 0 &&
           spng_encode_image(ctx.get(), rgb.data(), rgb.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) == 0;
}

// Makes dir and each missing folder on its way.
static bool makefolders(const std::string& dir, std::string* err) {
    for (size_t end = dir.find('/', 1);; end = dir.find('/', end + 1)) {
        const std::string part = dir.substr(0, end);
        if (!part.empty() && mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
            *err = "cannot make the folder \"" + dir + "\": " + strerror(errno);
            return false;
        }
        if (end == std::string::npos) break;
    }
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *err = "\"" + dir + "\" is not a folder";
        return false;
    }
    return true;
}

bool makeoutdir(const std::string& dir, std::string* err) {
    if (!makefolders(dir, err)) return false;
    // Permissions alone do not tell (root passes them; a read-only file
    // system does not): make a file and take it away again.
    std::string probe;
    const int fd = createbeside(dir + "/ombrel", &probe);
    if (fd < 0) {
        *err = "cannot write into the folder \"" + dir + "\": " + strerror(errno);
        return false;
    }
    close(fd);
    unlink(probe.c_str());
    return true;
}

int writetargets(const std::string& dir, bool pfm, std::string* err, tonemap_t tonemap) {
    if (!makefolders(dir, err)) return -1;
    int written = 0;
    for (const std::string& name : g_executor.framebuffernames()) {
        std::vector<float> rgba;
        glm::ivec2 size;
        int channels = 0;
        if (!readtarget(name, &rgba, &size, &channels)) continue;
        // PNG rows go top-down; the read-back is bottom-up.
        std::vector<uint8_t> png(size_t(size.x) * size.y * 3);
        for (int y = 0; y < size.y; y++) {
            for (int x = 0; x < size.x; x++) {
                const float* p = &rgba[(size_t(size.y - 1 - y) * size.x + x) * 4];
                uint8_t* q = &png[(size_t(y) * size.x + x) * 3];
                if (channels == 2) {
                    q[0] = signed8(p[0]);
                    q[1] = signed8(p[1]);
                    q[2] = 128;
                } else {
                    const glm::vec3 c = tonemapped(channels == 1 ? glm::vec3(p[0]) : glm::vec3(p[0], p[1], p[2]), tonemap);
                    for (int i = 0; i < 3; i++) q[i] = srgb8(c[i]);
                }
            }
        }
        const std::string base = dir + "/" + name;
        if (!writeatomic(base + ".png", [&](FILE* f) { return writepng(f, png, size); }, err)) return -1;
        if (pfm && !writeatomic(base + ".pfm", [&](FILE* f) { return writepfm(f, rgba, size); }, err)) return -1;
        written++;
    }
    return written;
}

}  // namespace ombrel
