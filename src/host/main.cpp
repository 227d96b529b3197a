// main.cpp - the ombrel command line: load plug-ins, render frames
// headless, write every target as a picture.
#include "host/host.h"
#include "host/show.h"

#include "interrupt.h"
#include "notes.h"

#include <glm/gtc/matrix_transform.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

static const char* const usage =
    "usage: ombrel [options] [PLUGIN...]\n"
    "\n"
    "Renders frames headless with the given plug-ins (names of built plug-ins,\n"
    "or paths to .so files; none: every built plug-in) and writes each target's\n"
    "colour as DIR/NAME.png after the last frame. Run it from the folder that\n"
    "holds data/.\n"
    "\n"
    "  --frames N       frames to render, 1 to 1000000000 (default 120)\n"
    "  --size WxH       output size: (0, 0) targets, aspect, \"effureso\" (default 1280x720)\n"
    "  --fps F          the clock advances 1/F seconds a frame (default 60)\n"
    "  --set KEY=V[,V[,V]]  pins a global key to a float, vec2 or vec3 (repeatable);\n"
    "                   the show's own keys take their own number of values\n"
    "  --out DIR        where the pictures go (default out)\n"
    "  --float          also write NAME.pfm with the exact floats\n"
    "  --tonemap T      how a PNG shows colour above 1: reinhard (default: a curve\n"
    "                   that keeps the hue) or clamp (each channel clamped to 1)\n"
    "  --debug          diagnostics on standard error and OpenGL debug output;\n"
    "                   the summary adds the OpenGL errors and each target's GPU time\n"
    "  --help           this text\n";

struct options_t {
    int frames = 120;
    ombrel::hostconfig_t config;
    std::vector<std::pair<std::string, std::vector<float>>> sets;
    std::string out = "out";
    bool pfm = false;
    ombrel::tonemap_t tonemap = ombrel::tonemap_t::reinhard;
    std::vector<std::string> plugins;
};

static const int maxframes = 1000000000;

// A whole number of digits alone, up to max; `end`, when given, takes the
// rest of the text instead of refusing it.
static bool parseint(const char* s, int max, int* v, const char** end = nullptr) {
    if (*s < '0' || *s > '9') return false;
    char* stop = nullptr;
    errno = 0;
    const long long n = strtoll(s, &stop, 10);
    if (errno || n > max || (!end && *stop)) return false;
    if (end) *end = stop;
    *v = int(n);
    return true;
}

// "WxH", each from 1 to max, and nothing after.
static bool parsesize(const char* s, int max, glm::ivec2* size) {
    const char* rest = nullptr;
    return parseint(s, max, &size->x, &rest) && *rest == 'x' && parseint(rest + 1, max, &size->y) &&
           size->x >= 1 && size->y >= 1;
}

