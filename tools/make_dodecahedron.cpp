// make_dodecahedron.cpp - writes data/dodecahedron.obj: a regular
// dodecahedron of circumradius 1 centred on the origin, as one object of
// twelve pentagonal faces with flat normals and texture coordinates.
//
//   make_dodecahedron OUT.obj
//
// Every face carries the same texture pentagon, so data/curvature2.jpg
// (tools/make_curvature.cpp) shades each face alike. Faces wind
// counter-clockwise seen from outside, the front faces of OpenGL's default.
// The output depends only on this file: the same bytes on every run.
#include "torvik_pentagon.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

struct v3 {
    double x, y, z;
};
v3 operator+(v3 a, v3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
v3 operator-(v3 a, v3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
v3 operator*(v3 a, double s) { return {a.x * s, a.y * s, a.z * s}; }
double dot(v3 a, v3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
v3 cross(v3 a, v3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
v3 normalize(v3 a) { return a * (1.0 / std::sqrt(dot(a, a))); }

// Prints -0.000000 as 0.000000, so that the text does not hinge on the sign
// of a rounding error.
double tidy(double v) { return std::fabs(v) < 5e-7 ? 0.0 : v; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: make_dodecahedron OUT.obj\n");
        return 2;
    }
    const double phi = (1.0 + std::sqrt(5.0)) / 2.0;
    const double inv = 1.0 / phi;

    // The twenty corners: the cube (+-1, +-1, +-1) and three golden
    // rectangles; all lie at distance sqrt(3), scaled down to 1 below.
    std::vector<v3> verts;
    for (int i = 0; i < 8; i++) verts.push_back({i & 4 ? -1.0 : 1.0, i & 2 ? -1.0 : 1.0, i & 1 ? -1.0 : 1.0});
    for (int i = 0; i < 4; i++) {
        const double a = i & 2 ? -inv : inv, b = i & 1 ? -phi : phi;
        verts.push_back({0.0, a, b});
        verts.push_back({a, b, 0.0});
        verts.push_back({b, 0.0, a});
    }
    for (v3& v : verts) v = v * (1.0 / std::sqrt(3.0));

    // The twelve face normals point at the corners of the dual icosahedron,
    // (0, +-phi, +-1) and its cyclic permutations.
    std::vector<v3> normals;
    for (int i = 0; i < 4; i++) {
        const double a = i & 2 ? -1.0 : 1.0, b = i & 1 ? -phi : phi;
        normals.push_back(normalize({0.0, b, a}));
        normals.push_back(normalize({b, a, 0.0}));
        normals.push_back(normalize({a, 0.0, b}));
    }

    // A face is the five corners nearest to its normal, ordered
    // counter-clockwise about it, starting from the corner that sits
    // highest (largest y, then largest x, then largest z) so that the
    // order does not hinge on rounding.
    std::vector<std::array<int, 5>> faces;
    for (const v3& n : normals) {
        std::vector<int> idx(verts.size());
        for (size_t i = 0; i < idx.size(); i++) idx[i] = int(i);
        std::sort(idx.begin(), idx.end(), [&](int a, int b) {
            const double da = dot(verts[a], n), db = dot(verts[b], n);
            return da != db ? da > db : a < b;
        });
        // A face's five corners lie in one plane; the sixth nearest does not.
        const double plane = dot(verts[idx[0]], n);
        if (std::fabs(dot(verts[idx[4]], n) - plane) > 1e-9 || plane - dot(verts[idx[5]], n) < 0.1) {
            fprintf(stderr, "make_dodecahedron: face corners do not match the normals\n");
            return 1;
        }
        idx.resize(5);
        v3 centre = {0, 0, 0};
        for (int i : idx) centre = centre + verts[i] * 0.2;
        const v3 helper = std::fabs(n.y) < 0.9 ? v3{0, 1, 0} : v3{1, 0, 0};
        const v3 e1 = normalize(cross(helper, n));
        const v3 e2 = cross(n, e1);
        auto angle = [&](int i) {
            const v3 d = verts[i] - centre;
            return std::atan2(dot(d, e2), dot(d, e1));
        };
        std::sort(idx.begin(), idx.end(), [&](int a, int b) { return angle(a) < angle(b); });
        auto higher = [&](int a, int b) {
            const v3 &p = verts[a], &q = verts[b];
            if (std::fabs(p.y - q.y) > 1e-9) return p.y > q.y;
            if (std::fabs(p.x - q.x) > 1e-9) return p.x > q.x;
            return p.z > q.z;
        };
        const int top = int(std::min_element(idx.begin(), idx.end(), higher) - idx.begin());
        std::rotate(idx.begin(), idx.begin() + top, idx.end());
        faces.push_back({idx[0], idx[1], idx[2], idx[3], idx[4]});
    }

    FILE* f = fopen(argv[1], "wb");
    if (!f) {
        perror(argv[1]);
        return 1;
    }
    fprintf(f, "# Regular dodecahedron, circumradius 1, made by tools/make_dodecahedron.cpp\n");
    fprintf(f, "o dodecahedron\n");
    for (const v3& v : verts) fprintf(f, "v %.6f %.6f %.6f\n", tidy(v.x), tidy(v.y), tidy(v.z));
    for (int k = 0; k < 5; k++) {
        const pentagon_uv_t uv = pentagon_corner(k);
        fprintf(f, "vt %.6f %.6f\n", tidy(uv.s), tidy(uv.t));
    }
    for (const v3& n : normals) fprintf(f, "vn %.6f %.6f %.6f\n", tidy(n.x), tidy(n.y), tidy(n.z));
    for (size_t i = 0; i < faces.size(); i++) {
        fprintf(f, "f");
        for (int k = 0; k < 5; k++) fprintf(f, " %d/%d/%d", faces[i][k] + 1, k + 1, int(i) + 1);
        fprintf(f, "\n");
    }
    return fclose(f) == 0 ? 0 : 1;
}
