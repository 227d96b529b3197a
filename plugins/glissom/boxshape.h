// boxshape.h - glissom's 2D batcher: boxes, glyphs and lines as fixed-size
// records in one shader storage buffer, one instanced quad strip per batch.
//
// Batcher coordinates: (0, 0) is the target's centre, y grows downward, and
// the program divides by u_aspect, so x runs over +-aspect and y over +-1.
//
// Per frame, on the GL thread:
//   init; drawbox / drawline / drawglyph / drawtext / drawtextf ...;
//   uploadinstances (closes the last batch, copies the records to the GPU);
//   later, with m_shader2 current and the atlas bound to u_font: submit.
#pragma once

#include "common.h"
#include "renderbase/glname.h"
#include "renderbase/shader.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// ---- storage-buffer records (std430 strides of the program's blocks) ----

struct ssborect_t {
    vec2 c1;     // one corner
    vec2 c2;     // the opposite corner
    vec4 color;  // alpha is applied by blending
};

struct ssboglyph_t {
    vec2 c1;
    vec2 c2;
    vec4 color;
    uint32_t glyph;  // the 8-bit code, sign-extended; the program uses the low 8 bits
    uint32_t a, b, c;  // fill to the 48-byte stride, never written
};

struct ssboline_t {
    vec2 c1;     // start point
    vec2 c2;     // end point
    vec4 color;
    float thick;  // half width
    float a, b, c;  // fill, never written
};

static_assert(sizeof(ssborect_t) == 32, "rect_t stride");
static_assert(offsetof(ssborect_t, c2) == 8 && offsetof(ssborect_t, color) == 16, "rect_t layout");
static_assert(sizeof(ssboglyph_t) == 48, "text_t stride");
static_assert(offsetof(ssboglyph_t, c2) == 8 && offsetof(ssboglyph_t, color) == 16 &&
                  offsetof(ssboglyph_t, glyph) == 32,
              "text_t layout");
static_assert(sizeof(ssboline_t) == 48, "line_t stride");
static_assert(offsetof(ssboline_t, c2) == 8 && offsetof(ssboline_t, color) == 16 &&
                  offsetof(ssboline_t, thick) == 32,
              "line_t layout");

// ---- the batcher ----

class boxshape_t {
    friend struct boxshape_test;  // white-box tests read the batches

    struct packetvert_t {
        vec2 pos1;
    };
    static_assert(sizeof(packetvert_t) == 8, "quad vertex stride");

    enum drawtype_t : uint32_t {
        DRAW_NONE = 0,
        DRAW_BOX = 1,
        DRAW_TEXT = 2,
        DRAW_LINE = 3,
        DRAW_SPRITE = 4,  // reserved in the program's numbering; nothing records it
    };

    struct drawcall_t {
        drawtype_t type;
        int bindstart;  // byte offset of the first record
        int bindend;    // fill pointer after the last record, aligned up; set at close
        int elemcount;  // records, the instance count of the draw
    };
    static_assert(sizeof(drawcall_t) == 16, "four 32-bit fields");

    std::vector<packetvert_t> m_fillpolys;
    glbuffer_t m_linessbo;  // kept after uncreate, until unload
    GLuint m_packetvao;
    GLuint m_packetvbo;
    static const int m_ssbosize = 0x400000;
    static const GLuint m_ssbobinding = 2;  // the "binding = 2" of the batch program's storage blocks
    char m_linedata_cpu[m_ssbosize];
    int m_fillptr;
    drawtype_t m_curtype;
    std::vector<drawcall_t> m_drawcalls;
    drawcall_t* m_curdraw;

    void finishbatch();
    void startbatch(drawtype_t newtype);
    // Switches batch when the kind changes and reserves `size` bytes for one
    // record; null when the record would pass the end of the store.
    char* append(drawtype_t kind, int size);

  public:
    shader_t m_shader2;

    void create();
    void upload();
    void init();
    void drawbox(vec2 c1, vec2 c2, float roundamount, vec4 col);
    void drawline(vec2 c1, vec2 c2, float thick, vec4 col);
    void drawglyph(vec2 c1, vec2 c2, char ch, vec4 col);
    void drawtext(vec2 c1, vec2 c2, const char* text, vec4 col);
    void drawtextf(vec2 c1, vec2 c2, vec4 col, const char* format, ...)
        __attribute__((format(printf, 5, 6)));
    void uploadinstances();
    void submit();
    void uncreate();
};

// The sampler that draws the atlas: nearest filtering, repeat wrapping.
extern glsampler_t m_samplerwrap;
