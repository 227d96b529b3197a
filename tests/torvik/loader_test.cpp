// loader_test.cpp - meshloader_t::guffinit on small OBJ files written here.
// Built with AddressSanitizer and UBSan, so the malformed files also prove
// that nothing is read past an array. Needs no OpenGL.
//
// Index: ---- triangulation ----, ---- missing and malformed input ----,
//        ---- diagnostics ----, ---- the show's mesh ----
#include "mesh.h"
#include "scratch.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using vert_t = meshloader_t::packetvert_t;

// Writes text into a file of the test program's own folder.
std::string writeobj(const std::string& name, const std::string& text) {
    const std::string path = programscratch() + "/torvik_" + name + ".obj";
    std::ofstream(path) << text;
    return path;
}

std::vector<vert_t> load(const std::string& name, const std::string& text) {
    meshloader_t loader;
    loader.guffinit(writeobj(name, text).c_str());
    return loader.m_quadtris;
}

// Position k is (k, 10k, 100k), so a record's x names its corner.
std::string positions(int count) {
    std::string s;
    for (int k = 1; k <= count; k++) {
        char line[64];
        snprintf(line, sizeof line, "v %d %d %d\n", k, 10 * k, 100 * k);
        s += line;
    }
    return s;
}

std::vector<int> cornerids(const std::vector<vert_t>& verts) {
    std::vector<int> ids;
    for (const vert_t& v : verts) ids.push_back(int(std::lround(v.pos.x)));
    return ids;
}

// Ends the test program when a load never returns (a FIFO without a writer
// blocks for ever, /dev/zero reads without end), so that a hang fails.
struct watchdog_t {
    watchdog_t() {
        signal(SIGALRM, [](int) {
            const char message[] = "watchdog: a load did not return within 60 s\n";
            (void)!write(2, message, sizeof message - 1);
            _exit(1);
        });
        alarm(60);
    }
    ~watchdog_t() { alarm(0); }
};

struct debugguard_t {
    bool saved = config::debug;
    ~debugguard_t() { config::debug = saved; }
};

}  // namespace

// ---- triangulation ----

struct fancase_t {
    const char* faces;
    std::vector<int> corners;  // position ids of the records, in order
};

TEST(TorvikLoader, FansFollowTheFaceCornerOrder) {
    const fancase_t cases[] = {
        {"f 1 2 3\n", {1, 2, 3}},
        {"f 3 1 2\n", {3, 1, 2}},
        {"f 1 2 3 4\n", {1, 2, 3, 1, 3, 4}},
        {"f 1 2 3 4 5\n", {1, 2, 3, 1, 3, 4, 1, 4, 5}},
        {"f 6 5 4 3 2 1\n", {6, 5, 4, 6, 4, 3, 6, 3, 2, 6, 2, 1}},
        {"f 1 2 3\nf 4 5 6 1\n", {1, 2, 3, 4, 5, 6, 4, 6, 1}},
        // Faces of one or two corners yield nothing; the next face starts
        // right after their corners.
        {"f 1 2\nf 3\nf 4 5 6 1\n", {4, 5, 6, 4, 6, 1}},
        {"f 1 2 3\nf 4 5\nf 6 1 2\n", {1, 2, 3, 6, 1, 2}},
    };
    for (const fancase_t& c : cases) {
        SCOPED_TRACE(c.faces);
        EXPECT_EQ(cornerids(load("fan", positions(6) + c.faces)), c.corners);
    }
}

// The parser drops faces of fewer than three corners before the loader sees
// them, so the loader's own handling is fed a parse result directly: such a
// face gives no triangle, and the next face starts right after its corners.
TEST(TorvikLoader, FacesOfFewerThanThreeCornersYieldNothing) {
    const struct {
        std::vector<unsigned char> counts;
        std::vector<int> ids;      // position ids of the corners, face after face
        std::vector<int> corners;  // position ids of the records
    } cases[] = {
        {{2, 1, 4}, {1, 2, 3, 4, 5, 6, 1}, {4, 5, 6, 4, 6, 1}},
        {{3, 2, 3}, {1, 2, 3, 4, 5, 6, 1, 2}, {1, 2, 3, 6, 1, 2}},
        {{0, 3, 0}, {5, 6, 1}, {5, 6, 1}},
        {{1, 0, 2}, {1, 2, 3}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.ids));
        meshloader_t loader;
        for (int k = 1; k <= 6; k++)
            for (float f : {float(k), 10.0f * k, 100.0f * k}) loader.m_attrib.vertices.push_back(f);
        loader.m_shapes.resize(1);
        tinyobj::mesh_t& mesh = loader.m_shapes[0].mesh;
        mesh.num_face_vertices = c.counts;
        for (int id : c.ids) mesh.indices.push_back({id - 1, -1, -1});
        loader.buildtris();
        EXPECT_EQ(cornerids(loader.m_quadtris), c.corners);
    }
}

