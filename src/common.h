// common.h - what every plug-in and the host see first: OpenGL through GLEW,
// glm, the callback type and the host's exported clock, aspect and debug switch.
#pragma once

#include <GL/glew.h>

#define GLM_ENABLE_EXPERIMENTAL
#include <glm/glm.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

#include <cstdio>

// Plug-ins are built with hidden visibility; everything the host exports is
// marked so that a plug-in's calls and reads reach the one copy in libombrel.
#define OMBREL_API __attribute__((visibility("default")))

using glm::ivec2;
using glm::mat4;
using glm::vec2;
using glm::vec3;
using glm::vec4;

// A recorded callback: no arguments, no captures, no result.
typedef void (*cbfunc_t)();

// x / y is the output's aspect; both components are kept nonzero by the host.
extern OMBREL_API glm::vec2 g_aspect;
// The animation clock in seconds, advanced by the host once per frame.
extern OMBREL_API float g_frametime;

namespace config {
// Diagnostics to standard error are allowed.
extern OMBREL_API bool debug;
}
