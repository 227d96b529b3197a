// capture.h - a vertex stage's outputs captured by transform feedback.
#pragma once

#include "common.h"

#include <functional>
#include <string>
#include <vector>

// A program of the given compiled stages (or of one vertex stage built from
// `source`, the shader builder's text) whose `varyings` are captured
// interleaved, one record per vertex. 0 when it does not compile or link,
// with the driver's log in *log (a test failure when log is null).
GLuint tfprogram(const std::vector<GLuint>& shaders, const std::vector<const char*>& varyings,
                 std::string* log = nullptr);
GLuint tfprogram(const std::string& source, const std::vector<const char*>& varyings, std::string* log = nullptr);

// Runs `draw` (the draw call, and whatever it binds) with `program` in use,
// an empty vertex array and a complete framebuffer bound and rasterising
// off, capturing `primitive`s (GL_POINTS, GL_LINES or GL_TRIANGLES) into
// `bytes` bytes at `out`, whose content the buffer starts with. Returns with
// nothing bound.
void tfcapturebytes(GLuint program, GLenum primitive, void* out, size_t bytes, const std::function<void()>& draw);

// The same into `count` records, each `fill` where nothing was captured.
template <class record_t>
std::vector<record_t> tfcapture(GLuint program, GLenum primitive, size_t count, const std::function<void()>& draw,
                                const record_t& fill = record_t{}) {
    std::vector<record_t> out(count, fill);
    tfcapturebytes(program, primitive, out.data(), count * sizeof(record_t), draw);
    return out;
}
