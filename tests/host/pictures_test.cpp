// The pictures the command line writes: the tone curve, the output folder,
// and files that appear whole or not at all.
#include "glfixture.h"

#include <gtest/gtest.h>

#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

using ombrel::tonemap_t;

// --- the curve -------------------------------------------------------------

struct curvepoint_t {
    float in, out;
    friend void PrintTo(const curvepoint_t& p, std::ostream* os) { *os << p.in << " -> " << p.out; }
};

class HostPicturesCurve : public ::testing::TestWithParam<curvepoint_t> {};

TEST_P(HostPicturesCurve, MapsGreyToItsFigure) {
    const glm::vec3 c = ombrel::tonemapped(glm::vec3(GetParam().in), tonemap_t::reinhard);
    EXPECT_NEAR(c.r, GetParam().out, 1e-5f);
    EXPECT_EQ(c.r, c.g);
    EXPECT_EQ(c.r, c.b);
}

// Up to 0.5 as drawn; above, 1 - 1/(4x): below 1 however bright.
INSTANTIATE_TEST_SUITE_P(Host, HostPicturesCurve,
                         ::testing::Values(curvepoint_t{0.0f, 0.0f}, curvepoint_t{0.18f, 0.18f},
                                           curvepoint_t{0.5f, 0.5f}, curvepoint_t{1.0f, 0.75f},
                                           curvepoint_t{4.0f, 0.9375f}, curvepoint_t{10.0f, 0.975f},
                                           curvepoint_t{1e30f, 1.0f}),
                         [](const ::testing::TestParamInfo<curvepoint_t>& info) {
                             return "point" + std::to_string(info.index);
                         });

TEST(HostPicturesTonemap, KeepsTheOrderAndRatiosOfTheChannels) {
    // The mesh's edge, a face just above 1, a star, a marker, a colour below the knee.
    for (const glm::vec3 in : {glm::vec3(4.0f, 2.9f, 1.3f), glm::vec3(1.1f, 0.8f, 0.4f), glm::vec3(9.9f, 7.9f, 2.0f),
                               glm::vec3(1.9f, 1.3f, 0.3f), glm::vec3(0.45f, 0.3f, 0.1f)}) {
        const glm::vec3 out = ombrel::tonemapped(in, tonemap_t::reinhard);
        EXPECT_GT(out.r, out.g) << in.r << "," << in.g << "," << in.b;
        EXPECT_GT(out.g, out.b) << in.r << "," << in.g << "," << in.b;
        EXPECT_LT(out.r, 1.0f);
        EXPECT_NEAR(out.g / out.r, in.g / in.r, 1e-5f);
        EXPECT_NEAR(out.b / out.r, in.b / in.r, 1e-5f);
    }
}

TEST(HostPicturesTonemap, ShowsNotANumberAndNegativesAsBlackAndClampClampsEachChannel) {
    const glm::vec3 odd = ombrel::tonemapped(glm::vec3(NAN, -2.0f, 0.25f), tonemap_t::reinhard);
    EXPECT_EQ(odd, glm::vec3(0.0f, 0.0f, 0.25f));
    EXPECT_EQ(ombrel::tonemapped(glm::vec3(4.0f, 0.5f, NAN), tonemap_t::clamp), glm::vec3(1.0f, 0.5f, 0.0f));
}

// --- running the command line -----------------------------------------------

// Starts ombrel with args in the source tree, its output into log.
pid_t startombrel(const std::vector<std::string>& args, const std::string& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv{const_cast<char*>(OMBREL_EXE)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, OMBREL_EXE, &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The exit status (-1: did not exit by itself).
int waitfor(pid_t pid) {
    int w = 0;
    if (pid < 0 || waitpid(pid, &w, 0) != pid) return -1;
    return WIFEXITED(w) ? WEXITSTATUS(w) : -1;
}

std::string readfile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

struct run_t {
    int status;
    std::string output;
};

// CTest runs the cases of this program side by side: every name made here
// holds the process id.
std::string scratchname(const std::string& name) {
    return ::testing::TempDir() + "/" + name + "-" + std::to_string(getpid());
}

run_t runombrel(const std::vector<std::string>& args) {
    const std::string log = scratchname("pictures-run") + ".log";
    const int status = waitfor(startombrel(args, log));
    const run_t r{status, readfile(log)};
    unlink(log.c_str());
    return r;
}

// A fresh, empty folder, gone with the object.
struct scratch_t {
    std::string dir;
    explicit scratch_t(const std::string& name) : dir(scratchname(name)) {
        EXPECT_EQ(system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "'").c_str()), 0);
    }
    ~scratch_t() { EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0); }
};

