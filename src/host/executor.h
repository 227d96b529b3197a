// executor.h - how the host runs gr's recording: the recording cut into
// targets, the targets ordered after the sources they name, and each one
// executed into its framebuffer with the bindings it asks for. Host-private:
// the plug-ins see only the recording (gfxbase/oplist.h).
#pragma once

#include "../common.h"
#include "../gfxbase/oplist.h"
#include "../renderbase/glname.h"
#include "framebuffer.h"

#include <memory>

#include <functional>
#include <string>
#include <vector>

namespace ombrel {

class OMBREL_API executor_t {
  public:
    // One recorded group: the operations gr.m_ops[first..last], last the
    // op_return (or the final operation when the group was never closed).
    struct target_t {
        std::string name;
        int first = 0;
        int last = 0;
        bool framebuffer = false;  // opened by op_target or op_target2
    };
    std::vector<target_t> targets() const;
    // The order in which execute runs the groups: indices into targets().
    std::vector<int> executionorder(const std::vector<target_t>& groups);

    // Runs and then empties gr's recording. Needs the context current.
    void execute();
    // Drops the recording without running it.
    void discard() { gr.m_ops.clear(); }
    // Drops what `refers` is true for, so that nothing which refers to a
    // library about to be closed runs: a target whose opening operations
    // refer goes whole; in any other target only the referring operations
    // go, and with a referring op_shader the operations recorded under it
    // (up to the next op_shader), so no draw runs under another's program.
    void discardwhere(const std::function<bool(const op_t&)>& refers);

    // A target's framebuffer as readers see it: null when never made or
    // incomplete (such a target is skipped and has no picture).
    framebuffer_t* framebuffer(const std::string& name);
    std::vector<std::string> framebuffernames() const;  // of those, in the order they were made
    void release();  // deletes every framebuffer, the empty vertex array and the timers

    glm::ivec2 m_defaultsize = glm::ivec2(640, 360);  // the size of a (0, 0) target
    // Times a target was skipped because its framebuffer could not be made
    // (the message names it once); a run with any is a failed run.
    int m_skippedtargets = 0;

    // GPU time per target, from timer queries read back a frame late (so
    // that the read seldom waits for the GPU); measured while m_timetargets
    // is set.
    // A row is one target: the first, second... target of its name in the
    // recording (two plug-ins may announce the same texture name).
    struct gputime_t {
        std::string name;  // the target's name, with " #2", " #3"... for the later ones of that name
        double totalms = 0;
        int frames = 0;
        std::string target;  // the target's name
        int occurrence = 0;  // 0 for the first target of that name in a frame
    };
    bool m_timetargets = false;
    // Reads the last frame's timers first.
    const std::vector<gputime_t>& gputimes();

  private:
    void findtargets(std::vector<target_t>* groups) const;
    void findorder(const std::vector<target_t>& groups, std::vector<int>* order);
    void runtarget(const target_t& g);
    framebuffer_t* bindtarget(const target_t& g, int openindex);
    const std::vector<attachment_t>& attachmentsof(const target_t& g, int openindex);
    void blit(const target_t& g, framebuffer_t* into, const std::string& source);
    GLuint sourcetexture(const std::string& name);
    framebuffer_t* findframebuffer(const std::string& name);  // complete or not
    void starttimer(int set, int group);
    void stoptimer(int set);
    void readtimers(int set);

    // The OpenGL bindings as the host last made them, and those the target
    // being run wants in place when its next draw or callback runs; only
    // the difference is sent. Callbacks may bind vertex arrays (so that one
    // is unknown after a callback), never the framebuffer, viewport, program
    // or texture units, which belong to the recorded operations.
    struct unit_t {
        GLuint tex;
        GLuint sampler;
        bool operator!=(const unit_t& o) const { return tex != o.tex || sampler != o.sampler; }
    };
    struct bindings_t {
        GLuint fbo = 0;
        glm::ivec2 viewport = glm::ivec2(-1);
        GLuint program = 0;
        GLuint vao = 0;
        std::vector<unit_t> units;
    };
    static constexpr GLuint unknown = ~0u;
    void forget(bindings_t* b);
    void wantnone();
    void applybindings();
    bindings_t m_bound, m_want;
    bool m_wantvao = true;  // false after a callback: the vertex array stays as the callback left it

    struct namedfb_t {
        std::string name;
        std::unique_ptr<framebuffer_t> fb;
    };
    std::vector<namedfb_t> m_fbs;
    glvertexarray_t m_emptyvao;  // lent to the callbacks as gr.m_emptyvao
    // Reused every frame, so that a steady frame allocates nothing.
    std::vector<target_t> m_groups;
    std::vector<int> m_order;
    std::vector<int> m_needs;       // the sources of every target, one run per target
    std::vector<int> m_needsfirst;  // where each target's run starts in m_needs; one more at the end
    std::vector<char> m_done;
    std::vector<attachment_t> m_attachments;
    GLint m_maxrenderbuffer = 0;  // the driver's limit, asked once
    int m_executions = 0;         // stamps the framebuffers' clears

    std::vector<gputime_t> m_gputimes;
    // Two timestamps around a target rather than one elapsed-time query:
    // llvmpipe leaves an elapsed-time query's start at 0 when the target
    // begins with no draw of its own (a blit or a callback).
    struct timer_t {
        glquery_t begin, end;  // GL_TIMESTAMP queries
        int target = -1;            // index into m_gputimes
    };
    std::vector<timer_t> m_timers[2];  // this frame's and last frame's, by m_executions % 2
    size_t m_timersused[2] = {0, 0};
};

// The host's one executor, for gr.
extern OMBREL_API executor_t g_executor;

}  // namespace ombrel
