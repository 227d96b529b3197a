// planetglsl.cpp - the planet's GLSL sources.
//
// Index:
//   commonstuff  prelude: the record, key arithmetic, base triangles, getpos,
//                disttolevel; the first chunk of comp, comp2 and vertex
//   comp         level-of-detail step (after commonstuff)
//   comp2        indirect arguments and list swap (after commonstuff)
//   vertex       planet vertex stage (after commonstuff)
//   frag         planet fragment stage (alone)
#include "karoda.h"

// ---- prelude ----
const char* const commonstuff = R"(
GLBEGIN
struct tridata_t {
    uint key;  // marker bit, then one bit per split, first split highest
    uint aux;  // base triangle 0..23
};
uint tridata_getkey(tridata_t t) { return t.key; }
void tridata_setkey(inout tridata_t t, uint key) { t.key = key; }
uint tridata_getbase(tridata_t t) { return t.aux; }
void tridata_setbase(inout tridata_t t, uint base) { t.aux = base; }

// Records behind the count word of a 32 MiB list.
const uint tricapacity = 4194303u;

uint parentKey(uint key) { return key >> 1u; }
void childrenKeys(uint key, out uint children[2]) {
    children[0] = key << 1u;
    children[1] = (key << 1u) | 1u;
}
// Key 0 gives all bits set (findMSB is -1); the planet's normal sign relies on it.
uint keyLevel(uint key) { return uint(findMSB(key)); }

// One split: bit 0 -> (mid(P1,P2), P0, P2), bit 1 -> (mid(P1,P2), P1, P0).
mat3 bitToXform(uint bit) {
    float b = float(bit);
    float c = 1.0 - b;
    return mat3(vec3(0.0, c, b), vec3(0.5, b, 0.0), vec3(0.5, 0.0, c));
}

// M(b0) * M(b1) * ... : the bit under the marker acts first on the corners.
mat3 keyToXform(uint key) {
    mat3 xf = mat3(1.0);
    while (key > 1u) {
        xf = xf * bitToXform(key & 1u);
        key = key >> 1u;
    }
    return xf;
}

// Rows of the result are keyToXform * (rows P0, P1, P2); transposed, that is
// mat3(P0, P1, P2) * transpose(keyToXform), whose columns are the corners.
void subd(uint key, vec3 p0, vec3 p1, vec3 p2, out vec3 tri[3]) {
    mat3 corners = mat3(p0, p1, p2) * transpose(keyToXform(key));
    tri[0] = corners[0];
    tri[1] = corners[1];
    tri[2] = corners[2];
}

// Four triangles per cube face, faces +y, -y, +z, -z, +x, -x; per triangle
// P0 = face centre, P1 -> P2 a cube edge (the first split edge), wound outwards.
const vec3 basetris[72] = vec3[72](
    vec3( 0, 1, 0), vec3(-1, 1,-1), vec3(-1, 1, 1),
    vec3( 0, 1, 0), vec3(-1, 1, 1), vec3( 1, 1, 1),
    vec3( 0, 1, 0), vec3( 1, 1, 1), vec3( 1, 1,-1),
    vec3( 0, 1, 0), vec3( 1, 1,-1), vec3(-1, 1,-1),
    vec3( 0,-1, 0), vec3(-1,-1, 1), vec3(-1,-1,-1),
    vec3( 0,-1, 0), vec3( 1,-1, 1), vec3(-1,-1, 1),
    vec3( 0,-1, 0), vec3( 1,-1,-1), vec3( 1,-1, 1),
    vec3( 0,-1, 0), vec3(-1,-1,-1), vec3( 1,-1,-1),
    vec3( 0, 0, 1), vec3(-1, 1, 1), vec3(-1,-1, 1),
    vec3( 0, 0, 1), vec3( 1, 1, 1), vec3(-1, 1, 1),
    vec3( 0, 0, 1), vec3( 1,-1, 1), vec3( 1, 1, 1),
    vec3( 0, 0, 1), vec3(-1,-1, 1), vec3( 1,-1, 1),
    vec3( 0, 0,-1), vec3(-1,-1,-1), vec3(-1, 1,-1),
    vec3( 0, 0,-1), vec3(-1, 1,-1), vec3( 1, 1,-1),
    vec3( 0, 0,-1), vec3( 1, 1,-1), vec3( 1,-1,-1),
    vec3( 0, 0,-1), vec3( 1,-1,-1), vec3(-1,-1,-1),
    vec3( 1, 0, 0), vec3( 1,-1, 1), vec3( 1,-1,-1),
    vec3( 1, 0, 0), vec3( 1, 1, 1), vec3( 1,-1, 1),
    vec3( 1, 0, 0), vec3( 1, 1,-1), vec3( 1, 1, 1),
    vec3( 1, 0, 0), vec3( 1,-1,-1), vec3( 1, 1,-1),
    vec3(-1, 0, 0), vec3(-1,-1,-1), vec3(-1,-1, 1),
    vec3(-1, 0, 0), vec3(-1,-1, 1), vec3(-1, 1, 1),
    vec3(-1, 0, 0), vec3(-1, 1, 1), vec3(-1, 1,-1),
    vec3(-1, 0, 0), vec3(-1, 1,-1), vec3(-1,-1,-1));

