// make_zelqfont - builds glissom's glyph atlas data/zelqfont.png from a PC
// console font (PSF 1 or 2, optionally gzipped), by default the CP437 8x16
// font of Debian's console-data package.
//
//   make_zelqfont [font.psf.gz] [out.png]
//
// The atlas is 16 by 16 cells, code c in column c % 16 and cell row c / 16,
// coverage 255 or 0 in red (green and blue repeat it so the file is easy to
// look at; alpha is opaque).
//
// Orientation: the host uploads an image so that the file's top row lands at
// t = 1, while glissom's program reads codes 0-15 at v from 0 to 1/16 and
// puts each cell's lowest v on the glyph's upper edge. So the file holds the
// usual atlas (codes 0-15 on top, glyphs upright) turned upside down: codes
// 0-15 in the bottom band, every glyph standing on its head.
#include <stb_image_write.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct font_t {
    int width = 0;
    int height = 0;
    int rowbytes = 0;
    std::vector<uint8_t> bits;  // 256 glyphs, height rows of rowbytes each
    bool lit(int code, int x, int y) const {
        const uint8_t b = bits[(size_t(code) * height + y) * rowbytes + x / 8];
        return (b >> (7 - x % 8)) & 1;
    }
};

bool readall(const char* path, std::vector<uint8_t>* out) {
    gzFile f = gzopen(path, "rb");  // reads plain files unchanged
    if (!f) return false;
    uint8_t buf[4096];
    int n;
    while ((n = gzread(f, buf, sizeof buf)) > 0) out->insert(out->end(), buf, buf + n);
    gzclose(f);
    return n == 0;
}

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

bool parsepsf(const std::vector<uint8_t>& d, font_t* font, std::string* err) {
    size_t offset = 0, glyphs = 0, charsize = 0;
    if (d.size() >= 4 && d[0] == 0x36 && d[1] == 0x04) {
        glyphs = (d[2] & 1) ? 512 : 256;
        charsize = d[3];
        font->width = 8;
        font->height = int(charsize);
        offset = 4;
    } else if (d.size() >= 32 && le32(&d[0]) == 0x864ab572u) {
        offset = le32(&d[8]);
        glyphs = le32(&d[16]);
        charsize = le32(&d[20]);
        font->height = int(le32(&d[24]));
        font->width = int(le32(&d[28]));
    } else {
        *err = "not a PSF font";
        return false;
    }
    font->rowbytes = (font->width + 7) / 8;
    if (glyphs < 256 || font->width <= 0 || font->height <= 0 ||
        charsize != size_t(font->rowbytes) * font->height || d.size() < offset + 256 * charsize) {
        *err = "font has fewer than 256 glyphs or an odd glyph size";
        return false;
    }
    font->bits.assign(d.begin() + long(offset), d.begin() + long(offset + 256 * charsize));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const char* in = argc > 1 ? argv[1] : "/usr/share/consolefonts/default8x16.psf.gz";
    const char* out = argc > 2 ? argv[2] : "data/zelqfont.png";

    std::vector<uint8_t> data;
    if (!readall(in, &data)) {
        fprintf(stderr, "make_zelqfont: cannot read %s\n", in);
        return 1;
    }
    font_t font;
    std::string err;
    if (!parsepsf(data, &font, &err)) {
        fprintf(stderr, "make_zelqfont: %s: %s\n", in, err.c_str());
        return 1;
    }

    const int w = font.width * 16, h = font.height * 16;
    std::vector<uint8_t> rgba(size_t(w) * h * 4, 0);
    for (int fy = 0; fy < h; ++fy) {
        const int upright = h - 1 - fy;  // the row of the usual, upright atlas
        const int cellrow = upright / font.height, line = upright % font.height;
        for (int fx = 0; fx < w; ++fx) {
            const int code = cellrow * 16 + fx / font.width;
            const uint8_t c = font.lit(code, fx % font.width, line) ? 255 : 0;
            uint8_t* px = &rgba[(size_t(fy) * w + fx) * 4];
            px[0] = px[1] = px[2] = c;
            px[3] = 255;
        }
    }
    if (!stbi_write_png(out, w, h, 4, rgba.data(), w * 4)) {
        fprintf(stderr, "make_zelqfont: cannot write %s\n", out);
        return 1;
    }
    printf("make_zelqfont: %s (%dx%d cells of %dx%d) -> %s\n", in, 16, 16, font.width, font.height, out);
    return 0;
}
