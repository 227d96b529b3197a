// main.cpp - the ombrel command line: load plug-ins, render frames
// headless, write every target as a picture.
#include "host/host.h"
#include "host/show.h"

#include "notes.h"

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

// Reads the options, then renders the frames and writes the pictures, all on one path. parse fills
// an options_t, main makes the output folder, and runshow starts the host, sets the pinned keys,
// loads the plug-ins, runs the frame loop and hands the targets to writetargets. The order
// matters: keys are in place before a plug-in starts, and the results are read before host.stop.
// The exit status is 0 for success or --help, 2 for a bad command line and 1 for a run that
// failed.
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
    // In command-line order; parsefloats lets through one to three values for each key.
    std::vector<std::pair<std::string, std::vector<float>>> sets;
    std::string out = "out";
    bool pfm = false;
    ombrel::tonemap_t tonemap = ombrel::tonemap_t::reinhard;
    // Names or paths in the order given, which is also the loading order; when empty, runshow
    // takes the built plug-ins instead.
    std::vector<std::string> plugins;
};

static const int maxframes = 1000000000;

// Accepts a whole decimal number from 0 to max and leaves *v alone on failure. errno is cleared
// first because strtol sets it on overflow but does not reset it. The range test comes before the
// cast, so the long fits an int.
static bool parseint(const char* s, int max, int* v) {
    char* end = nullptr;
    errno = 0;
    const long n = strtol(s, &end, 10);
    if (errno || end == s || *end || n < 0 || n > max) return false;
    *v = int(n);
    return true;
}

