/*
 * Works out on the CPU what a rendered frame should hold and compares the two. The constructor
 * takes triangles from the loader and replaces their texture coordinates; hit then casts a ray
 * through a pixel, and colour shades the point it finds. checkcolour runs both over the whole
 * image, adding the dither noise that ditheroffset locates. Matrices, frame number and noise must
 * be those the frame was drawn with, or the comparison means nothing.
 */
#include "meshreference.h"

#include "torvik_pentagon.h"

#include <cmath>
#include <limits>

// Indexed by palette, then by colour. The blend reads entries i and i + 1, so i may reach 3 at
// most.
const vec3 palettes[4][5] = {
    {{0.541f, 0.066f, 0.349f}, {0.768f, 0.247f, 0.329f}, {0.921f, 0.474f, 0.298f}, {0.988f, 0.717f, 0.309f},
     {0.976f, 0.972f, 0.443f}},
    {{0.416f, 0.000f, 0.184f}, {0.647f, 0.176f, 0.380f}, {0.529f, 0.075f, 0.275f}, {0.290f, 0.000f, 0.125f},
     {0.161f, 0.000f, 0.071f}},
    {{0.263f, 0.451f, 0.000f}, {0.486f, 0.702f, 0.188f}, {0.369f, 0.573f, 0.082f}, {0.180f, 0.314f, 0.000f},
     {0.102f, 0.176f, 0.000f}},
    {{0.443f, 0.482f, 0.000f}, {0.706f, 0.753f, 0.204f}, {0.573f, 0.616f, 0.090f}, {0.310f, 0.337f, 0.000f},
     {0.173f, 0.188f, 0.000f}},
};

// glm takes the figures column by column, so the last four are the translation.
const mat4 cm1(0.97719f, 0.0018325f, -0.21236f, 0, 0, 0.99996f, 0.0086289f, 0, 0.21237f, -0.0084321f, 0.97715f, 0,
               -1.0618f, 0.04216f, -4.8858f, 1);
const mat4 cm2(0.98035f, 0.0048061f, 0.19722f, 0, 0, 0.9997f, -0.024363f, 0, -0.19727f, 0.023884f, 0.98006f, 0,
               0.98637f, -0.11942f, -4.9003f, 1);
const mat4 cm3(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, -100, 1);

vec2 pixelndc(int x, int y) { return vec2((x + 0.5f) / test_width * 2 - 1, (y + 0.5f) / test_height * 2 - 1); }

// Undoes pixelndc: a pixel's centre comes back as x + 0.5, which leaves half a pixel of slack for
// rounding before the floor. Nothing is clamped, so an ndc of 1 gives test_width, one past the
// last column.
ivec2 ndcpixel(vec2 ndc) {
    return ivec2(int(std::floor((ndc.x + 1) / 2 * test_width)), int(std::floor((ndc.y + 1) / 2 * test_height)));
}

// The constant keeps a margin when the wanted value is 0. For red at 2.164 and no extra, the
// tolerance is 0.002 + 1.1 / 64 * 2.164, about 0.039.
static float colourtolerance(int channel, float want, float extra) {
    const vec3 step(1 / 64.0f, 1 / 64.0f, 1 / 32.0f);
    return 2e-3f + (1.1f * step[channel] + extra) * std::fabs(want);
}

void expectcolour(vec4 got, vec3 want, const std::string& where, float extra) {
    for (int i = 0; i < 3; i++)
        EXPECT_NEAR(got[i], want[i], colourtolerance(i, want[i], extra)) << where << " channel " << i;
}

bool nearcolour(vec4 got, vec3 want, float extra) {
    // Written as a negated <= so that a NaN in the picture counts as a mismatch; a plain > would
    // let it pass.
    for (int i = 0; i < 3; i++)
        if (!(std::fabs(got[i] - want[i]) <= colourtolerance(i, want[i], extra))) return false;
    return true;
}

ivec2 ditheroffset(int frame) {
    auto offset = [frame](float rate) {
        float p = float(frame) * rate;
        // From 2^31 on, the cast to int would be undefined. Floats of that size lie at least 256
        // apart, so the reduced offset can only be 0, 256, 512 or 768.
        if (std::fabs(p) >= 2147483648.0f) p = p - 1024.0f * std::floor(p / 1024.0f);
        return int(p);
    };
    return ivec2(offset(499.25383287532f), offset(583.53234f));
}