static bool parsefloats(const std::string& s, std::vector<float>* out) {
    size_t start = 0;
    while (true) {
        const size_t comma = s.find(',', start);
        const std::string part = s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        char* end = nullptr;
        const float v = strtof(part.c_str(), &end);
        if (part.empty() || *end || !std::isfinite(v)) return false;
        out->push_back(v);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out->size() <= 3;
}

// The value a key has in the first frame: as set, or the show's default.
static glm::vec3 firstvalue(const options_t& o, const char* key) {
    for (auto it = o.sets.rbegin(); it != o.sets.rend(); ++it) {
        if (it->first != key) continue;
        glm::vec3 v(0.0f);
        for (size_t c = 0; c < it->second.size(); c++) v[int(c)] = it->second[c];
        return v;
    }
    return ombrel::knownkey(key)->value;
}

static bool isset(const options_t& o, const char* key) {
    return std::any_of(o.sets.begin(), o.sets.end(), [&](const auto& s) { return s.first == key; });
}

static std::string vec3text(glm::vec3 v) {
    char buf[96];
    snprintf(buf, sizeof buf, "(%g, %g, %g)", double(v.x), double(v.y), double(v.z));
    return buf;
}

// A camera's view, as the plug-ins build it with glm's lookAt (up (0, 1, 0)),
// has no direction when the eye is on the point looked at, nor any way up
// when it looks straight along its up: the matrix is then not finite, and
// what it draws vanishes without a word. Refuses keys set that way.
static int checkcameras(const options_t& o) {
    auto finite = [](glm::vec3 eye, glm::vec3 at) {
        const glm::mat4 m = glm::lookAt(eye, at, glm::vec3(0.0f, 1.0f, 0.0f));
        for (int c = 0; c < 4; c++)
            for (int r = 0; r < 4; r++)
                if (!std::isfinite(m[c][r])) return false;
        return true;
    };
    if (isset(o, "sppos") || isset(o, "stppos")) {
        const glm::vec3 eye = firstvalue(o, "sppos"), at = firstvalue(o, "stppos");
        if (!finite(eye, at)) {
            const bool still = glm::dot(at - eye, at - eye) == 0.0f;  // lookAt's normalize divides by it
            fprintf(stderr,
                    "ombrel: --set: the viewer camera's eye \"sppos\" %s%s and the point it looks at \"stppos\" %s "
                    "%s: it would show nothing\n",
                    vec3text(eye).c_str(), isset(o, "sppos") ? "" : " (its place in the first frame)",
                    vec3text(at).c_str(),
                    still ? "are one point, which gives it no direction"
                          : "lie on one vertical line, and looking straight up or down along its up (0, 1, 0) "
                            "gives it no orientation");
            return 2;
        }
    }
    if (isset(o, "frustum.zpos")) {
        const float z = firstvalue(o, "frustum.zpos").x;
        if (!finite(glm::vec3(0.0f, 0.0f, z), glm::vec3(0.0f))) {
            fprintf(stderr,
                    "ombrel: --set: a \"frustum.zpos\" of %g puts the frustum camera's eye (0, 0, %g) on the origin "
                    "it looks at, which gives it no direction: the grid would show nothing\n",
                    double(z), double(z));
            return 2;
        }
    }
    return 0;
}

// Returns 0 to go on, or an exit status.
static int parse(int argc, char** argv, options_t* o) {
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        auto value = [&](const char* what) -> const char* {
            if (i + 1 >= argc) {
                fprintf(stderr, "ombrel: %s needs %s\n", a.c_str(), what);
                return nullptr;
            }
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            fputs(usage, stdout);
            return -1;
        } else if (a == "--frames") {
            const char* v = value("a number of frames");
            if (!v) return 2;
            if (!parseint(v, maxframes, &o->frames) || o->frames < 1) {
                fprintf(stderr, "ombrel: --frames wants a whole number from 1 to %d, not \"%s\"\n", maxframes, v);
                return 2;
            }
        } else if (a == "--size") {
            const char* v = value("a size such as 1280x720");
            if (!v) return 2;
            glm::ivec2 size;
            if (!parsesize(v, 16384, &size)) {
                fprintf(stderr, "ombrel: --size wants WxH with both from 1 to 16384, not \"%s\"\n", v);
                return 2;
            }
            o->config.size = size;
        } else if (a == "--fps") {
            const char* v = value("frames per second");
            if (!v) return 2;
            char* end = nullptr;
            const float f = strtof(v, &end);
            if (*end || !(f > 0.0f) || !std::isfinite(f)) {
                fprintf(stderr, "ombrel: --fps wants a positive number, not \"%s\"\n", v);
                return 2;
            }
            o->config.fps = f;
        } else if (a == "--set") {
            const char* v = value("KEY=V[,V,V]");
            if (!v) return 2;
            const std::string s = v;
            const size_t eq = s.find('=');
            std::vector<float> values;
            if (eq == std::string::npos || eq == 0 || eq > size_t(storage_t::maxkeylen) ||
                !parsefloats(s.substr(eq + 1), &values)) {
                fprintf(stderr,
                        "ombrel: --set wants KEY=V, KEY=V,V or KEY=V,V,V with a key of at most %d characters "
                        "and finite numbers, not \"%s\"\n",
                        storage_t::maxkeylen, v);
                return 2;
            }
            const std::string key = s.substr(0, eq);
            const ombrel::knownkey_t* known = ombrel::knownkey(key);
            if (known && known->components == 0) {
                fprintf(stderr, "ombrel: --set cannot set \"%s\": it holds a pointer that a plug-in publishes\n",
                        key.c_str());
                return 2;
            }
            if (known && int(values.size()) != known->components) {
                fprintf(stderr, "ombrel: --set: \"%s\" takes %d number%s, not the %d of \"%s\"\n", key.c_str(),
                        known->components, known->components == 1 ? "" : "s", int(values.size()), v);
                return 2;
            }
            // Truncated to an int outside its range, a size would be anything.
            for (float f : values) {
                if (!known || !known->size || (f > -2147483649.0f && f < 2147483648.0f)) continue;
                fprintf(stderr, "ombrel: --set %s: the plug-ins take \"%s\" as a size in pixels, and %g does not fit one "
                        "(a side is at most 2147483647)\n", v, key.c_str(), double(f));
                return 2;
            }
            // Another plug-in may read it: set, but said, in case of a typo.
            if (!known)
                fprintf(stderr, "ombrel: warning: --set %s: neither the host nor its five plug-ins read \"%s\"; "
                        "it is set all the same\n", v, key.c_str());
            o->sets.push_back({key, values});
        } else if (a == "--out") {
            const char* v = value("a folder");
            if (!v) return 2;
            o->out = v;
        } else if (a == "--tonemap") {
            const char* v = value("reinhard or clamp");
            if (!v) return 2;
            if (strcmp(v, "reinhard") == 0) {
                o->tonemap = ombrel::tonemap_t::reinhard;
            } else if (strcmp(v, "clamp") == 0) {
                o->tonemap = ombrel::tonemap_t::clamp;
            } else {
                fprintf(stderr, "ombrel: --tonemap wants reinhard or clamp, not \"%s\"\n", v);
                return 2;
            }
        } else if (a == "--float") {
            o->pfm = true;
        } else if (a == "--debug") {
            o->config.debug = true;
        } else if (!a.empty() && a[0] == '-') {
            fprintf(stderr, "ombrel: unknown option \"%s\" (see --help)\n", a.c_str());
            return 2;
        } else {
            o->plugins.push_back(a);
        }
    }
    if (const int status = checkcameras(*o)) return status;
    // The clock is frame / fps: it stays finite up to the last frame.
    if (!std::isfinite(float(o->frames) / o->config.fps)) {
        fprintf(stderr, "ombrel: --fps %g would make the clock infinite within %d frames\n", o->config.fps,
                o->frames);
        return 2;
    }
    return 0;
}

