// The pictures the command line writes: the tone curve, the output folder,
// and files that appear whole or not at all.
#include "glfixture.h"
#include "pictures.h"
#include "process.h"
#include "scratch.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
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

namespace {

using ombrel::tonemap_t;

// --- the curve -------------------------------------------------------------

struct curvepoint_t {
    float in, out;
    // GoogleTest finds this friend by the argument's type and prints the pair in failures.
    friend void PrintTo(const curvepoint_t& p, std::ostream* os) { *os << p.in << " -> " << p.out; }
};

class HostPicturesCurve : public ::testing::TestWithParam<curvepoint_t> {};

TEST_P(HostPicturesCurve, MapsGreyToItsFigure) {
    // With three equal channels the largest is the value itself, so this tests the curve alone,
    // without the scaling of hues.
    const glm::vec3 c = ombrel::tonemapped(glm::vec3(GetParam().in), tonemap_t::reinhard);
    EXPECT_NEAR(c.r, GetParam().out, 1e-5f);
    // Compared exactly: equal inputs must get the same factor, or greys would pick up a tint.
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
                             // Numbered, because test names may not hold the dots of the values.
                             return "point" + std::to_string(info.index);
                         });

struct huecase_t {
    // Becomes part of the test's name, so only letters, digits and underscores will do.
    const char* name;
    glm::vec3 in;
    friend void PrintTo(const huecase_t& c, std::ostream* os) { *os << c.in.r << "," << c.in.g << "," << c.in.b; }
};

class HostPicturesTonemapHue : public ::testing::TestWithParam<huecase_t> {};

// The curve takes the largest channel, whichever it is; the others scale by
// the same factor, so order and ratios stay.
TEST_P(HostPicturesTonemapHue, KeepsTheOrderAndRatiosOfTheChannels) {
    const glm::vec3 in = GetParam().in;
    const glm::vec3 out = ombrel::tonemapped(in, tonemap_t::reinhard);
    const float m = std::max({in.r, in.g, in.b});
    // Computes the expected curve afresh. Both branches give 0.5 at 0.5, so there is no step. For
    // (4, 2.9, 1.3) the largest becomes 1 - 0.25 / 4 = 0.9375, a factor of 0.234375, which takes
    // the others to about 0.680 and 0.305.
    const float curve = m <= 0.5f ? m : 1.0f - 0.25f / m;
    EXPECT_NEAR(std::max({out.r, out.g, out.b}), curve, 1e-6f);
    // Strictly below 1 for inputs of this size; a huge one such as 1e30 rounds to exactly 1 in a
    // float, as the curve's last point shows.
    EXPECT_LT(std::max({out.r, out.g, out.b}), 1.0f);
    for (int i = 0; i < 3; i++) {
        // Divides by the curve and by m, so each case needs a largest channel above zero.
        EXPECT_NEAR(out[i] / curve, in[i] / m, 1e-5f) << "channel " << i;
        for (int j = 0; j < 3; j++) {
            // Equal channels are passed over, since neither has to come out greater; the case with
            // two equal largest ones depends on this.
            if (in[i] > in[j]) {
                EXPECT_GT(out[i], out[j]) << "channels " << i << " and " << j;
            }
        }
    }
}

// The cases let red, green and blue each be the largest in turn, and add one below 0.5 and one
// tie.
INSTANTIATE_TEST_SUITE_P(Host, HostPicturesTonemapHue,
                         ::testing::Values(huecase_t{"TheMeshsEdge", glm::vec3(4.0f, 2.9f, 1.3f)},
                                           huecase_t{"AFaceJustAbove1", glm::vec3(1.1f, 0.8f, 0.4f)},
                                           huecase_t{"AStar", glm::vec3(9.9f, 7.9f, 2.0f)},
                                           huecase_t{"AMarker", glm::vec3(1.9f, 1.3f, 0.3f)},
                                           huecase_t{"BelowTheKnee", glm::vec3(0.45f, 0.3f, 0.1f)},
                                           huecase_t{"TheBlueMarkerSol", glm::vec3(0.3f, 1.3f, 1.9f)},
                                           huecase_t{"GreenAbove1", glm::vec3(0.6f, 2.5f, 0.9f)},
                                           huecase_t{"AVioletStar", glm::vec3(7.0f, 5.0f, 9.0f)},
                                           huecase_t{"TwoEqualLargest", glm::vec3(0.2f, 3.0f, 3.0f)}),
                         [](const ::testing::TestParamInfo<huecase_t>& info) { return info.param.name; });

