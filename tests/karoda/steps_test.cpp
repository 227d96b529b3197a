// The level-of-detail and indirect-argument steps, driven frame by frame
// and read back from the buffers.
//
// Index:
//   ---- start-up ----               the seeded lists and indirbuf
//   ---- level-of-detail step ----   split, merge, stay, draw and level lists
//   ---- indirect-argument step ---- counts, list swap, bufidx
//   ---- whole trees ----            full depth, capacity, moving camera
#include "planettest.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

extern std::vector<texture_t> textures;

namespace {

class KarodaSteps : public ::testing::Test {
  protected:
    void SetUp() override {
        restartplanet();
        // The planet's own target stays small; these tests read buffers.
        globals.setvec2("effureso", vec2(64, 36));
    }
    void camera(vec3 eye) { globals.setvec3("sppos", eye); }
};

std::multiset<uint32_t> keysofbase(const std::vector<tridata_t>& tris, uint32_t base) {
    std::multiset<uint32_t> keys;
    for (const tridata_t& t : tris)
        if (t.aux == base) keys.insert(t.key);
    return keys;
}

std::multiset<std::pair<uint32_t, uint32_t>> asset(const std::vector<tridata_t>& tris) {
    std::multiset<std::pair<uint32_t, uint32_t>> s;
    for (const tridata_t& t : tris) s.insert({t.aux, t.key});
    return s;
}

std::set<twin::node_t> nodes(const std::vector<tridata_t>& tris) {
    std::set<twin::node_t> n;
    for (const tridata_t& t : tris) n.insert({t.aux, t.key});
    return n;
}

// The rules of an update frame on the CPU, for a camera that gives every
// triangle and parent the same target level t.
std::multiset<std::pair<uint32_t, uint32_t>> twinupdate(const std::vector<tridata_t>& tris, int t, bool update) {
    const std::set<twin::node_t> leaf = nodes(tris);
    std::multiset<std::pair<uint32_t, uint32_t>> out;
    for (const tridata_t& r : tris) {
        const int lev = int(twin::keyLevel(r.key));
        const bool wants = lev < t && lev < int(maxlevel);  // the same for all four of a merge
        const twin::node_t across = twin::splitneighbour({r.aux, r.key >> 1});
        if (update && wants && leaf.count(twin::splitneighbour({r.aux, r.key}))) {
            out.insert({r.aux, 2 * r.key});
            out.insert({r.aux, 2 * r.key + 1});
        } else if (update && !wants && lev > t && lev > 1 && leaf.count({r.aux, r.key ^ 1}) &&
                   leaf.count({across.first, 2 * across.second}) && leaf.count({across.first, 2 * across.second + 1})) {
            if ((r.key & 1) == 0) out.insert({r.aux, r.key >> 1});
        } else {
            out.insert({r.aux, r.key});
        }
    }
    return out;
}

}  // namespace

// ---- start-up ----

TEST_F(KarodaSteps, StartupBuffers) {
    for (int i = 0; i < 4; i++) {
        GLint size = 0;
        glGetNamedBufferParameteriv(tribuf[i], GL_BUFFER_SIZE, &size);
        EXPECT_EQ(size, 33554432);
        const std::vector<uint32_t> w = readwords(tribuf[i], 0, size_t(tribufsize / 4));
        EXPECT_EQ(w[0], i == 0 ? 24u : 0u) << "tribuf " << i;
        for (uint32_t y = 0; y < 24; y++) {
            EXPECT_EQ(w[1 + 2 * y], 1u) << "tribuf " << i << " record " << y;
            EXPECT_EQ(w[2 + 2 * y], y) << "tribuf " << i << " record " << y;
        }
        const size_t nonzero = size_t(std::count_if(w.begin() + 49, w.end(), [](uint32_t v) { return v != 0; }));
        EXPECT_EQ(nonzero, 0u) << "tribuf " << i;
    }
    GLint size = 0;
    glGetNamedBufferParameteriv(indirbuf, GL_BUFFER_SIZE, &size);
    EXPECT_EQ(size, 32);
    EXPECT_EQ(readwords(indirbuf, 0, 8), (std::vector<uint32_t>{32, 1, 1, 0, 3, 1, 0, 0}));
    EXPECT_EQ(bufidx, 0);
    EXPECT_NE(tex.m_tex, 0u);
    EXPECT_TRUE(textures.empty());
    for (shader_t* s : {&m_shader1_comp, &m_shader2_comp, &m_shader2}) {
        GLint linked = 0;
        glGetProgramiv(s->m_program, GL_LINK_STATUS, &linked);
        EXPECT_TRUE(linked) << s->m_debugname;
    }
}

