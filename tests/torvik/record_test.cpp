// record_test.cpp - start-up state, the two programs, the frame-graph
// registration, the recorded operations and the vertex array of getvao.
//
// Index: ---- start-up ----, ---- registration ----, ---- recording ----,
//        ---- vertex array ----
#include "torvik_internal.h"

#include "ordersolver2/hash.h"
#include "scratch.h"

#include <unistd.h>
#include <cstring>
#include <fstream>

namespace {

class TorvikRecord : public torvikfixture {};

// Nothing here looks past the slot that the hash gives, so callers rely on the name sitting in
// exactly that slot of the graph's 100.
template <int len>
int firstslot(const char (&name)[len]) {
    return int(templateHashIdx(name, 0) % 100);
}

// The reported length counts the terminating zero and is 0 for a shader without source, so the
// buffer gets at least one byte to point into. The source "abc" reports 4, is read into 4 bytes
// and is cut to 3, which lets it compare equal to a plain string.
std::string shadertext(GLuint shader) {
    GLint len = 0;
    glGetShaderiv(shader, GL_SHADER_SOURCE_LENGTH, &len);
    std::string text(size_t(len > 0 ? len : 1), '\0');
    glGetShaderSource(shader, GLsizei(text.size()), nullptr, &text[0]);
    text.resize(strlen(text.c_str()));
    return text;
}

bool linked(const shader_t& s) {
    GLint ok = 0;
    glGetProgramiv(s.m_program, GL_LINK_STATUS, &ok);
    return s.m_program != 0 && ok;
}

}  // namespace

// ---- start-up ----

TEST_F(TorvikRecord, StartUpMakesTwoProgramsTwoTexturesAndTheMesh) {
    ASSERT_EQ(textures.size(), 2u);
    EXPECT_STREQ(textures[0].m_grname, "curvature2.jpg");
    EXPECT_EQ(textures[0].m_size, ivec2(256, 256));
    EXPECT_STREQ(textures[1].m_grname, "noise0");
    EXPECT_EQ(textures[1].m_size, ivec2(1024, 1024));
    EXPECT_TRUE(linked(m_shader));
    EXPECT_TRUE(linked(m_shader_vel));
    // Twelve pentagons of three triangles give 12 * 3 * 3 = 108 vertices. Corners are not shared:
    // the buffer holds a 32-byte record for each, 3456 bytes in all.
    EXPECT_EQ(dodek_count, 108);
    EXPECT_TRUE(glIsVertexArray(dodek_vao));
    GLint size = 0;
    glGetNamedBufferParameteriv(meshbuffer(), GL_BUFFER_SIZE, &size);
    EXPECT_EQ(size, 108 * 32);
}

// Both fragment shaders are the same frag text behind a chunk with one define. The chunks are
// compared to the byte, tabs and blank lines included, so reformatting them in the plug-in fails
// here.
TEST_F(TorvikRecord, ProgramsDifferOnlyInTheirDefineChunk) {
    const std::string vs = shader_source({vert});
    EXPECT_EQ(shadertext(m_shader.m_vs), vs);
    EXPECT_EQ(shadertext(m_shader_vel.m_vs), vs);
    EXPECT_EQ(shadertext(m_shader.m_fs), shader_source({"\n\n\t\t\t#define COLOR_OUTPUT\n\n\n\t\t\t", frag}));
    EXPECT_EQ(shadertext(m_shader_vel.m_fs), shader_source({"\n\n\t\t\t#define VELOCITY_OUTPUT 1\n\n\n\t\t\t", frag}));
    EXPECT_EQ(m_shader.m_gs, 0u);
    EXPECT_EQ(m_shader_vel.m_gs, 0u);
    // The sources carry their markers and no version line of their own.
    for (const char* src : {vert, frag}) {
        EXPECT_NE(strstr(src, "\nGLBEGIN\n"), nullptr);
        EXPECT_NE(strstr(src, "\nGLEND\n"), nullptr);
        EXPECT_EQ(strstr(src, "#version"), nullptr);
    }
}

