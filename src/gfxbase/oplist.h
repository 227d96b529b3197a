// oplist.h - the host's operation list `gr`.
//
// Plug-ins record targets: groups of operations opened by op_target,
// op_attachment... + op_target2, or op_texsrc, and closed by op_return.
// Recording only appends plain data to m_ops; the host executes the list
// once per frame, each target after the targets and textures it names in
// op_tex, op_texsmp and op_blitfb, each target's operations in recorded
// order. Operations recorded while another plug-in's target is open join it.
#pragma once

#include "../common.h"
#include "../renderbase/shader.h"
#include "../renderbase/texture.h"
#include "framebuffer.h"

#include <functional>
#include <string>
#include <vector>

enum optype_t : int {
    OP_TARGET,      // name, size, format: colour texture plus depth renderbuffer
    OP_ATTACHMENT,  // attachment: one attachment of the next op_target2
    OP_TARGET2,     // name, size, samples: opens a target with the pending attachments
    OP_TEXSRC,      // name, tex: opens a target that outputs tex under name
    OP_SHADER,      // shader
    OP_TEX,         // uniform, source
    OP_TEXSMP,      // uniform, source, sampler
    OP_BLITFB,      // source
    OP_MANUALBIND,  // the target binds its own buffers
    OP_RENDER,      // mode, count, vao
    OP_FUNC,        // func
    OP_RETURN,      // closes the open target
};

struct op_t {
    optype_t type;
    std::string name;    // target name (OP_TARGET, OP_TARGET2, OP_TEXSRC) or uniform name
    std::string source;  // named source (OP_TEX, OP_TEXSMP, OP_BLITFB)
    glm::ivec2 size = glm::ivec2(0, 0);
    GLenum format = 0;  // OP_TARGET
    attachment_t attachment = {0, 0, 0};
    int samples = 0;
    texture_t* tex = nullptr;
    shader_t* shader = nullptr;
    GLuint sampler = 0;
    GLenum mode = 0;
    int count = 0;
    GLuint vao = 0;
    cbfunc_t func = nullptr;
    int owner = -1;  // the host's index of the plug-in that recorded the operation
};

class OMBREL_API ordersolver_t {
  public:
    // ---- recording (plug-ins) ----
    void op_target(const char* name, glm::ivec2 size, GLuint format);
    void op_attachment(GLenum attachment, GLenum kind, GLenum format);
    void op_target2(const char* name, glm::ivec2 size, int samples);
    void op_texsrc(texture_t* texture);
    void op_texsrc(const char* name, texture_t* texture);
    void op_shader(shader_t* shader);
    void op_tex(const char* uniform, const char* source);
    void op_texsmp(const char* uniform, const char* source, GLuint sampler);
    void op_blitfb(const char* source);
    void op_manualbind();
    void op_render(GLenum mode, int count, GLuint vao);
    void op_func(cbfunc_t func);
    void op_return();

    // ---- during execution (callbacks) ----
    // Uploads the shared uniforms u_time, u_frame and u_aspect to a program.
    void bindbase(shader_t* shader);
    shader_t* m_curprogram = nullptr;  // the program of the target's last op_shader
    GLuint m_emptyvao = 0;             // a vertex array without attributes

    // ---- the host ----
    std::vector<op_t> m_ops;  // this frame's recording, in order
    int m_owner = -1;         // stamped into every recorded operation

    // One recorded group: the operations m_ops[first..last], last the op_return
    // (or the final operation when the group was never closed).
    struct target_t {
        std::string name;
        int first = 0;
        int last = 0;
        bool framebuffer = false;  // opened by op_target or op_target2
    };
    std::vector<target_t> targets() const;
    // The order in which execute runs the groups: indices into targets().
    std::vector<int> executionorder(const std::vector<target_t>& groups);

    // Runs and then empties the recording. Needs the context current.
    void execute();
    // Drops the recording without running it.
    void discard() { m_ops.clear(); }
    // Drops every target (and every operation outside a target) that holds an
    // operation for which `refers` is true: what refers to a library about to
    // be closed must never run.
    void discardwhere(const std::function<bool(const op_t&)>& refers);

    framebuffer_t* framebuffer(const std::string& name);  // null when never made
    const std::vector<std::string>& framebuffernames() const { return m_fbnames; }
    void release();  // deletes every framebuffer and the empty vertex array

    glm::ivec2 m_defaultsize = glm::ivec2(640, 360);  // the size of a (0, 0) target

  private:
    void warnonce(const std::string& message);
    void runtarget(const std::vector<target_t>& groups, const target_t& g, std::vector<std::string>* cleared);
    framebuffer_t* bindtarget(const target_t& g, int openindex, std::vector<std::string>* cleared);
    std::vector<attachment_t> attachmentsof(const target_t& g, int openindex);
    void blit(const target_t& g, framebuffer_t* into, const std::string& source);
    GLuint sourcetexture(const std::vector<target_t>& groups, const std::string& name);
    std::vector<std::string> m_fbnames;
    std::vector<framebuffer_t*> m_fbs;
};

extern OMBREL_API ordersolver_t gr;
