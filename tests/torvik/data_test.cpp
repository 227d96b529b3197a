// data_test.cpp - the generators in tools/ still make the committed data
// files. Their content is compared as decoded: the mesh's numbers and faces
// as the parser reads them, the shading image's pixels as the image reader
// gives them, so a new version of the number formatting or of the JPEG
// writer does not count as a change. Needs no OpenGL.
#include "process.h"
#include "scratch.h"

#include <gtest/gtest.h>
#include <stb_image.h>
#include <tiny_obj_loader.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Runs a generator into the file `name` of `scratch`; "" on failure.
std::string generate(const char* generator, const scratch_t& scratch, const std::string& name) {
    const std::string out = scratch / name;
    command_t c;
    c.argv = {generator, out};
    const run_t r = runcommand(c);
    EXPECT_EQ(r.status, 0) << generator << ": " << r.output;
    return r.status == 0 ? out : "";
}

struct obj_t {
    tinyobj::attrib_t attrib;
    std::vector<tinyobj::shape_t> shapes;
    bool loaded = false;
};

obj_t parse(const std::string& path) {
    obj_t o;
    std::vector<tinyobj::material_t> materials;
    std::string warn, err;
    o.loaded = tinyobj::LoadObj(&o.attrib, &o.shapes, &materials, &warn, &err, path.c_str(), nullptr, false);
    return o;
}

void expectnear(const std::vector<tinyobj::real_t>& got, const std::vector<tinyobj::real_t>& want, const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); i++) EXPECT_NEAR(got[i], want[i], 1e-6f) << what << " " << i;
}

}  // namespace

TEST(TorvikData, DodecahedronIsWhatItsGeneratorMakes) {
    const scratch_t scratch("torvik-data");
    const std::string made = generate(MAKE_DODECAHEDRON, scratch, "dodecahedron.obj");
    ASSERT_FALSE(made.empty());
    const obj_t got = parse(made), want = parse("data/dodecahedron.obj");
    ASSERT_TRUE(got.loaded);
    ASSERT_TRUE(want.loaded);
    expectnear(got.attrib.vertices, want.attrib.vertices, "position");
    expectnear(got.attrib.normals, want.attrib.normals, "normal");
    expectnear(got.attrib.texcoords, want.attrib.texcoords, "texcoord");
    ASSERT_EQ(got.shapes.size(), want.shapes.size());
    for (size_t s = 0; s < got.shapes.size(); s++) {
        const tinyobj::mesh_t &g = got.shapes[s].mesh, &w = want.shapes[s].mesh;
        EXPECT_EQ(got.shapes[s].name, want.shapes[s].name);
        EXPECT_EQ(g.num_face_vertices, w.num_face_vertices);
        ASSERT_EQ(g.indices.size(), w.indices.size());
        for (size_t i = 0; i < g.indices.size(); i++) {
            EXPECT_EQ(g.indices[i].vertex_index, w.indices[i].vertex_index) << i;
            EXPECT_EQ(g.indices[i].normal_index, w.indices[i].normal_index) << i;
            EXPECT_EQ(g.indices[i].texcoord_index, w.indices[i].texcoord_index) << i;
        }
    }
}

TEST(TorvikData, ShadingImageIsWhatItsGeneratorMakes) {
    const scratch_t scratch("torvik-data");
    const std::string made = generate(MAKE_CURVATURE, scratch, "curvature2.jpg");
    ASSERT_FALSE(made.empty());
    stbi_set_flip_vertically_on_load(0);
    int gw = 0, gh = 0, ww = 0, wh = 0, n = 0;
    stbi_uc* got = stbi_load(made.c_str(), &gw, &gh, &n, 3);
    stbi_uc* want = stbi_load("data/curvature2.jpg", &ww, &wh, &n, 3);
    ASSERT_NE(got, nullptr);
    ASSERT_NE(want, nullptr);
    ASSERT_EQ(gw, ww);
    ASSERT_EQ(gh, wh);
    // Another JPEG writer may round a little differently; the picture stays.
    int worst = 0;
    double total = 0;
    const size_t count = size_t(gw) * gh * 3;
    for (size_t i = 0; i < count; i++) {
        const int d = std::abs(int(got[i]) - int(want[i]));
        worst = std::max(worst, d);
        total += d;
    }
    EXPECT_LE(worst, 8);
    EXPECT_LE(total / double(count), 0.5);
    stbi_image_free(got);
    stbi_image_free(want);
}
