// What the planet records: its frame-graph registration and the three
// blocks drawplanet appends to the operation list.
#include "planettest.h"

#include "module.h"

#include <algorithm>

// StartAndStop expects this list to be still empty after a start, so the planet's own texture must
// not turn up in it.
extern std::vector<texture_t> textures;

namespace {

// Does nothing when called. Its address is what counts: OperationsWithStars looks for it in the
// recorded operation.
void fakestarscb() {}
// Stands in for the starfield: one operation into the caller's open target.
void fakestars() { gr.op_func(fakestarscb); }

// Each test starts from a restarted planet with no star callback. TearDown clears the callback
// again, so a test that installed fakestars cannot change the operation count seen by a later one.
class KarodaRecording : public ::testing::Test {
  protected:
    void SetUp() override {
        restartplanet();
        globals.addptr("drawstars", nullptr);
    }
    void TearDown() override {
        ombrel::g_executor.discard();
        globals.addptr("drawstars", nullptr);
    }
    // The code function's recording, without executing it.
    std::vector<op_t> recordonce() {
        ombrel::g_executor.discard();
        run(m_instancedata);
        // run only registers the planet. The operations appear when gr2.execute() calls the
        // registered code, so the list must still be empty here.
        EXPECT_TRUE(gr.m_ops.empty()) << "run recorded before registering";
        gr2.execute();
        // Copied before the discard, so the result does not depend on what the discard leaves in
        // gr.
        std::vector<op_t> ops = gr.m_ops;
        ombrel::g_executor.discard();
        return ops;
    }
};

// One expected operation. Only these three fields are compared for each row; expectplanetops
// checks shaders, functions and sizes separately by index.
struct wantop {
    optype_t type;
    const char* name;
    const char* source;
};

// The planet's own operations; the stars' go between the blit and the planet program.
const wantop planetops[] = {
    {OP_TEXSRC, "lodfunc_fake", ""}, {OP_SHADER, "", ""},  {OP_MANUALBIND, "", ""},
    {OP_FUNC, "", ""},               {OP_RETURN, "", ""},  {OP_TEXSRC, "indir_fake", ""},
    {OP_SHADER, "", ""},             {OP_MANUALBIND, "", ""}, {OP_TEX, "x", "lodfunc_fake"},
    {OP_FUNC, "", ""},               {OP_RETURN, "", ""},  {OP_ATTACHMENT, "", ""},
    {OP_ATTACHMENT, "", ""},         {OP_TARGET2, "karoda", ""}, {OP_BLITFB, "", "velocityeffect"},
    {OP_SHADER, "", ""},             {OP_MANUALBIND, "", ""}, {OP_TEX, "x", "indir_fake"},
    {OP_FUNC, "", ""},               {OP_RETURN, "", ""},
};
// Index of the first operation after the blit. Without stars that is the planet program's
// OP_SHADER; with one star operation the shader moves to 16.
constexpr size_t starsat = 15;

// Compares a recording with planetops, skipping `stars` operations from starsat on. i walks the
// recording and k the table, so k stands still during the skip. A wrong size returns at once,
// which keeps the fixed indices below in range.
void expectplanetops(const std::vector<op_t>& ops, size_t stars) {
    ASSERT_EQ(ops.size(), std::size(planetops) + stars);
    for (size_t i = 0, k = 0; i < ops.size(); i++) {
        if (i >= starsat && i < starsat + stars) continue;
        const wantop& w = planetops[k++];
        EXPECT_EQ(ops[i].type, w.type) << "operation " << i + 1;
        EXPECT_EQ(ops[i].name, w.name) << "operation " << i + 1;
        EXPECT_EQ(ops[i].source, w.source) << "operation " << i + 1;
    }
    // Operations 0 to 14 keep their index; those behind the stars shift by their number. With one
    // star operation submitplanet is at 19 instead of 18.
    const size_t s = stars;
    EXPECT_EQ(ops[0].tex, &tex);
    EXPECT_EQ(ops[1].shader, &m_shader1_comp);
    EXPECT_EQ(ops[3].func, &dispatchlod);
    EXPECT_EQ(ops[5].tex, &tex);
    EXPECT_EQ(ops[6].shader, &m_shader2_comp);
    EXPECT_EQ(ops[9].func, &dispatchindir);
    EXPECT_EQ(ops[11].attachment, (attachment_t{GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, GL_R11F_G11F_B10F}));
    EXPECT_EQ(ops[12].attachment, (attachment_t{GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, GL_DEPTH_COMPONENT}));
    EXPECT_EQ(ops[13].samples, 0);
    EXPECT_EQ(ops[15 + s].shader, &m_shader2);
    EXPECT_EQ(ops[18 + s].func, &submitplanet);
}

// FNV-1a (64 bits) over a name and its terminating zero, worked out here
// rather than taken from the frame graph's own helpers.
uint64_t namehash(const std::string& name) {
    uint64_t h = 0xcbf29ce484222325ull;
    // The <= takes in the terminating zero, so "karoda" hashes seven bytes. The uint8_t cast keeps
    // a negative char from setting the upper bits, and the product wraps modulo 2^64.
    for (size_t i = 0; i <= name.size(); i++) h = (h ^ uint8_t(name.c_str()[i])) * 0x100000001b3ull;
    return h;
}

// The slots names get in an empty table of `count`, claimed in this order:
// the hash's remainder, or the next free slot after it.
std::vector<int> claimslots(const std::vector<std::string>& names, int count) {
    // Zero marks a free slot.
    std::vector<uint64_t> table(size_t(count), 0);
    std::vector<int> slots;
    for (const std::string& n : names) {
        const uint64_t h = namehash(n);
        // The search below ends at a free slot or at one already holding the same hash, so a
        // repeated name gets its first slot again. It wraps from the last slot to 0 and needs
        // `count` to exceed the number of different names.
        size_t i = size_t(h % uint64_t(count));
        while (table[i] != 0 && table[i] != h) i = (i + 1) % table.size();
        table[i] = h;
        slots.push_back(int(i));
    }
    return slots;
}

}  // namespace