// ---- registration ----

TEST_F(TorvikRecord, RegistersAsTorvikConsumingThreeProducts) {
    run(&torvikinstance());
    const int producer = firstslot("torvik");
    EXPECT_EQ(gr2.producerNamesList.data[producer], templateHashIdx("torvik", 0));
    EXPECT_EQ(gr2.currentProducer, -1);
    const ordersolver2_t::producer_t& p = gr2.producerList[producer];
    std::bitset<100> produced, consumed;
    produced.set(size_t(firstslot("torvik")));
    consumed.set(26).set(28).set(41);  // effutime, sequence, mouselook
    // Whole masks are compared, so an extra bit fails as well as a missing one.
    EXPECT_EQ(p.m_producerMask, produced);
    EXPECT_EQ(p.m_consumerMask, consumed);
    EXPECT_EQ(gr2.productProducers[firstslot("torvik")], producer);
    EXPECT_TRUE(bool(p.m_code));
    EXPECT_EQ(gr2.newConsummates, (std::vector<int32_t>{26, 28, 41}));
    run(&torvikinstance());  // a second frame appends again
    EXPECT_EQ(gr2.newConsummates.size(), 6u);
    ombrel::g_executor.discard();
}

// ---- recording ----

TEST_F(TorvikRecord, FrameAnnouncesTexturesThenRecordsBothPasses) {
    // run() registers the producer and gr2.execute() calls its code, which fills gr.m_ops. The
    // drawing waits for g_executor.execute(), which this test does not call: it reads the list and
    // discards it.
    run(&torvikinstance());
    gr2.execute();
    const std::vector<op_t>& ops = gr.m_ops;
    const std::vector<optype_t> pass = {OP_SHADER, OP_TEX, OP_TEX, OP_FUNC, OP_RENDER, OP_FUNC, OP_RETURN};
    // Four operations announce the textures, then a target and seven more make up a pass. The
    // targets therefore stand at 4 and 4 + 8 = 12 in a list of 20.
    std::vector<optype_t> kinds = {OP_TEXSRC, OP_RETURN, OP_TEXSRC, OP_RETURN, OP_TARGET};
    kinds.insert(kinds.end(), pass.begin(), pass.end());
    kinds.push_back(OP_TARGET);
    kinds.insert(kinds.end(), pass.begin(), pass.end());
    // A mismatch stops the test here, since the checks below index the list by fixed places, as
    // far as ops[18].
    ASSERT_EQ(opkinds(ops), kinds);

    EXPECT_EQ(ops[0].name, "curvature2.jpg");
    // The operation points into the vector itself, so textures must not grow between recording and
    // drawing.
    EXPECT_EQ(ops[0].tex, &textures[0]);
    EXPECT_EQ(ops[2].name, "noise0");
    EXPECT_EQ(ops[2].tex, &textures[1]);

    struct {
        int at;
        const char* target;
        GLenum format;
        shader_t* program;
    } passes[] = {{4, "color", GL_R11F_G11F_B10F, &m_shader}, {12, "velocity", GL_RG16F, &m_shader_vel}};
    for (const auto& p : passes) {
        SCOPED_TRACE(p.target);
        const op_t* op = &ops[size_t(p.at)];
        EXPECT_EQ(op[0].name, p.target);
        // Zero is what gets recorded; the targets still come out at test_width by test_height, as
        // plugin_test.cpp reads back.
        EXPECT_EQ(op[0].size, ivec2(0, 0));
        EXPECT_EQ(op[0].format, p.format);
        EXPECT_EQ(op[1].shader, p.program);
        EXPECT_EQ(op[2].name, "u_tex");
        EXPECT_EQ(op[2].source, "curvature2.jpg");
        EXPECT_EQ(op[3].name, "u_noise");
        EXPECT_EQ(op[3].source, "noise0");
        EXPECT_EQ(op[4].func, &setupmesh);
        EXPECT_EQ(op[5].mode, GLenum(GL_TRIANGLES));
        EXPECT_EQ(op[5].count, dodek_count);
        EXPECT_EQ(op[5].vao, dodek_vao);
        EXPECT_EQ(op[6].func, &unsetupmesh);
    }
    ombrel::g_executor.discard();
}