TEST(TorvikLoader, RecordsCarryPositionNormalAndFlippedTexcoord) {
    const std::vector<vert_t> verts = load("record",
                                           "v 1 2 3\nv 4 5 6\nv 7 8 9\n"
                                           "vt 0.25 0.75\nvt 0 0\nvt 1 1\n"
                                           "vn 0 2 0\nvn 0.5 0 0\n"
                                           "f 1/1/1 2/2/2 3/3/1\n");
    ASSERT_EQ(verts.size(), 3u);
    EXPECT_EQ(verts[0].pos, vec3(1, 2, 3));
    EXPECT_EQ(verts[1].pos, vec3(4, 5, 6));
    EXPECT_EQ(verts[2].pos, vec3(7, 8, 9));
    // Normals as stored, not renormalised.
    EXPECT_EQ(verts[0].nor, vec3(0, 2, 0));
    EXPECT_EQ(verts[1].nor, vec3(0.5, 0, 0));
    EXPECT_EQ(verts[2].nor, vec3(0, 2, 0));
    EXPECT_EQ(verts[0].uv, vec2(0.25f, 0.25f));
    EXPECT_EQ(verts[1].uv, vec2(0, 1));
    EXPECT_EQ(verts[2].uv, vec2(1, 0));
}

TEST(TorvikLoader, OnlyTheFirstShapeIsUsed) {
    const std::string body = positions(6) + "o first\nf 1 2 3\nf 1 3 4\no second\nf 4 5 6\n";
    EXPECT_EQ(cornerids(load("shapes_o", body)), (std::vector<int>{1, 2, 3, 1, 3, 4}));
    const std::string groups = positions(6) + "g first\nf 2 3 4\ng second\nf 4 5 6\nf 1 5 6\n";
    EXPECT_EQ(cornerids(load("shapes_g", groups)), (std::vector<int>{2, 3, 4}));
}

// ---- missing and malformed input ----

TEST(TorvikLoader, MissingNormalOrTexcoordLeavesZeros) {
    const std::string attribs = "v 1 2 3\nv 4 5 6\nv 7 8 9\nvt 0.5 0.25\nvn 0 0 1\n";
    struct {
        const char* face;
        vec3 nor;
        vec2 uv;
    } cases[] = {
        {"f 1 2 3\n", vec3(0), vec2(0)},
        {"f 1//1 2//1 3//1\n", vec3(0, 0, 1), vec2(0)},
        {"f 1/1 2/1 3/1\n", vec3(0), vec2(0.5f, 0.75f)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.face);
        const std::vector<vert_t> verts = load("missing", attribs + c.face);
        ASSERT_EQ(verts.size(), 3u);
        EXPECT_EQ(verts[1].pos, vec3(4, 5, 6));
        for (const vert_t& v : verts) {
            EXPECT_EQ(v.nor, c.nor);
            EXPECT_EQ(v.uv, c.uv);
        }
    }
}