TEST_F(KarodaRecording, Registration) {
    // Entries may already be in this list, so only what run appends is compared below.
    const size_t before = gr2.newConsummates.size();
    run(m_instancedata);
    EXPECT_EQ(gr2.currentProducer, -1);
    // The tables held nothing before: karoda's names are all there is.
    const std::vector<std::string> products = {"karoda", "sequence", "sunspace", "velocityeffect"};
    // The order matters when names collide, since the earlier one keeps the slot. Index 0 is the
    // planet's own product, the other three are what it consumes.
    const std::vector<int> slots = claimslots(products, ordersolver2_t::productCount);
    const int producer = claimslots({"karoda"}, ordersolver2_t::producerCount)[0];
    const int product = slots[0];
    const int consumed[] = {slots[1], slots[2], slots[3]};
    // Fixed figures beside the computed ones: a change to claimslots or to a table size shows here
    // instead of silently moving the expected values along.
    EXPECT_EQ(producer, 75);
    EXPECT_EQ(consumed[0], 28);
    EXPECT_EQ(consumed[1], 47);
    EXPECT_EQ(consumed[2], 13);
    EXPECT_EQ(gr2.producerNamesList.data[producer], namehash("karoda"));
    for (size_t i = 0; i < products.size(); i++)
        EXPECT_EQ(gr2.productList.data[slots[i]], namehash(products[i])) << products[i];
    // Counts occupied slots, so a name registered beyond the expected ones fails the test too.
    auto used = [](const auto& list) {
        return std::count_if(std::begin(list.data), std::end(list.data), [](uint64_t h) { return h != 0; });
    };
    EXPECT_EQ(used(gr2.productList), 4);
    EXPECT_EQ(used(gr2.producerNamesList), 1);
    const ordersolver2_t::producer_t& p = gr2.producerList[producer];
    EXPECT_TRUE(bool(p.m_code));
    EXPECT_TRUE(p.m_producerMask.test(size_t(product)));
    EXPECT_EQ(p.m_producerMask.count(), 1u);
    EXPECT_EQ(p.m_consumerMask.count(), 3u);
    // The link is stored twice, in the producer's mask and in each product's set of consumers, and
    // both must agree.
    for (int q : consumed) {
        EXPECT_TRUE(p.m_consumerMask.test(size_t(q)));
        EXPECT_TRUE(gr2.productConsumers[q].test(size_t(producer)));
    }
    EXPECT_EQ(gr2.productProducers[product], producer);
    // An ASSERT, because the range below relies on exactly three new entries. They must also come
    // in the order sequence, sunspace, velocityeffect.
    ASSERT_EQ(gr2.newConsummates.size(), before + 3);
    EXPECT_EQ(std::vector<int32_t>(gr2.newConsummates.begin() + long(before), gr2.newConsummates.end()),
              (std::vector<int32_t>{consumed[0], consumed[1], consumed[2]}));
    gr2.execute();
}

TEST_F(KarodaRecording, OperationsWithoutStars) { expectplanetops(recordonce(), 0); }

