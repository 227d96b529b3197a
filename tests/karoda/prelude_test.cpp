// The prelude's functions, run on the GPU through a probe program and
// compared with the twin and with fixed figures.
#include "planettest.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace {

class KarodaPrelude : public ::testing::Test {
  protected:
    void SetUp() override { testhost(); }
};

void expectnear(vec3 a, vec3 b, float eps, const std::string& what) {
    EXPECT_NEAR(a.x, b.x, eps) << what;
    EXPECT_NEAR(a.y, b.y, eps) << what;
    EXPECT_NEAR(a.z, b.z, eps) << what;
}

twin::tri_t gputri(const answer_t& a) { return {vec3(a.tri[0]), vec3(a.tri[1]), vec3(a.tri[2])}; }

}  // namespace

TEST_F(KarodaPrelude, Keys0And1GiveTheBaseTriangle) {
    std::vector<probe_t> probes;
    for (uint32_t b = 0; b < basecount; b++) {
        probes.push_back(keyprobe(b, 0));
        probes.push_back(keyprobe(b, 1));
    }
    const std::vector<answer_t> a = runprobes(probes, 0.0f);
    for (uint32_t b = 0; b < basecount; b++) {
        const twin::tri_t want = twin::basetri(b);
        for (int k = 0; k < 2; k++) {
            const twin::tri_t got = gputri(a[2 * b + k]);
            for (int c = 0; c < 3; c++)
                expectnear(got[c], want[c], 0.0f, "base " + std::to_string(b) + " key " + std::to_string(k));
        }
        // Each root is wound outwards: (P0 - P1) x (P0 - P2) leaves the cube.
        const vec3 n = glm::cross(want[0] - want[1], want[0] - want[2]);
        EXPECT_GT(glm::dot(n, want[0]), 0.0f) << "base " << b;
    }
}

TEST_F(KarodaPrelude, FirstSplitOfBase0) {
    const std::vector<answer_t> a = runprobes({keyprobe(0, 2), keyprobe(0, 3)}, 0.0f);
    const twin::tri_t want2 = {vec3(-1, 1, 0), vec3(0, 1, 0), vec3(-1, 1, 1)};
    const twin::tri_t want3 = {vec3(-1, 1, 0), vec3(-1, 1, -1), vec3(0, 1, 0)};
    for (int c = 0; c < 3; c++) {
        expectnear(gputri(a[0])[c], want2[c], 0.0f, "key 2");
        expectnear(gputri(a[1])[c], want3[c], 0.0f, "key 3");
    }
}

// Children 2k and 2k + 1 share the midpoint of k's corners 1 and 2 as their
// corner 0, and between them hold k's three corners.
TEST_F(KarodaPrelude, ChildrenCoverTheirParent) {
    std::mt19937 rng(7);
    std::vector<probe_t> probes;
    for (int n = 0; n < 60; n++) {
        const uint32_t level = n % 14;  // parents up to level 13
        const uint32_t key = (1u << level) | (rng() & ((1u << level) - 1));
        const uint32_t base = rng() % basecount;
        probes.push_back(keyprobe(base, key));
        probes.push_back(keyprobe(base, 2 * key));
        probes.push_back(keyprobe(base, 2 * key + 1));
    }
    const std::vector<answer_t> a = runprobes(probes, 0.0f);
    for (size_t i = 0; i < probes.size(); i += 3) {
        const std::string what = "base " + std::to_string(probes[i].base) + " key " + std::to_string(probes[i].key);
        const twin::tri_t parent = gputri(a[i]), even = gputri(a[i + 1]), odd = gputri(a[i + 2]);
        const vec3 mid = (parent[1] + parent[2]) * 0.5f;
        expectnear(even[0], mid, 1e-6f, what);
        expectnear(odd[0], mid, 1e-6f, what);
        // Bit 0: (mid, P0, P2); bit 1: (mid, P1, P0).
        expectnear(even[1], parent[0], 1e-6f, what);
        expectnear(even[2], parent[2], 1e-6f, what);
        expectnear(odd[1], parent[1], 1e-6f, what);
        expectnear(odd[2], parent[0], 1e-6f, what);
        // The two halves have half the parent's area each.
        const float pa = glm::length(glm::cross(parent[1] - parent[0], parent[2] - parent[0]));
        const float ea = glm::length(glm::cross(even[1] - even[0], even[2] - even[0]));
        const float oa = glm::length(glm::cross(odd[1] - odd[0], odd[2] - odd[0]));
        EXPECT_NEAR(ea, pa * 0.5f, pa * 1e-4f) << what;
        EXPECT_NEAR(oa, pa * 0.5f, pa * 1e-4f) << what;
        // The twin agrees on all three.
        for (int k = 0; k < 3; k++) {
            const twin::tri_t want = twin::getkeytri(probes[i + k].base, probes[i + k].key);
            const twin::tri_t got = gputri(a[i + k]);
            for (int c = 0; c < 3; c++) expectnear(got[c], want[c], 1e-6f, what + " twin");
        }
    }
}