TEST(HostPicturesTonemap, ShowsNotANumberAndNegativesAsBlackAndClampClampsEachChannel) {
    // The odd channels must not disturb the good one: 0.25 is the largest that counts, lies below
    // 0.5 and stays as it is. The exact comparison also proves that no NaN is left, as NaN equals
    // nothing.
    const glm::vec3 odd = ombrel::tonemapped(glm::vec3(NAN, -2.0f, 0.25f), tonemap_t::reinhard);
    EXPECT_EQ(odd, glm::vec3(0.0f, 0.0f, 0.25f));
    EXPECT_EQ(ombrel::tonemapped(glm::vec3(4.0f, 0.5f, NAN), tonemap_t::clamp), glm::vec3(1.0f, 0.5f, 0.0f));
}

// --- running the command line -----------------------------------------------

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
    // The size is checked first, because the unsigned subtraction would wrap round for an s
    // shorter than end.
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// What the writer made of a colour channel before it had a tone curve.
uint8_t clamped8(float c) {
    // Written as a negation so that NaN, for which every comparison is false, gives 0 along with
    // the negatives.
    if (!(c > 0.0f)) return 0;
    if (c >= 1.0f) return 255;
    // The sRGB transfer curve: a straight line near zero, a power above it. A linear 0.5 becomes
    // about 0.735 and so byte 188.
    const float s = c <= 0.0031308f ? 12.92f * c : 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f;
    return uint8_t(std::lround(s * 255.0f));
}

// A velocity map's channel: 0.5 + 16 * value.
uint8_t signed8(float v) { return uint8_t(std::lround(std::clamp(0.5f + 16.0f * v, 0.0f, 1.0f) * 255.0f)); }

// --- the show's pictures --------------------------------------------------

// One run of torvik in each mode, with the exact floats beside the PNGs.
class HostPicturesTorvik : public ::testing::Test {
  protected:
    // Shared by all tests of the suite, as each run of the host is costly. The tests only read the
    // folders, so their order does not matter.
    static scratch_t* s_scratch;
    static std::string s_default, s_clamp;
    static void SetUpTestSuite() {
        // Made here and deleted in TearDownTestSuite, so the folder outlives each single test but
        // not the suite.
        s_scratch = new scratch_t("pictures-torvik");
        s_default = s_scratch->dir + "/reinhard";
        s_clamp = s_scratch->dir + "/clamp";
        for (const auto& [dir, mode] : {std::pair{s_default, "reinhard"}, std::pair{s_clamp, "clamp"}}) {
            // The two runs differ in nothing but the tone mode and the folder, so any difference
            // between their files comes from the mode. --float adds a .pfm beside each .png.
            const run_t r = runombrel(
                {"--frames", "2", "--size", "480x270", "--float", "--tonemap", mode, "--out", dir, "torvik"});
            ASSERT_EQ(r.status, 0) << r.output;
        }
    }
    static void TearDownTestSuite() { delete s_scratch; }
};
scratch_t* HostPicturesTorvik::s_scratch;
std::string HostPicturesTorvik::s_default, HostPicturesTorvik::s_clamp;

