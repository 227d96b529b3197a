// pictures.cpp - targets read back and written as PNG (and PFM).
//
// PNG: colour goes through the tone curve (tonemapped) and is sRGB-encoded to
// 8 bits. A two-channel target (a velocity map) shows 0.5 + 16 * value in red
// and green and 0.5 in blue, so that no motion is mid grey. PFM keeps the
// exact floats: red, green and blue, rows bottom-up, little-endian.
//
// Every file is written beside its place under a hidden temporary name, and
// the whole set is renamed into place once every file is complete, so that
// a reader (or a second host writing into the same folder) never meets a
// part of a picture, nor new pictures beside old ones of a failed run.
#include "host/host.h"

#include <spng.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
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
// picture: ".NAME.PID-N.tmp", N the first number free. The same path gives
// the same name again once the file is gone, so that the check before the
// first frame makes the very names the writing makes.
static int createbeside(const std::string& path, std::string* tmp) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string file = path.substr(folder.size());
    for (int n = 0; n < 100; n++) {
        *tmp = folder + "." + file + "." + std::to_string(getpid()) + "-" + std::to_string(n) + ".tmp";
        const int fd = open(tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// A folder where a picture goes: no rename can put the picture there.
static bool isfolder(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The pictures of one run, written under temporary names and put in place
// together once every one is complete; whatever is not put in place goes.
struct pictureset_t {
    std::vector<std::pair<std::string, std::string>> files;  // temporary, final

    bool add(const std::string& path, const std::function<bool(FILE*)>& write, std::string* err) {
        std::string tmp;
        const int fd = createbeside(path, &tmp);
        if (fd < 0) {
            *err = "cannot write \"" + path + "\": " + strerror(errno);
            return false;
        }
        files.push_back({tmp, path});
        FILE* f = fdopen(fd, "wb");
        if (!f) {
            const int e = errno;
            close(fd);
            *err = "cannot write \"" + path + "\": " + strerror(e);
            return false;
        }
        errno = 0;
        const bool wrote = write(f);
        // fclose flushes the rest: a full disk may show only here.
        if (fclose(f) == 0 && wrote) return true;
        *err = "cannot write \"" + path + "\"" + (errno ? std::string(": ") + strerror(errno) : "");
        return false;
    }
    // Renames every file into place. A rename can fail only on what the
    // check before the first frame ruled out, or on a change made since: a
    // folder made in a picture's place meanwhile is looked for first, so
    // that it changes nothing.
    bool commit(std::string* err) {
        for (const auto& f : files) {
            if (isfolder(f.second)) {
                *err = "cannot put \"" + f.second + "\" in place: a folder is there; nothing was changed";
                return false;
            }
        }
        for (size_t i = 0; i < files.size(); i++) {
            if (rename(files[i].first.c_str(), files[i].second.c_str()) == 0) continue;
            *err = "cannot put \"" + files[i].second + "\" in place: " + strerror(errno) + "; " +
                   (i ? std::to_string(i) + " file(s) before it are new, the rest as they were" : "nothing was changed");
            files.erase(files.begin(), files.begin() + long(i));
            return false;
        }
        files.clear();
        return true;
    }
    ~pictureset_t() {
        for (const auto& f : files) unlink(f.first.c_str());
    }
};

static std::string pfmheader(glm::ivec2 size) {
    return "PF\n" + std::to_string(size.x) + " " + std::to_string(size.y) + "\n-1.0\n";
}

static bool writepfm(FILE* f, const std::vector<float>& rgba, glm::ivec2 size) {
    if (fputs(pfmheader(size).c_str(), f) < 0) return false;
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

// Removes the temporary files of runs that were killed outright: a hidden
// ".NAME.png.PID-N.tmp" or ".NAME.pfm.PID-N.tmp" whose process is gone.
static void removestaletemps(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (const dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        const size_t dash = n.rfind('-'), dot = n.rfind('.', dash);
        if (n[0] != '.' || n.size() < 4 || n.compare(n.size() - 4, 4, ".tmp") != 0 || dash == std::string::npos ||
            dot == std::string::npos || dot < 4)
            continue;
        const std::string ext = n.substr(dot - 4, 4), pid = n.substr(dot + 1, dash - dot - 1),
                          count = n.substr(dash + 1, n.size() - 4 - dash - 1);
        auto digits = [](const std::string& t) {
            return !t.empty() && t.size() < 10 && t.find_first_not_of("0123456789") == std::string::npos;
        };
        if ((ext != ".png" && ext != ".pfm") || !digits(pid) || !digits(count)) continue;
        if (kill(pid_t(std::stol(pid)), 0) == -1 && errno == ESRCH) unlinkat(dirfd(d), n.c_str(), 0);
    }
    closedir(d);
}

// The largest PNG the encoder can make of a w x h RGB picture: each byte of
// the filtered rows (a filter byte and 3w bytes a row) costs at most 9 bits
// in a fixed-Huffman deflate stream and 5 bytes per 65535 in stored blocks;
// then a margin for the chunks' framing and the headers.
static uint64_t pngbound(glm::ivec2 size) {
    const uint64_t raw = uint64_t(size.y) * (1 + 3 * uint64_t(size.x));
    return raw + raw / 8 + raw / 256 + 4096;
}

static uint64_t pfmsize(glm::ivec2 size) {
    return pfmheader(size).size() + uint64_t(size.x) * uint64_t(size.y) * 12;
}

std::vector<picture_t> recordedpictures() {
    GLint maxsize = 0;
    glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &maxsize);
    std::vector<picture_t> pictures;
    for (const executor_t::target_t& g : g_executor.targets()) {
        if (!g.framebuffer) continue;
        bool colour = false;
        glm::ivec2 size(0);
        for (int i = g.first; i <= g.last; i++) {
            const op_t& op = gr.m_ops[size_t(i)];
            if (op.type == OP_ATTACHMENT)
                colour = colour || (op.attachment.attachment != GL_DEPTH_ATTACHMENT &&
                                    op.attachment.attachment != GL_DEPTH_STENCIL_ATTACHMENT);
            if (op.type != OP_TARGET && op.type != OP_TARGET2) continue;
            // As the execution does: no attachment listed gives a colour texture.
            colour = colour || op.type == OP_TARGET || i == g.first;
            size = op.size == glm::ivec2(0) ? g_executor.m_defaultsize : op.size;
            break;
        }
        const bool made = size.x > 0 && size.y > 0 && size.x <= maxsize && size.y <= maxsize;
        const bool listed = std::any_of(pictures.begin(), pictures.end(),
                                        [&](const picture_t& p) { return p.name == g.name; });
        if (colour && made && !listed) pictures.push_back({g.name, size});
    }
    return pictures;
}

static std::string bytes(uint64_t n) {
    char buf[32];
    if (n >= 10 * 1000 * 1000) snprintf(buf, sizeof buf, "%.0f MB", double(n) / 1e6);
    else if (n >= 10 * 1000) snprintf(buf, sizeof buf, "%.0f kB", double(n) / 1e3);
    else snprintf(buf, sizeof buf, "%llu bytes", (unsigned long long)n);
    return buf;
}

bool checkpictures(const std::string& dir, bool pfm, const std::vector<picture_t>& pictures, std::string* err) {
    if (!makefolders(dir, err)) return false;
    removestaletemps(dir);
    struct statvfs fs;
    if (statvfs(dir.c_str(), &fs) != 0) {
        *err = "cannot tell the room left in \"" + dir + "\": " + strerror(errno);
        return false;
    }
    const uint64_t block = fs.f_frsize ? fs.f_frsize : 4096;
    uint64_t need = 0, files = 0;
    for (const picture_t& p : pictures) {
        for (const char* ext : {".png", ".pfm"}) {
            const bool pfmfile = strcmp(ext, ".pfm") == 0;
            if (pfmfile && !pfm) continue;
            const std::string path = dir + "/" + p.name + ext;
            if (isfolder(path)) {
                *err = "\"" + path + "\" is a folder, where the picture of \"" + p.name + "\" goes";
                return false;
            }
            std::string tmp;
            const int fd = createbeside(path, &tmp);
            if (fd < 0) {
                *err = "cannot make \"" + tmp + "\", where the picture of \"" + p.name + "\" is written: " +
                       strerror(errno);
                return false;
            }
            close(fd);
            unlink(tmp.c_str());
            // Whole blocks, and a block more for what the file system keeps
            // of a file (one in 256 covers indirect blocks).
            const uint64_t blocks = ((pfmfile ? pfmsize(p.size) : pngbound(p.size)) + block - 1) / block;
            need += (blocks + 1 + blocks / 256) * block;
            files++;
        }
    }
    const uint64_t room = uint64_t(fs.f_bavail) * block;
    if (need > room) {
        *err = "the pictures need up to " + bytes(need) + " in \"" + dir + "\", and its file system has " +
               bytes(room) + " free";
        return false;
    }
    if (fs.f_files && files > fs.f_favail) {
        *err = "the pictures need " + std::to_string(files) + " files in \"" + dir + "\", and its file system has " +
               std::to_string(fs.f_favail) + " left";
        return false;
    }
    return true;
}

int writetargets(const std::string& dir, bool pfm, std::string* err, tonemap_t tonemap,
                 const std::function<bool()>& stop) {
    if (!makefolders(dir, err)) return -1;
    removestaletemps(dir);
    auto stopped = [&] {
        if (!stop || !stop()) return false;
        err->clear();
        return true;
    };
    pictureset_t set;
    int written = 0;
    for (const std::string& name : g_executor.framebuffernames()) {
        if (stopped()) return -1;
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
        if (!set.add(base + ".png", [&](FILE* f) { return writepng(f, png, size); }, err) ||
            (pfm && !set.add(base + ".pfm", [&](FILE* f) { return writepfm(f, rgba, size); }, err))) {
            *err += "; \"" + dir + "\" keeps the pictures it held";
            return -1;
        }
        written++;
    }
    if (stopped() || !set.commit(err)) return -1;
    return written;
}

}  // namespace ombrel