TEST_F(KarodaPrelude, KeyArithmetic) {
    struct row {
        uint32_t key, level, parent, child0, child1;
    };
    const row rows[] = {
        {1, 0, 0, 2, 3},
        {2, 1, 1, 4, 5},
        {3, 1, 1, 6, 7},
        {16384, 14, 8192, 32768, 32769},
        {32767, 14, 16383, 65534, 65535},
        {0, 0xffffffffu, 0, 0, 1},  // findMSB(0) is -1
    };
    std::vector<probe_t> probes;
    for (const row& r : rows) probes.push_back(keyprobe(5, r.key));
    const std::vector<answer_t> a = runprobes(probes, 0.0f);
    for (size_t i = 0; i < std::size(rows); i++) {
        EXPECT_EQ(a[i].keys.x, rows[i].level) << "key " << rows[i].key;
        EXPECT_EQ(a[i].keys.y, rows[i].parent) << "key " << rows[i].key;
        EXPECT_EQ(a[i].keys.z, rows[i].child0) << "key " << rows[i].key;
        EXPECT_EQ(a[i].keys.w, rows[i].child1) << "key " << rows[i].key;
        EXPECT_EQ(twin::keyLevel(rows[i].key), rows[i].level);
        // The record accessors carry key and base through.
        EXPECT_EQ(a[i].ints.y, rows[i].key);
        EXPECT_EQ(a[i].ints.z, 5u);
    }
}

namespace {

// The corners a key names, split by split from the bit under the marker
// down: bit 0 gives (mid(P1, P2), P0, P2), bit 1 (mid(P1, P2), P1, P0).
twin::tri_t splitbysplit(uint32_t key, twin::tri_t t) {
    for (int bit = int(twin::keyLevel(key)) - 1; key > 1 && bit >= 0; bit--) {
        const vec3 mid = (t[1] + t[2]) * 0.5f;
        t = ((key >> bit) & 1) ? twin::tri_t{mid, t[1], t[0]} : twin::tri_t{mid, t[0], t[2]};
    }
    return t;
}

}  // namespace

TEST_F(KarodaPrelude, KeyToXformMatchesTwin) {
    const uint32_t keys[] = {0, 1, 2, 3, 5, 6, 13, 100, 1000, 16383, 16384, 31111};
    std::vector<probe_t> probes;
    for (uint32_t k : keys) probes.push_back(keyprobe(0, k));
    const std::vector<answer_t> a = runprobes(probes, 0.0f);
    for (size_t i = 0; i < std::size(keys); i++) {
        const std::string what = "key " + std::to_string(keys[i]);
        const glm::mat3 want = twin::keyToXform(keys[i]);
        for (int c = 0; c < 3; c++) expectnear(vec3(a[i].xform[c]), want[c], 1e-7f, what);
        // Row i of the GPU's matrix is corner i of the splits applied to the
        // unit corners (1, 0, 0), (0, 1, 0), (0, 0, 1).
        const glm::mat3 gpu(vec3(a[i].xform[0]), vec3(a[i].xform[1]), vec3(a[i].xform[2]));
        const twin::tri_t rows = splitbysplit(keys[i], {vec3(1, 0, 0), vec3(0, 1, 0), vec3(0, 0, 1)});
        for (int r = 0; r < 3; r++) expectnear(glm::row(gpu, r), rows[r], 1e-7f, what + " row " + std::to_string(r));
    }
    // Keys 2 and 3 are one split: rows (0, 1/2, 1/2), (1 - b, b, 0), (b, 0, 1 - b).
    for (uint32_t b = 0; b < 2; b++) {
        const glm::mat3 m(vec3(a[2 + b].xform[0]), vec3(a[2 + b].xform[1]), vec3(a[2 + b].xform[2]));
        EXPECT_EQ(glm::row(m, 0), vec3(0.0f, 0.5f, 0.5f));
        EXPECT_EQ(glm::row(m, 1), vec3(1.0f - b, float(b), 0.0f));
        EXPECT_EQ(glm::row(m, 2), vec3(float(b), 0.0f, 1.0f - b));
    }
}

