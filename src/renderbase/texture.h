// texture.h - a texture record as the frame lists and announces it.
//
// A record owns its OpenGL texture (released by cleanup), its graph name
// m_grname (a heap copy made with new[] by whoever names it) and its file
// watcher. Records move, never copy; the destructor frees the name, the
// watcher and a texture that cleanup has not released yet (only while a
// context is current), so it is harmless on a moved-from record, after
// cleanup and after the context is gone.
#pragma once

#include "../common.h"
#include "asset.h"

#include <string>

class OMBREL_API texture_t {
  public:
    GLuint m_tex = 0;
    char* m_grname = nullptr;
    GLenum m_textype = 0;  // GL_TEXTURE_2D once generated
    glm::ivec2 m_size = glm::ivec2(0, 0);
    asset_t* m_texasset = nullptr;
    bool m_flip = true;  // image rows go bottom-up: the file's top row lands at t = 1

    texture_t() = default;
    texture_t(texture_t&& other) noexcept;
    texture_t& operator=(texture_t&& other) noexcept;
    texture_t(const texture_t&) = delete;
    texture_t& operator=(const texture_t&) = delete;
    ~texture_t();

    // Loads a PNG or JPEG as RGBA8, linear filtering, repeat wrapping, and
    // watches the file. A file that fails to load (missing, not a regular
    // file, no PNG or JPEG, damaged, or larger than the driver's largest
    // texture) gives a 1 by 1 magenta texel, is noted with
    // ombrel_note_failed_file (and, with config::debug, told on standard
    // error); the watcher stays, so the file is picked up by update once it
    // appears. Returns false on failure.
    bool gen_fromfile(const char* fn, bool mipmaps);

    // RGBA8 noise of `size` texels, every channel independent and uniform
    // over [0, 1], nearest filtering, repeat wrapping; the same on every run.
    bool gen_noise(glm::ivec2 size);

    // Reloads the watched file when it has changed on disk. A change that
    // does not load is told on standard error, once, and noted with
    // ombrel_note_stale_file; the texture keeps its last good content until
    // the file loads again.
    void update();

    // Deletes the OpenGL texture; the record keeps its name and watcher.
    void cleanup();

  private:
    bool m_mipmaps = false;
    bool m_stale = false;  // the watched file changed and does not load
    bool upload_file(const char* fn, std::string* why);
    void setstale(bool stale, const char* why);
};
