// environment.cpp - starts the plug-in once per test program on the test
// host's context and checks its shut-down at the end.
#include "torvik_internal.h"

storage_t& torvikinstance() {
    static storage_t store;
    return store;
}

void torvikfixture::SetUp() {
    resethoststate();
    g_aspect = vec2(float(test_width) / float(test_height), 1.0f);
    g_frame = 0;
}

namespace {

class torvikenvironment : public testing::Environment {
  public:
    void SetUp() override {
        testhost();
        resethoststate();
        first(&torvikinstance());
    }

    // Shut-down frees the mesh's vertex array and the textures' OpenGL
    // objects; the vertex buffer lasts as long as the context, and the
    // texture list keeps its records until unload.
    void TearDown() override {
        const GLuint vao = dodek_vao, vbo = meshbuffer();
        last(&torvikinstance());
        EXPECT_FALSE(glIsVertexArray(vao));
        EXPECT_TRUE(glIsBuffer(vbo));
        ASSERT_EQ(textures.size(), 2u);
        for (const texture_t& t : textures) {
            EXPECT_EQ(t.m_tex, 0u);
            EXPECT_NE(t.m_grname, nullptr);
        }
    }
};

testing::Environment* const s_environment = testing::AddGlobalTestEnvironment(new torvikenvironment);

}  // namespace
