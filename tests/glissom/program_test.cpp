// The batcher's program on the real context: where boxes, lines and glyphs
// land, which atlas cell a code reads, and how coverage blends.
#include "capture.h"
#include "glissom_testing.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace {

const vec4 white(1, 1, 1, 1);

bool lit(const glm::vec4& p) { return p.x > 0.0f || p.y > 0.0f || p.z > 0.0f; }

class GlissomProgram : public Glissom {
  protected:
    void SetUp() override {
        Glissom::SetUp();
        g_aspect = vec2(1, 1);
    }
};

// ---- boxes ----

// Every pixel whose centre lies inside the expected rectangle (given in
// pixels of the bottom-up readback, edges on pixel borders) is lit, all
// others are not.
TEST_F(GlissomProgram, BoxesCoverTheirRectangle) {
    const vec3 col(0.25f, 0.5f, 0.75f);
    const struct {
        const char* name;
        vec2 c1, c2, aspect;
        int x0, x1, y0, y1;
    } cases[] = {
        {"central square", vec2(-0.5f, -0.5f), vec2(0.5f, 0.5f), vec2(1, 1), 50, 150, 50, 150},
        {"corners swapped", vec2(0.5f, 0.5f), vec2(-0.5f, -0.5f), vec2(1, 1), 50, 150, 50, 150},
        {"other diagonal", vec2(0.5f, -0.5f), vec2(-0.5f, 0.5f), vec2(1, 1), 50, 150, 50, 150},
        {"x divided by the aspect", vec2(-0.5f, -0.5f), vec2(0.5f, 0.5f), vec2(2, 1), 75, 125, 50, 150},
        {"negative y is the upper half", vec2(-0.5f, -0.5f), vec2(0.5f, 0.0f), vec2(1, 1), 50, 150, 100, 150},
        {"off-centre", vec2(0.2f, 0.4f), vec2(0.6f, 0.9f), vec2(1, 1), 120, 160, 10, 60},
    };
    const ivec2 size(200, 200);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_aspect = c.aspect;
        const pixels_t px = drawprobe(size, [&] { sh.drawbox(c.c1, c.c2, 0.0f, vec4(col, 1)); });
        ASSERT_EQ(px.size, size);
        int wrong = 0;
        for (int y = 0; y < size.y; ++y)
            for (int x = 0; x < size.x; ++x) {
                const bool inside = x >= c.x0 && x < c.x1 && y >= c.y0 && y < c.y1;
                if (!isrgb(px.at(x, y), inside ? col : vec3(0))) ++wrong;
            }
        EXPECT_EQ(wrong, 0);
        savepng(px, std::string("box_") + c.name);
    }
}

// submit hands the program the host's shared uniforms as they stand when it
// runs: an aspect changed after the block's program was set still counts.
void widenaspect() { g_aspect = vec2(2, 1); }

TEST_F(GlissomProgram, SubmitUploadsTheAspectOfTheMoment) {
    const vec3 col(0.25f, 0.5f, 0.75f);
    const ivec2 size(200, 200);
    const pixels_t px =
        drawprobe(size, [&] { sh.drawbox(vec2(-0.5f), vec2(0.5f), 0.0f, vec4(col, 1)); }, "ibmpcfont", widenaspect);
    ASSERT_EQ(g_aspect, vec2(2, 1));
    int wrong = 0;
    for (int y = 0; y < size.y; ++y)
        for (int x = 0; x < size.x; ++x) {
            const bool inside = x >= 75 && x < 125 && y >= 50 && y < 150;  // x divided by 2
            if (!isrgb(px.at(x, y), inside ? col : vec3(0))) ++wrong;
        }
    EXPECT_EQ(wrong, 0);
}

TEST_F(GlissomProgram, AlphaBlendsOverTheTarget) {
    const pixels_t px = drawprobe(ivec2(8, 8), [] {
        sh.drawbox(vec2(-1, -1), vec2(1, 1), 0.0f, vec4(0.2f, 0.4f, 0.6f, 1));
        sh.drawbox(vec2(-1, -1), vec2(1, 1), 0.0f, vec4(1, 0, 0, 0.25f));
    });
    EXPECT_TRUE(isrgb(px.at(4, 4), vec3(0.4f, 0.3f, 0.45f)));
}

// ---- lines ----