// ---- level-of-detail step ----

TEST_F(KarodaSteps, FirstFrameRootsStayFarAway) {
    // Every root midpoint is about 4000 away: target level 0.64, no split.
    camera(vec3(0, 0, 4000));
    // Marks behind the 24 roots: invocations 24 to 2047 must leave them.
    const uint32_t mark = 0xdeadbeefu;
    writewords(tribuf[3], 25, std::vector<uint32_t>(2048 - 24, mark));
    writewords(tribuf[2], 49, std::vector<uint32_t>(2 * (2048 - 24), mark));
    planetframe(0);

    EXPECT_EQ(bufidx, 1);
    const indirectargs_t ia = readindirect();
    EXPECT_EQ(ia.groups_x, 1u);
    EXPECT_EQ(ia.instancecount, 24u);
    const std::vector<tridata_t> out = readlist(tribuf[1]);
    ASSERT_EQ(out.size(), 24u);
    for (uint32_t b = 0; b < 24; b++) EXPECT_EQ(keysofbase(out, b), std::multiset<uint32_t>{1}) << "base " << b;
    EXPECT_EQ(readwords(tribuf[0], 0, 1)[0], 0u);  // emptied for the next output
    // The draw list holds the input in input order; its count is reset.
    const std::vector<uint32_t> draw = readwords(tribuf[2], 0, 4097);
    EXPECT_EQ(draw[0], 0u);
    for (uint32_t y = 0; y < 24; y++) {
        EXPECT_EQ(draw[1 + 2 * y], 1u);
        EXPECT_EQ(draw[2 + 2 * y], y);
    }
    EXPECT_TRUE(std::all_of(draw.begin() + 49, draw.end(), [&](uint32_t v) { return v == mark; }));
    // Level list: one entry per root, own level = parent level (the root's
    // parent key 0 is the base itself); nothing behind them.
    const std::vector<uint32_t> lod = readwords(tribuf[3], 0, 2049);
    EXPECT_EQ(lod[0], 0u);
    for (uint32_t y = 0; y < 24; y++) {
        const double l = twin::disttolevel(glm::length(twin::splitmid(y, 1, 0.0f) - vec3(0, 0, 4000)));
        const uint32_t want = twin::lodentry(l, l);
        EXPECT_NEAR(double(lod[1 + y] & 0xffff), double(want & 0xffff), 1.0) << "root " << y;
        EXPECT_EQ(lod[1 + y] & 0xffff, lod[1 + y] >> 16) << "root " << y;
    }
    EXPECT_TRUE(std::all_of(lod.begin() + 25, lod.end(), [&](uint32_t v) { return v == mark; }));
}

TEST_F(KarodaSteps, FirstFrameSplitsEveryRootNearby) {
    planetframe(0);  // the default eye (0, 1.5, 6)
    const indirectargs_t ia = readindirect();
    EXPECT_EQ(ia.groups_x, 1u);         // 48 triangles next
    EXPECT_EQ(ia.instancecount, 24u);  // this frame still drew the roots
    const std::vector<tridata_t> out = readlist(tribuf[bufidx]);
    ASSERT_EQ(out.size(), 48u);
    for (uint32_t b = 0; b < 24; b++) EXPECT_EQ(keysofbase(out, b), (std::multiset<uint32_t>{2, 3})) << "base " << b;
}