// The same-level triangles across each base triangle's edges: the split
// edge P1-P2, then P0-P2 and P0-P1. The first shares its split edge, the
// second meets P0-P2 as its own P0-P1, the third P0-P1 as its own P0-P2.
const uvec3 baseneighbours[24] = uvec3[24](
    uvec3(22,  1,  3), uvec3( 9,  2,  0), uvec3(18,  3,  1), uvec3(13,  0,  2),
    uvec3(20,  7,  5), uvec3(11,  4,  6), uvec3(16,  5,  7), uvec3(15,  6,  4),
    uvec3(21, 11,  9), uvec3( 1,  8, 10), uvec3(17,  9, 11), uvec3( 5, 10,  8),
    uvec3(23, 13, 15), uvec3( 3, 14, 12), uvec3(19, 15, 13), uvec3( 7, 12, 14),
    uvec3( 6, 19, 17), uvec3(10, 16, 18), uvec3( 2, 17, 19), uvec3(14, 18, 16),
    uvec3( 4, 21, 23), uvec3( 8, 22, 20), uvec3( 0, 23, 21), uvec3(12, 20, 22));

// The triangle of the same level across the split edge of (base, key).
// The walk from the root carries the neighbours across all three edges
// (s: P1-P2, a: P0-P2, b: P0-P1). A child's edges are its parent's leg,
// half the parent's split edge and the edge it shares with its sibling, so
// bit 0 (corners M, P0, P2) has s = child 1 of a, a = child 1 of s and
// b = its sibling; bit 1 (M, P1, P0) has s = child 0 of b, a = its sibling
// and b = child 0 of s. Every level winds the same way, which fixes the
// child that holds each half. A record of no base has none (key 0).
tridata_t splitneighbour(uint base, uint key) {
    if (base >= 24u) return tridata_t(0u, base);
    uvec3 n = baseneighbours[base];
    uvec2 s = uvec2(1u, n.x), a = uvec2(1u, n.y), b = uvec2(1u, n.z);
    uint node = 1u;
    for (int i = findMSB(key) - 1; i >= 0; i--) {
        uint bit = (key >> uint(i)) & 1u;
        uvec2 split;
        if (bit == 0u) {
            split = uvec2(a.x * 2u + 1u, a.y);
            a = uvec2(s.x * 2u + 1u, s.y);
            b = uvec2(node * 2u + 1u, base);
        } else {
            split = uvec2(b.x * 2u, b.y);
            a = uvec2(node * 2u, base);
            b = uvec2(s.x * 2u, s.y);
        }
        s = split;
        node = node * 2u + bit;
    }
    return tridata_t(s.x, s.y);
}

// Undisplaced corners of a triangle, on the cube.
void getkeytri(uint base, uint key, out vec3 tri[3]) {
    subd(key, basetris[3u * base], basetris[3u * base + 1u], basetris[3u * base + 2u], tri);
}