std::set<std::string> listdir(const std::string& dir) {
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

bool endswith(const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// --- reading pictures back ------------------------------------------------

struct png_t {
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;  // rows top-down
    const uint8_t* at(int x, int y) const { return &rgb[(size_t(y) * w + x) * 3]; }
};

bool loadpng(const std::string& path, png_t* png) {
    int n = 0;
    uint8_t* p = stbi_load(path.c_str(), &png->w, &png->h, &n, 3);
    if (!p) return false;
    png->rgb.assign(p, p + size_t(png->w) * png->h * 3);
    stbi_image_free(p);
    return true;
}

struct pfm_t {
    int w = 0, h = 0;
    std::vector<float> rgb;  // rows bottom-up
    // The pixel that a PNG holds at (x, y).
    glm::vec3 atpng(int x, int y) const {
        const float* p = &rgb[(size_t(h - 1 - y) * w + x) * 3];
        return glm::vec3(p[0], p[1], p[2]);
    }
};

// False also for a file shorter or longer than its header says.
bool loadpfm(const std::string& path, pfm_t* pfm) {
    const std::string s = readfile(path);
    int headerlen = 0;
    float scale = 0;
    if (sscanf(s.c_str(), "PF\n%d %d\n%f\n%n", &pfm->w, &pfm->h, &scale, &headerlen) != 3 || headerlen == 0)
        return false;
    const size_t bytes = size_t(pfm->w) * pfm->h * 3 * sizeof(float);
    if (s.size() != size_t(headerlen) + bytes) return false;
    pfm->rgb.resize(bytes / sizeof(float));
    memcpy(pfm->rgb.data(), s.data() + headerlen, bytes);
    return true;
}

// What the writer made of a colour channel before it had a tone curve.
uint8_t clamped8(float c) {
    if (!(c > 0.0f)) return 0;
    if (c >= 1.0f) return 255;
    const float s = c <= 0.0031308f ? 12.92f * c : 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f;
    return uint8_t(std::lround(s * 255.0f));
}

// A velocity map's channel: 0.5 + 16 * value.
uint8_t signed8(float v) { return uint8_t(std::lround(std::clamp(0.5f + 16.0f * v, 0.0f, 1.0f) * 255.0f)); }

// --- the show's pictures --------------------------------------------------

// One run of torvik in each mode, with the exact floats beside the PNGs.
class HostPicturesTorvik : public ::testing::Test {
  protected:
    static scratch_t* s_scratch;
    static std::string s_default, s_clamp;
    static void SetUpTestSuite() {
        s_scratch = new scratch_t("pictures-torvik");
        s_default = s_scratch->dir + "/reinhard";
        s_clamp = s_scratch->dir + "/clamp";
        for (const auto& [dir, mode] : {std::pair{s_default, "reinhard"}, std::pair{s_clamp, "clamp"}}) {
            const run_t r = runombrel(
                {"--frames", "2", "--size", "480x270", "--float", "--tonemap", mode, "--out", dir, "torvik"});
            ASSERT_EQ(r.status, 0) << r.output;
        }
    }
    static void TearDownTestSuite() { delete s_scratch; }
};
scratch_t* HostPicturesTorvik::s_scratch;
std::string HostPicturesTorvik::s_default, HostPicturesTorvik::s_clamp;

TEST_F(HostPicturesTorvik, ClampWritesTheClampedBytesOfEveryTarget) {
    for (const char* name : {"color", "velocity", "velocityeffect"}) {
        png_t png;
        pfm_t pfm;
        ASSERT_TRUE(loadpng(s_clamp + "/" + name + ".png", &png)) << name;
        ASSERT_TRUE(loadpfm(s_clamp + "/" + name + ".pfm", &pfm)) << name;
        ASSERT_EQ(png.w, pfm.w);
        ASSERT_EQ(png.h, pfm.h);
        const bool velocity = std::string(name) == "velocity";
        int wrong = 0;
        for (int y = 0; y < png.h; y++) {
            for (int x = 0; x < png.w; x++) {
                const glm::vec3 c = pfm.atpng(x, y);
                const uint8_t want[3] = {velocity ? signed8(c.r) : clamped8(c.r), velocity ? signed8(c.g) : clamped8(c.g),
                                         velocity ? uint8_t(128) : clamped8(c.b)};
                wrong += !std::equal(want, want + 3, png.at(x, y));
            }
        }
        EXPECT_EQ(wrong, 0) << name;
    }
}

TEST_F(HostPicturesTorvik, TheVelocityPicturesAndThePfmsAreTheSameInBothModes) {
    for (const char* file : {"velocity.png", "velocityeffect.png", "color.pfm", "velocity.pfm"})
        EXPECT_EQ(readfile(s_default + "/" + file), readfile(s_clamp + "/" + file)) << file;
}

TEST_F(HostPicturesTorvik, FewCoveredPixelsArePureWhiteAndBrightOnesKeepTheirHue) {
    png_t png;
    pfm_t pfm;
    ASSERT_TRUE(loadpng(s_default + "/color.png", &png));
    ASSERT_TRUE(loadpfm(s_default + "/color.pfm", &pfm));
    int covered = 0, white = 0, bright = 0, hueslost = 0;
    for (int y = 0; y < png.h; y++) {
        for (int x = 0; x < png.w; x++) {
            const uint8_t* q = png.at(x, y);
            if (!q[0] && !q[1] && !q[2]) continue;
            covered++;
            white += q[0] == 255 && q[1] == 255 && q[2] == 255;
            const glm::vec3 c = pfm.atpng(x, y);
            if (std::max({c.r, c.g, c.b}) <= 1.0f) continue;
            bright++;
            // Channels apart by a tenth keep their order.
            for (int i = 0; i < 3; i++)
                for (int j = 0; j < 3; j++)
                    if (c[i] > 1.1f * c[j] && !(q[i] > q[j])) {
                        hueslost++;
                        i = j = 3;
                    }
        }
    }
    ASSERT_GT(covered, png.w * png.h / 20);
    ASSERT_GT(bright, covered / 10) << "the shading should reach above 1";
    EXPECT_LT(white, covered / 100) << white << " of " << covered;
    EXPECT_EQ(hueslost, 0) << "of " << bright << " bright pixels";
}

TEST(HostPicturesKaroda, StarsAreNotPureWhiteAndKeepTheirHue) {
    const scratch_t scratch("pictures-karoda");
    const std::string& dir = scratch.dir;
    const run_t r = runombrel({"--frames", "2", "--size", "640x360", "--float", "--out", dir, "nimbrot", "karoda"});
    ASSERT_EQ(r.status, 0) << r.output;
    png_t png;
    pfm_t pfm;
    ASSERT_TRUE(loadpng(dir + "/karoda.png", &png));
    ASSERT_TRUE(loadpfm(dir + "/karoda.pfm", &pfm));
    int stars = 0, white = 0, greenest = 0;
    for (int y = 0; y < png.h; y++) {
        for (int x = 0; x < png.w; x++) {
            const glm::vec3 c = pfm.atpng(x, y);
            if (std::max({c.r, c.g, c.b}) <= 2.0f) continue;  // the planet and the backdrop lie below 1
            stars++;
            const uint8_t* q = png.at(x, y);
            white += q[0] == 255 && q[1] == 255 && q[2] == 255;
            // The stars are a pale violet: less green than red and blue.
            if (c.g < 0.9f * std::min(c.r, c.b) && !(q[1] < q[0] && q[1] < q[2])) greenest++;
        }
    }
    ASSERT_GT(stars, 20);
    EXPECT_EQ(white, 0) << "of " << stars << " stars";
    EXPECT_EQ(greenest, 0) << "stars that lost their tint, of " << stars;
}

TEST(HostPicturesOptions, ATonemapOtherThanReinhardOrClampIsRefused) {
    const scratch_t scratch("pictures-options");
    const std::vector<std::string> run = {"--frames", "1", "--size", "32x18", "--out", scratch.dir, "torvik"};
    for (const auto& [last, says] : {std::pair{std::vector<std::string>{"--tonemap", "aces"},
                                               "--tonemap wants reinhard or clamp, not \"aces\""},
                                     std::pair{std::vector<std::string>{"--tonemap"}, "--tonemap needs"}}) {
        std::vector<std::string> args = run;
        args.insert(args.end(), last.begin(), last.end());
        const run_t r = runombrel(args);
        EXPECT_EQ(r.status, 2) << r.output;
        EXPECT_NE(r.output.find(says), std::string::npos) << r.output;
    }
    EXPECT_TRUE(listdir(scratch.dir).empty());
}

// --- the output folder ----------------------------------------------------

struct badout_t {
    const char* name;
    const char* out;  // "FILE" stands for a regular file made by the test
    const char* says;
    friend void PrintTo(const badout_t& b, std::ostream* os) { *os << b.out; }
};

class HostPicturesBadOut : public ::testing::TestWithParam<badout_t> {};

// torvik's start-up says "data load:" under --debug: its absence shows that
// no plug-in started, so no frame was rendered.
TEST_P(HostPicturesBadOut, FailsBeforeAnyPlugInStarts) {
    const scratch_t scratch("pictures-badout");
    const std::string& dir = scratch.dir;
    const std::string file = dir + "/afile";
    {
        std::ofstream(file) << "not a folder";
    }
    std::string out = GetParam().out;
    if (out.compare(0, 4, "FILE") == 0) out = file + out.substr(4);
    const run_t r = runombrel({"--debug", "--frames", "2", "--size", "64x36", "--out", out, "torvik"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(GetParam().says), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(out), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("data load:"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("frames of"), std::string::npos) << r.output;
    EXPECT_EQ(readfile(file), "not a folder");
    EXPECT_EQ(listdir(dir), std::set<std::string>{"afile"});
}

INSTANTIATE_TEST_SUITE_P(Host, HostPicturesBadOut,
                         ::testing::Values(badout_t{"AFile", "FILE", "is not a folder"},
                                           badout_t{"UnderAFile", "FILE/pictures/today", "cannot make the folder"},
                                           badout_t{"Proc", "/proc", "cannot write into the folder"},
                                           badout_t{"UnderProc", "/proc/no-such-folder/out", "cannot make the folder"}),
                         [](const ::testing::TestParamInfo<badout_t>& info) { return std::string(info.param.name); });

TEST(HostPicturesOut, IsMadeWithItsMissingParents) {
    const scratch_t scratch("pictures-parents");
    const std::string dir = scratch.dir + "/a/b/c";
    const run_t r = runombrel({"--frames", "1", "--size", "64x36", "--out", dir, "torvik"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(listdir(dir), (std::set<std::string>{"color.png", "velocity.png", "velocityeffect.png"}));
}

// --- whole pictures only --------------------------------------------------

// Checks every picture in dir as it is now; counts the ones read.
void expectwhole(const std::string& dir, int* checked) {
    for (const std::string& name : listdir(dir)) {
        const std::string path = dir + "/" + name;
        if (endswith(name, ".png")) {
            png_t png;
            EXPECT_TRUE(loadpng(path, &png)) << name << " is not a whole PNG";
            (*checked)++;
        } else if (endswith(name, ".pfm")) {
            pfm_t pfm;
            EXPECT_TRUE(loadpfm(path, &pfm)) << name << " is not a whole PFM";
            (*checked)++;
        }
    }
}

TEST(HostPicturesAtomic, TwoHostsWritingIntoOneFolderLeaveOnlyWholePictures) {
    const scratch_t scratch("pictures-two");
    const std::string& dir = scratch.dir;
    const std::vector<std::string> args = {"--frames", "2", "--size", "1920x1080", "--float", "--out", dir, "torvik"};
    const std::string logs[2] = {dir + ".a.log", dir + ".b.log"};
    const pid_t a = startombrel(args, logs[0]);
    const pid_t b = startombrel(args, logs[1]);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    int checked = 0, running = 2, status[2] = {-1, -1};
    const pid_t pids[2] = {a, b};
    while (running > 0 && !::testing::Test::HasFailure()) {
        expectwhole(dir, &checked);
        for (int i = 0; i < 2; i++) {
            int w = 0;
            if (status[i] == -1 && waitpid(pids[i], &w, WNOHANG) == pids[i]) {
                status[i] = WIFEXITED(w) ? WEXITSTATUS(w) : -2;
                running--;
            }
        }
    }
    for (int i = 0; i < 2; i++)
        if (status[i] == -1) status[i] = waitfor(pids[i]);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(status[i], 0) << readfile(logs[i]);
        unlink(logs[i].c_str());
    }
    EXPECT_GT(checked, 0) << "no picture was read while the hosts ran";
    expectwhole(dir, &checked);
    // Nothing but the pictures stays behind.
    EXPECT_EQ(listdir(dir), (std::set<std::string>{"color.png", "color.pfm", "velocity.png", "velocity.pfm",
                                                   "velocityeffect.png", "velocityeffect.pfm"}));
}

TEST(HostPicturesAtomic, APictureThatCannotBeWrittenLeavesNothingBehind) {
    // A folder where color.png should go: found before the first frame runs.
    const scratch_t scratch("pictures-blocked");
    const std::string& dir = scratch.dir;
    ASSERT_EQ(mkdir((dir + "/color.png").c_str(), 0777), 0);
    const run_t r = runombrel({"--frames", "1", "--size", "64x36", "--float", "--out", dir, "torvik"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("\"" + dir + "/color.png\" is a folder"), std::string::npos) << r.output;
    EXPECT_EQ(listdir(dir), std::set<std::string>{"color.png"});
}

}  // namespace
