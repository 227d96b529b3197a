// oplist.h - the host's operation list `gr`.
//
// Plug-ins record targets: groups of operations opened by op_target,
// op_attachment... + op_target2, or op_texsrc, and closed by op_return.
// Recording only appends plain data to m_ops; the host executes the list
// once per frame, each target after the targets and textures it names in
// op_tex, op_texsmp and op_blitfb, each target's operations in recorded
// order. Operations recorded while another plug-in's target is open join it.
// How the host executes the list is its own (host/executor.h).
#pragma once

#include "../common.h"
#include "../renderbase/shader.h"
#include "../renderbase/texture.h"

#include <string>
#include <vector>

// One attachment as op_attachment asks for it.
struct attachment_t {
    GLenum attachment;  // GL_COLOR_ATTACHMENTi or GL_DEPTH_ATTACHMENT
    GLenum kind;        // GL_TEXTURE_2D or GL_RENDERBUFFER
    GLenum format;      // internal format
    bool operator==(const attachment_t& o) const {
        return attachment == o.attachment && kind == o.kind && format == o.format;
    }
};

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
    optype_t type = OP_RETURN;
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

    // ---- the records ----
    std::vector<op_t> m_ops;  // this frame's recording, in order
    int m_owner = -1;         // the host stamps it into every recorded operation

  private:
    op_t& append(optype_t type);
};

extern OMBREL_API ordersolver_t gr;