namespace {

// The twelve scalings as the rows of their table: which two components,
// the argument read from s, frequency, speed, amplitude (times c for the
// last three).
struct scaling_t {
    int a, b;
    int arg;  // 0: s.y, 1: s.z, 2: s.x, 3: length(s.y, s.x), 4: length(s.x, s.z)
    double freq, speed, amp;
    bool pole;
};
const scaling_t scalings[12] = {
    {0, 2, 0, 5, 1.11, 0.02, false},          {0, 1, 1, 5, -1.64, 0.02, false},
    {1, 2, 2, 5, 1.24, 0.02, false},          {0, 2, 0, 10, -3.29, 0.02 * -0.5, false},
    {0, 1, 1, 10, -4.27, 0.02 * -0.5, false}, {1, 2, 2, 10, 3.14, 0.02 * 0.5, false},
    {0, 2, 0, 20, -1.79, 0.04 * 0.2, false},  {0, 1, 1, 20, -1.77, 0.04 * -0.2, false},
    {1, 2, 2, 20, 1.24, 0.04 * 0.2, false},   {0, 2, 3, 72, -3.79, 0.2, true},
    {0, 1, 4, 63, -2.77, -0.2, true},         {1, 2, 3, 56, 3.24, -0.2, true},
};

// getpos worked out from the table in double precision: the direction s,
// then each row scales its two components of n by 1 + sin(phase) * amplitude.
glm::dvec3 fromtable(vec3 p, double time) {
    const glm::dvec3 s = glm::normalize(glm::dvec3(p));
    const double t = 1.0 + time;
    const double c = std::max(0.0, 1.0 - glm::length(s - glm::dvec3(0, 1, 0))) * 0.1;
    const double args[5] = {s.y, s.z, s.x, std::hypot(s.y, s.x), std::hypot(s.x, s.z)};
    glm::dvec3 n = s;
    for (const scaling_t& k : scalings) {
        const double f = 1.0 + std::sin(k.freq * args[k.arg] + t * k.speed) * (k.pole ? c * k.amp : k.amp);
        n[k.a] *= f;
        n[k.b] *= f;
    }
    return n;
}

}  // namespace

TEST_F(KarodaPrelude, GetposDependsOnlyOnDirection) {
    // The real shader against the table, on the axes and near the pole
    // (where the last three rows act), at several scales.
    const vec3 dirs[] = {vec3(1, 0, 0), vec3(0, -1, 0), vec3(0, 0, 1), vec3(0, 1, 0),
                         vec3(0.2f, 1.0f, 0.1f), vec3(-0.3f, 0.9f, 0.4f), vec3(0.5f, -0.2f, -0.7f)};
    for (float time : {0.0f, 2.5f, 144.0f}) {
        std::vector<vec3> points;
        for (const vec3& d : dirs)
            for (float scale : {1.0f, 0.25f, 7.0f}) points.push_back(d * scale);
        const std::vector<vec3> g = gpugetpos(points, time);
        for (size_t i = 0; i < points.size(); i++)
            expectnear(g[i], vec3(fromtable(points[i], time)), 1e-5f,
                       "point " + std::to_string(i) + ", time " + std::to_string(time));
    }
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<vec3> points;
    for (int i = 0; i < 40; i++) {
        const vec3 p(u(rng), u(rng), u(rng));
        points.push_back(p);
        points.push_back(p * 2.0f);
    }
    for (float time : {0.0f, 2.5f, 144.0f}) {
        const std::vector<vec3> g = gpugetpos(points, time);
        for (size_t i = 0; i < points.size(); i += 2) {
            expectnear(g[i], g[i + 1], 1e-6f, "time " + std::to_string(time));
            expectnear(g[i], twin::getpos(points[i], time), 2e-5f, "twin, time " + std::to_string(time));
            expectnear(g[i], vec3(fromtable(points[i], time)), 2e-5f, "table, time " + std::to_string(time));
            // A wobble around the unit sphere, not more.
            EXPECT_NEAR(glm::length(g[i]), 1.0f, 0.1f);
        }
    }
}

// Farther than 1 from the pole the last three scalings change nothing.
TEST_F(KarodaPrelude, PoleRipplesOnlyNearThePole) {
    std::vector<vec3> far = {vec3(1, 0, 0), vec3(0, -1, 0), vec3(0.3f, 0.5f, 0.82f), vec3(-2, 1, 0.4f),
                             vec3(0.8661f, 0.5f, 0.0f), vec3(0, 0, 1)};
    for (const vec3& p : far) ASSERT_LE(glm::normalize(p).y, 0.5f);
    const float time = 3.0f;
    const std::vector<vec3> g = gpugetpos(far, time);
    for (size_t i = 0; i < far.size(); i++) {
        const vec3 nopole = twin::getpos(far[i], time, false);
        expectnear(g[i], nopole, 2e-5f, "point " + std::to_string(i));
    }
    // Near the pole they do change the point, by more than the tolerance above.
    const vec3 near = vec3(0.2f, 1.0f, 0.1f);
    const vec3 gn = gpugetpos({near}, time)[0];
    EXPECT_GT(glm::length(gn - twin::getpos(near, time, false)), 1e-3f);
    expectnear(gn, twin::getpos(near, time), 2e-5f, "pole, twin");
}