// A root splits when the camera is within 5000 / sqrt(2) of its displaced
// split-edge midpoint. The camera sits on that distance, so the planet's
// own size puts some roots inside and some outside.
TEST_F(KarodaSteps, RootSplitThreshold) {
    const double threshold = 5000.0 / std::sqrt(2.0);
    const vec3 eye = glm::normalize(vec3(1.0f, 0.45f, -0.3f)) * float(threshold + 0.2);
    camera(eye);
    planetframe(0);
    const std::vector<tridata_t> out = readlist(tribuf[bufidx]);
    int inside = 0, outside = 0;
    for (uint32_t b = 0; b < 24; b++) {
        const double d = glm::length(glm::dvec3(twin::splitmid(b, 1, 0.0f)) - glm::dvec3(eye));
        if (std::abs(d - threshold) < 0.02) continue;  // too close to call in single precision
        if (d < threshold) {
            inside++;
            EXPECT_EQ(keysofbase(out, b), (std::multiset<uint32_t>{2, 3})) << "base " << b << " at " << d;
        } else {
            outside++;
            EXPECT_EQ(keysofbase(out, b), std::multiset<uint32_t>{1}) << "base " << b << " at " << d;
        }
    }
    EXPECT_GE(inside, 3);
    EXPECT_GE(outside, 3);
}

// Right at one triangle every target level is far above 14: the level-14
// leaves stay, and every other leaf splits when the one across its split
// edge is a leaf too, which then splits with it.
TEST_F(KarodaSteps, Level14StaysLevel13Splits) {
    const uint32_t k13 = (1u << 13) | 77u, k14 = 2 * k13;
    // And a level-13 pair across a split edge: k13's sibling and its neighbour.
    const twin::node_t across = twin::splitneighbour({3, k13 ^ 1});
    const std::vector<tridata_t> seed = conformingtree({{k14, 3}, {k13 ^ 1, 3}, {across.second, across.first}});
    seedlist(seed);
    camera(twin::splitmid(3, k13, 0.0f) + vec3(0.0f, 0.0f, 0.01f));
    planetframe(0);
    const std::set<twin::node_t> in = nodes(seed);
    std::multiset<std::pair<uint32_t, uint32_t>> want;
    int split13 = 0, stay14 = 0, waiting = 0;
    for (const tridata_t& t : seed) {
        const uint32_t level = twin::keyLevel(t.key);
        if (level == 14) {
            stay14++;
        } else if (in.count(twin::splitneighbour({t.aux, t.key}))) {
            want.insert({t.aux, 2 * t.key});
            want.insert({t.aux, 2 * t.key + 1});
            split13 += level == 13;
            continue;
        } else {
            waiting++;
        }
        want.insert({t.aux, t.key});
    }
    EXPECT_EQ(asset(readlist(tribuf[bufidx])), want);
    EXPECT_GE(stay14, 4);
    EXPECT_GE(split13, 2);
    EXPECT_GE(waiting, 1);
}

// Merges, splits and stays on the whole sphere, the camera on the z axis
// at `distance`, where every triangle has the same target level t and
// parent level: 0 from 5000 on, 2 (2.64) at 2000. Trees of one level give
// trees of one level; the rest is checked against the twin of the rules.
TEST_F(KarodaSteps, MergeRules) {
    struct row {
        const char* what;
        std::vector<tridata_t> seed;
        float distance;
        int frame;
        std::vector<tridata_t> want;  // empty: the twin's
    };
    const row rows[] = {
        // L2 < 2 and L < 3: each four level-2 triangles become two level-1 parents.
        {"level 2, far", uniformtree(2), 6000.0f, 0, uniformtree(1)},
        {"level 3, far", uniformtree(3), 6000.0f, 0, uniformtree(2)},
        // L = L2 = 2.64: level 2 stays, level 1 splits.
        {"level 2 at 2000", uniformtree(2), 2000.0f, 8, uniformtree(2)},
        {"level 1 at 2000", uniformtree(1), 2000.0f, 8, uniformtree(2)},
        // Level 1 never merges.
        {"level 1, far", uniformtree(1), 6000.0f, 0, uniformtree(1)},
        {"level 1, very far", uniformtree(1), 100000.0f, 16, uniformtree(1)},
        {"roots, far", uniformtree(0), 6000.0f, 0, uniformtree(0)},
        {"not an update frame", uniformtree(2), 6000.0f, 3, uniformtree(2)},
        // One path down to level 3 or 5 and what it takes along.
        {"level-3 path, far", conformingtree({{8, 0}}), 6000.0f, 0, {}},
        {"level-5 path, far", conformingtree({{37, 0}}), 6000.0f, 0, {}},
        {"level-3 path at 2000", conformingtree({{8, 0}}), 2000.0f, 8, {}},
        {"two paths at 2000", conformingtree({{37, 0}, {13, 0}}), 2000.0f, 8, {}},
    };
    for (const row& r : rows) {
        restartplanet();
        globals.setvec2("effureso", vec2(64, 36));
        seedlist(r.seed);
        camera(vec3(0, 0, r.distance));
        planetframe(r.frame);
        const std::vector<tridata_t> out = readlist(tribuf[bufidx]);
        const int t = r.distance >= 5000.0f ? 0 : 2;
        EXPECT_EQ(asset(out), r.want.empty() ? twinupdate(r.seed, t, (r.frame & 7) == 0) : asset(r.want))
            << r.what;
        EXPECT_EQ(twin::hangingvertices(out), 0u) << r.what;
    }
}

