// torvik_internal.h - the plug-in's module state and functions, reached by
// the white-box tests that link torvik_static.
#pragma once

#include "glfixture.h"
#include "host/testhooks.h"
#include "mesh.h"
#include "module.h"
#include "renderbase/shader.h"
#include "renderbase/texture.h"

#include <cstdint>
#include <string>
#include <vector>

extern std::vector<texture_t> textures;
extern shader_t m_shader;
extern shader_t m_shader_vel;
extern GLuint dodek_vao;
extern int32_t dodek_count;
extern mat4 mat_clipfromview;
extern mat4 mat_viewfromworld;
extern mat4 mat_worldfromlocal;
extern mat4 mat_clipfromlocal;
extern mat4 mat_clipfromlocal_prev;
extern const char* vert;
extern const char* frag;

void makematrix();
mat4 mouselook_makematrix();
void drawmesh();
void dologo(shader_t* shader);
void setupmesh();
void unsetupmesh();

// The instance store handed to first (the tests' environment starts the
// plug-in once per program).
storage_t& torvikinstance();

// Each test starts from the host's defaults and the test host's aspect.
class torvikfixture : public testing::Test {
  protected:
    void SetUp() override;
};

// The vertex buffer behind the mesh's vertex array (binding 0).
inline GLuint meshbuffer() {
    GLint buffer = 0;
    glGetVertexArrayIndexediv(dodek_vao, 0, GL_VERTEX_BINDING_BUFFER, &buffer);
    return GLuint(buffer);
}

// The keys that the host's stores are asked for while the object lives, in
// order; `prefix` keeps only the keys that start with it.
struct keyreads_t {
    std::vector<std::string> all;
    keyreads_t() { ombrel_log_key_reads(&all); }
    ~keyreads_t() { ombrel_log_key_reads(nullptr); }
    std::vector<std::string> take(const std::string& prefix = "") {
        std::vector<std::string> kept;
        for (const std::string& k : all)
            if (k.rfind(prefix, 0) == 0) kept.push_back(k);
        all.clear();
        return kept;
    }
};