// The point's direction pushed onto the animated sphere; the result is not
// normalised again, so its length wobbles around 1.
vec3 getpos(vec3 p) {
    vec3 n = normalize(p);
    vec3 s = n;
    float t = 1.0 + u_time * 1.0;
    float c = max(0.0, 1.0 - length(s - vec3(0.0, 1.0, 0.0))) * 0.1;
    n.xz *= 1.0 + sin(5.0 * s.y + t * 1.11) * 0.02;
    n.xy *= 1.0 + sin(5.0 * s.z + t * -1.64) * 0.02;
    n.yz *= 1.0 + sin(5.0 * s.x + t * 1.24) * 0.02;
    n.xz *= 1.0 + sin(10.0 * s.y + t * -3.29) * (0.02 * -0.5);
    n.xy *= 1.0 + sin(10.0 * s.z + t * -4.27) * (0.02 * -0.5);
    n.yz *= 1.0 + sin(10.0 * s.x + t * 3.14) * (0.02 * 0.5);
    n.xz *= 1.0 + sin(20.0 * s.y + t * -1.79) * (0.04 * 0.2);
    n.xy *= 1.0 + sin(20.0 * s.z + t * -1.77) * (0.04 * -0.2);
    n.yz *= 1.0 + sin(20.0 * s.x + t * 1.24) * (0.04 * 0.2);
    // Ripples near the pole (0, 1, 0) only: c is 0 farther than 1 from it.
    n.xz *= 1.0 + sin(72.0 * length(s.yx) + t * -3.79) * (c * 0.2);
    n.xy *= 1.0 + sin(63.0 * length(s.xz) + t * -2.77) * (c * -0.2);
    n.yz *= 1.0 + sin(56.0 * length(s.yx) + t * 3.24) * (c * -0.2);
    return n;
}

// Two levels per halving of the distance, 0 from 5000 on, 14 at 39.0625.
// log2(0) is undefined: a distance of 0 (or one whose product with 0.0002
// is 0) gets level 255, and no level goes above 255, so that L * 256 always
// fits its 16-bit half of a level-list entry. All levels of 31 or more act
// alike in every decision and colour.
float disttolevel(float distance) {
    float x = clamp(distance * 0.0002, 0.0, 1.0);
    if (x <= 0.0) return 255.0;
    return min(-2.0 * log2(x), 255.0);
}

// A level-list entry: own level in the low half, the parent's in the high
// half, both fixed point with 8 fraction bits.
uint lodentry(float level, float parentlevel) {
    return uint(int(level * 256.0)) | (uint(int(parentlevel * 256.0)) << 16u);
}
GLEND
)";

// ---- level-of-detail step ----
// One invocation per triangle of the input list: copy it to the draw list,
// note its levels, and on update frames write its successor. Every record
// written is marked in the new list's leaf field, which the next step reads.
// The surface stays closed because the two triangles that share a split
// edge change together: they split as one (both leaves, the same midpoint,
// hence the same target level), and two pairs whose parents share a split
// edge merge as one. A triangle whose neighbour across the split edge is
// not yet a leaf waits for it.
const char* const comp = R"(
GLBEGIN
layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(std430, binding = 2) buffer tridata1 { uint tricount1; tridata_t tris1[]; };
layout(std430, binding = 3) buffer tridata2 { uint tricount2; tridata_t tris2[]; };
layout(std430, binding = 5) buffer tridata_draw { uint tricount_draw; tridata_t tris_draw[]; };
layout(std430, binding = 6) buffer tridata_lod { uint tricount_lod; uint tris_lod[]; };
// Leaf fields: 1 for the input list's leaves, and for those of the list written here.
layout(std430, binding = 7) readonly buffer leafdata1 { uint leaves1[]; };
layout(std430, binding = 8) buffer leafdata2 { uint leaves2[]; };

uniform vec3 u_playerpos;
uniform float u_polydensitymul;
uniform float u_heightmip;

const int highestlevel = 14;

// Distance from the camera to the midpoint of a split edge whose corners,
// displaced, are a and b (in the triangle's corner order).
float splitdistance(vec3 a, vec3 b) { return length((a + b) * 0.5 - u_playerpos); }

// Below the target level of a split edge at distance d, and above the deepest.
bool wantssplit(int lev, float d) { return lev < int(disttolevel(d)) && lev < highestlevel; }

// A child's split edge is a leg of its parent (corners P, displaced G):
// P0-P2 for the first child, P1-P0 for the second.
float childsplitdistance(uint bit, vec3 G[3]) {
    return bit == 0u ? splitdistance(G[0], G[2]) : splitdistance(G[1], G[0]);
}

// A node's word in a leaf field: 2^15 words per base, word `key`. Records
// that are no node of the trees have none.
bool isnode(uint key, uint base) { return key < 32768u && base < 24u; }
uint leafword(uint key, uint base) { return base * 32768u + key; }