namespace {

// Depth test and culling as a pass's program saw them around its callbacks.
struct switches_t {
    const shader_t* pass;
    bool depth, cull;
    bool operator==(const switches_t& o) const { return pass == o.pass && depth == o.depth && cull == o.cull; }
};
// A global, because the recorded callbacks take no argument through which a list could be handed
// in.
std::vector<switches_t> g_switches;
void noteswitches() {
    g_switches.push_back({gr.m_curprogram, bool(glIsEnabled(GL_DEPTH_TEST)), bool(glIsEnabled(GL_CULL_FACE))});
}
// Notes the state on both sides of the call: what was left behind before this pass, and what the
// draw will run with.
void watched_setupmesh() {
    noteswitches();
    setupmesh();
    noteswitches();
}
// Only the state afterwards is noted, which with the two notes of watched_setupmesh makes three
// entries a pass.
void watched_unsetupmesh() {
    unsetupmesh();
    noteswitches();
}

}  // namespace

// Each pass switches both on for its draw and off again before the next
// pass begins, and both are off when the frame is done.
TEST_F(TorvikRecord, CallbacksLeaveDepthTestAndCullingOff) {
    run(&torvikinstance());
    gr2.execute();
    // The swap has to come between the two execute calls: the operations exist only after the
    // first, and the second empties the list.
    for (op_t& op : gr.m_ops) {
        if (op.type != OP_FUNC) continue;
        if (op.func == &setupmesh) op.func = watched_setupmesh;
        if (op.func == &unsetupmesh) op.func = watched_unsetupmesh;
    }
    g_switches.clear();
    ombrel::g_executor.execute();
    EXPECT_FALSE(glIsEnabled(GL_DEPTH_TEST));
    EXPECT_FALSE(glIsEnabled(GL_CULL_FACE));
    EXPECT_TRUE(gr.m_ops.empty());
    // The fourth entry shows that the first pass cleaned up: it is taken under the second program,
    // before that pass's own setupmesh has run.
    const std::vector<switches_t> expected = {
        {&m_shader, false, false}, {&m_shader, true, true}, {&m_shader, false, false},
        {&m_shader_vel, false, false}, {&m_shader_vel, true, true}, {&m_shader_vel, false, false},
    };
    EXPECT_TRUE(g_switches == expected);
}

// The palette key is read by each pass as it runs, not while it is recorded.
TEST_F(TorvikRecord, PaletteKeyIsReadWhenEachPassRuns) {
    // The log starts here, before run(), and take() empties it, so the second call returns only
    // what was read during execution.
    keyreads_t reads;
    run(&torvikinstance());
    gr2.execute();
    EXPECT_EQ(reads.take("dode."), (std::vector<std::string>{"dode.ang", "dode.cam", "dode.x", "dode.y", "dode.z"}));
    ombrel::g_executor.execute();
    // One read for each pass, so a key changed after recording still takes effect in the frame
    // being drawn.
    EXPECT_EQ(reads.take("dode."), (std::vector<std::string>{"dode.grad", "dode.grad"}));
}

// ---- vertex array ----