TEST_F(KarodaPrelude, DistToLevel) {
    struct row {
        float dist, level, eps;
    };
    const row rows[] = {
        {5000.0f, 0.0f, 1e-5f},     {2500.0f, 2.0f, 1e-4f},   {39.0625f, 14.0f, 1e-4f}, {100000.0f, 0.0f, 0.0f},
        {1250.0f, 4.0f, 1e-4f},     {3535.534f, 1.0f, 1e-4f}, {7000.0f, 0.0f, 0.0f},
        // A distance of 0 has no logarithm: the plug-in's chosen level.
        {0.0f, 255.0f, 0.0f},
        // Small but positive distances keep the formula below the cap.
        {5000.0f / 65536.0f, 32.0f, 1e-3f},
    };
    std::vector<probe_t> probes;
    for (const row& r : rows) {
        probe_t p = keyprobe(0, 1);
        p.dist = r.dist;
        probes.push_back(p);
    }
    const std::vector<answer_t> a = runprobes(probes, 0.0f);
    for (size_t i = 0; i < std::size(rows); i++) {
        EXPECT_NEAR(a[i].misc.x, rows[i].level, rows[i].eps) << "distance " << rows[i].dist;
        EXPECT_NEAR(twin::disttolevel(rows[i].dist), rows[i].level, rows[i].eps) << "twin, distance " << rows[i].dist;
    }
}

TEST_F(KarodaPrelude, LevelListEntry) {
    struct row {
        float level, parentlevel;
        uint32_t entry;
    };
    const row rows[] = {
        {2.5f, 1.25f, 20972160u},  // 640 | 320 << 16
        {0.0f, 0.0f, 0u},
        {14.0f, 13.5f, 3584u | (3456u << 16)},
        {255.0f, 255.0f, 65280u | (65280u << 16)},  // the highest level still fits its half
    };
    std::vector<probe_t> probes;
    for (const row& r : rows) {
        probe_t p = keyprobe(0, 1);
        p.levels = vec4(r.level, r.parentlevel, 0, 0);
        probes.push_back(p);
    }
    const std::vector<answer_t> a = runprobes(probes, 0.0f);
    for (size_t i = 0; i < std::size(rows); i++) {
        EXPECT_EQ(a[i].ints.x, rows[i].entry) << rows[i].level << ", " << rows[i].parentlevel;
        EXPECT_EQ(twin::lodentry(rows[i].level, rows[i].parentlevel), rows[i].entry);
    }
}

// splitneighbour for every node of the full tree, against the twin that
// matches split edges by their corners; the neighbour's neighbour is the
// node itself. A record of no base has none.
TEST_F(KarodaPrelude, SplitNeighbourOfEveryNode) {
    static const char* const nodes_cs = R"(
GLBEGIN
layout(local_size_x = 64) in;
layout(std430, binding = 0) writeonly buffer answers { tridata_t a[]; };
void main() {
    uint i = gl_GlobalInvocationID.x;
    a[i] = splitneighbour(i >> 15u, i & 32767u);
}
GLEND
)";
    shader_t program;
    ASSERT_TRUE(program.createshaders_cs({commonstuff, nodes_cs}));
    const uint32_t count = (basecount + 1) << 15;  // and one base past the table
    GLuint buf = 0;
    glCreateBuffers(1, &buf);
    glNamedBufferData(buf, GLsizeiptr(count * sizeof(tridata_t)), nullptr, GL_STATIC_READ);
    glUseProgram(program.m_program);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, buf);
    glDispatchCompute(count / 64, 1, 1);
    glUseProgram(0);
    glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
    std::vector<tridata_t> got(count);
    glGetNamedBufferSubData(buf, 0, GLsizeiptr(count * sizeof(tridata_t)), got.data());
    glDeleteBuffers(1, &buf);

    size_t wrong = 0, notinverse = 0;
    for (uint32_t base = 0; base < basecount; base++)
        for (uint32_t key = 1; key < (2u << maxlevel); key++) {
            const tridata_t n = got[base << 15 | key];
            const twin::node_t want = twin::splitneighbour({base, key});
            if (n.aux != want.first || n.key != want.second) {
                if (wrong++ < 5)
                    ADD_FAILURE() << "(" << base << ", " << key << "): (" << n.aux << ", " << n.key << "), want ("
                                  << want.first << ", " << want.second << ")";
                continue;
            }
            const tridata_t back = got[n.aux << 15 | n.key];
            if (back.aux != base || back.key != key || twin::keyLevel(n.key) != twin::keyLevel(key)) notinverse++;
        }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(notinverse, 0u);
    // Every node has one: no two nodes of a level share a neighbour.
    for (uint32_t key : {1u, 2u, 16383u, 32767u}) {
        const tridata_t n = got[basecount << 15 | key];
        EXPECT_EQ(n.key, 0u) << "base 24, key " << key;
    }
}
