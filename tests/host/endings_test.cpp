// How a run ends, however it ends: interrupted, refused, short of room or of
// a standard output. Each case checks the exit, the message and what the
// output folder holds afterwards: the pictures it held, or the new set,
// never a mix and never a hidden file.
#include "pictures.h"
#include "process.h"
#include "scratch.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string testplugin = OMBREL_TEST_PLUGIN_DIR "/testplugin.so";

std::vector<std::string> split(const std::string& s) {
    std::istringstream in(s);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// Runs ombrel from the source tree (where data/ is) with the standard output
// `how`; `fsize` and `memory`, when not 0, limit the size of the files it
// writes and its address space. `watch`, when given, is a folder whose file
// events are handed to `onevent` with the child's pid, as they come.
run_t runhost(const std::vector<std::string>& args, command_t::output_t how = command_t::PIPED, rlim_t fsize = 0,
              rlim_t memory = 0, const std::string& watch = "",
              const std::function<void(pid_t, const std::string&)>& onevent = {}) {
    command_t command = ombrelcommand(args, OMBREL_SOURCE_DIR);
    command.output = how;
    command.filesize = fsize;
    command.addressspace = memory;
    const int in = watch.empty() ? -1 : inotify_init1(IN_CLOEXEC);
    if (in >= 0) inotify_add_watch(in, watch.c_str(), IN_MODIFY);
    child_t child(command);
    while (in >= 0 && child.running()) {
        pollfd p = {in, POLLIN, 0};
        if (poll(&p, 1, 10) <= 0) continue;
        alignas(inotify_event) char events[4096];
        const ssize_t n = read(in, events, sizeof events);
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(events + at);
            if (e->len && onevent) onevent(child.pid(), e->name);
            at += ssize_t(sizeof(inotify_event) + e->len);
        }
    }
    if (in >= 0) close(in);
    const run_t r = child.wait();
    EXPECT_FALSE(r.timedout) << "ombrel ran over its time limit";
    return r;
}

// What a folder holds: each name with its bytes ("<folder>" for a folder).
using folder_t = std::map<std::string, std::string>;

folder_t snapshot(const std::string& dir) {
    folder_t held;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        held[e.path().filename()] = e.is_directory() ? "<folder>" : readfile(e.path());
    return held;
}

std::string names(const folder_t& f) {
    std::string s;
    for (const auto& [name, bytes] : f) s += (s.empty() ? "" : " ") + name;
    return "{" + s + "}";
}

// A file system mounted for a case, unmounted when the object goes: before
// the scratch folder that holds it, when made after it.
struct mount_t {
    std::string at;
    ~mount_t() {
        if (!at.empty()) umount2(at.c_str(), MNT_DETACH);
    }
};

// The test plug-in's pictures at a small size in red, the "old set".
void writeoldset(const std::string& out) {
    const run_t r = runhost({"--frames", "1", "--size", "16x9", "--set", "test.color=1,0,0", "--out", out, testplugin});
    ASSERT_EQ(r.status, 0) << r.err;
}

// Where a case's pictures go.
enum place_t {
    OLDSET,    // a folder holding the old set
    INTHEWAY,  // the old set, with a folder "testa.png" in testa's place
    LONGPATH,  // an empty folder whose path leaves room for "testa"'s temporary name, not for "velocityeffect"'s
    TINYFS,    // the old set in a file system of 128 kB (skipped where nothing can be mounted)
};

// What happens while it runs.
enum during_t {
    NOTHING,
    WRITINGINT,   // SIGINT once the first picture is being written
    WRITINGTERM,  // SIGTERM likewise
    FILESIZE,     // files may not grow past 16 kB: a PFM of 64x36 fails, its PNG before it was written
    STDOUTCLOSED,
    STDOUTBROKEN,  // a pipe with no reader
    SMALLMEMORY,   // 4 GB of address space (not with the address sanitizer, whose shadow needs far more)
};

