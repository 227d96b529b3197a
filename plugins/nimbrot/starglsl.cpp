// starglsl.cpp - the star program's sources.
#include "nimbrot.h"

// A star per vertex index: a direction taken from the noise, pushed out to
// the sphere of radius 20 around the world origin. The index products stay
// in single precision on purpose: their rounding decides which indices share
// a texel, and so the look of the sky.
const char* const stars_vs = R"(
GLBEGIN
uniform mat4 u_mat_clipfromworld;
uniform sampler2D u_noise;
out float v_br;
void main() {
    float fi = float(gl_VertexID);
    vec2 nuv = fract(vec2(fi * 0.961127234, fi * 0.37455121123));
    vec3 c = textureLod(u_noise, nuv, 0.0).rgb;
    vec3 q = fract(c * 9.48127374) - vec3(0.5);
    vec3 pos = normalize(q) * 20.0;
    gl_Position = u_mat_clipfromworld * vec4(pos, 1.0);
    float b = 0.5 + sin(fi * 4.3234) * 0.5;
    v_br = pow(b, 3.0) * 10.0;
    gl_PointSize = 1.0;
}
GLEND
)";

// Unclamped: a float target keeps the brightest stars at (10, 8, 10).
const char* const stars_fs = R"(
in float v_br;
out vec4 fragColor;
void main() {
    fragColor = vec4(0.0);
    fragColor.rgb = vec3(1.0, 0.8, 1.0) * v_br;
}
)";