using clock_type = std::chrono::steady_clock;

// Per-frame times. The mean spans the planet's ramp (it gains a level every
// 8 frames); the median of the last quarter is the steady frame. Only the
// last quarter's times are kept, and only as those frames run: memory grows
// with the frames run, never with the frames asked.
struct timing_t {
    explicit timing_t(int frames) : m_first(frames - std::max(1, frames / 4)) {}
    double total = 0, worst = 0;
    int count = 0;
    void add(double ms) {
        total += ms;
        worst = std::max(worst, ms);
        if (count++ >= m_first) m_last.push_back(ms);
    }
    double lastquartermedian() const {
        if (m_last.empty()) return 0.0;
        std::vector<double> last = m_last;
        const size_t n = last.size();
        std::sort(last.begin(), last.end());
        return n % 2 ? last[n / 2] : 0.5 * (last[n / 2 - 1] + last[n / 2]);
    }
    void print(const char* what) const {
        printf("%s mean %.2f ms, worst %.2f ms, median of the last quarter %.2f ms a frame\n", what,
               total / double(count), worst, lastquartermedian());
    }

  private:
    int m_first;  // the first frame of the last quarter
    std::vector<double> m_last;
};

static double msince(clock_type::time_point t0) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

static int runshow(const options_t& o) {
    ombrel::host_t host;
    std::string err;
    if (!host.start(o.config, &err)) {
        fprintf(stderr, "ombrel: no OpenGL 4.5 context: %s\n", err.c_str());
        return 1;
    }
    for (const auto& [key, v] : o.sets) {
        glm::vec3 value(0.0f);
        for (size_t c = 0; c < v.size(); c++) value[int(c)] = v[c];
        ombrel::setkey(globals, key.c_str(), int(v.size()), value);
        host.pin(key.c_str());
    }

    std::vector<std::string> names = o.plugins.empty() ? ombrel::host_t::builtplugins() : o.plugins;
    if (names.empty()) {
        fprintf(stderr, "ombrel: no plug-ins are built in %s\n", ombrel::host_t::plugindir().c_str());
        return 1;
    }
    for (const std::string& n : names) {
        if (!host.load(n, &err)) {
            fprintf(stderr, "ombrel: %s\n", err.c_str());
            host.stop();
            return 1;
        }
    }
    if (!ombrel_failed_files().empty()) {
        for (const std::string& f : ombrel_failed_files()) fprintf(stderr, "ombrel: cannot load the data file %s\n", f.c_str());
        struct stat st;
        if (stat("data", &st) != 0 || !S_ISDIR(st.st_mode))
            fprintf(stderr, "ombrel: the working folder has no data/: run ombrel from the folder that holds it\n");
        host.stop();
        return 1;
    }

    const bool tty = isatty(fileno(stderr));
    timing_t rec(o.frames), exe(o.frames);
    ombrel::g_executor.m_timetargets = o.config.debug;
    int ran = 0;
    for (; ran < o.frames && !ombrel::interruption(); ran++) {
        const int f = ran;
        auto t0 = clock_type::now();
        host.beginframe();
        host.record();
        rec.add(msince(t0));
        // The targets' names and sizes are known now: a folder that cannot
        // take their pictures fails here, not after the last frame.
        if (f == 0 && !ombrel::checkpictures(o.out, o.pfm, ombrel::recordedpictures(), &err)) {
            fprintf(stderr, "ombrel: --out: %s\n", err.c_str());
            host.stop();
            return 1;
        }
        t0 = clock_type::now();
        host.execute();
        glFinish();  // llvmpipe draws on its own threads: count the frame's whole work
        exe.add(msince(t0));
        if (tty) fprintf(stderr, "\rframe %d/%d  record %.1f ms  execute %.1f ms   ", f + 1, o.frames,
                         rec.total / (f + 1), exe.total / (f + 1));
    }
    if (tty && ran) fputc('\n', stderr);
    if (const int s = ombrel::interruption()) {
        fprintf(stderr, "ombrel: stopped by %s after %d of %d frames; no picture was written, %s/ is as it was\n",
                ombrel::signalname(s), ran, o.frames, o.out.c_str());
        host.stop();
        return 128 + s;
    }

    const int written = ombrel::writetargets(o.out, o.pfm, &err, o.tonemap, [] { return ombrel::interruption() != 0; });
    if (written < 0) {
        if (const int s = ombrel::interruption(); s && err.empty()) {
            fprintf(stderr, "ombrel: stopped by %s while the pictures were written; none was put in place, %s/ is as "
                    "it was\n", ombrel::signalname(s), o.out.c_str());
            host.stop();
            return 128 + s;
        }
        fprintf(stderr, "ombrel: %s\n", err.c_str());
        host.stop();
        return 1;
    }
    printf("%d frames of %s at %dx%d\n", o.frames, [&] {
        std::string s;
        for (const auto& p : host.m_plugins) s += (s.empty() ? "" : ", ") + p->name;
        return s;
    }().c_str(), o.config.size.x, o.config.size.y);
    rec.print("record: ");
    exe.print("execute:");
    if (o.config.debug) {
        printf("OpenGL errors: %d\n", host.m_gldebugerrors);
        printf("GPU time per target (timer queries, mean over the frames each ran):\n");
        for (const ombrel::executor_t::gputime_t& t : ombrel::g_executor.gputimes())
            printf("  %-16s %8.3f ms over %d frames\n", t.name.c_str(), t.frames ? t.totalms / t.frames : 0.0,
                   t.frames);
    }
    printf("%d pictures in %s/\n", written, o.out.c_str());
    fflush(stdout);  // a reader that went away costs the summary, not the exit status
    const bool skipped = ombrel::g_executor.m_skippedtargets > 0;
    const auto stale = ombrel_stale_files();  // before the unloading forgets them
    host.stop();
    if (const int s = ombrel::interruption()) {
        fprintf(stderr, "ombrel: %s came after the pictures were put in place in %s/\n", ombrel::signalname(s),
                o.out.c_str());
        return 128 + s;
    }
    for (const auto& [file, why] : stale)
        fprintf(stderr, "ombrel: the run failed: the data file %s changed and no longer loads (%s); "
                "its last good content was drawn\n", file.c_str(), why.c_str());
    if (skipped) fprintf(stderr, "ombrel: the run failed: the targets named above could not be made and were skipped\n");
    return skipped || !stale.empty() ? 1 : 0;
}

int main(int argc, char** argv) {
    ombrel::catchinterrupts();
    options_t o;
    const int status = parse(argc, argv, &o);
    if (status < 0) return 0;
    if (status > 0) return status;
    std::string err;
    if (!ombrel::makeoutdir(o.out, &err)) {  // before any frame: not after a long run
        fprintf(stderr, "ombrel: --out: %s\n", err.c_str());
        return 1;
    }
    try {
        return runshow(o);
    } catch (const std::exception& e) {
        fprintf(stderr, "ombrel: stopped by an error: %s\n", e.what());
        return 1;
    }
}