#if defined(__SANITIZE_ADDRESS__)
const rlim_t smallmemory = 0;
#else
const rlim_t smallmemory = rlim_t(4) << 30;
#endif

enum after_t { ASITWAS, NEWSET };

struct ending_t {
    const char* name;
    const char* args;  // "--out DIR" and the test plug-in follow
    int status;
    const char* says;  // in standard error
    after_t after;
    place_t place = OLDSET;
    during_t during = NOTHING;
    friend void PrintTo(const ending_t& e, std::ostream* os) { *os << e.name; }
};

class HostEndings : public ::testing::TestWithParam<ending_t> {};

TEST_P(HostEndings, ExitAndMessageAndTheFolderAfterwards) {
    const ending_t& c = GetParam();
    const scratch_t scratch("endings");
    mount_t mounted;
    std::string out = scratch.dir + "/out";
    if (c.place == TINYFS) {
        const std::string mnt = scratch.dir + "/mnt";
        fs::create_directories(mnt);
        if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=128k") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
        mounted.at = mnt;
        out = mnt + "/out";
    }
    if (c.place == LONGPATH) {
        // Paths stop short of 4096 bytes. The pid takes at most 7 digits.
        const size_t length = 4070;
        while (out.size() < length) out += "/" + std::string(std::min<size_t>(200, length - out.size() - 1), 'd');
        fs::create_directories(out);
        ASSERT_LE(out.size() + std::string("/.testa.png.1234567-0.tmp").size(), 4095u);
        ASSERT_GT(out.size() + std::string("/.velocityeffect.png.1-0.tmp").size(), 4095u);
    } else {
        writeoldset(out);
    }
    if (c.place == INTHEWAY) {
        fs::remove(out + "/testa.png");
        fs::create_directory(out + "/testa.png");
    }
    folder_t before = snapshot(out);

    std::vector<std::string> args = split(c.args);
    for (const char* a : {"--out", out.c_str(), testplugin.c_str()}) args.push_back(a);
    const command_t::output_t output = c.during == STDOUTCLOSED   ? command_t::CLOSED
                                       : c.during == STDOUTBROKEN ? command_t::BROKEN
                                                                  : command_t::PIPED;
    run_t r;
    const bool writing = c.during == WRITINGINT || c.during == WRITINGTERM;
    for (int attempt = 0; attempt < 3; attempt++) {
        bool sent = false;
        r = runhost(args, output, c.during == FILESIZE ? 16384 : 0, c.during == SMALLMEMORY ? smallmemory : 0,
                    writing ? out : "", [&](pid_t pid, const std::string& name) {
                        if (sent || name[0] != '.' || name.find(".tmp") == std::string::npos) return;
                        kill(pid, c.during == WRITINGINT ? SIGINT : SIGTERM);
                        sent = true;
                    });
        // The pictures may, rarely, all be in place before the signal lands:
        // then again, from the old set.
        if (!writing || r.status != 0) break;
        fs::remove_all(out);
        writeoldset(out);
        before = snapshot(out);
    }

    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << "wanted: " << c.says << "\n" << r.err;
    const folder_t after = snapshot(out);
    if (c.after == ASITWAS) {
        EXPECT_EQ(names(after), names(before));
        EXPECT_TRUE(after == before) << "a picture changed";
        EXPECT_EQ(r.out.find("pictures in"), std::string::npos) << r.out;
    } else {
        const bool pfm = std::string(c.args).find("--float") != std::string::npos;
        folder_t want;
        for (const char* n : {"testa", "testb", "velocityeffect"})
            for (const char* ext : {".png", ".pfm"})
                if (ext[2] == 'n' || pfm) want[std::string(n) + ext] = "";
        EXPECT_EQ(names(after), names(want));
        for (const auto& [name, bytes] : after)
            EXPECT_TRUE(!before.count(name) || before.at(name) != bytes) << name << " is the old one";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Host, HostEndings,
    ::testing::Values(
        // Interrupts: the frame in progress ends, nothing is written.
        ending_t{"SigintDuringTheFrames", "--frames 3 --set test.signal=2,2", 130,
                 "stopped by SIGINT after 2 of 3 frames; no picture was written", ASITWAS},
        ending_t{"SigtermDuringTheLastFrame", "--frames 3 --set test.signal=15,3", 143,
                 "stopped by SIGTERM after 3 of 3 frames; no picture was written", ASITWAS},
        ending_t{"SigintWhileWriting", "--frames 1 --size 1280x720 --float", 130,
                 "stopped by SIGINT while the pictures were written; none was put in place", ASITWAS, OLDSET,
                 WRITINGINT},
        ending_t{"SigtermWhileWriting", "--frames 1 --size 1280x720 --float", 143,
                 "stopped by SIGTERM while the pictures were written; none was put in place", ASITWAS, OLDSET,
                 WRITINGTERM},
        ending_t{"SigintAfterThePicturesAreInPlace", "--frames 1 --set test.signal=2,-1", 130,
                 "SIGINT came after the pictures were put in place", NEWSET},
        // The largest number of frames is taken, and costs no memory up
        // front (the run then stops at its first frame); one more is not.
        ending_t{"TheMostFramesAreTaken", "--frames 1000000000 --set test.signal=2,1", 130,
                 "stopped by SIGINT after 1 of 1000000000 frames", ASITWAS, OLDSET, SMALLMEMORY},
        ending_t{"OneFrameMoreIsRefused", "--frames 1000000001", 2, "--frames wants a whole number from 1 to 1000000000",
                 ASITWAS},
        // Sizes that do not fit are refused, never wrapped.
        ending_t{"SizeTooLargeForAnInt", "--size 4294967297x4294967298", 2, "--size wants WxH", ASITWAS},
        ending_t{"SizeWithTrailingText", "--size 64x36x", 2, "--size wants WxH with both from 1 to 16384, not \"64x36x\"",
                 ASITWAS},
        ending_t{"SizeWithTrailingWord", "--size 64x36px", 2, "not \"64x36px\"", ASITWAS},
        ending_t{"SizeNegative", "--size 64x-36", 2, "not \"64x-36\"", ASITWAS},
        ending_t{"EffuresoTooLarge", "--set effureso=3e9,3e9", 2,
                 "--set effureso=3e9,3e9: the plug-ins take \"effureso\" as a size in pixels, and 3e+09 does not fit one",
                 ASITWAS},
        ending_t{"EffuresoTooNegative", "--set effureso=64,-2147483904", 2, "and -2.14748e+09 does not fit one", ASITWAS},
        // Cameras that look at their own eye.
        ending_t{"EyeOnItsTarget", "--set sppos=1,2,3 --set stppos=1,2,3", 2,
                 "the viewer camera's eye \"sppos\" (1, 2, 3) and the point it looks at \"stppos\" (1, 2, 3) are one "
                 "point, which gives it no direction",
                 ASITWAS},
        ending_t{"EyeOnTheDefaultTarget", "--set sppos=0,0,0", 2, "\"stppos\" (0, 0, 0) are one point", ASITWAS},
        ending_t{"TargetOnTheFirstFramesEye", "--set stppos=0,1.5,6", 2,
                 "\"sppos\" (0, 1.5, 6) (its place in the first frame)", ASITWAS},
        ending_t{"EyeStraightAboveItsTarget", "--set sppos=0,5,0", 2, "looking straight up or down", ASITWAS},
        ending_t{"FrustumEyeOnTheOrigin", "--set frustum.zpos=0", 2,
                 "a \"frustum.zpos\" of 0 puts the frustum camera's eye (0, 0, 0) on the origin it looks at", ASITWAS},
        ending_t{"FrustumEyeBehindTheOrigin", "--frames 1 --size 32x18 --set frustum.zpos=-5", 0, "",
                 NEWSET},
        // The folder, checked once the first frame is recorded: with a
        // billion frames asked, a check after them would never come.
        ending_t{"AFolderInThePlaceOfAPicture", "--frames 1000000000 --size 32x18", 1,
                 "/testa.png\" is a folder, where the picture of \"testa\" goes", ASITWAS, INTHEWAY},
        ending_t{"APathTooLongForATemporaryName", "--frames 1000000000 --size 32x18", 1,
                 "/.velocityeffect.png.", ASITWAS, LONGPATH},
        ending_t{"NoRoomForTheSet", "--frames 1000000000 --size 1280x720", 1, "the pictures need up to", ASITWAS,
                 TINYFS},
        ending_t{"RoomForTheSet", "--frames 1 --size 32x18", 0, "", NEWSET, TINYFS},
        // A write that fails after others succeeded: none is put in place.
        ending_t{"AWriteFailsInTheMiddleOfTheSet", "--frames 1 --size 64x36 --float", 1,
                 ".pfm\": File too large; \"", ASITWAS, OLDSET, FILESIZE},
        // Standard output: the summary is lost, nothing else.
        ending_t{"StandardOutputClosed", "--frames 1 --size 32x18", 0, "", NEWSET, OLDSET, STDOUTCLOSED},
        ending_t{"StandardOutputWithNoReader", "--frames 1 --size 32x18", 0, "", NEWSET, OLDSET, STDOUTBROKEN}),
    [](const ::testing::TestParamInfo<ending_t>& info) { return std::string(info.param.name); });

// A folder made in a picture's place after the check, while the pictures
// are written: the set is not put in place, not even its other pictures.
TEST(HostEndingsLate, AFolderMadeInAPicturesPlaceWhileTheyAreWrittenChangesNothing) {
    const scratch_t scratch("endings");
    const std::string out = scratch.dir + "/out";
    writeoldset(out);
    folder_t before = snapshot(out);
    before["testa.pfm"] = "<folder>";
    const std::vector<std::string> args = {"--frames", "1", "--size", "1280x720", "--float", "--out", out, testplugin};
    bool made = false;
    const run_t r = runhost(args, command_t::PIPED, 0, 0, out, [&](pid_t, const std::string& name) {
        if (made || name[0] != '.' || name.find(".tmp") == std::string::npos) return;
        made = fs::create_directory(out + "/testa.pfm");
    });
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("cannot put \"" + out + "/testa.pfm\" in place: a folder is there; nothing was changed"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(names(snapshot(out)), names(before));
    EXPECT_TRUE(snapshot(out) == before) << "a picture changed";
}

// A run killed outright while it writes leaves its temporary files; the
// next run into the folder removes them, and only them.
TEST(HostEndingsKilled, TheNextRunRemovesTheTemporaryFilesOfAKilledOne) {
    const scratch_t scratch("endings");
    const std::string out = scratch.dir + "/out";
    writeoldset(out);
    const std::vector<std::string> args = {"--frames", "1", "--size", "1280x720", "--float", "--out", out, testplugin};
    bool killed = false;
    const run_t r = runhost(args, command_t::PIPED, 0, 0, out, [&](pid_t pid, const std::string& name) {
        if (killed || name[0] != '.' || name.find(".tmp") == std::string::npos) return;
        kill(pid, SIGKILL);
        killed = true;
    });
    ASSERT_EQ(r.signal, SIGKILL) << r.err;
    int left = 0;
    for (const auto& [name, bytes] : snapshot(out)) left += name[0] == '.';
    ASSERT_GT(left, 0) << "the killed run left nothing to remove";
    // One of a process that lives (this one) stays: it may be writing still.
    const std::string alive = "." + std::string("testa.png.") + std::to_string(getpid()) + "-0.tmp";
    const std::string other = ".notes.txt.999999999-0.tmp";  // not a picture's: not ours to remove
    std::ofstream(out + "/" + alive) << "alive";
    std::ofstream(out + "/" + other) << "other";

    const run_t next = runhost({"--frames", "1", "--size", "32x18", "--out", out, testplugin});
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(names(snapshot(out)),
              "{" + other + " " + alive + " testa.png testb.png velocityeffect.png}");
}

}  // namespace