// A line covers the rectangle from end to end, thick to either side of its
// centre line, with no caps. Pixels within a pixel of the border are not judged.
TEST_F(GlissomProgram, LinesCoverTheirQuad) {
    const struct {
        const char* name;
        vec2 c1, c2;
        float thick;
    } cases[] = {
        {"level", vec2(0, 0), vec2(1, 0), 0.03f},
        {"upright", vec2(0, -0.5f), vec2(0, 0.5f), 0.02f},
        {"diagonal", vec2(-0.5f, -0.5f), vec2(0.5f, 0.5f), 0.05f},
        {"backwards", vec2(0.6f, 0.3f), vec2(-0.4f, -0.1f), 0.03f},
    };
    const ivec2 size(200, 200);
    const float pixel = 2.0f / size.x;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const pixels_t px = drawprobe(size, [&] { sh.drawline(c.c1, c.c2, c.thick, white); });
        const vec2 d = glm::normalize(c.c2 - c.c1);
        const float len = glm::length(c.c2 - c.c1);
        int wrong = 0, inside = 0;
        for (int y = 0; y < size.y; ++y)
            for (int x = 0; x < size.x; ++x) {
                const vec2 q = batcherpos(x, y, size, vec2(1, 1)) - c.c1;
                const float along = glm::dot(q, d);
                const float across = glm::abs(d.x * q.y - d.y * q.x);
                const float out = glm::max(glm::max(-along, along - len), across - c.thick);
                if (glm::abs(out) < pixel) continue;  // on the border
                const bool in = out < 0.0f;
                inside += in;
                if (lit(px.at(x, y)) != in) ++wrong;
            }
        EXPECT_GT(inside, 0);
        EXPECT_EQ(wrong, 0);
        savepng(px, std::string("line_") + c.name);
    }
}

// The level line of the figures: x from 0 to 1, y within 0.01 of 0.
TEST_F(GlissomProgram, LevelLineCoversItsRows) {
    const ivec2 size(200, 200);
    const pixels_t px = drawprobe(size, [] { sh.drawline(vec2(0, 0), vec2(1, 0), 0.01f, white); });
    int wrong = 0;
    for (int y = 0; y < size.y; ++y)
        for (int x = 0; x < size.x; ++x) {
            const bool in = x >= 100 && (y == 99 || y == 100);  // rows 99..101 in pixel edges
            if (!isrgb(px.at(x, y), in ? vec3(1) : vec3(0))) ++wrong;
        }
    EXPECT_EQ(wrong, 0);
}

// Coinciding ends have no direction: such a line draws nothing and leaves
// the lines after it as they are.
TEST_F(GlissomProgram, LineWithCoincidingEndsDrawsNothing) {
    const ivec2 size(64, 64);
    const pixels_t px = drawprobe(size, [] {
        sh.drawline(vec2(0.2f, 0.2f), vec2(0.2f, 0.2f), 0.5f, vec4(1, 0, 0, 1));
        sh.drawline(vec2(-0.5f, -0.5f), vec2(-0.5f, -0.5f + 1e-7f), 0.5f, vec4(1, 0, 0, 1));
        sh.drawline(vec2(-1, 0), vec2(1, 0), 0.1f, vec4(0, 1, 0, 1));
    });
    int red = 0, green = 0, other = 0;
    for (int y = 0; y < size.y; ++y)
        for (int x = 0; x < size.x; ++x) {
            const glm::vec4 p = px.at(x, y);
            if (isrgb(p, vec3(0, 1, 0)))
                ++green;
            else if (p.x > 0.0f)
                ++red;
            else if (!isrgb(p, vec3(0)))
                ++other;
        }
    EXPECT_EQ(red, 0);
    EXPECT_EQ(other, 0);
    EXPECT_EQ(green, 64 * 6);  // rows within 0.1 of the centre: 3.2 pixels either side
}

// The vertex stage's positions for one line record, captured by transform
// feedback from a program linked from the batcher's own stages: the strip's
// two triangles, six positions.
std::vector<vec4> linepositions(vec2 c1, vec2 c2, float thick) {
    sh.init();
    sh.drawline(c1, c2, thick, white);
    sh.uploadinstances();

    const GLuint program = tfprogram(std::vector<GLuint>{sh.m_shader2.m_vs, sh.m_shader2.m_fs}, {"gl_Position"});
    glProgramUniform1i(program, glGetUniformLocation(program, "u_drawmode"), 3);
    glProgramUniform2f(program, glGetUniformLocation(program, "u_aspect"), 1.0f, 1.0f);
    const std::vector<vec4> out = tfcapture<vec4>(
        program, GL_TRIANGLES, 6,
        [] {
            glBindVertexArray(boxshape_test::vao(sh));
            glBindBufferRange(GL_SHADER_STORAGE_BUFFER, 2, boxshape_test::ssbo(sh), 0, 48);
            glDrawArraysInstanced(GL_TRIANGLE_STRIP, 0, 4, 1);
        },
        vec4(-7));
    glDeleteProgram(program);
    return out;
}

