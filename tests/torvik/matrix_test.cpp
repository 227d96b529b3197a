// matrix_test.cpp - makematrix and mouselook_makematrix against the figures
// of the camera presets, the projection and the placement.
#include "meshreference.h"
#include "torvik_internal.h"

#include <cmath>
#include <limits>

namespace {

// Columns as written out: five significant digits.
void expectcolumns(const mat4& m, const mat4& cols, float tol = 2e-5f) {
    // Both matrices are indexed column first, then row, as glm stores them. The tolerance is an
    // absolute floor for entries near zero plus a relative share for large ones: for -4.8858 it is
    // 2e-5 + 2.4e-4, enough to cover the rounding of the fifth digit.
    for (int c = 0; c < 4; c++)
        for (int r = 0; r < 4; r++)
            EXPECT_NEAR(m[c][r], cols[c][r], tol + 5e-5f * std::fabs(cols[c][r])) << "column " << c << " row " << r;
}

class TorvikMatrix : public torvikfixture {};

}  // namespace

// ---- camera presets ----

TEST_F(TorvikMatrix, CameraPresetFollowsTheTruncatedKey) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Truncation goes toward zero, so -0.5 becomes 0, and a whole part other than 1 or 2 expects
    // cm1. NaN, the infinities and values from 2147483648 (2^31) up do not fit an int, and C++
    // leaves that conversion undefined, so they need rows of their own.
    struct {
        float cam;
        const mat4* expected;
    } cases[] = {
        {0.0f, &cm1}, {0.99f, &cm1}, {1.0f, &cm2}, {1.99f, &cm2}, {2.0f, &cm3},   {2.5f, &cm3},
        {3.0f, &cm1}, {-1.5f, &cm1}, {-0.5f, &cm1}, {nan, &cm1},  {inf, &cm1},    {-inf, &cm1},
        {1e10f, &cm1}, {-3e9f, &cm1}, {2147483648.0f, &cm1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cam);
        globals.setf("dode.cam", c.cam);
        // The preset is checked twice: as the function's return value, then as the view matrix
        // that makematrix leaves in the global.
        expectcolumns(mouselook_makematrix(), *c.expected);
        makematrix();
        expectcolumns(mat_viewfromworld, *c.expected);
    }
}

// ---- projection ----

TEST_F(TorvikMatrix, ProjectionFollowsTheAspect) {
    g_aspect = vec2(16, 9);
    makematrix();
    // A reference, so it reads the global itself. [1][1] is 1 / tan(0.25) and [0][0] is that times
    // 9/16: 3.916317 * 0.5625 = 2.20293. The -1 in [2][3] makes clip w the distance in front of
    // the eye.
    const mat4& p = mat_clipfromview;
    for (int c = 0; c < 4; c++)
        for (int r = 0; r < 4; r++) {
            SCOPED_TRACE(testing::Message() << "[" << c << "][" << r << "]");
            if (c == 0 && r == 0) EXPECT_NEAR(p[c][r], 2.202929f, 2e-6f);
            else if (c == 1 && r == 1) EXPECT_NEAR(p[c][r], 3.916317f, 2e-6f);
            else if (c == 2 && r == 2) EXPECT_NEAR(p[c][r], -1.000167f, 1e-6f);
            else if (c == 2 && r == 3) EXPECT_EQ(p[c][r], -1.0f);
            else if (c == 3 && r == 2) EXPECT_NEAR(p[c][r], -2.000167f, 1e-6f);
            else EXPECT_EQ(p[c][r], 0.0f);
        }
    // Only the quotient of the components counts.
    g_aspect = vec2(32, 18);
    makematrix();
    EXPECT_NEAR(mat_clipfromview[0][0], 2.202929f, 2e-6f);
}

// ---- placement ----