std::vector<float> texturered(GLuint tex) {
    std::vector<uint8_t> rgba(1024 * 1024 * 4);
    // The buffer holds exactly 1024 by 1024 RGBA bytes, so the texture's level 0 must have that
    // size.
    glGetTextureImage(tex, 0, GL_RGBA, GL_UNSIGNED_BYTE, GLsizei(rgba.size()), rgba.data());
    std::vector<float> red(1024 * 1024);
    for (size_t i = 0; i < red.size(); i++) red[i] = rgba[i * 4] / 255.0f;
    return red;
}

float shadingat(vec2 uv) {
    const int size = 256;
    // Texel (i, j) in the texture's own rows, j = 0 at t = 0: file row
    // size - 1 - j, which holds the OBJ coordinate t of that row.
    static const std::vector<float> texels = [] {
        std::vector<float> v(size_t(size) * size);
        for (int j = 0; j < size; j++)
            for (int i = 0; i < size; i++) {
                const int filerow = size - 1 - j;
                const double shade = curvature_shade((i + 0.5) / size, (filerow + 0.5) / size);
                // Rounded to a multiple of 1/255, as an 8-bit image would store it. The table is
                // built once, on the first call.
                v[size_t(j) * size + i] = float(std::lround(shade * 255.0)) / 255.0f;
            }
        return v;
    }();
    auto texel = [&](int i, int j) {
        // The % operator keeps the sign in C++, so the size is added before the second one: -1
        // becomes 255.
        i = ((i % size) + size) % size;
        j = ((j % size) + size) % size;
        return texels[size_t(j) * size + i];
    };
    // Texel centres lie at half steps. At uv.x = 0, x is -0.5, so i is -1 and fx 0.5: texels 255
    // and 0 count equally, across the seam.
    const float x = uv.x * size - 0.5f, y = uv.y * size - 0.5f;
    const int i = int(std::floor(x)), j = int(std::floor(y));
    const float fx = x - i, fy = y - j;
    return glm::mix(glm::mix(texel(i, j), texel(i + 1, j), fx), glm::mix(texel(i, j + 1), texel(i + 1, j + 1), fx),
                    fy);
}

meshreference_t::meshreference_t(const char* file) {
    meshloader_t loader;
    loader.guffinit(file);
    tris = loader.m_quadtris;
    // Each record's texture coordinate taken from the file itself, by the
    // corner with its position and normal, and flipped as the program is
    // to sample it: (s, 1 - t).
    if (loader.m_shapes.empty()) return;
    const tinyobj::attrib_t& a = loader.m_attrib;
    for (meshloader_t::packetvert_t& r : tris)
        for (const tinyobj::index_t& i : loader.m_shapes[0].mesh.indices) {
            const size_t v = size_t(i.vertex_index), n = size_t(i.normal_index), t = size_t(i.texcoord_index);
            // Compared exactly, which relies on the loader passing the file's floats on unchanged.
            // The position alone would not do, since faces with different normals share a corner.
            // The first match wins; a record without one keeps the loader's coordinate.
            if (vec3(a.vertices[3 * v], a.vertices[3 * v + 1], a.vertices[3 * v + 2]) != r.pos) continue;
            if (vec3(a.normals[3 * n], a.normals[3 * n + 1], a.normals[3 * n + 2]) != r.nor) continue;
            r.uv = vec2(a.texcoords[2 * t], 1.0f - a.texcoords[2 * t + 1]);
            break;
        }
}

