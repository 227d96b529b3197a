// The executor's two faults of a run: a target whose framebuffer cannot be
// completed, and the GPU-time rows of --debug.
#include "glfixture.h"
#include "process.h"
#include "renderbase/shader.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Records targets by hand through gr, runs them with ombrel::g_executor and checks what the
// executor reports and keeps. One test repeats a target whose framebuffer cannot be completed
// beside a good one; the other counts the frames behind each GPU-time row. The executor is a
// global shared by the tests, so the fixture releases it before and after each one and switches
// timing off again.
class HostExecutor : public ::testing::Test {
  protected:
    // A fresh executor: no framebuffers and no GPU-time rows from other tests.
    void SetUp() override {
        resethoststate();
        ombrel::g_executor.release();
    }
    void TearDown() override {
        ombrel::g_executor.m_timetargets = false;
        ombrel::g_executor.release();
    }
};

// Names starting with a dot are left out, which also drops "." and "..". A directory that cannot
// be opened gives an empty list. The names are sorted because readdir promises no order.
static std::vector<std::string> filesin(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(HostExecutor, AnIncompleteFramebufferIsSkippedAndSaidEveryFrameAndHasNoPicture) {
    shader_t program;
    // The vertices come from gl_VertexID alone: 0, 1 and 2 give (-1, -1), (3, -1) and (-1, 3), one
    // triangle that covers the whole target without a vertex buffer.
    ASSERT_TRUE(program.createshaders(
        "GLBEGIN\nvoid main() { gl_Position = vec4(float((gl_VertexID & 1) * 4 - 1), "
        "float((gl_VertexID & 2) * 2 - 1), 0.0, 1.0); }\nGLEND\n",
        nullptr, "GLBEGIN\nout vec4 FragColor;\nvoid main() { FragColor = vec4(1.0); }\nGLEND\n"));
    const int skippedbefore = ombrel::g_executor.m_skippedtargets;
    // glGetError hands out one recorded error per call, so it is drained here; otherwise an older
    // error would be blamed on frame 0.
    while (glGetError() != GL_NO_ERROR) {
    }
    ::testing::internal::CaptureStderr();
    const int frames = 3;
    for (int frame = 0; frame < frames; frame++) {
        // A depth format is no colour: the framebuffer is incomplete.
        gr.op_attachment(GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, GL_DEPTH_COMPONENT24);
        gr.op_target2("broken", ivec2(4, 4), 0);
        gr.op_shader(&program);
        gr.op_render(GL_TRIANGLES, 3, 0);
        gr.op_return();
        gr.op_target("fine", ivec2(4, 4), GL_RGBA8);
        gr.op_shader(&program);
        gr.op_render(GL_TRIANGLES, 3, 0);
        gr.op_return();
        ombrel::g_executor.execute();
        // A draw into an incomplete framebuffer raises GL_INVALID_FRAMEBUFFER_OPERATION, so a
        // clean error state shows that the draw was left out too.
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR)) << "frame " << frame << " drew into the broken target";
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Exactly three: a message given once per run would count 1, and operations left over from
    // earlier frames would count 1 + 2 + 3 = 6.
    EXPECT_EQ(occurrences(err, "the framebuffer of \"broken\" cannot be made; it is skipped"), frames) << err;
    EXPECT_EQ(ombrel::g_executor.m_skippedtargets - skippedbefore, frames);
    EXPECT_EQ(ombrel::g_executor.framebuffer("broken"), nullptr);
    EXPECT_EQ(ombrel::g_executor.framebuffernames(), std::vector<std::string>{"fine"});
    EXPECT_EQ(readback("fine").at(1, 1), glm::vec4(1.0f));

    char dir[] = "/tmp/ombrel_executor_test.XXXXXX";
    // mkdtemp writes the final name over the X's, so dir has to be a writable array.
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string why;
    EXPECT_EQ(ombrel::writetargets(dir, false, &why), 1) << why;
    const std::vector<std::string> written = filesin(dir);
    EXPECT_EQ(written, std::vector<std::string>{"fine.png"});
    // rmdir removes only an empty directory, so the files go first.
    for (const std::string& f : written) unlink((std::string(dir) + "/" + f).c_str());
    rmdir(dir);
}

// Holds just the parts of a row that are the same on every run; measured times are not compared.
struct gpurow_t {
    std::string name;
    int frames;
    bool operator==(const gpurow_t& o) const { return name == o.name && frames == o.frames; }
};
std::ostream& operator<<(std::ostream& os, const gpurow_t& r) { return os << r.name << " over " << r.frames; }

TEST_F(HostExecutor, GpuTimesAreOneRowPerTargetOverTheFramesItRan) {
    ombrel::g_executor.m_timetargets = true;
    const int frames = 3;
    for (int frame = 0; frame < frames; frame++) {
        // Two plug-ins may announce a texture under one name: two targets.
        gr.op_texsrc("shared", nullptr);
        gr.op_return();
        gr.op_target("own", ivec2(4, 4), GL_RGBA8);
        gr.op_return();
        gr.op_texsrc("shared", nullptr);
        gr.op_return();
        // Opened in the last frame alone, so its row must say 1 frame and not 3.
        if (frame == frames - 1) {
            gr.op_target("late", ivec2(4, 4), GL_RGBA8);
            gr.op_return();
        }
        ombrel::g_executor.execute();
    }
    std::vector<gpurow_t> rows;
    for (const ombrel::executor_t::gputime_t& t : ombrel::g_executor.gputimes()) rows.push_back({t.name, t.frames});
    // Rows stand in the order in which the targets first ran. The second "shared" of a frame gets
    // its own row, "shared #2", instead of doubling the first one's count to 6.
    EXPECT_EQ(rows, (std::vector<gpurow_t>{{"shared", frames}, {"own", frames}, {"shared #2", frames}, {"late", 1}}));
}

}  // namespace
