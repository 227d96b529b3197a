// The built plug-ins loaded, run and unloaded over and over, as a host that
// reloads them does: nothing may pile up, neither OpenGL objects nor memory.
#include "glfixture.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

double residentmib() {
    long pages = 0, resident = 0;
    FILE* f = fopen("/proc/self/statm", "r");
    if (!f) return 0;
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    fclose(f);
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// One case: a plug-in alone, or all five at once ("all").
struct reloadcase_t {
    const char* name;
    std::vector<std::string> plugins;  // loading order: the starfield first
};

std::ostream& operator<<(std::ostream& out, const reloadcase_t& c) { return out << c.name; }

class HostReload : public ::testing::TestWithParam<reloadcase_t> {
  protected:
    void SetUp() override {
        testhost().unloadall();
        resethoststate();
        for (const std::string& p : GetParam().plugins) SKIP_UNLESS_BUILT(p);
    }
    void TearDown() override { testhost().unloadall(); }

    // Load, two frames (the planet's first frames are cheap, its full
    // surface is not), unload.
    void cycle() {
        for (const std::string& p : GetParam().plugins) {
            std::string err;
            ASSERT_TRUE(testhost().load(pluginpath(p), &err)) << err;
        }
        testhost().frame();
        testhost().frame();
        testhost().unloadall();
    }
};

TEST_P(HostReload, TwentyCyclesLeaveNoObjectBehind) {
    // The first cycle makes what the host keeps for good: the targets'
    // framebuffers, its empty vertex array.
    const double rssbefore = residentmib();
    std::vector<double> rss;
    cycle();
    const globjects_t first = liveobjects();
    rss.push_back(residentmib());
    for (int i = 1; i < 20; i++) {
        cycle();
        rss.push_back(residentmib());
    }
    const globjects_t twentieth = liveobjects();
    printf("before cycle 1: %.1f MiB resident\n", rssbefore);
    printf("after cycle 1: %s, %.1f MiB resident\n", ::testing::PrintToString(first).c_str(), rss.front());
    printf("after cycle 20: %s, %.1f MiB resident\n", ::testing::PrintToString(twentieth).c_str(), rss.back());
    EXPECT_EQ(twentieth, first);
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer keeps freed memory in quarantine: resident size tells nothing here.
#else
    // The driver keeps scratch storage of its own between draws (the million
    // stars take some 36 MiB), the more of it the busier the machine:
    // readings jump by that much now and then. The least of several cycles'
    // readings is what stays; a buffer lost every cycle still shows.
    const double early = *std::min_element(rss.begin(), rss.begin() + 5);
    const double late = *std::min_element(rss.begin() + 10, rss.end());
    printf("least of cycles 1-5: %.1f MiB, of cycles 11-20: %.1f MiB\n", early, late);
    EXPECT_LT(late - early, 64.0) << "MiB grown from cycles 1-5 to cycles 11-20";
#endif
}

INSTANTIATE_TEST_SUITE_P(Host, HostReload,
                         ::testing::Values(reloadcase_t{"torvik", {"torvik"}}, reloadcase_t{"nimbrot", {"nimbrot"}},
                                           reloadcase_t{"glissom", {"glissom"}}, reloadcase_t{"karoda", {"karoda"}},
                                           reloadcase_t{"wixel", {"wixel"}},
                                           reloadcase_t{"all", {"nimbrot", "torvik", "glissom", "karoda", "wixel"}}),
                         [](const ::testing::TestParamInfo<reloadcase_t>& info) { return info.param.name; });

}  // namespace