bool isleaf(uint key, uint base) { return isnode(key, base) && leaves1[leafword(key, base)] != 0u; }
bool isleaf(tridata_t t) { return isleaf(tridata_getkey(t), tridata_getbase(t)); }

// The pair of `key` and the pair across its parent's split edge, all four
// leaves and none of them about to split: the four merge together. G are
// the parent's displaced corners. The parent across shares the split edge
// the other way round (its P1, P2 are the parent's P2, P1), so only its
// apex is new.
bool canmerge(uint base, uint key, vec3 G[3]) {
    uint sibling = key ^ 1u;
    int lev = int(keyLevel(key));
    if (!isleaf(sibling, base)) return false;
    tridata_t across = splitneighbour(base, parentKey(key));
    uint k0 = tridata_getkey(across) << 1u, k1 = k0 | 1u;
    uint b = tridata_getbase(across);
    if (!isleaf(k0, b) || !isleaf(k1, b)) return false;
    vec3 Q[3];
    getkeytri(b, tridata_getkey(across), Q);
    vec3 GQ[3];
    GQ[0] = getpos(Q[0]);
    GQ[1] = G[2];
    GQ[2] = G[1];
    return !wantssplit(lev, childsplitdistance(sibling & 1u, G)) && !wantssplit(lev, childsplitdistance(0u, GQ)) &&
           !wantssplit(lev, childsplitdistance(1u, GQ));
}

// Slots past the capacity would lie past the end of the buffer: drop them.
void emit(uint n, uint key, uint base) {
    if (n >= tricapacity) return;
    tris2[n] = tridata_t(key, base);
    if (isnode(key, base)) leaves2[leafword(key, base)] = 1u;
}

void main() {
    uint i = gl_GlobalInvocationID.x;
    // A count past the capacity (an overfull list) is read as full.
    uint count = min(tricount1, tricapacity);
    if (i >= count) return;

    tridata_t rec = tris1[i];
    uint key = tridata_getkey(rec);
    uint base = tridata_getbase(rec);
    if (i == 0u) tricount_draw = count;
    tris_draw[i] = rec;

    // The parent's corners (a root's own: its parent key 0 leaves the base
    // triangle) displaced once, for the parent's split edge and the own.
    vec3 P[3];
    getkeytri(base, parentKey(key), P);
    vec3 G[3];
    G[0] = getpos(P[0]);
    G[1] = getpos(P[1]);
    G[2] = getpos(P[2]);
    float d2 = splitdistance(G[1], G[2]);
    float d = key <= 1u ? d2 : childsplitdistance(key & 1u, G);
    float L = disttolevel(d);
    float L2 = disttolevel(d2);
    tris_lod[i] = lodentry(L, L2);

    bool update = (u_frame & 7) == 0;
    int t2 = int(L2);
    int lev = int(keyLevel(key));
    bool split = wantssplit(lev, d);

    if (update && split && isleaf(splitneighbour(base, key))) {
        uint children[2];
        childrenKeys(key, children);
        uint n = atomicAdd(tricount2, 2u);
        emit(n, children[0], base);
        emit(n + 1u, children[1], base);
    } else if (update && !split && lev > t2 && lev > 1 && canmerge(base, key, G)) {
        // The even sibling writes the parent.
        if ((key & 1u) == 0u) {
            uint n = atomicAdd(tricount2, 1u);
            emit(n, parentKey(key), base);
        }
    } else {
        uint n = atomicAdd(tricount2, 1u);
        emit(n, key, base);
    }
}
GLEND
)";

// ---- indirect-argument step ----
// Runs after the lists have been swapped: binding 2 is the list just written.
const char* const comp2 = R"(
GLBEGIN
layout(local_size_x = 1, local_size_y = 1, local_size_z = 1) in;

layout(std430, binding = 2) buffer tridata1 { uint tricount1; tridata_t tris1[]; };
layout(std430, binding = 3) buffer tridata2 { uint tricount2; tridata_t tris2[]; };
layout(std430, binding = 4) buffer indirectdata { uint indirectparams[8]; };
layout(std430, binding = 5) buffer tridata_draw { uint tricount_draw; tridata_t tris_draw[]; };

void main() {
    // Counts past the capacity hold records that were never written.
    indirectparams[0] = (min(tricount1, tricapacity) + 63u) / 64u;
    indirectparams[5] = min(tricount_draw, tricapacity);
    tricount_draw = 0u;
    tricount2 = 0u;
}
GLEND
)";

