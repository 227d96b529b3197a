// picture_test.cpp - the colour and velocity targets read back as floats.
//
// Index
//   ---- test meshes ----, ---- shading inputs ----, ---- frames and projections ----
//   ---- colour ----     palette steps, full shading, the image's gamma, dither,
//                        depth test and culling
//   ---- velocity ----   a moved quad, the turning dodecahedron (ray cast),
//                        the first frame
//
// Most cases draw small test meshes in place of the dodecahedron: quads
// facing the camera whose stored normals pick the palette step, seen by the
// far camera (dode.cam 2) without a turn, so that every figure below follows
// from the projection alone. The shading image and the noise are filled
// with known values where a case needs them.
#include "meshreference.h"
#include "scratch.h"
#include "torvik_internal.h"

#include <unistd.h>
#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>

namespace {

// ---- test meshes ----

// A quad in the plane z facing +z (the camera), counter-clockwise unless
// `backfacing`, with one stored normal for all four corners.
struct testquad_t {
    vec2 lo, hi;
    float z;
    vec3 normal;
    bool backfacing = false;
};

std::string objtext(const std::vector<testquad_t>& quads) {
    std::string s = "vt 0.5 0.5\n";
    char line[512];
    int n = 0;
    for (const testquad_t& q : quads) {
        snprintf(line, sizeof line, "v %.9g %.9g %.9g\nv %.9g %.9g %.9g\nv %.9g %.9g %.9g\nv %.9g %.9g %.9g\n", q.lo.x,
                 q.lo.y, q.z, q.hi.x, q.lo.y, q.z, q.hi.x, q.hi.y, q.z, q.lo.x, q.hi.y, q.z);
        s += line;
        snprintf(line, sizeof line, "vn %.9g %.9g %.9g\n", q.normal.x, q.normal.y, q.normal.z);
        s += line;
        n++;
        const int b = 4 * (n - 1);
        if (q.backfacing)
            snprintf(line, sizeof line, "f %d/1/%d %d/1/%d %d/1/%d %d/1/%d\n", b + 4, n, b + 3, n, b + 2, n, b + 1, n);
        else
            snprintf(line, sizeof line, "f %d/1/%d %d/1/%d %d/1/%d %d/1/%d\n", b + 1, n, b + 2, n, b + 3, n, b + 4, n);
        s += line;
    }
    return s;
}

// Puts a mesh in place of the dodecahedron for the life of the object.
class scene_t {
  public:
    explicit scene_t(const std::vector<testquad_t>& quads) {
        const scratch_t scratch("torvik-scene");
        const std::string path = scratch / "scene.obj";
        std::ofstream(path) << objtext(quads);
        meshloader_t loader;
        loader.guffinit(path.c_str());
        unlink(path.c_str());
        m_vao = loader.getvao(&m_count);
        m_vbo = loader.m_packetvbo;
        std::swap(dodek_vao, m_vao);
        std::swap(dodek_count, m_count);
    }
    ~scene_t() {
        std::swap(dodek_vao, m_vao);
        std::swap(dodek_count, m_count);
        glDeleteVertexArrays(1, &m_vao);
        glDeleteBuffers(1, &m_vbo);
    }

