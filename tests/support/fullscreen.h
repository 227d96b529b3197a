// fullscreen.h - a vertex stage without inputs whose three vertices make one
// triangle that covers the whole target, at z 0.5.
#pragma once

static const char* const fullscreen_vs = R"(
GLBEGIN
void main() {
    vec2 p = vec2(float((gl_VertexID & 1) * 4 - 1), float((gl_VertexID & 2) * 2 - 1));
    gl_Position = vec4(p, 0.5, 1.0);
}
GLEND
)";
