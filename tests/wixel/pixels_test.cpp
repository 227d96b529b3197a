// The rendered "wixel", read back from the real context and compared with a
// CPU projection of the lattice through both cameras.
#include "gridtest.h"

#include <algorithm>

namespace {

const vec3 clearcolour(0.02f, 0.02f, 0.08f);

// One step of the target's R11F_G11F_B10F at value v: 6 mantissa bits for
// red and green, 5 for blue.
float formatstep(float v, int channel) {
    return std::exp2(std::floor(std::log2(std::max(v, 1e-6f))) - (channel == 2 ? 5.0f : 6.0f));
}

// The clear colour as the target stores it: within a step of the value asked for.
vec3 storedclear(const pixels_t& px, int x, int y) {
    const vec3 c = vec3(px.at(x, y));
    for (int ch = 0; ch < 3; ch++) EXPECT_NEAR(c[ch], clearcolour[ch], formatstep(clearcolour[ch], ch)) << x << "," << y;
    return c;
}

struct projected_t {
    glm::dvec2 window;  // pixel coordinates, y up
    vec3 colour;
};

// The lattice points that the viewer sees, from the frustum's geometry and
// the viewer camera in double precision. Far from the origin and the marker,
// so only the face and interior rules apply.
std::vector<projected_t> projectlattice(double zpos, glm::dvec3 eye, glm::dvec3 target, ivec2 size) {
    const glm::dmat4 clipfromworld =
        glm::perspective(0.5, double(g_aspect.x) / double(g_aspect.y), 0.1, 6000.0) *
        glm::lookAt(eye, target, glm::dvec3(0, 1, 0));
    std::vector<projected_t> seen;
    for (int k = 0; k < 64; k++)
        for (int j = 0; j < 64; j++)
            for (int i = 0; i < 64; i++) {
                glm::dvec4 clip = clipfromworld * glm::dvec4(latticepoint(i, j, k, zpos), 1.0);
                if (clip.w <= 0) continue;
                const glm::dvec3 ndc = glm::dvec3(clip) / clip.w;
                if (std::fabs(ndc.x) > 1 || std::fabs(ndc.y) > 1 || std::fabs(ndc.z) > 1) continue;
                const bool onface = i == 0 || i == 63 || j == 0 || j == 63;
                seen.push_back({(glm::dvec2(ndc) * 0.5 + 0.5) * glm::dvec2(size),
                                onface ? vec3(0.14f, 0.49f, 0.07f) : vec3(0.006f, 0.021f, 0.003f)});
            }
    return seen;
}

class WixelPixels : public ::testing::Test {
  protected:
    void SetUp() override { resetwixel(); }
    void TearDown() override { ombrel::g_executor.discard(); }
};

}  // namespace

// The viewer stands inside the frustum just before its far face, looking at
// its top right corner: only layer 63 lies in front of it, as a sparse grid
// of points 17 pixels apart with the x = 63 and y = 63 edges among them.
TEST_F(WixelPixels, LitPointsMatchACpuProjectionOfTheLattice) {
    const vec3 eye(14.0f, 14.5f, -50.0f), target(14.0f, 14.5f, -55.0f);
    resetwixel(5.0f, eye, target);
    drawgrid();
    ombrel::g_executor.execute();

    const pixels_t px = readback("wixel");
    ASSERT_EQ(px.size, ivec2(test_width, test_height));

    // Eight samples asked for; the driver's most are given and resolved in the blit.
    GLint maxsamples = 0;
    glGetIntegerv(GL_MAX_SAMPLES, &maxsamples);
    const framebuffer_t* aa = ombrel::g_executor.framebuffer("wixelAA");
    const framebuffer_t* out = ombrel::g_executor.framebuffer("wixel");
    ASSERT_TRUE(aa && out);
    EXPECT_EQ(aa->m_samples, std::min(8, int(maxsamples)));
    EXPECT_GT(aa->m_samples, 1);
    EXPECT_EQ(out->m_samples, 0);
    EXPECT_EQ(aa->m_size, px.size);
    EXPECT_EQ(out->colorformat(), GLenum(GL_R11F_G11F_B10F));
    const std::vector<projected_t> seen = projectlattice(5.0, glm::dvec3(eye), glm::dvec3(target), px.size);
    ASSERT_GE(seen.size(), 20u);

    int faces = 0;
    std::vector<bool> nearpoint(size_t(px.size.x * px.size.y), false);
    for (const projected_t& p : seen) {
        const int cx = int(std::floor(p.window.x)), cy = int(std::floor(p.window.y));
        for (int y = cy - 2; y <= cy + 2; y++)
            for (int x = cx - 2; x <= cx + 2; x++)
                if (x >= 0 && y >= 0 && x < px.size.x && y < px.size.y) nearpoint[size_t(y * px.size.x + x)] = true;
    }
    // Everywhere away from the points: the clear colour and nothing added.
    int background = 0;
    vec3 bg(-1.0f);
    for (int y = 0; y < px.size.y; y++)
        for (int x = 0; x < px.size.x; x++) {
            if (nearpoint[size_t(y * px.size.x + x)]) continue;
            if (bg.r < 0) bg = storedclear(px, x, y);
            ASSERT_EQ(vec3(px.at(x, y)), bg) << x << "," << y;
            background++;
        }
    EXPECT_GT(background, px.size.x * px.size.y / 2);

    for (const projected_t& p : seen) {
        // A point's coverage may split over its neighbours (multisampling);
        // what it adds over the clear colour sums to its own colour, give or
        // take the format's rounding of each sample and each resolved pixel.
        const int cx = int(std::floor(p.window.x)), cy = int(std::floor(p.window.y));
        if (cx < 1 || cy < 1 || cx >= px.size.x - 1 || cy >= px.size.y - 1) continue;  // partly off the target
        vec3 added(0.0f);
        for (int y = cy - 1; y <= cy + 1; y++)
            for (int x = cx - 1; x <= cx + 1; x++) added += vec3(px.at(x, y)) - bg;
        for (int c = 0; c < 3; c++)
            EXPECT_NEAR(added[c], p.colour[c], 5 * formatstep(bg[c] + p.colour[c], c) + 1e-4f)
                << "point at " << p.window.x << "," << p.window.y << " channel " << c;
        faces += p.colour.g > 0.1f;
    }
    EXPECT_GT(faces, 5);
    EXPECT_LT(faces, int(seen.size()) - 5);
}