// Through the inverse of clip from local; the nearest triangle that faces the eye.
bool meshreference_t::hit(const mat4& clipfromlocal, vec2 ndc, meshhit_t* out) const {
    const mat4 inv = glm::inverse(clipfromlocal);
    // The pixel's points on the near (z = -1) and far (z = 1) planes, taken back to mesh space.
    // dir is not normalised, so s runs from 0 at the near plane to 1 at the far one.
    const vec4 a = inv * vec4(ndc, -1, 1), b = inv * vec4(ndc, 1, 1);
    const vec3 o = vec3(a) / a.w, dir = vec3(b) / b.w - o;
    float best = std::numeric_limits<float>::max();
    for (size_t t = 0; t < tris.size(); t += 3) {
        const vec3 p0 = tris[t].pos, e1 = tris[t + 1].pos - p0, e2 = tris[t + 2].pos - p0;
        const vec3 pv = glm::cross(dir, e2);
        // Equals minus dir dotted with the normal e1 x e2, so it is positive when a
        // counter-clockwise triangle faces the ray.
        const float det = glm::dot(e1, pv);
        if (det <= 0) continue;  // facing away from the eye (or edge-on)
        const vec3 tv = o - p0;
        const float u = glm::dot(tv, pv) / det;
        const vec3 qv = glm::cross(tv, e1);
        const float v = glm::dot(dir, qv) / det;
        const float s = glm::dot(e2, qv) / det;
        // u and v are the weights of the second and third corner. A triangle replaces the earlier
        // hit only if it is strictly nearer; on a miss, out is left untouched.
        if (u < 0 || v < 0 || u + v > 1 || s < 0 || s >= best) continue;
        best = s;
        out->pos = o + s * dir;
        out->nor = tris[t].nor;
        out->uv = (1 - u - v) * tris[t].uv + u * tris[t + 1].uv + v * tris[t + 2].uv;
        out->tri = int(t);
    }
    return best < std::numeric_limits<float>::max();
}

vec3 meshreference_t::colour(const meshhit_t& h, const mat4& worldfromlocal, int palette, float noise) {
    const float ny = (glm::mat3(worldfromlocal) * h.nor).y;
    const float v = 1 - glm::clamp(ny, 0.0f, 1.0f);
    // A normal y of 0.125 gives 4 * v = 3.5, halfway between entries 3 and 4. At y = 0, 4 * v is
    // 4: the index is held at 3 and fract gives 0, so the result is entry 3, not 4.
    const int i = std::min(int(std::floor(4 * v)), 3);
    const vec3 blend = glm::mix(palettes[palette][i], palettes[palette][i + 1], glm::fract(4 * v));
    const float cv = std::pow(std::pow(shadingat(h.uv), 1 / 2.2f), 2.0f);
    return 4.0f * cv * blend + 0.1f * noise;
}

colourcheck_t checkcolour(const pixels_t& px, const meshreference_t& mesh, const mat4& clipfromlocal,
                          const mat4& worldfromlocal, int palette, int frame, const std::vector<float>& noise,
                          float extra) {
    const int w = test_width, h = test_height;
    // Every pixel is cast first, because judging one needs the hits of its eight neighbours.
    std::vector<meshhit_t> hits(size_t(w) * h);
    std::vector<char> covered(hits.size());
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) covered[size_t(y * w + x)] = mesh.hit(clipfromlocal, pixelndc(x, y), &hits[size_t(y * w + x)]);
    const ivec2 off = ditheroffset(frame);
    colourcheck_t r;
    for (int y = 1; y < h - 1; y++)
        for (int x = 1; x < w - 1; x++) {
            const meshhit_t& at = hits[size_t(y * w + x)];
            int around = 0, sameface = 0;
            for (int dy = -1; dy <= 1; dy++)
                for (int dx = -1; dx <= 1; dx++) {
                    const size_t n = size_t((y + dy) * w + x + dx);
                    around += covered[n];
                    // Faces are told apart by their flat normals. A count of 9 includes the pixel
                    // itself, so it also proves that the pixel is covered.
                    sameface += covered[n] && hits[n].nor == at.nor;
                }
            const vec4 got = px.at(x, y);
            if (around == 0) {
                r.outside++;
                // The comparison comes first, so only bad pixels raise the count; all are counted
                // but just the first five are reported.
                if (got != vec4(0, 0, 0, 1) && r.wrong++ < 5) ADD_FAILURE() << x << "," << y << " written outside";
            } else if (sameface == 9) {
                r.inside++;
                // The mask wraps the texel onto the noise: in frame 3, offset (1497, 1750), pixel
                // (10, 20) reads column 1507 & 1023 = 483 and row 1770 & 1023 = 746.
                const float n = noise[size_t(((y + off.y) & 1023) * 1024 + ((x + off.x) & 1023))];
                const vec3 want = meshreference_t::colour(at, worldfromlocal, palette, n);
                if (!nearcolour(got, want, extra) && r.wrong++ < 5)
                    ADD_FAILURE() << x << "," << y << ": " << got.r << "," << got.g << "," << got.b << " want "
                                  << want.r << "," << want.g << "," << want.b << " (uv " << at.uv.x << ","
                                  << at.uv.y << ")";
            }
        }
    return r;
}
