#include "renderbase/texture.h"

#include "notes.h"
#include "testhooks.h"

#include "imagefile.h"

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
    setstale(false, nullptr);
    delete[] m_grname;
    delete m_texasset;
    m_tex = std::exchange(o.m_tex, 0);
    m_grname = std::exchange(o.m_grname, nullptr);
    m_textype = std::exchange(o.m_textype, 0);
    m_size = std::exchange(o.m_size, glm::ivec2(0));
    m_texasset = std::exchange(o.m_texasset, nullptr);
    m_flip = o.m_flip;
    m_mipmaps = o.m_mipmaps;
    m_stale = std::exchange(o.m_stale, false);
    return *this;
}

texture_t::~texture_t() {
    ombrel_texture_destroyed(this);
    if (ombrel_glcurrent()) cleanup();
    setstale(false, nullptr);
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

// Reads and decodes fn; only then does the texture take its content.
bool texture_t::upload_file(const char* fn, std::string* why) {
    std::string bytes;
    ombrel::image_t image;
    if (!ombrel_readdatafile(fn, &bytes, why) || !ombrel::decodeimage(bytes, maxtexturesize(), m_flip, &image, why))
        return false;
    cleanup();
    m_size = glm::ivec2(image.width, image.height);
    m_tex = maketexture(m_size, image.rgba.get(), GL_LINEAR, m_mipmaps);
    m_textype = GL_TEXTURE_2D;
    return true;
}

// Only a watched texture turns stale, so forgetting needs no other check.
void texture_t::setstale(bool stale, const char* why) {
    if (!stale && !m_stale) return;
    m_stale = stale;
    ombrel_note_stale_file(m_texasset->path(), why);
}

bool texture_t::gen_fromfile(const char* fn, bool mipmaps) {
    setstale(false, nullptr);
    m_mipmaps = mipmaps;
    delete m_texasset;
    m_texasset = new asset_t(fn);
    std::string why;
    if (upload_file(fn, &why)) return true;
    // A defined stand-in that shows at a glance: one magenta texel.
    static const uint8_t magenta[4] = {255, 0, 255, 255};
    if (config::debug) fprintf(stderr, "ombrel: cannot load image \"%s\": %s\n", fn, why.c_str());
    ombrel_note_failed_file(fn, why.c_str());
    cleanup();
    m_size = glm::ivec2(1, 1);
    m_tex = maketexture(m_size, magenta, GL_NEAREST, false);
    m_textype = GL_TEXTURE_2D;
    return false;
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
    setstale(false, nullptr);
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
    if (!m_texasset || !m_texasset->changed()) return;
    const char* fn = m_texasset->path();
    std::string why;
    if (upload_file(fn, &why)) {
        if (m_stale) fprintf(stderr, "ombrel: the image \"%s\" loads again\n", fn);
        setstale(false, nullptr);
    } else {
        // Once per change: the next message waits for the next change.
        fprintf(stderr, "ombrel: the image \"%s\" changed and cannot be loaded: %s; the texture keeps its last good content\n",
                fn, why.c_str());
        setstale(true, why.c_str());
    }
}