// Whatever the stars put into the colour of "wixelAA" is cleared by the grid's
// set-up, which runs after them.
namespace {
int painted = 0;
void paintred() {
    painted++;
    glClearColor(1.0f, 0.0f, 0.0f, 0.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
}
void redstars() { gr.op_func(paintred); }
}  // namespace

TEST_F(WixelPixels, TheGridsSetupClearsWhatTheStarsDrew) {
    // The viewer looks away from the lattice: only the clear colour remains.
    resetwixel(5.0f, vec3(0.0f, 0.0f, 20.0f), vec3(0.0f, 0.0f, 40.0f));
    globals.addptr("drawstars", reinterpret_cast<void*>(&redstars));
    painted = 0;
    drawgrid();
    ombrel::g_executor.execute();
    EXPECT_EQ(painted, 1);
    const pixels_t px = readback("wixel");
    ASSERT_EQ(px.size, ivec2(test_width, test_height));
    for (ivec2 p : {ivec2(0, 0), ivec2(80, 45), ivec2(159, 89), ivec2(17, 70)}) storedclear(px, p.x, p.y);
}

// "effureso" sizes "wixel" alone: "wixelAA" keeps the output size, and the
// blit scales the whole of it into "wixel". At half the output size each
// pixel of "wixel" is the mean of a 2 x 2 block of "wixelAA".
TEST_F(WixelPixels, AResolutionBesideTheOutputSizeScalesTheWholePictureIntoWixel) {
    globals.setvec2("effureso", vec2(test_width / 2, test_height / 2));
    drawgrid();
    ombrel::g_executor.execute();
    const pixels_t aa = readback("wixelAA");
    const pixels_t px = readback("wixel");
    ASSERT_EQ(aa.size, ivec2(test_width, test_height));
    ASSERT_EQ(px.size, aa.size / 2);

    int lattice = 0, off = 0;
    for (int y = 0; y < px.size.y; y++)
        for (int x = 0; x < px.size.x; x++) {
            const vec3 mean = (vec3(aa.at(2 * x, 2 * y)) + vec3(aa.at(2 * x + 1, 2 * y)) +
                               vec3(aa.at(2 * x, 2 * y + 1)) + vec3(aa.at(2 * x + 1, 2 * y + 1))) /
                              4.0f;
            const vec3 got = vec3(px.at(x, y));
            bool near = true;
            for (int c = 0; c < 3; c++) near = near && std::fabs(got[c] - mean[c]) <= 2 * formatstep(mean[c], c) + 1e-4f;
            off += !near;
            EXPECT_TRUE(near) << x << "," << y << ": " << got.r << " " << got.g << " " << got.b << " against "
                              << mean.r << " " << mean.g << " " << mean.b;
            lattice += mean.g > 0.03f;
            if (off > 10) return;
        }
    EXPECT_GT(lattice, px.size.x * px.size.y / 8) << "the lattice is in the picture";
}