// ---- planet draw ----
// No vertex inputs: gl_InstanceID picks the triangle, gl_VertexID its corner.
// Each triangle is drawn inside its parent, morphing by the parent's level.
const char* const vertex = R"(
GLBEGIN
layout(std430, binding = 5) buffer tridata_draw { uint tricount_draw; tridata_t tris_draw[]; };

uniform mat4 u_mtx;
uniform vec3 u_playerpos;
uniform float u_forceratio;
uniform float u_heightmip;
uniform float u_heightmip_rend;
uniform float u_polydensitymul;

out vec3 v_col;
out vec3 v_nor;
out float v_fade;

void main() {
    tridata_t rec = tris_draw[gl_InstanceID];
    uint key = tridata_getkey(rec);
    uint base = tridata_getbase(rec);
    uint p = parentKey(key);
    uint w = key & 1u;

    vec3 P[3];
    getkeytri(base, p, P);
    float d = length((getpos(P[1]) + getpos(P[2])) * 0.5 - u_playerpos);
    float Lp = disttolevel(d);
    // min(1, 1 / (d * d * 1e-6)), without dividing by zero at d = 0.
    float fade = d <= 1000.0 ? 1.0 : 1.0 / (d * d * 0.000001);

    // 0: the pair looks like its parent; 0.5: each child is itself.
    float r = smoothstep(0.0, 0.5, Lp - float(keyLevel(key))) * 0.5;
    if (u_forceratio >= 0.0) r = u_forceratio;
    if ((p & 1u) == 1u) r = 1.0 - r;
    vec3 S = mix(P[1], P[2], r);

    vec3 c[3];
    if (w == 1u) {
        c[0] = P[0]; c[1] = P[1]; c[2] = S;
    } else {
        c[0] = P[0]; c[1] = S; c[2] = P[2];
    }
    vec3 T[3];
    T[0] = getpos(c[0]);
    T[1] = getpos(c[1]);
    T[2] = getpos(c[2]);

    // Every split reverses the winding; the parent level's parity undoes it.
    vec3 N = cross(normalize(T[0] - T[1]), normalize(T[0] - T[2]));
    if ((keyLevel(p) & 1u) == 0u) N = -N;
    v_nor = N;

    vec3 TV = T[gl_VertexID];
    gl_Position = u_mtx * vec4(TV, 1.0);

    float a = smoothstep(1.8, 2.3, length(TV));
    v_col = mix(vec3(0.4, 0.9, 0.6), vec3(0.6, 0.7, 1.0), a);
    if (int(Lp) > 30) v_col = vec3(1.0, 0.0, 0.0);
    v_fade = fade;
}
GLEND
)";

// The normal and fade are equal at all three corners, so each triangle is flat shaded; the normal
// still needs normalising because the vertex stage crosses two unit edges, which gives length 1
// only at right angles. The 0.2 bias lets the -z light reach slightly past its terminator: a
// normal along -z gets clamp(1.2) * 0.1 = 0.1, one at right angles 0.02. Fade blends towards a
// constant grey of about 0.35: at distance 2000 it is 0.25, so three quarters is grey. The +z
// highlight depends on the normal alone, not the camera, and is added after the blend, so distance
// never dims it.
const char* const frag = R"(
GLBEGIN
in vec3 v_col;
in vec3 v_nor;
in float v_fade;

layout(location = 0) out vec4 FragColor;

void main() {
    vec3 N = normalize(v_nor);
    vec3 l1 = normalize(vec3(0.0, -1.0, 1.0));
    vec3 l2 = vec3(0.0, 0.0, -1.0);
    float lv = clamp(dot(N, l1), 0.0, 1.0) * 0.01 + clamp(0.2 + dot(N, l2), 0.0, 1.0) * 0.1;
    vec3 shade = vec3(0.01, 0.01, 0.02) * 0.8 + v_col * lv;
    vec3 bg = pow(vec3(0.1), vec3(1.0 / 2.2));
    vec3 c = mix(bg, shade, v_fade);
    float f = clamp(dot(N, vec3(0.0, 0.0, 1.0)), 0.0, 1.0);
    c += pow(f, 20.0) * vec3(0.4, 0.7, 0.9) * 0.1;
    FragColor = vec4(c, 1.0);
}
GLEND
)";