TEST(TorvikLoader, IndicesOutOfRangeAreNeverReadAndAreTold) {
    // Each file names attributes that it does not have; the corner's
    // attribute then reads as zero and the triangle stays.
    const std::string attribs = "v 1 2 3\nv 4 5 6\nv 7 8 9\nvt 0.5 0.25\nvn 0 0 1\n";
    const std::string told = "out-of-range or invalid indices, never read (they read as zero): ";
    struct {
        const char* face;
        vec3 pos2, nor2;
        vec2 uv2;  // of the third corner, the one out of range
        const char* finding;
    } cases[] = {
        {"f 1/1/1 2/1/1 99/1/1\n", vec3(0), vec3(0, 0, 1), vec2(0.5f, 0.75f), "1 position; the first in face 1"},
        {"f 1/1/1 2/1/1 3/7/1\n", vec3(7, 8, 9), vec3(0, 0, 1), vec2(0), "1 texture coordinate; the first in face 1"},
        {"f 1/1/1 2/1/1 3/1/2\n", vec3(7, 8, 9), vec3(0), vec2(0.5f, 0.75f), "1 normal; the first in face 1"},
        {"f 1/1/1 2/1/1 4/2/2\n", vec3(0), vec3(0), vec2(0),
         "1 position, 1 normal, 1 texture coordinate; the first in face 1"},
        // Relative indices reaching before the first entry.
        {"f 1/1/1 2/1/1 -9/-9/-9\n", vec3(0), vec3(0), vec2(0),
         "1 position, 1 normal, 1 texture coordinate; the first in face 1"},
        {"f 1/1/1 2/1/1 2147483647/2147483647/2147483647\n", vec3(0), vec3(0), vec2(0),
         "1 position, 1 normal, 1 texture coordinate; the first in face 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.face);
        meshloader_t loader;
        loader.guffinit(writeobj("range", attribs + c.face).c_str());
        const std::vector<vert_t>& verts = loader.m_quadtris;
        ASSERT_EQ(verts.size(), 3u);
        EXPECT_EQ(verts[0].pos, vec3(1, 2, 3));
        EXPECT_EQ(verts[2].pos, c.pos2);
        EXPECT_EQ(verts[2].nor, c.nor2);
        EXPECT_EQ(verts[2].uv, c.uv2);
        EXPECT_EQ(loader.m_failure, "");
        EXPECT_EQ(loader.m_findings, std::vector<std::string>{told + c.finding});
    }
}

// What the mesh is drawn without is told, the run goes on: no failure.
TEST(TorvikLoader, FindingsNameWhatIsLeftOut) {
    const std::string told = "out-of-range or invalid indices, never read (they read as zero): ";
    struct {
        const char* name;
        std::string text;
        std::vector<std::string> findings;
    } cases[] = {
        {"good", positions(4) + "vn 0 0 1\nf 1//1 2//1 3//1 4//1\n", {}},
        // Counted per index, face after face; the corners without a normal
        // or texture coordinate are not findings.
        {"later", positions(4) + "f 1 2 3\nf 1 2 3 4\nf 1 5 3\nf 9/1 8 3 7//2\n",
         {told + "4 positions, 1 normal, 1 texture coordinate; the first in face 3"}},
        {"shapes_o", positions(6) + "o first\nf 1 2 3\no second\nf 4 5 6\nf 1 5 6 2\no third\nf 1 2 3\n",
         {"holds 3 shapes and only the first is drawn: 2 shapes with 3 faces left out"}},
        {"shapes_g", positions(6) + "g first\nf 1 2 3\ng second\nf 4 5 6\n",
         {"holds 2 shapes and only the first is drawn: 1 shape with 1 face left out"}},
        // Only the drawn shape's indices are looked at.
        {"both", positions(3) + "g a\nf 1 2 4\ng b\nf 1 2 5\n",
         {told + "1 position; the first in face 1",
          "holds 2 shapes and only the first is drawn: 1 shape with 1 face left out"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        meshloader_t loader;
        loader.guffinit(writeobj(c.name, c.text).c_str());
        EXPECT_EQ(loader.m_failure, "");
        EXPECT_EQ(loader.m_findings, c.findings);
    }
}

TEST(TorvikLoader, MalformedFilesGiveWhatTheyCan) {
    const std::string stopped = "cannot be parsed: Failed parse `f' line(e.g. zero value for face index. line ";
    struct {
        const char* name;
        std::string text;
        std::vector<int> corners;  // position ids of the records; 0: no position
        std::string failure;
    } cases[] = {
        {"empty", "", {}, "holds no triangle"},
        {"nofaces", positions(3), {}, "holds no triangle"},
        {"facesonly", "f 1 2 3\nf 1 2 3 4\n", {0, 0, 0, 0, 0, 0, 0, 0, 0}, ""},
        // Refused by the parser, which names the line: a zero or
        // non-numeric index, also after good faces and groups.
        {"zeroindex", positions(3) + "f 0 1 2\n", {}, stopped + "4.)"},
        {"letters", positions(3) + "f a b c\n", {}, stopped + "4.)"},
        {"latergroup", positions(4) + "g a\nf 1 2 3\ng b\nf 1 2 4\r\nf 1 0 3\nf 2 3 4\n", {}, stopped + "9.)"},
        // Bare keywords give zero entries; corner 1 is such a zero vertex.
        {"junk", "\x01\x02\xff\n#\nv\nvt\nvn\nf 1 2 3\n", {0, 0, 0}, ""},
        {"noeol", positions(3) + "f 1 2 3", {1, 2, 3}, ""},
        {"crlf", positions(4) + "f 1 2 3 4\r\n", {1, 2, 3, 1, 3, 4}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        meshloader_t loader;
        loader.guffinit(writeobj(c.name, c.text).c_str());
        EXPECT_EQ(cornerids(loader.m_quadtris), c.corners);
        EXPECT_EQ(loader.m_failure, c.failure);
    }
}

// The parser keeps a face's corner count in one byte: a face of 256 corners
// would count 0, one of 1000 a sliver of 232, and every later face would read
// the wrong corners. Such a file is refused with the line and the limit.
TEST(TorvikLoader, AFaceOfMoreCornersThanTheParserCountsIsRefused) {
    auto face = [](int corners) {
        std::string f = "f";
        for (int k = 1; k <= corners; k++) f += " " + std::to_string(k);
        return f;
    };
    // The parser stops reading a line at a NUL: 300 words, 100 corners.
    std::string cut = face(300);
    cut[cut.find(" 101 ")] = '\0';
    struct {
        const char* name;
        std::string text;
        std::string failure;
    } cases[] = {
        {"c255", positions(1000) + face(255) + "\nf 1 2 3\n", ""},
        {"c256", positions(1000) + face(256) + "\nf 1 2 3\n",
         "line 1001: a face of 256 corners, more than the 255 the parser can count"},
        {"c1000", positions(1000) + "f 1 2 3\n" + face(1000) + "\nf 1 2 3\n",
         "line 1002: a face of 1000 corners, more than the 255 the parser can count"},
        // Lines counted as the parser counts them, "\r" and "\r\n" ending one.
        {"endings", positions(1000) + "#\r#\r\n\t f\t" + face(300).substr(2) + "\r\n",
         "line 1003: a face of 300 corners, more than the 255 the parser can count"},
        {"nul", positions(1000) + cut + "\n" + face(256) + "\n",
         "line 1002: a face of 256 corners, more than the 255 the parser can count"},
        // In a shape that is not drawn, too.
        {"second", positions(1000) + "o a\nf 1 2 3\no b\n" + face(500) + "\n",
         "line 1004: a face of 500 corners, more than the 255 the parser can count"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        meshloader_t loader;
        loader.guffinit(writeobj(c.name, c.text).c_str());
        EXPECT_EQ(loader.m_failure, c.failure);
        EXPECT_EQ(loader.m_quadtris.size(), c.failure.empty() ? size_t(3 * 253 + 3) : 0u);
    }
}

TEST(TorvikLoader, MissingFileGivesNothing) {
    meshloader_t loader;
    loader.guffinit((testing::TempDir() + "torvik_no_such_file.obj").c_str());
    EXPECT_TRUE(loader.m_shapes.empty());
    EXPECT_TRUE(loader.m_quadtris.empty());
}

TEST(TorvikLoader, AFileThatGivesNoTriangleSaysWhy) {
    watchdog_t watchdog;
    const std::string fifo = programscratch() + "/torvik_fifo.obj";
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    struct {
        std::string file;
        const char* failure;
    } cases[] = {
        {writeobj("good", positions(3) + "f 1 2 3\n"), ""},
        {testing::TempDir() + "torvik_no_such_file.obj", "no such file"},
        {fifo, "not a regular file"},  // opened to read, it would wait for a writer
        {testing::TempDir(), "not a regular file"},
        {"/dev/zero", "not a regular file"},
        {writeobj("none", ""), "holds no triangle"},
        {writeobj("line", positions(3) + "f 1 2\n"), "holds no triangle"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        meshloader_t loader;
        loader.guffinit(c.file.c_str());
        EXPECT_EQ(loader.m_failure, c.failure);
        EXPECT_EQ(loader.m_quadtris.empty(), *c.failure != 0);
    }
    unlink(fifo.c_str());
}

TEST(TorvikLoader, MaterialLibrariesAreNotRead) {
    // Each library name would block (a FIFO without a writer), read without
    // end (/dev/zero) or load materials (a real file outside the working
    // folder). The geometry is that of the file without the line.
    watchdog_t watchdog;
    const std::string dir = programscratch() + "/torvik_mtl";
    unlink((dir + ".fifo").c_str());
    ASSERT_EQ(mkfifo((dir + ".fifo").c_str(), 0644), 0);
    std::ofstream(dir + ".mtl") << "newmtl red\nKd 1 0 0\n";
    const std::string body = positions(4) + "vt 0.25 0.75\nvn 0 0 1\nusemtl red\nf 1/1/1 2/1/1 3/1/1 4/1/1\n";
    meshloader_t plain;
    plain.guffinit(writeobj("mtl_none", body).c_str());
    ASSERT_EQ(plain.m_quadtris.size(), 6u);

    for (const std::string& library : {dir + ".fifo", std::string("/dev/zero"), dir + ".mtl"}) {
        SCOPED_TRACE(library);
        meshloader_t loader;
        loader.guffinit(writeobj("mtl", "mtllib " + library + "\n" + body).c_str());
        EXPECT_EQ(loader.m_failure, "");
        EXPECT_TRUE(loader.m_materials.empty());
        ASSERT_EQ(loader.m_quadtris.size(), plain.m_quadtris.size());
        EXPECT_EQ(memcmp(loader.m_quadtris.data(), plain.m_quadtris.data(), plain.m_quadtris.size() * sizeof(vert_t)), 0);
    }
    unlink((dir + ".fifo").c_str());
    unlink((dir + ".mtl").c_str());
}

// ---- diagnostics ----

TEST(TorvikLoader, DebugLineReportsResultMessagesAndFloatCount) {
    debugguard_t guard;
    const std::string good = writeobj("debug", positions(8) + "f 1 2 3\n");
    const std::string missing = testing::TempDir() + "torvik_absent.obj";
    struct {
        bool debug;
        std::string file;
        std::string line;
    } cases[] = {
        {true, good, "data load: 1, err , verts 24\n"},
        {true, missing, "data load: 0, err Cannot open file [" + missing + "]\n, verts 0\n"},
        {false, good, ""},
        {false, missing, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        config::debug = c.debug;
        testing::internal::CaptureStderr();
        meshloader_t loader;
        loader.guffinit(c.file.c_str());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    }
}

TEST(TorvikLoader, DebugLineCarriesTheParsersWarnings) {
    debugguard_t guard;
    config::debug = true;
    const std::string file = writeobj("warn", positions(3) + "f 1 2 9\n");
    testing::internal::CaptureStderr();
    meshloader_t loader;
    loader.guffinit(file.c_str());
    const std::string line = testing::internal::GetCapturedStderr();
    EXPECT_EQ(line.rfind("data load: 1, err ", 0), 0u) << line;
    EXPECT_NE(line.find("out of bounds"), std::string::npos) << line;
    EXPECT_EQ(line.substr(line.size() - 10), ", verts 9\n") << line;
}

// ---- the show's mesh ----

TEST(TorvikLoader, DodecahedronIsTwelveOutwardPentagons) {
    meshloader_t loader;
    loader.guffinit("data/dodecahedron.obj");
    const std::vector<vert_t>& verts = loader.m_quadtris;
    ASSERT_EQ(verts.size(), 108u);
    for (size_t t = 0; t < verts.size(); t += 3) {
        SCOPED_TRACE(t / 3);
        const vert_t &a = verts[t], &b = verts[t + 1], &c = verts[t + 2];
        EXPECT_NEAR(glm::length(a.pos), 1.0f, 1e-5f);
        EXPECT_NEAR(glm::length(a.nor), 1.0f, 1e-5f);
        EXPECT_EQ(a.nor, b.nor);
        EXPECT_EQ(a.nor, c.nor);
        // Counter-clockwise seen from outside, along the flat normal.
        const vec3 n = glm::normalize(glm::cross(b.pos - a.pos, c.pos - a.pos));
        EXPECT_GT(glm::dot(n, a.nor), 0.9999f);
        // The texture triangle turns the same way as the face.
        const vec2 e1 = b.uv - a.uv, e2 = c.uv - a.uv;
        EXPECT_LT(e1.x * e2.y - e1.y * e2.x, 0.0f) << "uv is (s, 1 - t), so the turn flips";
        for (const vert_t* v : {&a, &b, &c}) {
            EXPECT_GE(v->uv.x, 0.0f);
            EXPECT_LE(v->uv.x, 1.0f);
            EXPECT_GE(v->uv.y, 0.0f);
            EXPECT_LE(v->uv.y, 1.0f);
        }
    }
}

// ---- the fuzzer's inputs ----

// The crafted seeds and every input that once made the loader fail under
// the fuzzer (scripts/fuzz): each loads into whole triangles, here too, and
// is refused exactly when it gives none.
TEST(TorvikLoader, EveryKeptInputLoadsWholeTriangles) {
    int files = 0;
    for (const char* folder : {"tests/torvik/fuzz/seeds", "tests/torvik/fuzz/found"}) {
        ASSERT_TRUE(std::filesystem::is_directory(folder)) << folder;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            if (!entry.is_regular_file() || entry.path().filename().string()[0] == '.') continue;
            SCOPED_TRACE(entry.path().string());
            meshloader_t loader;
            loader.guffinit(entry.path().c_str());
            EXPECT_EQ(loader.m_quadtris.size() % 3, 0u);
            EXPECT_EQ(loader.m_failure.empty(), !loader.m_quadtris.empty()) << loader.m_failure;
            files++;
        }
    }
    EXPECT_GE(files, 4);
}