// Uses the floats of the .pfm to work out each byte that the .png should hold, so the expected
// picture comes from the same run and needs no stored reference.
TEST_F(HostPicturesTorvik, ClampWritesTheClampedBytesOfEveryTarget) {
    for (const char* name : {"color", "velocity", "velocityeffect"}) {
        png_t png;
        pfm_t pfm;
        ASSERT_TRUE(loadpng(s_clamp + "/" + name + ".png", &png)) << name;
        ASSERT_TRUE(loadpfm(s_clamp + "/" + name + ".pfm", &pfm)) << name;
        // Both sizes must agree, since the loops read the floats at the PNG's coordinates.
        ASSERT_EQ(png.w, pfm.w);
        ASSERT_EQ(png.h, pfm.h);
        // Only "velocity" has the signed encoding; "velocityeffect" is written as a colour. A
        // value of 0 encodes as 0.5 * 255 = 127.5, rounded to 128, which is also the constant
        // expected in the blue channel.
        const bool velocity = std::string(name) == "velocity";
        int wrong = 0;
        for (int y = 0; y < png.h; y++) {
            for (int x = 0; x < png.w; x++) {
                const glm::vec3 c = pfm.atpng(x, y);
                const uint8_t want[3] = {velocity ? signed8(c.r) : clamped8(c.r), velocity ? signed8(c.g) : clamped8(c.g),
                                         velocity ? uint8_t(128) : clamped8(c.b)};
                // Adds 1 for a pixel with any wrong channel, so the failure gives a count of
                // pixels.
                wrong += !std::equal(want, want + 3, png.at(x, y));
            }
        }
        EXPECT_EQ(wrong, 0) << name;
    }
}

// Compares whole files byte by byte: the mode may change color.png, but neither the velocity
// pictures nor the floats, which are written as they were before the curve.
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
            // A pixel of pure black counts as background and stays out of all the figures.
            if (!q[0] && !q[1] && !q[2]) continue;
            covered++;
            white += q[0] == 255 && q[1] == 255 && q[2] == 255;
            const glm::vec3 c = pfm.atpng(x, y);
            // Hue is judged only where the floats go above 1, the range in which clamping each
            // channel would flatten the differences.
            if (std::max({c.r, c.g, c.b}) <= 1.0f) continue;
            bright++;
            // Channels apart by a tenth keep their order.
            for (int i = 0; i < 3; i++)
                for (int j = 0; j < 3; j++)
                    if (c[i] > 1.1f * c[j] && !(q[i] > q[j])) {
                        // Channels closer than a tenth are not held to their order, as they may
                        // round to the same byte: 2.0 against 1.9 is ignored, because 1.1 * 1.9 is
                        // 2.09.
                        hueslost++;
                        // Ends both loops, so that a pixel with several swapped pairs is counted
                        // once.
                        i = j = 3;
                    }
        }
    }
    // The two assertions keep the checks below from passing on an empty or dim picture. At 480x270
    // more than 6480 pixels must be covered, and more than a tenth of those bright.
    ASSERT_GT(covered, png.w * png.h / 20);
    ASSERT_GT(bright, covered / 10) << "the shading should reach above 1";
    // Some white is allowed, under one pixel in a hundred of those covered.
    EXPECT_LT(white, covered / 100) << white << " of " << covered;
    EXPECT_EQ(hueslost, 0) << "of " << bright << " bright pixels";
}

TEST(HostPicturesKaroda, StarsAreNotPureWhiteAndKeepTheirHue) {
    const scratch_t scratch("pictures-karoda");
    const std::string& dir = scratch.dir;
    // No --tonemap is given, so this looks at what the host does by default.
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
            // The PNG is read only for pixels that the floats have picked out as stars; picking
            // them by their bytes would depend on the very curve under test.
            const uint8_t* q = png.at(x, y);
            white += q[0] == 255 && q[1] == 255 && q[2] == 255;
            // The stars are a pale violet: less green than red and blue.
            if (c.g < 0.9f * std::min(c.r, c.b) && !(q[1] < q[0] && q[1] < q[2])) greenest++;
        }
    }
    // Without enough stars the two counts below would be zero for no good reason.
    ASSERT_GT(stars, 20);
    EXPECT_EQ(white, 0) << "of " << stars << " stars";
    EXPECT_EQ(greenest, 0) << "stars that lost their tint, of " << stars;
}