TEST_F(TorvikRecord, VertexArrayHoldsTheRecordsInTheirLayout) {
    const scratch_t scratch("torvik-vao");
    const std::string path = scratch / "vao.obj";
    // One face of four corners is split into two triangles, hence 6 records from 4 positions.
    std::ofstream(path) << "v 1 2 3\nv 4 5 6\nv 7 8 9\nv 1 1 1\nvt 0.25 0.75\nvn 0 1 0\n"
                           "f 1/1/1 2/1/1 3/1/1 4/1/1\n";
    struct {
        const char* file;
        int count;
    } cases[] = {{path.c_str(), 6}, {"data/no_such_mesh.obj", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        meshloader_t loader;
        loader.guffinit(c.file);
        // Starts at -1, so the 0 expected for the missing file must have been written by getvao.
        int32_t count = -1;
        const GLuint vao = loader.getvao(&count);
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(vao, loader.m_packetvao);
        EXPECT_TRUE(glIsVertexArray(vao));
        // getvao unbinds the vertex array but leaves its buffer bound. The GL_ARRAY_BUFFER binding
        // is not part of vertex array state, so undoing the one does not touch the other.
        GLint bound = 0;
        glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &bound);
        EXPECT_EQ(GLuint(bound), loader.m_packetvbo);
        GLint vaobound = -1;
        glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &vaobound);
        EXPECT_EQ(vaobound, 0);

        GLint size = -1;
        glGetNamedBufferParameteriv(loader.m_packetvbo, GL_BUFFER_SIZE, &size);
        // This must hold before the readback: size tells GL how much to write, and the vector has
        // room for count records, 6 * 32 = 192 bytes here.
        ASSERT_EQ(size, c.count * 32);
        if (count > 0) {
            std::vector<meshloader_t::packetvert_t> back(static_cast<size_t>(count));
            glGetNamedBufferSubData(loader.m_packetvbo, 0, size, back.data());
            EXPECT_EQ(memcmp(back.data(), loader.m_quadtris.data(), size_t(size)), 0);
        }
        // The floats are packed without gaps: 3 * 4 = 12, 12 + 12 = 24, and 24 + 2 * 4 = 32, the
        // stride.
        const struct {
            GLint components, offset;
        } attribs[3] = {{3, 0}, {3, 12}, {2, 24}};
        for (GLuint loc = 0; loc < 3; loc++) {
            // The starting values differ from the expected ones, so a query that writes nothing
            // fails its check.
            GLint enabled = 0, comps = 0, type = 0, normalized = 1, stride = 0, buffer = 0;
            GLint64 offset = -1;  // glVertexAttribPointer keeps the offset in the buffer binding
            glGetVertexArrayIndexediv(vao, loc, GL_VERTEX_ATTRIB_ARRAY_ENABLED, &enabled);
            glGetVertexArrayIndexediv(vao, loc, GL_VERTEX_ATTRIB_ARRAY_SIZE, &comps);
            glGetVertexArrayIndexediv(vao, loc, GL_VERTEX_ATTRIB_ARRAY_TYPE, &type);
            glGetVertexArrayIndexediv(vao, loc, GL_VERTEX_ATTRIB_ARRAY_NORMALIZED, &normalized);
            glGetVertexArrayIndexediv(vao, loc, GL_VERTEX_ATTRIB_ARRAY_STRIDE, &stride);
            glGetVertexArrayIndexed64iv(vao, loc, GL_VERTEX_BINDING_OFFSET, &offset);
            glGetVertexArrayIndexediv(vao, loc, GL_VERTEX_ATTRIB_ARRAY_BUFFER_BINDING, &buffer);
            EXPECT_TRUE(enabled) << loc;
            EXPECT_EQ(comps, attribs[loc].components) << loc;
            EXPECT_EQ(type, GL_FLOAT) << loc;
            EXPECT_FALSE(normalized) << loc;
            EXPECT_EQ(stride, 32) << loc;
            EXPECT_EQ(offset, attribs[loc].offset) << loc;
            EXPECT_EQ(GLuint(buffer), loader.m_packetvbo) << loc;
        }
        glDeleteVertexArrays(1, &loader.m_packetvao);
        glDeleteBuffers(1, &loader.m_packetvbo);
    }
    unlink(path.c_str());
}