// A line without length has no direction; its corners all fall on its
// point, finite, rather than wherever a normalised zero vector sends them.
TEST_F(GlissomProgram, LineWithCoincidingEndsCollapsesOntoItsPoint) {
    const struct {
        const char* name;
        vec2 c1, c2;
        float thick;
        std::vector<vec2> corners;  // the strip's corners in NDC: left/right of c1, then of c2
    } cases[] = {
        {"coinciding ends", vec2(0.2f, 0.3f), vec2(0.2f, 0.3f), 0.5f,
         {vec2(0.2f, -0.3f), vec2(0.2f, -0.3f), vec2(0.2f, -0.3f), vec2(0.2f, -0.3f)}},
        {"level line", vec2(0, 0), vec2(1, 0), 0.1f, {vec2(0, 0.1f), vec2(0, -0.1f), vec2(1, 0.1f), vec2(1, -0.1f)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<vec4> got = linepositions(c.c1, c.c2, c.thick);
        // Strip corners 0 1 2 and 2 1 3 (or 1 2 3): every captured position
        // is one of the four, and each of the four shows up.
        std::vector<bool> seen(4, false);
        for (const vec4& p : got) {
            ASSERT_TRUE(std::isfinite(p.x) && std::isfinite(p.y)) << p.x << "," << p.y;
            EXPECT_EQ(vec2(p.z, p.w), vec2(1, 1));
            bool known = false;
            for (size_t k = 0; k < 4; ++k)
                if (glm::all(glm::lessThan(glm::abs(vec2(p) - c.corners[k]), vec2(1e-6f)))) seen[k] = known = true;
            EXPECT_TRUE(known) << p.x << "," << p.y;
        }
        for (size_t k = 0; k < 4; ++k) EXPECT_TRUE(seen[k]) << k;
    }
}

// ---- glyphs: cells ----

// A 16 by 16 texture whose texel (column, row) holds the code row * 16 +
// column in red: a glyph drawn over the whole target shows the code of the
// cell it reads.
class cellatlas_t {
  public:
    cellatlas_t(int percell) {
        const int n = 16 * percell;
        std::vector<unsigned char> texels(size_t(n) * n * 4);
        for (int t = 0; t < n; ++t)
            for (int s = 0; s < n; ++s) {
                unsigned char* p = &texels[(size_t(t) * n + s) * 4];
                const int code = (t / percell) * 16 + s / percell;
                // With several texels a cell, each quarter gets its own mark.
                const int quarter = (s % percell) * 2 / percell + 2 * ((t % percell) * 2 / percell);
                p[0] = percell == 1 ? (unsigned char)code : (unsigned char)(40 + 50 * quarter);
                p[1] = p[2] = 0;
                p[3] = 255;
            }
        glCreateTextures(GL_TEXTURE_2D, 1, &m_tex.m_tex);
        glTextureStorage2D(m_tex.m_tex, 1, GL_RGBA8, n, n);
        glTextureSubImage2D(m_tex.m_tex, 0, 0, 0, n, n, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
        m_tex.m_textype = GL_TEXTURE_2D;
        m_tex.m_size = ivec2(n, n);
        const char name[] = "cellatlas";
        m_tex.m_grname = new char[sizeof name];
        memcpy(m_tex.m_grname, name, sizeof name);
    }
    ~cellatlas_t() { m_tex.cleanup(); }
    // Announced in this frame's recording, ahead of the probe target.
    void announce() {
        gr.op_texsrc(&m_tex);
        gr.op_return();
    }

  private:
    texture_t m_tex;
};

TEST_F(GlissomProgram, GlyphCodeReadsItsCell) {
    cellatlas_t atlas(1);
    const struct {
        char ch;
        int cell;
    } cases[] = {{'\0', 0}, {'A', 65}, {'\x0f', 15}, {'\x10', 16}, {'\xe9', 233}, {'\x80', 128}, {'\xff', 255}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cell);
        atlas.announce();
        const pixels_t px =
            drawprobe(ivec2(8, 8), [&] { sh.drawglyph(vec2(-1, -1), vec2(1, 1), c.ch, white); }, "cellatlas");
        const float expect = c.cell / 255.0f;
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) ASSERT_TRUE(isrgb(px.at(x, y), vec3(expect), 1e-3f)) << x << "," << y;
    }
}

// Inside a cell the lowest u and v go to c1: with c1 above and left of c2
// the cell's low-v half is on top and its low-u half on the left.
TEST_F(GlissomProgram, CellLowCornerLandsOnC1) {
    cellatlas_t atlas(2);
    atlas.announce();
    const pixels_t px =
        drawprobe(ivec2(8, 8), [] { sh.drawglyph(vec2(-1, -1), vec2(1, 1), 'A', white); }, "cellatlas");
    auto mark = [](int quarter) { return vec3((40 + 50 * quarter) / 255.0f); };
    // Readback rows go bottom-up: y >= 4 is the upper half.
    EXPECT_TRUE(isrgb(px.at(1, 6), mark(0), 1e-3f));  // top left: low u, low v
    EXPECT_TRUE(isrgb(px.at(6, 6), mark(1), 1e-3f));  // top right: high u, low v
    EXPECT_TRUE(isrgb(px.at(1, 1), mark(2), 1e-3f));  // bottom left: low u, high v
    EXPECT_TRUE(isrgb(px.at(6, 1), mark(3), 1e-3f));  // bottom right
}

// ---- glyphs: the real atlas ----

// All 256 codes drawn in a 16 by 16 grid, one texel per pixel: the picture
// on the target is the upright atlas, which is the file turned upside down
// (bottom-up readback row y equals file row y counted from the top).
TEST_F(GlissomProgram, AtlasGridComesOutAsTheFile) {
    const image_t img = loadatlas();
    ASSERT_FALSE(img.rgba.empty()) << "data/zelqfont.png";
    ASSERT_EQ(img.w % 16, 0);
    ASSERT_EQ(img.h % 16, 0);
    const ivec2 size(img.w, img.h);
    const pixels_t px = drawprobe(size, [] {
        for (int code = 0; code < 256; ++code) {
            const vec2 c1(-1.0f + (code % 16) / 8.0f, -1.0f + (code / 16) / 8.0f);
            sh.drawglyph(c1, c1 + vec2(1.0f / 8.0f), char(code), white);
        }
    });
    ASSERT_EQ(px.size, size);
    savepng(px, "atlas_grid");
    int wrong = 0, on = 0;
    for (int y = 0; y < size.y; ++y)
        for (int x = 0; x < size.x; ++x) {
            const float c = img.red(x, y) / 255.0f;
            on += c > 0.5f;
            if (!isrgb(px.at(x, y), vec3(c), 1e-3f)) ++wrong;
        }
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(on, size.x * size.y / 10);  // not an empty atlas

    // The file could be wrong itself: the code page's block and line
    // characters say, without the file, where each cell must be and which
    // way up and round it shows. A glyph as its rows of lit texels, top down.
    const int cw = size.x / 16, ch = size.y / 16;
    auto glyph = [&](int code) {
        std::vector<std::string> rows;
        for (int line = 0; line < ch; ++line) {
            std::string row;
            const int top = (code / 16) * ch + line;  // target row from the top
            for (int col = 0; col < cw; ++col) row += lit(px.at((code % 16) * cw + col, size.y - 1 - top)) ? '#' : '.';
            rows.push_back(row);
        }
        return rows;
    };
    const std::string full(size_t(cw), '#'), none(size_t(cw), '.');
    const std::string lefthalf = std::string(size_t(cw / 2), '#') + std::string(size_t(cw - cw / 2), '.');
    const std::string righthalf = std::string(size_t(cw / 2), '.') + std::string(size_t(cw - cw / 2), '#');
    for (const auto& [code, row] : std::vector<std::pair<int, std::string>>{
             {0xdb, full}, {0x00, none}, {0x20, none}, {0xff, none}, {0xdd, lefthalf}, {0xde, righthalf}})
        EXPECT_EQ(glyph(code), std::vector<std::string>(size_t(ch), row)) << std::hex << code;
    // Upper half block over lower half block, each row all lit or all dark.
    const std::vector<std::string> upper = glyph(0xdf), lower = glyph(0xdc);
    EXPECT_EQ(upper.front(), full);
    EXPECT_EQ(upper.back(), none);
    for (int line = 0; line < ch; ++line) {
        EXPECT_TRUE(upper[size_t(line)] == full || upper[size_t(line)] == none) << line;
        EXPECT_EQ(lower[size_t(line)], upper[size_t(line)] == full ? none : full) << line;
        if (line > 0 && upper[size_t(line - 1)] == none) {
            EXPECT_EQ(upper[size_t(line)], none) << line;
        }
    }
    // Box drawing: a level line across the middle, an upright one down it.
    const std::vector<std::string> level = glyph(0xc4), upright = glyph(0xb3);
    for (int line = 0; line < ch; ++line) {
        const bool middle = line >= ch / 3 && line < ch - ch / 3;
        if (!middle) {
            EXPECT_EQ(level[size_t(line)], none) << line;
        }
        EXPECT_TRUE(level[size_t(line)] == full || level[size_t(line)] == none) << line;
        EXPECT_EQ(upright[size_t(line)], upright[0]) << line;
    }
    EXPECT_NE(std::find(level.begin(), level.end(), full), level.end());
    EXPECT_EQ(upright[0].front(), '.');
    EXPECT_EQ(upright[0].back(), '.');
    EXPECT_NE(upright[0].find('#'), std::string::npos);
}

// The glyph drawn over a 32 by 64 target, 4 pixels a texel, as rows of lit
// texel columns from the top of the target down.
std::vector<std::string> glyphrows(char ch) {
    const ivec2 size(32, 64);
    const pixels_t px = drawprobe(size, [&] { sh.drawglyph(vec2(-1, -1), vec2(1, 1), ch, white); });
    savepng(px, std::string("glyph_") + ch);
    std::vector<std::string> rows;
    for (int row = 0; row < 16; ++row) {
        std::string line;
        for (int col = 0; col < 8; ++col) line += lit(px.at(col * 4 + 2, size.y - 1 - (row * 4 + 2))) ? '#' : '.';
        rows.push_back(line);
    }
    return rows;
}

struct inked_t {
    int top = -1, bottom = -1;  // first and last rows with ink
};
inked_t inked(const std::vector<std::string>& rows) {
    inked_t r;
    for (int i = 0; i < int(rows.size()); ++i)
        if (rows[i].find('#') != std::string::npos) {
            if (r.top < 0) r.top = i;
            r.bottom = i;
        }
    return r;
}
int ink(const std::string& row) { return int(std::count(row.begin(), row.end(), '#')); }

// Upright and unmirrored on the target: T has its bar on top, L its foot at
// the bottom and its stem on the left.
TEST_F(GlissomProgram, GlyphsStandUpright) {
    const std::vector<std::string> t = glyphrows('T');
    const inked_t ti = inked(t);
    ASSERT_GE(ti.top, 0);
    EXPECT_GE(ink(t[ti.top]), ink(t[ti.bottom]) + 3) << t[ti.top] << " over " << t[ti.bottom];

    const std::vector<std::string> l = glyphrows('L');
    const inked_t li = inked(l);
    ASSERT_GE(li.top, 0);
    EXPECT_GE(ink(l[li.bottom]), ink(l[li.top]) + 3) << l[li.bottom] << " under " << l[li.top];
    const std::string& middle = l[size_t(li.top + li.bottom) / 2];
    EXPECT_GT(ink(middle), 0);
    EXPECT_LT(middle.find_last_of('#'), 4u) << middle;  // the stem on the left

    // A descender hangs below the baseline the capitals stand on.
    const inked_t pi = inked(glyphrows('p'));
    EXPECT_GT(pi.bottom, li.bottom);
}

// Coverage scales alpha only: an empty texel leaves the target as it was,
// a full one blends the record's colour.
TEST_F(GlissomProgram, GlyphCoverageBlendsAlphaOnly) {
    const vec3 back(0.2f, 0.3f, 0.4f);
    const ivec2 size(16, 32);
    const pixels_t blank = drawprobe(size, [&] {
        sh.drawbox(vec2(-1, -1), vec2(1, 1), 0.0f, vec4(back, 1));
        sh.drawglyph(vec2(-1, -1), vec2(1, 1), ' ', vec4(1, 0, 0, 1));
        sh.drawglyph(vec2(-1, -1), vec2(1, 1), '\0', vec4(0, 1, 0, 1));
    });
    for (int y = 0; y < size.y; ++y)
        for (int x = 0; x < size.x; ++x) ASSERT_TRUE(isrgb(blank.at(x, y), back, 0.0f)) << x << "," << y;

    const pixels_t full = drawprobe(size, [&] {
        sh.drawbox(vec2(-1, -1), vec2(1, 1), 0.0f, vec4(back, 1));
        sh.drawglyph(vec2(-1, -1), vec2(1, 1), '\xdb', vec4(1, 0, 0, 0.5f));  // full block
    });
    EXPECT_TRUE(isrgb(full.at(8, 16), vec3(0.6f, 0.15f, 0.2f)));
    // Colours above 1 pass through to a float target.
    const pixels_t bright = drawprobe(size, [&] { sh.drawglyph(vec2(-1, -1), vec2(1, 1), '\xdb', vec4(0.3f, 1.3f, 1.9f, 1)); });
    EXPECT_TRUE(isrgb(bright.at(8, 16), vec3(0.3f, 1.3f, 1.9f)));
}

}  // namespace