// Far away, trees with deeper paths come back to levels 0 and 1 one update
// at a time: a pair merges only with its sibling and the pair across its
// parent's split edge, so a split sibling or a split pair across makes it
// wait. The surface has no hanging vertex after any update.
TEST_F(KarodaSteps, MergesWaitForBothPairs) {
    const std::vector<tridata_t> paths[] = {
        {{10, 0}, {11, 0}}, {{8, 0}, {9, 0}}, {{22, 0}, {23, 0}}, {{8, 0}, {10, 0}}, {{37, 0}, {13, 0}, {100, 5}},
    };
    for (const std::vector<tridata_t>& path : paths) {
        const std::string what = "path to " + std::to_string(path[0].key);
        restartplanet();
        globals.setvec2("effureso", vec2(64, 36));
        std::vector<tridata_t> list = conformingtree(path);
        seedlist(list);
        EXPECT_EQ(twin::hangingvertices(list), 0u) << what;
        camera(vec3(0, 0, 6000));
        int updates = 0;
        for (; updates < 8; updates++) {
            for (int f = 0; f < 8; f++) planetframe(8 * updates + f);
            const std::vector<tridata_t> out = readlist(tribuf[bufidx]);
            EXPECT_EQ(asset(out), twinupdate(list, 0, true)) << what << ", update " << updates;
            EXPECT_EQ(twin::hangingvertices(out), 0u) << what << ", update " << updates;
            if (asset(out) == asset(list)) break;
            list = out;
        }
        EXPECT_GE(updates, 2) << what;
        EXPECT_LT(updates, 8) << what;
        for (const tridata_t& t : list) EXPECT_LE(t.key, 3u) << what;
    }
}

// After every frame the list just written has its leaves marked, and
// nothing else, in its own leaf field.
TEST_F(KarodaSteps, LeafFieldMarksTheNewList) {
    EXPECT_EQ(readwords(leafbuf[0], 0, leafbufsize / 4), leafwords(readlist(tribuf[0])));
    EXPECT_EQ(readwords(leafbuf[1], 0, leafbufsize / 4), std::vector<uint32_t>(leafbufsize / 4, 0u));
    // Near for four updates, then far for three: splits, stays and merges.
    size_t most = 0;
    for (int f = 0; f < 56; f++) {
        camera(vec3(0, 0, f < 32 ? 20.0f : 6000.0f));
        planetframe(f);
        const std::vector<tridata_t> list = readlist(tribuf[bufidx]);
        EXPECT_EQ(readwords(leafbuf[bufidx], 0, leafbufsize / 4), leafwords(list)) << "frame " << f;
        most = std::max(most, list.size());
    }
    EXPECT_LT(readlist(tribuf[bufidx]).size(), most);
}

TEST_F(KarodaSteps, NonUpdateFramesKeepTheList) {
    const std::vector<tridata_t> tree = uniformtree(3);
    seedlist(tree);
    for (int frame = 1; frame < 8; frame++) {
        planetframe(frame);
        const std::vector<tridata_t> out = readlist(tribuf[bufidx]);
        EXPECT_EQ(out.size(), tree.size()) << "frame " << frame;
        EXPECT_EQ(asset(out), asset(tree)) << "frame " << frame;
        EXPECT_EQ(readindirect().instancecount, tree.size());
    }
    planetframe(8);  // near the planet every triangle splits
    EXPECT_EQ(readlist(tribuf[bufidx]).size(), 2 * tree.size());
}

