// boxshape.cpp - the batcher and its program.
//
//   ---- program ----      one vertex and one fragment source for all kinds
//   ---- start-up ----     create, upload
//   ---- per frame ----    init, batches, appends, text, uploadinstances
//   ---- callback ----     submit
//   ---- shut-down ----    uncreate
#include "boxshape.h"

#include "gfxbase/oplist.h"

#include <cstdarg>
#include <cstring>

// ---- program ----

// u_drawmode picks the block; all three overlay the range bound at binding 2.
static const char* const batch_vs = R"(
GLBEGIN
layout(location = 0) in vec2 a_pos;

uniform int u_drawmode;

struct rect_t { vec2 c1; vec2 c2; vec4 color; };
struct text_t { vec2 c1; vec2 c2; vec4 color; int glyph; };
struct line_t { vec2 c1; vec2 c2; vec4 color; float thick; };

layout(std430, binding = 2) readonly buffer rectbuf { rect_t rects[]; };
layout(std430, binding = 2) readonly buffer textbuf { text_t texts[]; };
layout(std430, binding = 2) readonly buffer linebuf { line_t lines[]; };

out vec4 v_col;
out vec2 v_uv;

void main() {
    int idx = gl_InstanceID;
    vec2 p = a_pos;
    vec4 col = vec4(0.0);
    if (u_drawmode == 1) {
        rect_t r = rects[idx];
        p = p * (r.c2 - r.c1) / 2.0 + (r.c2 + r.c1) / 2.0;
        col = r.color;
    } else if (u_drawmode == 2) {
        text_t t = texts[idx];
        int gn = t.glyph & 255;
        vec2 cell = vec2(gn & 15, gn / 16);
        v_uv = (cell + p * 0.5 + vec2(0.5)) / 16.0;
        p = p * (t.c2 - t.c1) / 2.0 + (t.c2 + t.c1) / 2.0;
        col = t.color;
    } else if (u_drawmode == 3) {
        line_t l = lines[idx];
        // Coinciding ends have no direction: the quad collapses onto the
        // centre line and covers nothing.
        vec2 dv = l.c2 - l.c1;
        float len = length(dv);
        vec2 d = len > 0.0 ? dv / len : vec2(0.0);
        vec2 n = vec2(d.y, -d.x);
        p = mix(l.c1, l.c2, 0.5 + p.y * 0.5) + n * p.x * l.thick;
        col = l.color;
    }
    p = p / u_aspect;
    p.y = -p.y;
    gl_Position = vec4(p, 1.0, 1.0);
    v_col = col;
}
GLEND
)";

// Glyph coverage scales alpha only; the colour stays the record's.
static const char* const batch_fs = R"(
GLBEGIN
in vec2 v_uv;
in vec4 v_col;

uniform int u_drawmode;
uniform sampler2D u_font;

layout(location = 0) out vec4 FragColor;

void main() {
    if (u_drawmode == 2) {
        float c = texture(u_font, v_uv).r;
        FragColor = v_col * vec4(1.0, 1.0, 1.0, c);
    } else {
        FragColor = v_col;
    }
}
GLEND
)";

// ---- start-up ----

void boxshape_t::create() {
    glGenBuffers(1, &m_packetvbo);
    glGenVertexArrays(1, &m_packetvao);
    glGenBuffers(1, &m_linessbo.m_name);

    glBindBuffer(GL_SHADER_STORAGE_BUFFER, m_linessbo);
    glBufferData(GL_SHADER_STORAGE_BUFFER, m_ssbosize, nullptr, GL_DYNAMIC_DRAW);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);

    m_shader2.createshaders(batch_vs, nullptr, batch_fs);
}

void boxshape_t::upload() {
    m_fillpolys.clear();
    glBindBuffer(GL_ARRAY_BUFFER, m_packetvbo);

    // Strip order: covers the square (-1, -1) to (1, 1).
    m_fillpolys.push_back({vec2(-1, -1)});
    m_fillpolys.push_back({vec2(1, -1)});
    m_fillpolys.push_back({vec2(-1, 1)});
    m_fillpolys.push_back({vec2(1, 1)});

    const size_t n = m_fillpolys.size();
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(n * sizeof(packetvert_t)), n ? m_fillpolys.data() : nullptr,
                 GL_STATIC_DRAW);

    glBindVertexArray(m_packetvao);
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, sizeof(packetvert_t), nullptr);
}

// ---- per frame ----

void boxshape_t::init() {
    m_drawcalls.clear();
    m_curdraw = nullptr;
    m_fillptr = 0;
    m_curtype = DRAW_NONE;
}

// Asked every time: a range bound for a batch must start on the alignment.
void boxshape_t::finishbatch() {
    GLint align = 0;
    glGetIntegerv(GL_SHADER_STORAGE_BUFFER_OFFSET_ALIGNMENT, &align);
    m_fillptr = ((m_fillptr + align - 1) / align) * align;
    if (m_curdraw) m_curdraw->bindend = m_fillptr;
}

