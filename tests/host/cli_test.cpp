// The command line as a user meets it.
#include "glfixture.h"
#include "pictures.h"
#include "process.h"
#include "scratch.h"

#include <gtest/gtest.h>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The test plug-in's image, which its start-up loads.
struct testimage_t : ::testing::Environment {
    void SetUp() override { ASSERT_TRUE(writetestimage(TESTPLUGIN_IMAGE)); }
};
::testing::Environment* const testimage = ::testing::AddGlobalTestEnvironment(new testimage_t);

// Runs ombrel with args (words apart by spaces) in `folder` (empty: where the
// test runs), with `env` ("NAME=VALUE ...") added to its environment. A run
// that hangs is ended by the time limit and fails.
run_t ombrel(const std::string& args, const std::string& folder = "", const std::string& env = "") {
    std::vector<std::string> words;
    std::istringstream in(args);
    for (std::string w; in >> w;) words.push_back(w);
    command_t c = ombrelcommand(words, folder);
    std::istringstream vars(env);
    for (std::string v; vars >> v;) c.env.push_back(v);
    return runcommand(c);
}

// What a case's working folder holds. The show's three data files are
// linked in from the source tree, and one of them (`file`) is put in place:
enum put_t {
    SOURCETREE,  // no folder of its own: the run is in the source tree
    NODATA,      // a folder without data/
    MISSING,     // the file is absent
    EMPTY,
    GARBAGE,     // bytes that are neither mesh nor image
    TRUNCATED,   // the first 300 bytes of the real file
    FIFO,        // a named pipe without a writer: opening it to read blocks
    FOLDER,
    DEVICE,      // a link to /dev/zero, which reads without end
    LOOP,        // a link to itself
    WIDE,        // a PNG one pixel wider than the driver's largest texture
    MTLZERO,     // the real mesh after the line "mtllib /dev/zero"
    HUGE,        // 3 GiB, sparse: nothing of it is on the disk
    CUT,         // the first 60 % of the real file, then a JPEG end marker
    LIE16000,    // the real JPEG whose header says 16000x16000
    LIE60000,    // the real PNG or JPEG whose header says 60000x60000
    BADCRC,      // the real PNG with one byte of its pixel data's checksum wrong
    BADTEXTCRC,  // the real PNG with a text chunk whose checksum is wrong
};

struct badinput_t {
    const char* args;
    int status;
    const char* says;  // "{W}" and "{L}": the WIDE picture's width and the limit
    const char* plugin = nullptr;  // appended to args; skipped when not built
    const char* file = nullptr;    // under data/
    put_t put = SOURCETREE;
    bool renders = false;            // frames run before the exit
    const char* notsays = nullptr;   // words that do not fit this case
    friend void PrintTo(const badinput_t& b, std::ostream* os) {
        *os << b.args << " " << (b.plugin ? b.plugin : "") << " " << (b.file ? b.file : "") << " put " << b.put;
    }
};

int maxtexturesize() {
    testhost();
    GLint n = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &n);
    return n;
}