// Each entry packs the triangle's own level and its parent's, checked
// against the twin's distances (one step of 1/256 for rounding).
TEST_F(KarodaSteps, LevelListEntries) {
    std::vector<tridata_t> tris = {{1, 4}, {2, 0}, {3, 0}, {9, 5}, {77, 8}, {1000, 13}, {16383, 23}};
    seedlist(tris);
    const vec3 eye(30.0f, 5.0f, 12.0f);
    camera(eye);
    planetframe(1);
    const std::vector<uint32_t> lod = readwords(tribuf[3], 1, tris.size());
    for (size_t i = 0; i < tris.size(); i++) {
        const double l = twin::disttolevel(glm::length(twin::splitmid(tris[i].aux, tris[i].key, 0.0f) - eye));
        const double l2 =
            twin::disttolevel(glm::length(twin::splitmid(tris[i].aux, tris[i].key >> 1, 0.0f) - eye));
        EXPECT_NEAR(double(lod[i] & 0xffff), double(int(l * 256)), 1.0) << "record " << i;
        EXPECT_NEAR(double(lod[i] >> 16), double(int(l2 * 256)), 1.0) << "record " << i;
    }
}

// ---- indirect-argument step ----

TEST_F(KarodaSteps, IndirectArguments) {
    struct row {
        uint32_t listcount, drawcount, groups, instances;
    };
    const row rows[] = {
        {24, 24, 1, 24},
        {48, 24, 1, 24},
        {65, 65, 2, 65},
        {64, 64, 1, 64},
        {0, 0, 0, 0},
        {393216, 196608, 6144, 196608},
        // An overfull list counts as full: only its first records exist.
        {tricapacity + 5000, tricapacity + 9, 65536, tricapacity},
    };
    for (const row& r : rows) {
        restartplanet();
        // dispatchindir flips bufidx first, so tribuf[1] is the list it reads.
        writewords(tribuf[1], 0, {r.listcount});
        writewords(tribuf[2], 0, {r.drawcount});
        writewords(tribuf[0], 0, {777});
        glUseProgram(m_shader2_comp.m_program);
        dispatchindir();
        glUseProgram(0);
        EXPECT_EQ(bufidx, 1);
        EXPECT_EQ(readwords(indirbuf, 0, 8),
                  (std::vector<uint32_t>{r.groups, 1, 1, 0, 3, r.instances, 0, 0}))
            << r.listcount;
        EXPECT_EQ(readwords(tribuf[2], 0, 1)[0], 0u);
        EXPECT_EQ(readwords(tribuf[0], 0, 1)[0], 0u);
        EXPECT_EQ(readwords(tribuf[1], 0, 1)[0], r.listcount);
        GLint bound = -1;
        glGetIntegeri_v(GL_SHADER_STORAGE_BUFFER_BINDING, 4, &bound);
        EXPECT_EQ(bound, 0);
    }
}

TEST_F(KarodaSteps, BufidxAlternatesOncePerFrame) {
    for (int frame = 0; frame < 6; frame++) {
        planetframe(frame);
        EXPECT_EQ(bufidx, (frame + 1) % 2) << "frame " << frame;
    }
    // A frame in which the planet did not register runs neither step.
    const std::vector<uint32_t> before = readwords(indirbuf, 0, 8);
    planetframe(6, 0.0f, false);
    EXPECT_EQ(bufidx, 0);
    EXPECT_EQ(readwords(indirbuf, 0, 8), before);
}

// ---- whole trees ----

TEST_F(KarodaSteps, FullDepthTreeStays) {
    const std::vector<tridata_t> tree = uniformtree(14);
    ASSERT_EQ(tree.size(), 393216u);
    seedlist(tree);
    planetframe(0);  // an update frame, the camera close
    const std::vector<tridata_t> out = readlist(tribuf[bufidx]);
    EXPECT_EQ(out.size(), 393216u);
    std::string why;
    EXPECT_TRUE(ispartition(out, &why)) << why;
    const indirectargs_t ia = readindirect();
    EXPECT_EQ(ia.groups_x, 6144u);
    EXPECT_EQ(ia.instancecount, 393216u);
}

