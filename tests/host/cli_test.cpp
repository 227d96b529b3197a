// The command line as a user meets it.
#include "glfixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <ostream>
#include <string>

namespace {

struct result_t {
    int status;
    std::string output;  // standard output and standard error together
};

result_t ombrel(const std::string& args) {
    const std::string cmd = std::string(OMBREL_EXE) + " " + args + " 2>&1";
    result_t r{-1, ""};
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) r.output += buf;
    const int w = pclose(p);
    r.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
    return r;
}

struct badinput_t {
    const char* args;
    const char* says;
    friend void PrintTo(const badinput_t& b, std::ostream* os) { *os << b.args; }
};

class host_cli_badinput : public ::testing::TestWithParam<badinput_t> {};

TEST_P(host_cli_badinput, GetsAClearMessageAndANonZeroExit) {
    const result_t r = ombrel(GetParam().args);
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_NE(r.output.find(GetParam().says), std::string::npos) << r.output;
}

INSTANTIATE_TEST_SUITE_P(
    host_cli, host_cli_badinput,
    ::testing::Values(badinput_t{"--bogus", "unknown option \"--bogus\""},
                      badinput_t{"--size 0x720", "--size wants WxH"},
                      badinput_t{"--size 640", "--size wants WxH"},
                      badinput_t{"--frames 0", "--frames wants"},
                      badinput_t{"--frames", "--frames needs"},
                      badinput_t{"--fps -1", "--fps wants"},
                      badinput_t{"--set dode.ang", "--set wants"},
                      badinput_t{"--set dode.ang=x", "--set wants"},
                      badinput_t{"--set a=1,2,3,4", "--set wants"},
                      badinput_t{"--set sixteen.chars.ky=1", "--set wants"},
                      badinput_t{"no-such-plugin", "cannot load the plug-in \"no-such-plugin\""},
                      badinput_t{OMBREL_TEST_PLUGIN_DIR "/noentry.so", "no entry point \"last\""},
                      badinput_t{"--set test.missing=1 " OMBREL_TEST_PLUGIN_DIR "/testplugin.so",
                                 "cannot load the data file missing/nothing.png"}),
    [](const ::testing::TestParamInfo<badinput_t>& info) { return "case" + std::to_string(info.index); });

TEST(host_cli, AShaderThatFailsToCompileIsNamedWithTheDriversLog) {
    const result_t r = ombrel("--set test.badshader=1 --frames 1 --size 32x18 --out " + ::testing::TempDir() +
                              "/cli-bad " + pluginpath("testplugin"));
    EXPECT_NE(r.output.find("fragment shader of testplugin program 1 does not compile"), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("error"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("uses a program that did not build"), std::string::npos) << r.output;
}

TEST(host_cli, TenFramesWriteAPicturePerTarget) {
    const std::string out = ::testing::TempDir() + "/cli-out";
    const result_t r = ombrel("--frames 10 --size 64x36 --float --set test.color=0.5,0.25,1 --out " + out + " " +
                              pluginpath("testplugin"));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("10 frames"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("record:"), std::string::npos) << r.output;
    for (const char* name : {"testa.png", "testb.png", "velocityeffect.png", "testa.pfm"}) {
        struct stat st;
        EXPECT_EQ(stat((out + "/" + name).c_str(), &st), 0) << name;
    }
    // The PFM holds the exact floats: header, then rows bottom-up.
    FILE* f = fopen((out + "/testb.pfm").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char magic[3] = {};
    int w = 0, h = 0;
    float scale = 0;
    ASSERT_EQ(fscanf(f, "%2s %d %d %f", magic, &w, &h, &scale), 4);
    fgetc(f);
    float rgb[3];
    ASSERT_EQ(fread(rgb, sizeof(float), 3, f), 3u);
    fclose(f);
    EXPECT_STREQ(magic, "PF");
    EXPECT_EQ(w, 32);
    EXPECT_EQ(h, 18);
    EXPECT_LT(scale, 0.0f) << "little-endian";
    EXPECT_NEAR(rgb[0], 0.5f, 1e-3f);
    EXPECT_NEAR(rgb[1], 0.25f, 1e-3f);
    EXPECT_NEAR(rgb[2], 1.0f, 1e-3f);
}

TEST(host_cli, TheSummaryTellsTheSteadyFrameAndWithDebugEachTargetsGpuTime) {
    const result_t plain = ombrel("--frames 8 --size 32x18 --out " + ::testing::TempDir() + "/cli-summary " +
                                  pluginpath("testplugin"));
    ASSERT_EQ(plain.status, 0) << plain.output;
    EXPECT_NE(plain.output.find("median of the last quarter"), std::string::npos) << plain.output;
    EXPECT_EQ(plain.output.find("GPU time"), std::string::npos) << "only with --debug";

    const result_t debug = ombrel("--debug --frames 8 --size 32x18 --out " + ::testing::TempDir() +
                                  "/cli-summary " + pluginpath("testplugin"));
    ASSERT_EQ(debug.status, 0) << debug.output;
    const size_t table = debug.output.find("GPU time per target");
    ASSERT_NE(table, std::string::npos) << debug.output;
    for (const char* target : {"testa", "testb", "velocityeffect"})
        EXPECT_NE(debug.output.find(std::string("  ") + target + " ", table), std::string::npos) << target;
    EXPECT_NE(debug.output.find("over 7 frames", table), std::string::npos)
        << "each frame's timers are read in the next one: " << debug.output;
}

}  // namespace