void boxshape_t::startbatch(drawtype_t newtype) {
    m_drawcalls.push_back(drawcall_t{});
    m_curdraw = &m_drawcalls.back();
    m_curdraw->type = newtype;
    m_curdraw->bindstart = m_fillptr;
    m_curdraw->elemcount = 0;
    m_curtype = newtype;
}

// A record that would pass the end of the store is refused: nothing is
// written and the batch count does not grow. The batch switch still happens,
// so the batches stay in step with what the caller asked for.
char* boxshape_t::append(drawtype_t kind, int size) {
    if (m_curtype != kind) {
        finishbatch();
        startbatch(kind);
    }
    if (m_fillptr > m_ssbosize - size) return nullptr;
    char* at = m_linedata_cpu + m_fillptr;
    m_fillptr += size;
    m_curdraw->elemcount += 1;
    return at;
}

// roundamount is accepted for the callers' sake; boxes are square-cornered.
void boxshape_t::drawbox(vec2 c1, vec2 c2, float roundamount, vec4 col) {
    ssborect_t* r = reinterpret_cast<ssborect_t*>(append(DRAW_BOX, sizeof(ssborect_t)));
    if (!r) return;
    r->c1 = c1;
    r->c2 = c2;
    r->color = col;
}

void boxshape_t::drawline(vec2 c1, vec2 c2, float thick, vec4 col) {
    ssboline_t* l = reinterpret_cast<ssboline_t*>(append(DRAW_LINE, sizeof(ssboline_t)));
    if (!l) return;
    l->c1 = c1;
    l->c2 = c2;
    l->color = col;
    l->thick = thick;
}

void boxshape_t::drawglyph(vec2 c1, vec2 c2, char ch, vec4 col) {
    ssboglyph_t* g = reinterpret_cast<ssboglyph_t*>(append(DRAW_TEXT, sizeof(ssboglyph_t)));
    if (!g) return;
    g->c1 = c1;
    g->c2 = c2;
    g->color = col;
    // Sign-extended whatever the platform's char: codes 128-255 arrive as -128..-1.
    g->glyph = uint32_t(int32_t(static_cast<signed char>(ch)));
}

// The characters share the box's width equally, each at the box's full height.
void boxshape_t::drawtext(vec2 c1, vec2 c2, const char* text, vec4 col) {
    const int textlen = int(strlen(text));
    for (int i = 0; i < textlen; ++i) {
        const float x1 = c1.x + (float(i) / float(textlen)) * (c2.x - c1.x);
        const float x2 = c1.x + (float(i + 1) / float(textlen)) * (c2.x - c1.x);
        drawglyph(vec2(x1, c1.y), vec2(x2, c2.y), text[i], col);
    }
}

// A result longer than 255 characters is cut there.
void boxshape_t::drawtextf(vec2 c1, vec2 c2, vec4 col, const char* format, ...) {
    char buffer[256];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    drawtext(c1, c2, buffer, col);
}

void boxshape_t::uploadinstances() {
    finishbatch();
    m_curdraw = nullptr;

    // A buffer that cannot be mapped (already mapped, lost) keeps last
    // frame's records; the copy is skipped rather than written through null.
    // An unmap that answers GL_FALSE has lost what was copied. Either way the
    // buffer does not hold this frame's batches: the frame draws nothing
    // rather than old records under new kinds and ranges.
    void* dst = glMapNamedBuffer(m_linessbo, GL_WRITE_ONLY);
    if (dst) memcpy(dst, m_linedata_cpu, size_t(m_fillptr < m_ssbosize ? m_fillptr : m_ssbosize));
    if (!dst || glUnmapNamedBuffer(m_linessbo) != GL_TRUE) m_drawcalls.clear();
}

// ---- callback ----

// Runs with m_shader2 current and the atlas bound by the recorded operations.
void boxshape_t::submit() {
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    gr.bindbase(&m_shader2);
    glBindVertexArray(m_packetvao);
    for (const drawcall_t& dc : m_drawcalls) {
        // An empty batch (every record refused) has no range to bind.
        if (dc.type == DRAW_NONE || dc.elemcount == 0) continue;
        glBindBufferRange(GL_SHADER_STORAGE_BUFFER, m_ssbobinding, m_linessbo, dc.bindstart,
                          dc.bindend - dc.bindstart);
        glUniform1i(GLint(m_shader2.uniform("u_drawmode")), GLint(dc.type));
        glDrawArraysInstanced(GL_TRIANGLE_STRIP, 0, 4, dc.elemcount);
    }
    glDisable(GL_BLEND);
}

// ---- shut-down ----

// The storage buffer and the program stay until unload, where they go with sh.
void boxshape_t::uncreate() {
    glDeleteVertexArrays(1, &m_packetvao);
    glDeleteBuffers(1, &m_packetvbo);
}