// A list at capacity whose every triangle splits asks for twice the room:
// the records past the buffer are dropped, and the next steps read the
// list as full.
TEST_F(KarodaSteps, OverfullOutputStaysInsideTheBuffer) {
    std::vector<tridata_t> tris(tricapacity);
    for (uint32_t i = 0; i < tricapacity; i++) tris[i] = {(1u << 13) | (i / 24 % 8192), i % 24};
    seedlist(tris);
    computesteps(0);  // camera close: everything splits
    const uint32_t written = readwords(tribuf[bufidx], 0, 1)[0];
    EXPECT_EQ(written, 2 * tricapacity);  // the atomic count itself is not capped
    indirectargs_t ia = readindirect();
    EXPECT_EQ(ia.groups_x, 65536u);
    EXPECT_EQ(ia.instancecount, tricapacity);
    const std::vector<tridata_t> out = readlist(tribuf[bufidx]);
    ASSERT_EQ(out.size(), tricapacity);
    size_t bad = 0;
    for (const tridata_t& t : out)
        if (twin::keyLevel(t.key) != 14 || t.aux >= 24) bad++;
    EXPECT_EQ(bad, 0u);
    // The next step reads it as a full list and keeps it.
    computesteps(1);
    ia = readindirect();
    EXPECT_EQ(ia.groups_x, 65536u);
    EXPECT_EQ(ia.instancecount, tricapacity);
    EXPECT_EQ(readwords(tribuf[bufidx], 0, 1)[0], tricapacity);
}

// At 39.5 from the centre the level-14 distance (39.06) cuts through the
// planet: the near side splits to 14, the far side stays at 13.
TEST_F(KarodaSteps, FinerNearTheCamera) {
    seedlist(uniformtree(13));
    const vec3 eye(0.0f, 0.0f, 39.5f);
    camera(eye);
    planetframe(0);
    planetframe(1);  // the split shows in the list the next frame reads
    const std::vector<tridata_t> out = readlist(tribuf[bufidx]);
    int near14 = 0, near13 = 0, far14 = 0, far13 = 0;
    for (const tridata_t& t : out) {
        const twin::tri_t c = twin::getkeytri(t.aux, t.key);
        const float z = glm::normalize(c[0] + c[1] + c[2]).z;
        const uint32_t level = twin::keyLevel(t.key);
        if (z > 0.8f) (level == 14 ? near14 : near13)++;
        if (z < -0.8f) (level == 14 ? far14 : far13)++;
    }
    EXPECT_GT(near14, 1000);
    EXPECT_EQ(near13, 0);
    EXPECT_EQ(far14, 0);
    EXPECT_GT(far13, 1000);
    std::string why;
    EXPECT_TRUE(ispartition(out, &why)) << why;
}

// The camera comes in from 5000 to about 110 and goes out again, slowly
// enough for the tree to follow one level per update.
TEST_F(KarodaSteps, ApproachAndRetreat) {
    const auto start = std::chrono::steady_clock::now();
    const int frames = 400;
    const vec3 dir = glm::normalize(vec3(0.3f, 0.4f, 1.0f));
    uint32_t peak = 0, last = 0, highest = 0;
    int grew = 0, shrank = 0;
    for (int f = 0; f < frames; f++) {
        const float level = 11.0f * std::sin(3.14159265f * float(f) / float(frames));
        camera(dir * (5000.0f * std::exp2(-level / 2.0f)));
        planetframe(f, float(f) / 60.0f);
        const uint32_t count = readwords(tribuf[bufidx], 0, 1)[0];
        std::string why;
        EXPECT_TRUE(ispartition(readlist(tribuf[bufidx]), &why)) << "frame " << f << ": " << why;
        if (count > last) grew++;
        if (count < last) shrank++;
        if (f < frames / 2) peak = std::max(peak, count);
        highest = std::max(highest, count);
        last = count;
        ASSERT_LE(count, 393216u) << "frame " << f;
    }
    EXPECT_GE(grew, 8);
    EXPECT_GE(shrank, 8);
    EXPECT_GE(peak, 24u << 8);
    EXPECT_LT(last, peak / 16);
    EXPECT_LE(highest, 393216u);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printf("%d frames in %.2f s, peak %u triangles, %u at the end\n", frames, seconds, peak, last);
}