TEST(HostPicturesOptions, ATonemapOtherThanReinhardOrClampIsRefused) {
    const scratch_t scratch("pictures-options");
    // Complete and valid by itself, so the option added at the end is the only thing to refuse.
    const std::vector<std::string> run = {"--frames", "1", "--size", "32x18", "--out", scratch.dir, "torvik"};
    for (const auto& [last, says] : {std::pair{std::vector<std::string>{"--tonemap", "aces"},
                                               "--tonemap wants reinhard or clamp, not \"aces\""},
                                     std::pair{std::vector<std::string>{"--tonemap"}, "--tonemap needs"}}) {
        std::vector<std::string> args = run;
        // The option goes last, so that a bare --tonemap has no word after it that could be taken
        // as its value.
        args.insert(args.end(), last.begin(), last.end());
        const run_t r = runombrel(args);
        // A bad command line ends with status 2, whereas a folder that cannot be used gives 1 in
        // the tests further down.
        EXPECT_EQ(r.status, 2) << r.output;
        EXPECT_NE(r.output.find(says), std::string::npos) << r.output;
    }
    // Checked once after both runs: neither may have left a file.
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
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the host starts.
        std::ofstream(file) << "not a folder";
    }
    std::string out = GetParam().out;
    // "FILE/pictures/today" becomes the path of afile with "/pictures/today" behind it, a path
    // that needs a folder where a regular file stands.
    if (out.compare(0, 4, "FILE") == 0) out = file + out.substr(4);
    const run_t r = runombrel({"--debug", "--frames", "2", "--size", "64x36", "--out", out, "torvik"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(GetParam().says), std::string::npos) << r.output;
    // The message must also name the folder that was asked for, not just the reason.
    EXPECT_NE(r.output.find(out), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("data load:"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("frames of"), std::string::npos) << r.output;
    // The file in the way must keep its content, and the next check allows nothing new beside it.
    EXPECT_EQ(readfile(file), "not a folder");
    EXPECT_EQ(listdir(dir), std::set<std::string>{"afile"});
}

// The /proc cases fail for root too, as that file system lets nobody create files; a folder closed
// by its permissions would not stop root.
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
    // Compares the whole set: without --float there must be no .pfm, and no leftover either.
    EXPECT_EQ(listdir(dir), (std::set<std::string>{"color.png", "velocity.png", "velocityeffect.png"}));
}

// --- whole pictures only --------------------------------------------------

// Checks every picture in dir as it is now; counts the ones read.
void expectwhole(const std::string& dir, int* checked) {
    // The listing is taken once and the files are opened afterwards, while hosts may still be
    // writing. Names with other endings are passed over, so a file under some working name is not
    // judged here.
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
    // Large pictures with floats take longer to write, which gives the loop below more chances to
    // catch one half done.
    const command_t run = ombrelcommand({"--frames", "2", "--size", "1920x1080", "--float", "--out", dir, "torvik"});
    // Both start at once with the same command and folder, so they compete for the same six names.
    child_t a(run), b(run);
    ASSERT_TRUE(a.started());
    ASSERT_TRUE(b.started());
    int checked = 0;
    while ((a.running() || b.running()) && !::testing::Test::HasFailure()) expectwhole(dir, &checked);
    // Waits for both hosts, even when the loop ended early on a failure, and requires that each
    // succeeded despite the other.
    for (child_t* host : {&a, &b}) {
        const run_t r = host->wait();
        EXPECT_EQ(r.status, 0) << r.output;
    }
    // If no picture was read during the runs, the loop has shown nothing about half-written files.
    EXPECT_GT(checked, 0) << "no picture was read while the hosts ran";
    // Looks once more after both have ended, as the last pictures may have appeared after the
    // loop's last look.
    expectwhole(dir, &checked);
    // Nothing but the pictures stays behind.
    EXPECT_EQ(listdir(dir), (std::set<std::string>{"color.png", "color.pfm", "velocity.png", "velocity.pfm",
                                                   "velocityeffect.png", "velocityeffect.pfm"}));
}

TEST(HostPicturesAtomic, APictureThatCannotBeWrittenLeavesNothingBehind) {
    // A folder where color.png should go: found before the first frame runs.
    const scratch_t scratch("pictures-blocked");
    const std::string& dir = scratch.dir;
    // A folder cannot be replaced by a regular file, so this name is blocked for root as well.
    ASSERT_EQ(mkdir((dir + "/color.png").c_str(), 0777), 0);
    const run_t r = runombrel({"--frames", "1", "--size", "64x36", "--float", "--out", dir, "torvik"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("\"" + dir + "/color.png\" is a folder"), std::string::npos) << r.output;
    // Only the blocking folder remains. The floats and the velocity pictures, whose names were
    // free, must be missing too, so the run stopped before writing any of them.
    EXPECT_EQ(listdir(dir), std::set<std::string>{"color.png"});
}

}  // namespace
