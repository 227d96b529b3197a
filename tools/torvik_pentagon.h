// torvik_pentagon.h - the texture pentagon that the dodecahedron's faces and
// the shading image share (tools/make_dodecahedron.cpp, tools/make_curvature.cpp),
// and the image's value over it (also what torvik's picture tests expect).
#pragma once

#include <cmath>

struct pentagon_uv_t {
    double s, t;  // texture coordinate as the OBJ file writes it
};

constexpr double pentagon_radius = 0.48;  // circumradius, leaving a margin for filtering

// Corner k (0..4) counter-clockwise from the top.
inline pentagon_uv_t pentagon_corner(int k) {
    const double pi = 3.14159265358979323846;
    const double a = pi / 2 + k * 2 * pi / 5;
    return {0.5 + pentagon_radius * std::cos(a), 0.5 + pentagon_radius * std::sin(a)};
}

// Signed distance from (s, t) to the pentagon's edges: positive inside.
inline double pentagon_inside(double s, double t) {
    double d = 1e9;
    for (int k = 0; k < 5; k++) {
        const pentagon_uv_t a = pentagon_corner(k), b = pentagon_corner((k + 1) % 5);
        const double ex = b.s - a.s, et = b.t - a.t;
        const double len = std::sqrt(ex * ex + et * et);
        // Counter-clockwise corners: the inside lies to the left of each edge.
        const double side = (ex * (t - a.t) - et * (s - a.s)) / len;
        d = side < d ? side : d;
    }
    return d;
}

// The shading image's value at the OBJ texture coordinate (s, t): 0.22 over
// the flat interior of the pentagon, rising smoothly to 1 across a band of
// 0.07 along its edges. Outside the pentagon the edge value carries on, so
// linear filtering at the rim meets no dark seam.
inline double curvature_shade(double s, double t) {
    const double flat = 0.22;  // the face interior: 4 * cv is then about 1
    const double rim = 0.07;   // width of the bright edge band, in texture units
    const double d = pentagon_inside(s, t);
    const double u = d <= 0 ? 0.0 : (d >= rim ? 1.0 : d / rim);
    const double smooth = u * u * (3 - 2 * u);
    return 1.0 - (1.0 - flat) * smooth;
}
