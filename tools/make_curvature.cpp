// make_curvature.cpp - writes data/curvature2.jpg, the mesh's shading image:
// a grey curvature-style bake of one dodecahedron face. Its red channel is the
// factor that darkens the palette colour: 0.22 over the flat interior of
// the texture pentagon, rising to 1 along the five edges (curvature_shade),
// so that the dodecahedron's convex edges glow and its faces stay in the
// palette's range.
//
//   make_curvature OUT.jpg
//
// The plug-in flips the texture coordinate (uv = (s, 1 - t)) and the host
// puts the file's top row at the top of the texture, so file row y (from the
// top) holds the OBJ coordinate t = (y + 0.5) / size. The output depends
// only on this file and the JPEG writer: the same bytes on every run.
#include "torvik_pentagon.h"

#include <stb_image_write.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: make_curvature OUT.jpg\n");
        return 2;
    }
    const int size = 256;
    std::vector<uint8_t> rgb(size_t(size) * size * 3);
    for (int y = 0; y < size; y++) {
        for (int x = 0; x < size; x++) {
            const double s = (x + 0.5) / size, t = (y + 0.5) / size;
            const uint8_t g = uint8_t(std::lround(curvature_shade(s, t) * 255.0));
            uint8_t* p = &rgb[(size_t(y) * size + x) * 3];
            p[0] = p[1] = p[2] = g;
        }
    }
    if (!stbi_write_jpg(argv[1], size, size, 3, rgb.data(), 95)) {
        fprintf(stderr, "make_curvature: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
