// meshreference.h - what torvik's picture tests work out on the CPU: where
// the show's mesh lies under each pixel and the colour that the colour pass
// owes that pixel, from the mesh file, the shading image's own definition
// (tools/torvik_pentagon.h) and the host's noise. Shared by the white-box
// tests and the tests of the loaded plug-in.
#pragma once

#include "glfixture.h"
#include "mesh.h"

#include <string>
#include <vector>

// The palettes as the effect defines them.
extern const vec3 palettes[4][5];

// The camera presets as their figures give them (five significant digits).
extern const mat4 cm1, cm2, cm3;

// Pixel centres of the test host's output in normalised device coordinates,
// and back.
vec2 pixelndc(int x, int y);
ivec2 ndcpixel(vec2 ndc);

// The colour target keeps six significant bits of red and green and five of
// blue, and llvmpipe rounds toward zero: one step of each is allowed, and
// the fraction `extra` of the value on top.
void expectcolour(vec4 got, vec3 want, const std::string& where, float extra = 0.0f);
bool nearcolour(vec4 got, vec3 want, float extra = 0.0f);

// The dither's texel offset in a frame: the products truncated; past the int
// range (from frame 3,680,146 for y) first reduced modulo 1024.
ivec2 ditheroffset(int frame);

// The red channel of a 1024 by 1024 RGBA8 texture, rows as the GPU holds them.
std::vector<float> texturered(GLuint tex);

// The shading image's red where the program samples it at `uv`: texels of
// the image's definition, the file's top row at t = 1, bilinear, repeating.
float shadingat(vec2 uv);

// The nearest front-facing triangle of a mesh under a point of the screen.
struct meshhit_t {
    vec3 pos;   // in the mesh's own space
    vec3 nor;   // as stored (the mesh's normals are flat)
    vec2 uv;    // interpolated like the vertex stage's output
    int tri;    // first record of the triangle
};

// The loader's triangles of a mesh whose corners carry positions, normals
// and texture coordinates, each record's texture coordinate taken from the
// file's own.
class meshreference_t {
  public:
    explicit meshreference_t(const char* file = "data/dodecahedron.obj");
    bool hit(const mat4& clipfromlocal, vec2 ndc, meshhit_t* out) const;
    // The colour pass's output over a hit: 4 * cv * palette blend + 0.1 * noise.
    static vec3 colour(const meshhit_t& h, const mat4& worldfromlocal, int palette, float noise);

    std::vector<meshloader_t::packetvert_t> tris;
};

// Every pixel of the test output against the reference, for the colour
// target drawn with these matrices, palette, frame counter and noise. Pixels
// next to a face edge or the silhouette are left out. Counts the pixels
// judged inside and outside the mesh.
struct colourcheck_t {
    int inside = 0, outside = 0, wrong = 0;
};
colourcheck_t checkcolour(const pixels_t& px, const meshreference_t& mesh, const mat4& clipfromlocal,
                          const mat4& worldfromlocal, int palette, int frame, const std::vector<float>& noise,
                          float extra);
