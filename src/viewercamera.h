// viewercamera.h - the viewer camera that the starfield, the planet and the
// frustum grid share, so that their pictures line up: eye "sppos", looking
// at "stppos", up +y, 0.5 radians vertically, aspect g_aspect.x / g_aspect.y,
// near 0.1, far 6000. Its clip-from-world matrix is
// viewerprojection() * viewerlookat(eye, target).
#pragma once

#include "common.h"

#include <cmath>

// World to view: right-handed, the eye looking down its -z at the target.
inline mat4 viewerlookat(const vec3& eye, const vec3& target) {
    return glm::lookAt(eye, target, vec3(0.0f, 1.0f, 0.0f));
}

// View to clip, depth from -1 to 1. A zero or non-finite aspect has no
// projection (glm asserts on it); the camera then takes square pixels, so
// that the picture is drawn rather than lost.
inline mat4 viewerprojection() {
    float aspect = g_aspect.x / g_aspect.y;
    if (!std::isfinite(aspect) || aspect == 0.0f) aspect = 1.0f;
    return glm::perspective(0.5f, aspect, 0.1f, 6000.0f);
}
