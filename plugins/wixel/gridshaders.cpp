// gridshaders.cpp - the two stages of the point-grid program.
#include "wixel.h"

// 64 x 64 x 64 lattice points spread through the frustum camera's view
// volume (deprojected from its normalised device coordinates), seen through
// the viewer camera. Colour rules apply in order; a later match wins.
const char* const grid_vs = R"(GLBEGIN
uniform float u_effutime;
uniform mat4 u_mat_clipfromworld;
uniform mat4 u_mat_worldfromclip;

out vec3 v_br;

// From [0,1] texture coordinate and depth to a world position; relies on
// clip depth running from -1 at the near plane to +1 at the far plane.
vec3 deproject(vec2 texcoord, float depth)
{
    vec4 pos = vec4(texcoord, depth, 1.0);
    pos.xyz = pos.xyz * 2.0 - 1.0;
    pos = u_mat_worldfromclip * pos;
    pos /= pos.w;
    return pos.xyz;
}

void main()
{
    ivec3 gridpos = ivec3(gl_VertexID & 63, (gl_VertexID >> 6) & 63, (gl_VertexID >> 12) & 63);
    vec3 nuv = vec3(gridpos) / 63.0;
    vec3 posInWorld = deproject(nuv.xy, nuv.z);

    vec4 posi = u_mat_clipfromworld * vec4(posInWorld, 1.0);
    posi /= posi.w;

    // The marker travels from (0.5, -0.3, -8) to the origin from effect time 142 on.
    float interp = clamp((u_effutime - 142.0) * 0.12, 0.0, 1.0);
    vec3 floterpos = mix(vec3(0.5, -0.3, -8.0), vec3(0.0), interp);

    v_br = vec3(0.2, 0.7, 0.1) * 0.03;
    gl_PointSize = 1.0;
    if (gridpos.x == 0 || gridpos.x == 63) v_br = vec3(0.2, 0.7, 0.1) * 0.7;
    if (gridpos.y == 0 || gridpos.y == 63) v_br = vec3(0.2, 0.7, 0.1) * 0.7;
    if (length(posInWorld) < 1.0) {
        v_br = vec3(0.2, 0.7, 0.7) * 0.8;
        gl_PointSize = 2.0;
    }
    if (distance(posInWorld, floterpos) < 0.1) {
        v_br = vec3(1.7, 0.2, 0.3) * 0.6;
        gl_PointSize = 2.0;
    }

    gl_Position = posi;
}
GLEND)";

// Alpha stays 0 so that additive blending leaves the target's alpha alone.
const char* const grid_fs = R"(
in vec3 v_br;
out vec4 fragColor;

void main()
{
    fragColor = vec4(0.0);
    fragColor.rgb = v_br;
}
)";
