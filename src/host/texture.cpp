#include "renderbase/texture.h"

#include "notes.h"
#include "testhooks.h"

#include <stb/stb_image.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

// ---- ownership ----

texture_t::texture_t(texture_t&& o) noexcept { *this = std::move(o); }

texture_t& texture_t::operator=(texture_t&& o) noexcept {
    if (this == &o) return *this;
    if (ombrel_glcurrent()) cleanup();
    delete[] m_grname;
    delete m_texasset;
    m_tex = std::exchange(o.m_tex, 0);
    m_grname = std::exchange(o.m_grname, nullptr);
    m_textype = std::exchange(o.m_textype, 0);
    m_size = std::exchange(o.m_size, glm::ivec2(0));
    m_texasset = std::exchange(o.m_texasset, nullptr);
    m_flip = o.m_flip;
    m_mipmaps = o.m_mipmaps;
    return *this;
}

texture_t::~texture_t() {
    ombrel_texture_destroyed(this);
    if (ombrel_glcurrent()) cleanup();
    delete[] m_grname;
    delete m_texasset;
}

void texture_t::cleanup() {
    if (m_tex) glDeleteTextures(1, &m_tex);
    m_tex = 0;
}

// ---- generation ----

static GLuint maketexture(glm::ivec2 size, const void* rgba8, GLenum filter, bool mipmaps) {
    GLuint tex = 0;
    glCreateTextures(GL_TEXTURE_2D, 1, &tex);
    const int levels = mipmaps ? 1 + int(std::log2(float(std::max(size.x, size.y)))) : 1;
    glTextureStorage2D(tex, levels, GL_RGBA8, size.x, size.y);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTextureSubImage2D(tex, 0, 0, 0, size.x, size.y, GL_RGBA, GL_UNSIGNED_BYTE, rgba8);
    if (mipmaps) glGenerateTextureMipmap(tex);
    glTextureParameteri(tex, GL_TEXTURE_MIN_FILTER, mipmaps ? GL_LINEAR_MIPMAP_LINEAR : filter);
    glTextureParameteri(tex, GL_TEXTURE_MAG_FILTER, filter);
    glTextureParameteri(tex, GL_TEXTURE_WRAP_S, GL_REPEAT);
    glTextureParameteri(tex, GL_TEXTURE_WRAP_T, GL_REPEAT);
    return tex;
}

// The driver's largest texture side. Asked once: it is the driver's and
// stays for the run (a failed ask, without a context, is asked again).
static int maxtexturesize() {
    static GLint limit = 0;
    if (limit <= 0) glGetIntegerv(GL_MAX_TEXTURE_SIZE, &limit);
    return int(limit);
}

static const char* imagekind(const std::string& bytes) {
    if (bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0) return "PNG";
    if (bytes.compare(0, 3, "\xff\xd8\xff") == 0) return "JPEG";
    return nullptr;
}

// Decodes a PNG or JPEG held in memory into RGBA8; null, with the reason in
// `why`, when it is no such image, does not decode, or is larger than the
// driver's largest texture.
static stbi_uc* decode(const std::string& bytes, bool flip, glm::ivec2* size, std::string* why) {
    const char* kind = imagekind(bytes);
    if (!kind) {
        *why = bytes.empty() ? "the file is empty" : "not a PNG or JPEG image";
        return nullptr;
    }
    const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
    const int length = int(std::min(bytes.size(), size_t(INT32_MAX)));
    int w = 0, h = 0, n = 0;
    stbi_uc* pixels = nullptr;
    // The header tells the size before anything is decoded.
    if (!stbi_info_from_memory(data, length, &w, &h, &n) || std::max(w, h) <= maxtexturesize()) {
        // The flip is a process-wide setting of stb: put it back for other users.
        stbi_set_flip_vertically_on_load(flip ? 1 : 0);
        pixels = stbi_load_from_memory(data, length, &w, &h, &n, 4);
        stbi_set_flip_vertically_on_load(0);
        if (!pixels) {
            // Not stb's reason: after a failed JPEG it may name another format.
            *why = std::string("a ") + kind + " image that cannot be decoded (damaged, or of a kind not supported)";
            return nullptr;
        }
    }
    if (std::max(w, h) > maxtexturesize()) {
        stbi_image_free(pixels);
        *why = std::to_string(w) + "x" + std::to_string(h) + " pixels, larger than the driver's largest texture (" +
               std::to_string(maxtexturesize()) + " a side)";
        return nullptr;
    }
    *size = glm::ivec2(w, h);
    return pixels;
}

bool texture_t::upload_file(const char* fn) {
    cleanup();
    std::string bytes, why;
    stbi_uc* pixels = ombrel_readdatafile(fn, &bytes, &why) ? decode(bytes, m_flip, &m_size, &why) : nullptr;
    const bool ok = pixels != nullptr;
    if (!ok) {
        // A defined stand-in that shows at a glance: one magenta texel.
        static const uint8_t magenta[4] = {255, 0, 255, 255};
        if (config::debug) fprintf(stderr, "ombrel: cannot load image \"%s\": %s\n", fn, why.c_str());
        ombrel_note_failed_file(fn, why.c_str());
        m_size = glm::ivec2(1, 1);
        m_tex = maketexture(m_size, magenta, GL_NEAREST, false);
    } else {
        m_tex = maketexture(m_size, pixels, GL_LINEAR, m_mipmaps);
        stbi_image_free(pixels);
    }
    m_textype = GL_TEXTURE_2D;
    return ok;
}

bool texture_t::gen_fromfile(const char* fn, bool mipmaps) {
    m_mipmaps = mipmaps;
    delete m_texasset;
    m_texasset = new asset_t(fn);
    return upload_file(fn);
}

// A small counter-based generator (splitmix64): the same texels on every
// run and on every machine, whatever else in the process draws random numbers.
static uint64_t splitmix64(uint64_t& state) {
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

bool texture_t::gen_noise(glm::ivec2 size) {
    cleanup();
    delete m_texasset;
    m_texasset = nullptr;
    size = glm::max(size, glm::ivec2(1));
    std::vector<uint8_t> texels(size_t(size.x) * size.y * 4);
    uint64_t state = 0x6f6d6272656c6e6full;
    for (size_t i = 0; i < texels.size(); i += 8) {
        const uint64_t r = splitmix64(state);
        for (size_t b = 0; b < 8 && i + b < texels.size(); b++) texels[i + b] = uint8_t(r >> (8 * b));
    }
    m_size = size;
    m_tex = maketexture(size, texels.data(), GL_NEAREST, false);
    m_textype = GL_TEXTURE_2D;
    return true;
}

void texture_t::update() {
    if (m_texasset && m_texasset->changed()) upload_file(m_texasset->path());
}