// Splits at commas and needs a finite number in each part: "1,0.5,2" gives three values, while
// "1,,2" and "1," fail on an empty part. The count is tested only at the end, so on failure out
// may already hold some values.
static bool parsefloats(const std::string& s, std::vector<float>* out) {
    size_t start = 0;
    while (true) {
        const size_t comma = s.find(',', start);
        const std::string part = s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        char* end = nullptr;
        const float v = strtof(part.c_str(), &end);
        // An empty part needs its own test: strtof stops at once on the terminator, so *end alone
        // would let it pass as 0. Text that overflows a float comes back infinite and is refused.
        if (part.empty() || *end || !std::isfinite(v)) return false;
        out->push_back(v);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out->size() <= 3;
}

// Returns 0 to go on, or an exit status.
static int parse(int argc, char** argv, options_t* o) {
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        // Takes the argument after the option and moves i past it, so the loop does not see it as
        // an option or a plug-in. On null the message is already printed, and the caller just
        // returns 2.
        auto value = [&](const char* what) -> const char* {
            if (i + 1 >= argc) {
                fprintf(stderr, "ombrel: %s needs %s\n", a.c_str(), what);
                return nullptr;
            }
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            fputs(usage, stdout);
            // Negative, so that main can tell "stop here, successfully" from both 0, go on, and an
            // error status. Arguments after --help are not looked at.
            return -1;
        } else if (a == "--frames") {
            const char* v = value("a number of frames");
            if (!v) return 2;
            // parseint lets 0 through, hence the second test. At least one frame is needed later,
            // where the mean divides by the number of frames.
            if (!parseint(v, maxframes, &o->frames) || o->frames < 1) {
                fprintf(stderr, "ombrel: --frames wants a whole number from 1 to %d, not \"%s\"\n", maxframes, v);
                return 2;
            }
        } else if (a == "--size") {
            const char* v = value("a size such as 1280x720");
            if (!v) return 2;
            int w = 0, h = 0;
            char extra = 0;
            // The extra %c catches trailing text: "1280x720" converts two items and passes,
            // "1280x720p" converts three and is refused.
            if (sscanf(v, "%dx%d%c", &w, &h, &extra) != 2 || w < 1 || h < 1 || w > 16384 || h > 16384) {
                fprintf(stderr, "ombrel: --size wants WxH with both from 1 to 16384, not \"%s\"\n", v);
                return 2;
            }
            o->config.size = glm::ivec2(w, h);
        } else if (a == "--fps") {
            const char* v = value("frames per second");
            if (!v) return 2;
            char* end = nullptr;
            const float f = strtof(v, &end);
            // Written as !(f > 0) so that NaN, which fails every comparison, is refused too. An
            // empty value is caught here as well, since strtof returns 0 for it.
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
            // eq is also the key's length, so these tests refuse a missing "=", an empty key and
            // one that is too long. parsefloats runs last, when eq is known to be a real position.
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
            // A known key must get exactly its own number of values; an unknown one keeps whatever
            // number was given, from one to three.
            if (known && int(values.size()) != known->components) {
                fprintf(stderr, "ombrel: --set: \"%s\" takes %d number%s, not the %d of \"%s\"\n", key.c_str(),
                        known->components, known->components == 1 ? "" : "s", int(values.size()), v);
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
            // Must stay after the known options, since it refuses whatever else begins with a
            // dash. A plug-in file named that way can still be given with a path, such as
            // ./-name.so.
            o->config.debug = true;
        } else if (!a.empty() && a[0] == '-') {
            fprintf(stderr, "ombrel: unknown option \"%s\" (see --help)\n", a.c_str());
            return 2;
        } else {
            o->plugins.push_back(a);
        }
    }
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
// 8 frames); the median of the last quarter is the steady frame.
struct timing_t {
    double total = 0, worst = 0;
    std::vector<double> frames;
    void add(double ms) {
        total += ms;
        worst = std::max(worst, ms);
        frames.push_back(ms);
    }
    // Sorts a copy, so frames keeps its time order. With 120 frames the last 30 are taken and the
    // median is the mean of sorted entries 14 and 15; with 3 frames the quarter rounds to 0 and is
    // raised to 1, giving the last frame alone.
    double lastquartermedian() const {
        if (frames.empty()) return 0.0;
        const size_t n = std::max<size_t>(1, frames.size() / 4);
        std::vector<double> last(frames.end() - long(n), frames.end());
        std::sort(last.begin(), last.end());
        return n % 2 ? last[n / 2] : 0.5 * (last[n / 2 - 1] + last[n / 2]);
    }
    // Needs at least one add before it, as the mean divides by the number of frames.
    void print(const char* what) const {
        printf("%s mean %.2f ms, worst %.2f ms, median of the last quarter %.2f ms a frame\n", what,
               total / double(frames.size()), worst, lastquartermedian());
    }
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
    // Done before any load, because load calls the plug-in's first, which can then already find
    // these values. Components not given stay 0: "1,2" becomes (1, 2, 0) with a count of 2.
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
    // The first plug-in that fails ends the run; host.stop then deals with those already started.
    for (const std::string& n : names) {
        if (!host.load(n, &err)) {
            fprintf(stderr, "ombrel: %s\n", err.c_str());
            host.stop();
            return 1;
        }
    }
    // Files noted as failed by now end the run before a frame is drawn, rather than giving
    // pictures with data absent. The test for data/ only adds a hint about the likely cause.
    if (!ombrel_failed_files().empty()) {
        for (const std::string& f : ombrel_failed_files()) fprintf(stderr, "ombrel: cannot load the data file %s\n", f.c_str());
        struct stat st;
        if (stat("data", &st) != 0 || !S_ISDIR(st.st_mode))
            fprintf(stderr, "ombrel: the working folder has no data/: run ombrel from the folder that holds it\n");
        host.stop();
        return 1;
    }

    // The progress line rewrites itself with a carriage return, which only suits a terminal; a
    // redirected log gets none of it.
    const bool tty = isatty(fileno(stderr));
    timing_t rec, exe;
    rec.frames.reserve(size_t(o.frames));
    exe.frames.reserve(size_t(o.frames));
    // Has to be set before the loop, as the per-target times printed under --debug are gathered
    // while the frames execute.
    ombrel::g_executor.m_timetargets = o.config.debug;
    for (int f = 0; f < o.frames; f++) {
        auto t0 = clock_type::now();
        host.beginframe();
        host.record();
        rec.add(msince(t0));
        t0 = clock_type::now();
        host.execute();
        glFinish();  // llvmpipe draws on its own threads: count the frame's whole work
        exe.add(msince(t0));
        if (tty) fprintf(stderr, "\rframe %d/%d  record %.1f ms  execute %.1f ms   ", f + 1, o.frames,
                         rec.total / (f + 1), exe.total / (f + 1));
    }
    // Ends the rewritten progress line, so that later messages start on a line of their own.
    if (tty) fputc('\n', stderr);

    // Returns the number of pictures written, or a negative number with the reason in err.
    const int written = ombrel::writetargets(o.out, o.pfm, &err, o.tonemap);
    if (written < 0) {
        fprintf(stderr, "ombrel: %s\n", err.c_str());
        host.stop();
        return 1;
    }
    // The lambda's string is a temporary that lives until the whole printf call is done, so its
    // c_str() stays valid. It reads m_plugins, so it must come before host.stop, and it shows the
    // names as load shortened them.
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
    const bool skipped = ombrel::g_executor.m_skippedtargets > 0;
    const auto stale = ombrel_stale_files();  // before the unloading forgets them
    host.stop();
    for (const auto& [file, why] : stale)
        fprintf(stderr, "ombrel: the run failed: the data file %s changed and no longer loads (%s); "
                "its last good content was drawn\n", file.c_str(), why.c_str());
    if (skipped) fprintf(stderr, "ombrel: the run failed: the targets named above could not be made and were skipped\n");
    // Skipped targets or stale data give status 1 even though pictures and summary were written,
    // so a script can tell that the output is not complete or current.
    return skipped || !stale.empty() ? 1 : 0;
}

int main(int argc, char** argv) {
    options_t o;
    const int status = parse(argc, argv, &o);
    if (status < 0) return 0;
    if (status > 0) return status;
    std::string err;
    if (!ombrel::makeoutdir(o.out, &err)) {  // before any frame: not after a long run
        fprintf(stderr, "ombrel: --out: %s\n", err.c_str());
        return 1;
    }
    // An exception, such as a failed allocation, unwinds through runshow and destroys its host
    // before the message is printed.
    try {
        return runshow(o);
    } catch (const std::exception& e) {
        fprintf(stderr, "ombrel: stopped by an error: %s\n", e.what());
        return 1;
    }
}