uint32_t crc32of(const std::string& bytes) {
    uint32_t crc = 0xffffffffu;
    for (unsigned char b : bytes) {
        crc ^= b;
        for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

std::string bigendian(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// A PNG chunk, with its checksum put right or wrong.
std::string pngchunk(const std::string& type, const std::string& data, bool goodcrc = true) {
    return bigendian(uint32_t(data.size())) + type + data + bigendian(crc32of(type + data) ^ (goodcrc ? 0u : 1u));
}

// The file with the size its header gives changed (the PNG's checksum of it
// put right).
std::string lyingsize(std::string bytes, int w, int h) {
    if (bytes.compare(0, 4, "\x89PNG") == 0) {
        bytes.replace(16, 8, bigendian(uint32_t(w)) + bigendian(uint32_t(h)));
        bytes.replace(29, 4, bigendian(crc32of(bytes.substr(12, 17))));
        return bytes;
    }
    // The JPEG's frame header: FFC0 (baseline) or FFC2, length, precision,
    // height, width.
    for (size_t at = 2; at + 9 < bytes.size(); at++) {
        if (uint8_t(bytes[at]) == 0xff && (uint8_t(bytes[at + 1]) == 0xc0 || uint8_t(bytes[at + 1]) == 0xc2)) {
            bytes.replace(at + 5, 4, bigendian(uint32_t(h) << 16 | uint32_t(w)));
            break;
        }
    }
    return bytes;
}

std::string replaced(std::string s, const std::string& what, const std::string& with) {
    for (size_t at; (at = s.find(what)) != std::string::npos;) s.replace(at, what.size(), with);
    return s;
}

// Makes the case's working folder and returns it.
std::string craftfolder(const badinput_t& c, const std::string& dir) {
    namespace fs = std::filesystem;
    fs::create_directories(dir);
    if (c.put == NODATA) return dir;
    const fs::path source = fs::path(OMBREL_SOURCE_DIR) / "data";
    fs::create_directories(dir + "/data");
    for (const char* f : {"dodecahedron.obj", "curvature2.jpg", "zelqfont.png"})
        fs::create_symlink(source / f, fs::path(dir) / "data" / f);
    if (!c.file) return dir;
    const std::string real = (source / c.file).string(), path = dir + "/data/" + c.file;
    std::ifstream in(real, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove(path);
    switch (c.put) {
        case EMPTY: std::ofstream(path, std::ios::binary); break;
        case GARBAGE:
            std::ofstream(path, std::ios::binary) << "\x01\x02\xfe\xff neither mesh nor image\n\x7f\x80";
            break;
        case TRUNCATED: std::ofstream(path, std::ios::binary) << bytes.substr(0, 300); break;
        case FIFO: EXPECT_EQ(mkfifo(path.c_str(), 0644), 0); break;
        case FOLDER: fs::create_directory(path); break;
        case DEVICE: fs::create_symlink("/dev/zero", path); break;
        case LOOP: fs::create_symlink(c.file, path); break;
        case WIDE: {
            const std::vector<uint8_t> row(size_t(maxtexturesize()) + 1, 128);
            EXPECT_TRUE(stbi_write_png(path.c_str(), int(row.size()), 1, 1, row.data(), int(row.size())));
            break;
        }
        case MTLZERO: std::ofstream(path, std::ios::binary) << "mtllib /dev/zero\n" << bytes; break;
        case HUGE:
            std::ofstream(path, std::ios::binary).close();
            fs::resize_file(path, 3ull << 30);
            break;
        case CUT: std::ofstream(path, std::ios::binary) << bytes.substr(0, bytes.size() * 6 / 10) << "\xff\xd9"; break;
        case LIE16000: std::ofstream(path, std::ios::binary) << lyingsize(bytes, 16000, 16000); break;
        case LIE60000: std::ofstream(path, std::ios::binary) << lyingsize(bytes, 60000, 60000); break;
        case BADCRC:
            // The last chunk is the 12-byte end marker; the pixel data's checksum is before it.
            bytes[bytes.size() - 13] ^= 1;
            std::ofstream(path, std::ios::binary) << bytes;
            break;
        case BADTEXTCRC:
            // After the 8-byte signature and the 25-byte header chunk.
            bytes.insert(33, pngchunk("tEXt", std::string("Comment\0", 8) + "a damaged note", false));
            std::ofstream(path, std::ios::binary) << bytes;
            break;
        default: break;  // MISSING
    }
    return dir;
}

int pictures(const std::string& dir) {
    int n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) n += e.path().extension() == ".png";
    return n;
}

class HostCliBadInput : public ::testing::TestWithParam<badinput_t> {};

// Each case has its own exit status: a key nobody reads gets only a warning,
// NAME.so and a mesh naming a material library are taken as meant.
TEST_P(HostCliBadInput, ExitsWithItsStatusAndMessage) {
    const badinput_t& c = GetParam();
    if (c.plugin) SKIP_UNLESS_BUILT(c.plugin);
    const scratch_t scratch("cli");
    const std::string& dir = scratch.dir;
    std::string args = std::string("--frames 1 --size 32x18 --out ") + dir + "/out " + c.args;
    if (c.plugin) args += std::string(" ") + c.plugin;
    const run_t r = c.put == SOURCETREE ? ombrel(args) : ombrel(args, craftfolder(c, dir + "/run"));

    EXPECT_EQ(r.status, c.status) << r.output;
    const std::string says = replaced(replaced(c.says, "{W}", std::to_string(maxtexturesize() + 1)), "{L}",
                                      std::to_string(maxtexturesize()));
    EXPECT_NE(r.output.find(says), std::string::npos) << "wanted: " << says << "\n" << r.output;
    if (c.status != 0) {
        EXPECT_NE(r.err.find(says), std::string::npos) << "on standard error: " << says;
    }
    if (c.notsays) {
        EXPECT_EQ(r.output.find(c.notsays), std::string::npos) << r.output;
    }
    if (c.renders) {
        EXPECT_NE(r.output.find("pictures in"), std::string::npos) << r.output;
        EXPECT_GT(pictures(dir + "/out"), 0);
    } else {
        // Stopped before the first frame: no progress, no summary, no picture.
        for (const char* summary : {"frame 1/", "frames of", "record:", "execute:", "pictures in"})
            EXPECT_EQ(r.output.find(summary), std::string::npos) << summary << "\n" << r.output;
        EXPECT_EQ(pictures(dir + "/out"), 0);
    }
}

#define TESTPLUGIN OMBREL_TEST_PLUGIN_DIR "/testplugin.so"

INSTANTIATE_TEST_SUITE_P(
    HostCli, HostCliBadInput,
    ::testing::Values(
        // The command line itself.
        badinput_t{"--bogus", 2, "unknown option \"--bogus\""},
        badinput_t{"--size 0x720", 2, "--size wants WxH"},
        badinput_t{"--size 640", 2, "--size wants WxH"},
        badinput_t{"--frames 0", 2, "--frames wants"},
        badinput_t{"--frames 1000000001", 2, "--frames wants a whole number from 1 to 1000000000"},
        badinput_t{"--frames", 2, "--frames needs"},
        badinput_t{"--fps -1", 2, "--fps wants"},
        badinput_t{"--fps 1e-40", 2, "would make the clock infinite"},
        badinput_t{"--set dode.ang", 2, "--set wants"},
        badinput_t{"--set dode.ang=x", 2, "--set wants"},
        badinput_t{"--set a=1,2,3,4", 2, "--set wants"},
        badinput_t{"--set sixteen.chars.ky=1", 2, "--set wants"},
        badinput_t{"--set sppos=5", 2, "\"sppos\" takes 3 numbers, not the 1 of \"sppos=5\""},
        badinput_t{"--set effureso=1,2,3", 2, "\"effureso\" takes 2 numbers, not the 3"},
        badinput_t{"--set dode.ang=1,2", 2, "\"dode.ang\" takes 1 number, not the 2"},
        badinput_t{"--set drawstars=1", 2, "cannot set \"drawstars\""},
        // A key nobody of ours reads is set all the same, with a word.
        badinput_t{"--set dode.agn=1 testplugin", 0, "\"dode.agn\"; it is set all the same", nullptr, nullptr,
                   SOURCETREE, true},
        // The plug-in list.
        badinput_t{"no-such-plugin", 1, "cannot load the plug-in \"no-such-plugin\""},
        badinput_t{OMBREL_TEST_PLUGIN_DIR "/noentry.so", 1, "no entry point \"last\""},
        badinput_t{"testplugin.so", 0, "1 frames of testplugin at", nullptr, nullptr, SOURCETREE, true},
        badinput_t{"testplugin testplugin", 1, "\"testplugin\" is " TESTPLUGIN ", which is already loaded"},
        badinput_t{"testplugin testplugin.so", 1, "\"testplugin.so\" is " TESTPLUGIN ", which is already loaded"},
        badinput_t{"testplugin " TESTPLUGIN, 1, "which is already loaded as \"testplugin\""},
        badinput_t{OMBREL_TEST_PLUGIN_DIR "/../plugins/testplugin.so testplugin", 1,
                   "\"testplugin\" is " TESTPLUGIN ", which is already loaded"},
        // A target the driver cannot make: the rest renders, the run fails.
        badinput_t{"--set test.size=100000,100000 testplugin", 1,
                   "\"testb\" asks for a size of 100000x100000", nullptr, nullptr, SOURCETREE, true},
        // The largest "effureso" that fits an int reaches the target untouched.
        badinput_t{"--set effureso=64,2147483520", 1, "\"wixel\" asks for a size of 64x2147483520", "wixel", nullptr,
                   SOURCETREE, true},
        // Data files.
        badinput_t{"--set test.missing=1 testplugin", 1, "cannot load the data file missing/nothing.png: no such file",
                   nullptr, nullptr, SOURCETREE, false, "no data/"},
        badinput_t{"", 1, "the working folder has no data/", "torvik", nullptr, NODATA},
        badinput_t{"", 1, "data file data/dodecahedron.obj: no such file", "torvik", "dodecahedron.obj", MISSING,
                   false, "no data/"},
        badinput_t{"", 1, "data/dodecahedron.obj: holds no triangle", "torvik", "dodecahedron.obj", EMPTY},
        badinput_t{"", 1, "data/dodecahedron.obj: holds no triangle", "torvik", "dodecahedron.obj", GARBAGE},
        badinput_t{"", 1, "data/dodecahedron.obj: not a regular file", "torvik", "dodecahedron.obj", FIFO},
        badinput_t{"", 1, "data/dodecahedron.obj: not a regular file", "torvik", "dodecahedron.obj", FOLDER},
        badinput_t{"", 1, "data/dodecahedron.obj: not a regular file", "torvik", "dodecahedron.obj", DEVICE},
        badinput_t{"", 1, "data/dodecahedron.obj: Too many levels of symbolic links", "torvik", "dodecahedron.obj",
                   LOOP},
        badinput_t{"", 0, "1 frames of torvik", "torvik", "dodecahedron.obj", MTLZERO, true},
        badinput_t{"", 1, "data/curvature2.jpg: not a regular file", "torvik", "curvature2.jpg", FIFO},
        badinput_t{"", 1, "data/curvature2.jpg: the file is empty", "torvik", "curvature2.jpg", EMPTY},
        badinput_t{"", 1, "data/curvature2.jpg: not a PNG or JPEG image", "torvik", "curvature2.jpg", GARBAGE},
        badinput_t{"", 1, "data/curvature2.jpg: a JPEG image that cannot be decoded", "torvik", "curvature2.jpg",
                   TRUNCATED, false, "png"},
        badinput_t{"", 1, "data/zelqfont.png: not a regular file", "glissom", "zelqfont.png", FOLDER},
        badinput_t{"", 1, "data/zelqfont.png: not a regular file", "glissom", "zelqfont.png", DEVICE},
        badinput_t{"", 1, "data/zelqfont.png: a PNG image that cannot be decoded", "glissom", "zelqfont.png",
                   TRUNCATED},
        badinput_t{"", 1, "data/zelqfont.png: {W}x1 pixels, larger than the driver's largest texture ({L} a side)",
                   "glissom", "zelqfont.png", WIDE},
        // Damaged files and lying headers: refused at once, whatever they claim.
        badinput_t{"", 1,
                   "data/dodecahedron.obj: 3221225472 bytes, over the limit of 268435456 bytes (256 MiB) for a data file",
                   "torvik", "dodecahedron.obj", HUGE},
        badinput_t{"", 1,
                   "data/curvature2.jpg: 3221225472 bytes, over the limit of 268435456 bytes (256 MiB) for a data file",
                   "torvik", "curvature2.jpg", HUGE},
        badinput_t{"", 1, "data/curvature2.jpg: a JPEG image that cannot be decoded: Corrupt JPEG data", "torvik",
                   "curvature2.jpg", CUT},
        badinput_t{"", 1, "data/curvature2.jpg: a JPEG image that cannot be decoded: Corrupt JPEG data", "torvik",
                   "curvature2.jpg", LIE16000},
        badinput_t{"", 1, "data/curvature2.jpg: 60000x60000 pixels, larger than the driver's largest texture ({L} a side)",
                   "torvik", "curvature2.jpg", LIE60000},
        badinput_t{"", 1, "data/zelqfont.png: 60000x60000 pixels, larger than the driver's largest texture ({L} a side)",
                   "glissom", "zelqfont.png", LIE60000},
        badinput_t{"", 1, "data/zelqfont.png: a PNG image that cannot be decoded: invalid chunk checksum", "glissom",
                   "zelqfont.png", BADCRC},
        badinput_t{"", 1, "data/zelqfont.png: a PNG image that cannot be decoded: invalid chunk checksum", "glissom",
                   "zelqfont.png", BADTEXTCRC}),
    [](const ::testing::TestParamInfo<badinput_t>& info) { return "case" + std::to_string(info.index); });

// The glyph atlas goes bad after the first frame (the test plug-in swaps it
// for garbage) and, in the first case, is put back after the third.
struct midrun_t {
    const char* name;
    int putback;  // the frame after which the good file is back; 0: never
    int status;
    friend void PrintTo(const midrun_t& m, std::ostream* os) { *os << m.name; }
};

class HostCliMidRun : public ::testing::TestWithParam<midrun_t> {};

// The texture keeps its last good content, so the pictures are those of a
// run in which nothing changed; standard error names the file once for its
// change; the run fails only when the file is still bad at the end.
TEST_P(HostCliMidRun, AWatchedFileThatGoesBadKeepsItsLastGoodContent) {
    const midrun_t& m = GetParam();
    SKIP_UNLESS_BUILT("glissom");
    namespace fs = std::filesystem;
    const scratch_t scratch("cli-midrun");
    const std::string& dir = scratch.dir;
    const std::string run = craftfolder(badinput_t{"", 0, ""}, dir + "/run"), atlas = run + "/data/zelqfont.png";
    fs::remove(atlas);
    fs::copy_file(fs::path(OMBREL_SOURCE_DIR) / "data/zelqfont.png", atlas);
    std::ofstream(atlas + ".swap", std::ios::binary) << "\x01\x02 neither mesh nor image";
    const std::string args = "--frames 5 --size 160x90 testplugin glissom --out ";

    const run_t still = ombrel(args + dir + "/still", run);
    EXPECT_EQ(still.status, 0) << still.output;
    const std::string swaps = "--set test.swap1=1" + (m.putback ? " --set test.swap2=" + std::to_string(m.putback) : "");
    const run_t r = ombrel(swaps + " " + args + dir + "/out", run, "OMBREL_TEST_SWAP=data/zelqfont.png");

    EXPECT_EQ(r.status, m.status) << r.output;
    EXPECT_EQ(occurrences(r.output, "\"data/zelqfont.png\" changed and cannot be loaded: not a PNG or JPEG image"), 1)
        << r.output;
    const std::string failed = "the run failed: the data file data/zelqfont.png changed and no longer loads";
    EXPECT_EQ(occurrences(r.output, failed), m.putback ? 0 : 1) << r.output;
    EXPECT_EQ(occurrences(r.output, "\"data/zelqfont.png\" loads again"), m.putback ? 1 : 0) << r.output;
    int compared = 0;
    for (const auto& e : fs::directory_iterator(dir + "/still")) {
        EXPECT_EQ(readfile(e.path()), readfile(dir + "/out/" + e.path().filename().string())) << e.path();
        compared++;
    }
    EXPECT_GE(compared, 3);
}

INSTANTIATE_TEST_SUITE_P(HostCli, HostCliMidRun,
                         ::testing::Values(midrun_t{"putback", 3, 0}, midrun_t{"stillbad", 0, 1}),
                         [](const ::testing::TestParamInfo<midrun_t>& info) { return std::string(info.param.name); });

TEST(HostCli, AShaderThatFailsToCompileIsNamedWithTheDriversLog) {
    const scratch_t scratch("cli-bad");
    const run_t r = ombrel("--set test.badshader=1 --frames 1 --size 32x18 --out " + scratch.dir + " " +
                           pluginpath("testplugin"));
    EXPECT_NE(r.output.find("fragment shader of testplugin program 1 does not compile"), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("error"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("uses a program that did not build"), std::string::npos) << r.output;
}

TEST(HostCli, TenFramesWriteAPicturePerTarget) {
    const scratch_t scratch("cli-out");
    const std::string& out = scratch.dir;
    const run_t r = ombrel("--frames 10 --size 64x36 --float --set test.color=0.5,0.25,1 --out " + out + " " +
                              pluginpath("testplugin"));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("10 frames"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("record:"), std::string::npos) << r.output;
    for (const char* name : {"testa.png", "testb.png", "velocityeffect.png", "testa.pfm"}) {
        struct stat st;
        EXPECT_EQ(stat((out + "/" + name).c_str(), &st), 0) << name;
    }
    // The PFM holds the exact floats: header, then rows bottom-up.
    pfm_t pfm;
    ASSERT_TRUE(loadpfm(out + "/testb.pfm", &pfm)) << "a PF header and the floats it announces";
    EXPECT_EQ(pfm.w, 32);
    EXPECT_EQ(pfm.h, 18);
    EXPECT_LT(pfm.scale, 0.0f) << "little-endian";
    const glm::vec3 first = pfm.at(0, 0);
    EXPECT_NEAR(first.r, 0.5f, 1e-3f);
    EXPECT_NEAR(first.g, 0.25f, 1e-3f);
    EXPECT_NEAR(first.b, 1.0f, 1e-3f);
}

TEST(HostCli, TheSummaryTellsTheSteadyFrameAndWithDebugEachTargetsGpuTime) {
    const scratch_t scratch("cli-summary");
    const run_t plain = ombrel("--frames 8 --size 32x18 --out " + scratch.dir + " " + pluginpath("testplugin"));
    ASSERT_EQ(plain.status, 0) << plain.output;
    EXPECT_NE(plain.output.find("median of the last quarter"), std::string::npos) << plain.output;
    EXPECT_EQ(plain.output.find("GPU time"), std::string::npos) << "only with --debug";

    const run_t debug = ombrel("--debug --frames 8 --size 32x18 --out " + scratch.dir + " " +
                               pluginpath("testplugin"));
    ASSERT_EQ(debug.status, 0) << debug.output;
    const size_t table = debug.output.find("GPU time per target");
    ASSERT_NE(table, std::string::npos) << debug.output;
    for (const char* target : {"testa", "testb", "velocityeffect"})
        EXPECT_NE(debug.output.find(std::string("  ") + target + " ", table), std::string::npos) << target;
    EXPECT_NE(debug.output.find("over 8 frames", table), std::string::npos)
        << "each target over the frames it ran, the last one's too: " << debug.output;
    // A timer whose start the driver never set reads as the clock's whole
    // count, hours rather than the fraction of a second of a 32x18 frame.
    std::istringstream lines(debug.output.substr(table));
    std::string line;
    int read = 0;
    while (std::getline(lines, line)) {
        char name[64];
        double ms = -1;
        if (sscanf(line.c_str(), " %63s %lf ms over", name, &ms) != 2) continue;
        EXPECT_TRUE(ms >= 0 && ms < 10000) << line;
        read++;
    }
    EXPECT_GE(read, 3) << debug.output;
}

}  // namespace