  private:
    GLuint m_vao = 0, m_vbo = 0;
    int32_t m_count = 0;
};

// ---- shading inputs ----

void filltexture(texture_t& tex, uint8_t red) {
    const uint8_t rgba[4] = {red, red, red, 255};
    glClearTexImage(tex.m_tex, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
}

// ---- frames and projections ----

void renderframe(int frame) {
    g_frame = frame;
    run(&torvikinstance());
    gr2.execute();
    ombrel::g_executor.execute();
}

// Where the far camera (eye at z = 100 looking down -z) puts a world point.
vec2 farcamera(vec3 p) {
    const float t = std::tan(0.25f), aspect = float(test_width) / float(test_height), d = 100 - p.z;
    return vec2(p.x / (aspect * t * d), p.y / (t * d));
}

class TorvikPicture : public torvikfixture {
  protected:
    void SetUp() override {
        torvikfixture::SetUp();
        globals.setf("dode.cam", 2.0f);
        globals.setf("dode.ang", 0.0f);
    }
    void TearDown() override {
        // Back to the plug-in's own shading image and noise.
        textures[0].gen_fromfile("data/curvature2.jpg", false);
        textures[1].gen_noise(ivec2(1024, 1024));
    }
};

}  // namespace

// ---- colour ----

TEST_F(TorvikPicture, PaletteStepsFollowTheNormalAndTheKey) {
    // Normal y and where it lands on the palette: grad[a] blended toward
    // grad[b] by w.
    struct step_t {
        float ny;
        int a, b;
        float w;
    };
    const step_t steps[] = {{1.0f, 0, 0, 0}, {0.75f, 1, 1, 0}, {0.5f, 2, 2, 0},
                            {0.125f, 3, 4, 0.5f}, {0.0f, 3, 3, 0}, {-1.0f, 3, 3, 0}};
    std::vector<testquad_t> quads;
    for (int i = 0; i < 6; i++) {
        const float cx = -37.5f + 15.0f * i;
        quads.push_back({vec2(cx - 6, -8), vec2(cx + 6, 8), 0.0f, vec3(0, steps[i].ny, 0)});
    }
    scene_t scene(quads);
    filltexture(textures[0], 255);  // r = 1
    filltexture(textures[1], 0);    // n = 0

    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct {
        float grad;
        int palette;
    } keys[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {2.9f, 2}, {-0.5f, 0}, {3.99f, 3},
                // Outside the four palettes: palette 0.
                {4, 0}, {-1, 0}, {100, 0}, {nan, 0}, {1e20f, 0}};
    for (const auto& k : keys) {
        SCOPED_TRACE(testing::Message() << "dode.grad " << k.grad);
        globals.setf("dode.grad", k.grad);
        renderframe(0);
        const pixels_t px = readback("color");
        ASSERT_EQ(px.size, ivec2(test_width, test_height));
        for (int i = 0; i < 6; i++) {
            const step_t& s = steps[i];
            const vec3 want = 4.0f * glm::mix(palettes[k.palette][s.a], palettes[k.palette][s.b], s.w);
            const ivec2 c = ndcpixel(farcamera(vec3(quads[i].lo + quads[i].hi, 0) * 0.5f));
            for (int dy = -1; dy <= 1; dy++)
                for (int dx = -1; dx <= 1; dx++)
                    expectcolour(px.at(c.x + dx, c.y + dy), want, "normal y " + std::to_string(s.ny));
        }
    }
}

// The palette is the one the key names when the passes run, not when the
// frame was recorded.
TEST_F(TorvikPicture, PaletteFollowsTheKeyAsThePassesRun) {
    scene_t scene({{vec2(-20, -10), vec2(20, 10), 0.0f, vec3(0, 1, 0)}});
    filltexture(textures[0], 255);
    filltexture(textures[1], 0);
    globals.setf("dode.grad", 0.0f);
    run(&torvikinstance());
    gr2.execute();
    globals.setf("dode.grad", 2.0f);
    ombrel::g_executor.execute();
    expectcolour(readback("color").at(test_width / 2, test_height / 2), 4.0f * palettes[2][0], "centre");
}

TEST_F(TorvikPicture, UpwardSurfaceWithFullShadingAndNoNoise) {
    scene_t scene({{vec2(-20, -10), vec2(20, 10), 0.0f, vec3(0, 1, 0)}});
    filltexture(textures[0], 255);
    filltexture(textures[1], 0);
    renderframe(5);
    const pixels_t px = readback("color");
    expectcolour(px.at(test_width / 2, test_height / 2), vec3(2.164f, 0.264f, 1.396f), "centre");
}

TEST_F(TorvikPicture, ShadingImageDarkensThroughItsGamma) {
    // cv = (r^(1/2.2))^2 scales the blend.
    scene_t scene({{vec2(-20, -10), vec2(20, 10), 0.0f, vec3(0, 1, 0)}});
    filltexture(textures[1], 0);
    for (int red : {0, 64, 128, 200}) {
        SCOPED_TRACE(red);
        filltexture(textures[0], uint8_t(red));
        renderframe(0);
        const float cv = std::pow(std::pow(red / 255.0f, 1 / 2.2f), 2.0f);
        expectcolour(readback("color").at(test_width / 2, test_height / 2), 4.0f * cv * palettes[0][0], "centre");
    }
}

TEST_F(TorvikPicture, DitherReadsTheNoiseAtAPerFrameOffset) {
    // With r = 0 only the dither is left: 0.1 * n in every channel, n read at
    // the pixel plus the frame's offset, wrapped onto the texture.
    scene_t scene({{vec2(-60, -40), vec2(60, 40), 0.0f, vec3(0, 1, 0)}});
    filltexture(textures[0], 0);
    const std::vector<float> noise = texturered(textures[1].m_tex);

    struct {
        int frame;
        ivec2 off;  // where given by hand; (-1, -1): from ditheroffset
    } frames[] = {{0, {0, 0}},         {1, {499, 583}},     {2, {998, 1167}},    {3, {1497, 1750}},
                  {1000, {-1, -1}},    {3680145, {-1, -1}}, {3680146, {-1, -1}}, {4301387, {-1, -1}},
                  {16777216, {-1, -1}}, {2147483647, {-1, -1}}};
    for (const auto& f : frames) {
        SCOPED_TRACE(testing::Message() << "frame " << f.frame);
        const ivec2 off = f.off.x >= 0 ? f.off : ditheroffset(f.frame);
        renderframe(f.frame);
        const pixels_t px = readback("color");
        int wrong = 0;
        for (int y = 0; y < test_height; y++)
            for (int x = 0; x < test_width; x++) {
                const float n = noise[size_t(((y + off.y) & 1023) * 1024 + ((x + off.x) & 1023))];
                const vec4 got = px.at(x, y);
                for (int i = 0; i < 3; i++)
                    if (std::fabs(got[i] - 0.1f * n) > 2e-3f) wrong++;
            }
        EXPECT_EQ(wrong, 0);
    }
    // The example pixel: frame 2, column 10, row 20 reads texel (1008, 163).
    renderframe(2);
    EXPECT_NEAR(readback("color").at(10, 20).r, 0.1f * noise[163 * 1024 + 1008], 1e-3f);
}

TEST_F(TorvikPicture, DepthTestAndCullingDecideWhatShows) {
    // A near quad drawn first hides the far one where they overlap; a quad
    // wound the other way faces away and is culled; the rest is not written.
    const testquad_t nearquad = {vec2(-20, -10), vec2(0, 10), 10.0f, vec3(0, 1, 0)};
    const testquad_t farquad = {vec2(-10, -10), vec2(10, 10), 0.0f, vec3(0, 0, 1)};
    const testquad_t away = {vec2(20, -10), vec2(30, 10), 0.0f, vec3(0, 1, 0), true};
    scene_t scene({nearquad, farquad, away});
    filltexture(textures[0], 255);
    filltexture(textures[1], 0);
    renderframe(0);
    const pixels_t colour = readback("color");
    const pixels_t velocity = readback("velocity");

    const vec3 up = 4.0f * palettes[0][0], side = 4.0f * palettes[0][3];
    auto at = [&](vec3 p) { return colour.at(ndcpixel(farcamera(p)).x, ndcpixel(farcamera(p)).y); };
    expectcolour(at(vec3(-5, 0, 10)), up, "overlap");
    expectcolour(at(vec3(-15, 0, 10)), up, "near only");
    expectcolour(at(vec3(5, 0, 0)), side, "far only");
    EXPECT_EQ(at(vec3(25, 0, 0)), vec4(0, 0, 0, 1)) << "back-facing quad";
    // Outside every quad neither target is written: the host's clear stays.
    for (vec2 corner : {vec2(0, 0), vec2(test_width - 1, test_height - 1), vec2(0, test_height - 1)}) {
        EXPECT_EQ(colour.at(int(corner.x), int(corner.y)), vec4(0, 0, 0, 1));
        EXPECT_EQ(velocity.at(int(corner.x), int(corner.y)), vec4(0, 0, 0, 1));
    }
}

// The show's mesh with its own shading image and noise: the image's
// pentagon must meet the faces' texture pentagon, so the edges glow and the
// interiors stay flat. An image upside down or mirrored against the
// texture-coordinate flip puts the bright band inside the faces.
TEST_F(TorvikPicture, RealMeshShadedWithItsImageAndNoise) {
    TearDown();  // the plug-in's own image and noise
    const meshreference_t mesh;
    const std::vector<float> noise = texturered(textures[1].m_tex);
    struct {
        float cam, ang, z;
        int frame;
    } views[] = {{0.0f, 0.6f, 0.0f, 7}, {1.0f, 2.2f, 2.5f, 2}, {0.0f, 4.0f, 3.0f, 0}};
    for (const auto& v : views) {
        SCOPED_TRACE(testing::Message() << "dode.cam " << v.cam << ", dode.ang " << v.ang << ", dode.z " << v.z);
        globals.setf("dode.cam", v.cam);
        globals.setf("dode.ang", v.ang);
        globals.setf("dode.z", v.z);
        renderframe(v.frame);
        // The image's texels carry the JPEG's rounding: 3% of the value.
        const colourcheck_t c =
            checkcolour(readback("color"), mesh, mat_clipfromlocal, mat_worldfromlocal, 0, v.frame, noise, 0.03f);
        EXPECT_EQ(c.wrong, 0);
        EXPECT_GT(c.inside, 1000);
    }
}

// ---- velocity ----

TEST_F(TorvikPicture, MovedMeshWritesCurrentMinusPreviousPosition) {
    // One quad of 8 by 8 units seen face on: every point moves alike.
    scene_t scene({{vec2(-4, -4), vec2(4, 4), 0.0f, vec3(0, 1, 0)}});
    const vec2 unit = farcamera(vec3(1, 1, 0));  // NDC per world unit at z = 0
    struct {
        vec2 from, to;  // NDC of the quad's centre
    } moves[] = {{{-0.5f, 0}, {0.25f, 0}}, {{0, 0.1f}, {0, -0.2f}}, {{0.2f, -0.1f}, {-0.1f, 0.15f}}, {{0, 0}, {0, 0}}};
    for (const auto& m : moves) {
        SCOPED_TRACE(testing::Message() << m.from.x << "," << m.from.y << " -> " << m.to.x << "," << m.to.y);
        globals.setf("dode.x", m.from.x / unit.x);
        globals.setf("dode.y", m.from.y / unit.y);
        renderframe(0);
        globals.setf("dode.x", m.to.x / unit.x);
        globals.setf("dode.y", m.to.y / unit.y);
        renderframe(1);
        const pixels_t px = readback("velocity");
        const vec2 want = m.to - m.from;
        const vec2 half = 4.0f * unit;
        int covered = 0;
        for (int y = 0; y < test_height; y++)
            for (int x = 0; x < test_width; x++) {
                const vec2 d = glm::abs(pixelndc(x, y) - m.to);
                const vec4 got = px.at(x, y);
                if (d.x < half.x - 0.03f && d.y < half.y - 0.05f) {
                    covered++;
                    EXPECT_NEAR(got.x, want.x, 1e-3f) << x << "," << y;
                    EXPECT_NEAR(got.y, want.y, 1e-3f) << x << "," << y;
                } else if (d.x > half.x + 0.03f || d.y > half.y + 0.05f) {
                    EXPECT_EQ(got, vec4(0, 0, 0, 1)) << x << "," << y;
                }
            }
        EXPECT_GT(covered, 50);
    }
}

namespace {

// Compares the velocity target with a ray cast of every pixel. Pixels next
// to the silhouette are left out: there coverage hinges on rasterisation.
void expectvelocity(const meshreference_t& mesh, const mat4& now, const mat4& prev) {
    const pixels_t px = readback("velocity");
    std::vector<int> hits(size_t(test_width) * test_height);
    std::vector<meshhit_t> points(hits.size());
    for (int y = 0; y < test_height; y++)
        for (int x = 0; x < test_width; x++)
            hits[size_t(y * test_width + x)] = mesh.hit(now, pixelndc(x, y), &points[size_t(y * test_width + x)]);
    int inside = 0, outside = 0, wrong = 0;
    for (int y = 1; y < test_height - 1; y++)
        for (int x = 1; x < test_width - 1; x++) {
            int around = 0;
            for (int dy = -1; dy <= 1; dy++)
                for (int dx = -1; dx <= 1; dx++) around += hits[size_t((y + dy) * test_width + x + dx)];
            const vec4 got = px.at(x, y);
            if (around == 9) {
                inside++;
                const vec4 before = prev * vec4(points[size_t(y * test_width + x)].pos, 1);
                const vec2 want = pixelndc(x, y) - vec2(before) / before.w;
                if (glm::any(glm::greaterThan(glm::abs(vec2(got) - want), vec2(2e-3f) + 2e-3f * glm::abs(want)))) {
                    if (wrong++ < 5)
                        ADD_FAILURE() << x << "," << y << ": " << got.x << "," << got.y << " want " << want.x << ","
                                      << want.y;
                }
            } else if (around == 0) {
                outside++;
                if (got != vec4(0, 0, 0, 1) && wrong++ < 5) ADD_FAILURE() << x << "," << y << " written outside";
            }
        }
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(inside, 500);
    EXPECT_GT(outside, 500);
}

}  // namespace

TEST_F(TorvikPicture, TurningMeshWritesItsScreenMotion) {
    const meshreference_t mesh;
    globals.setf("dode.cam", 0.0f);
    globals.setf("dode.ang", 0.3f);
    renderframe(0);
    const mat4 before = mat_clipfromlocal;
    globals.setf("dode.ang", 0.35f);
    globals.setf("dode.x", 0.1f);
    renderframe(1);
    expectvelocity(mesh, mat_clipfromlocal, before);

    // Nothing moved since: zero wherever the mesh covers.
    renderframe(2);
    expectvelocity(mesh, mat_clipfromlocal, mat_clipfromlocal);
}

TEST_F(TorvikPicture, FirstFrameComparesWithTheIdentity) {
    // As the library starts, the previous product is the identity: the
    // velocity is the position on screen minus the local x and y.
    const meshreference_t mesh;
    globals.setf("dode.cam", 1.0f);
    globals.setf("dode.ang", 0.7f);
    mat_clipfromlocal = mat4(1);
    renderframe(0);
    EXPECT_EQ(mat_clipfromlocal_prev, mat4(1));
    expectvelocity(mesh, mat_clipfromlocal, mat4(1));
}