TEST_F(TorvikMatrix, PlacementWithoutTurnIsAPureTranslation) {
    globals.setf("dode.ang", 0.0f);
    globals.setf("dode.x", 1.5f);
    globals.setf("dode.y", -2.0f);
    globals.setf("dode.z", 3.25f);
    makematrix();
    expectcolumns(mat_worldfromlocal, {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {1.5f, -2.0f, 3.25f, 1}}, 1e-7f);
}

TEST_F(TorvikMatrix, PlacementTurnsByTheThreeRates) {
    globals.setf("dode.ang", 1.0f);
    makematrix();
    // The fourth column must stay (0, 0, 0, 1), which shows that the turn is about the mesh's own
    // origin.
    expectcolumns(mat_worldfromlocal, {{-0.85387f, 0.049177f, -0.51816f, 0},
                                       {-0.51875f, 0.00079692f, 0.85493f, 0},
                                       {0.042456f, 0.99879f, 0.02483f, 0},
                                       {0, 0, 0, 1}});
    // The translation comes after the turn: it moves the turned mesh.
    globals.setf("dode.x", 4.0f);
    makematrix();
    EXPECT_NEAR(mat_worldfromlocal[0][0], -0.85387f, 5e-5f);
    // Were the translation turned as well, this column would be 4 times the first one, about
    // (-3.415, 0.197, -2.073).
    EXPECT_EQ(mat_worldfromlocal[3], vec4(4, 0, 0, 1));
}

TEST_F(TorvikMatrix, ClipFromLocalIsTheProductOfAllThree) {
    globals.setf("dode.cam", 2.0f);
    globals.setf("dode.ang", 0.5f);
    globals.setf("dode.x", 1.0f);
    globals.setf("dode.y", 2.0f);
    globals.setf("dode.z", 3.0f);
    g_aspect = vec2(4, 3);
    makematrix();
    // The last column is where the local origin lands, so the turn drops out. Preset 2 puts (1, 2,
    // 3) at view z = 3 - 100 = -97, hence w = 97; y is 2 * 3.9163 = 7.8326 and x is 3.9163 * 3/4 =
    // 2.9372.
    const vec4 last = mat_clipfromlocal[3];
    EXPECT_NEAR(last.x, 2.9372f, 2e-4f);
    EXPECT_NEAR(last.y, 7.8326f, 4e-4f);
    EXPECT_NEAR(last.z, 95.016f, 5e-3f);
    EXPECT_NEAR(last.w, 97.0f, 5e-4f);
}

// ---- key reads ----

TEST_F(TorvikMatrix, KeysAreReadInOrderOnEveryCall) {
    keyreads_t reads;
    const std::vector<std::string> once = {"dode.ang", "dode.cam", "dode.x", "dode.y", "dode.z"};
    // The second pass expects the same five names again, so a key value cached from the first call
    // would fail here.
    for (int call = 0; call < 2; call++) {
        SCOPED_TRACE(call);
        makematrix();
        EXPECT_EQ(reads.take(), once);
    }
}

// ---- previous frame ----

TEST_F(TorvikMatrix, PreviousProductLagsOneCall) {
    // As the library starts: every matrix the identity.
    mat_clipfromview = mat_viewfromworld = mat_worldfromlocal = mat_clipfromlocal = mat_clipfromlocal_prev = mat4(1);
    globals.setf("dode.ang", 0.25f);
    makematrix();
    EXPECT_EQ(mat_clipfromlocal_prev, mat4(1));
    EXPECT_NE(mat_clipfromlocal, mat4(1));
    // A copy, because the later calls overwrite the global.
    const mat4 firstproduct = mat_clipfromlocal;

    makematrix();  // nothing changed
    EXPECT_EQ(mat_clipfromlocal_prev, mat_clipfromlocal);

    globals.setf("dode.ang", 0.5f);  // keys are read on every call
    makematrix();
    // The second call gave the same product as the first, so the previous matrix still equals the
    // saved copy although two calls have passed.
    EXPECT_EQ(mat_clipfromlocal_prev, firstproduct);
    EXPECT_NE(mat_clipfromlocal, firstproduct);
}