TEST_F(KarodaRecording, OperationsWithStars) {
    globals.addptr("drawstars", reinterpret_cast<void*>(&fakestars));
    const std::vector<op_t> ops = recordonce();
    expectplanetops(ops, 1);
    // A failed ASSERT inside expectplanetops leaves only that helper, so the size is checked again
    // before indexing.
    ASSERT_GT(ops.size(), starsat);
    EXPECT_EQ(ops[starsat].type, OP_FUNC);
    EXPECT_EQ(ops[starsat].func, &fakestarscb);
}

// The key is read afresh at every recording.
TEST_F(KarodaRecording, StarsComeAndGo) {
    globals.addptr("drawstars", reinterpret_cast<void*>(&fakestars));
    // 21 operations with the star callback, 20 without, then 21 again.
    EXPECT_EQ(recordonce().size(), std::size(planetops) + 1);
    globals.addptr("drawstars", nullptr);
    EXPECT_EQ(recordonce().size(), std::size(planetops));
    globals.addptr("drawstars", reinterpret_cast<void*>(&fakestars));
    EXPECT_EQ(recordonce().size(), std::size(planetops) + 1);
}

TEST_F(KarodaRecording, TargetSizeTruncatesEffureso) {
    struct row {
        vec2 reso;
        ivec2 size;
    };
    // The fractions tell truncation from rounding: 1280.7 would round to 1281 and 64.99 to 65.
    const row rows[] = {{vec2(1280.7f, 720.2f), ivec2(1280, 720)},
                        {vec2(64.99f, 36.01f), ivec2(64, 36)},
                        {vec2(160, 90), ivec2(160, 90)}};
    for (const row& r : rows) {
        globals.setvec2("effureso", r.reso);
        const std::vector<op_t> ops = recordonce();
        ASSERT_EQ(ops.size(), std::size(planetops));
        EXPECT_EQ(ops[13].size, r.size) << r.reso.x << " x " << r.reso.y;
    }
}

TEST_F(KarodaRecording, CameraFromTheViewerKeys) {
    const vec2 aspect = g_aspect;
    g_aspect = vec2(2.0f, 1.0f);
    const vec3 eye(3.0f, 2.0f, -7.0f), target(0.5f, 0.0f, 0.0f);
    globals.setvec3("sppos", eye);
    globals.setvec3("stppos", target);
    // The returned operations are not needed; recording also sets playerpos and frame_mtx, which
    // are checked below.
    recordonce();
    // The aspect is global, so it is put back before the checks.
    g_aspect = aspect;
    for (int i = 0; i < 3; i++) EXPECT_NEAR(playerpos[i], eye[i], 1e-5f);
    // tan 0.25 = 0.25534192; far 6000, near 0.1.
    const mat4 proj = glm::perspective(0.5f, 2.0f, 0.1f, 6000.0f);
    // The angle of 0.5 is the full vertical one in radians, hence 1 / tan 0.25. The horizontal
    // scale is that divided by the aspect of 2, about 1.958.
    EXPECT_NEAR(proj[1][1], 3.9163175f, 1e-6f);
    EXPECT_NEAR(proj[0][0], 1.0f / (2.0f * 0.25534192f), 1e-6f);
    const mat4 want = proj * glm::lookAt(eye, target, vec3(0, 1, 0));
    for (int c = 0; c < 4; c++)
        for (int r = 0; r < 4; r++) EXPECT_NEAR(frame_mtx[c][r], want[c][r], 1e-5f) << c << ", " << r;
    // The target point lands in the middle of the picture.
    const vec4 clip = frame_mtx * vec4(target, 1.0f);
    // clip.w is the distance along the view direction, here sqrt(59.25) or about 7.7, so the
    // division is well defined.
    EXPECT_NEAR(clip.x / clip.w, 0.0f, 1e-5f);
    EXPECT_NEAR(clip.y / clip.w, 0.0f, 1e-5f);
}

TEST_F(KarodaRecording, StartAndStop) {
    storage_t mine;
    restartplanet(&mine);
    EXPECT_EQ(m_instancedata, &mine);
    EXPECT_TRUE(textures.empty());
    // The names are copied before shut-down, so the checks below ask about the buffers that
    // existed then, whatever tribuf holds afterwards.
    const GLuint lists[4] = {tribuf[0], tribuf[1], tribuf[2], tribuf[3]};
    // The null passed here and to last must not replace the storage given at the start.
    run(nullptr);
    gr2.execute();
    ombrel::g_executor.discard();
    last(nullptr);
    // Shut-down deletes nothing: the lists are still there.
    EXPECT_EQ(m_instancedata, &mine);
    for (GLuint b : lists) EXPECT_TRUE(glIsBuffer(b));
    EXPECT_TRUE(glIsBuffer(indirbuf));
    EXPECT_NE(m_shader2.m_program, 0u);
}
