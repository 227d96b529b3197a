// Image files as the host's textures load them: every kind of PNG and JPEG
// that a user may hand it, and watched files that change during the run.
#include "glfixture.h"
#include "host/notes.h"
#include "renderbase/texture.h"
#include "process.h"
#include "scratch.h"

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

#include <spng.h>
#include <turbojpeg.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

// An RGBA8 picture, rows top-down.
struct picture_t {
    // An empty rgba marks a picture that could not be made; callers test that and not w or h.
    int w = 0, h = 0;
    std::vector<uint8_t> rgba;
    // Points at the four bytes of one pixel. Nothing checks the range, and the pointer lasts only
    // as long as rgba is not resized. The size_t cast keeps the product out of int arithmetic.
    uint8_t* at(int x, int y) { return &rgba[(size_t(y) * w + x) * 4]; }
};

// A data file as today's decoder (stb_image) reads it.
picture_t datafile(const char* name) {
    picture_t p;
    int n = 0;
    // stb_image keeps this flag between calls; zero makes row 0 the top row, as picture_t
    // promises.
    stbi_set_flip_vertically_on_load(0);
    // The final 4 asks for RGBA whatever the file holds, so a grey atlas arrives with its value in
    // red, green and blue. n receives the file's own channel count and is not used further.
    uint8_t* px = stbi_load((std::string(OMBREL_SOURCE_DIR) + "/data/" + name).c_str(), &p.w, &p.h, &n, 4);
    // On failure px is null: rgba stays empty, and freeing null below does nothing.
    if (px) p.rgba.assign(px, px + size_t(p.w) * p.h * 4);
    stbi_image_free(px);
    return p;
}

// The shading image's colour with the glyph atlas's coverage (tiled) as alpha.
picture_t source() {
    // Both files must decode; if either fails the result is an empty picture, which the test
    // reports as a fault of the data and not of the loader.
    picture_t p = datafile("curvature2.jpg"), font = datafile("zelqfont.png");
    if (p.rgba.empty() || font.rgba.empty()) return picture_t();
    // The remainders repeat the atlas over a larger picture: with an atlas 256 wide, column 300
    // takes its coverage from column 44. Only alpha is replaced, so the colour stays as decoded.
    for (int y = 0; y < p.h; y++)
        for (int x = 0; x < p.w; x++) p.at(x, y)[3] = font.at(x % font.w, y % font.h)[0];
    return p;
}

// Returns the finished PNG as bytes, or an empty string on failure. The header comes by value
// because libspng's setter wants a pointer to non-const. The length must fit the header's size,
// depth and colour type exactly.
std::string encodepng(const void* data, size_t length, spng_ihdr ihdr, const spng_plte* plte = nullptr,
                      const spng_trns* trns = nullptr) {
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    // Without this option the encoder has no internal buffer for spng_get_png_buffer to hand over.
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_set_ihdr(ctx, &ihdr);
    if (plte) spng_set_plte(ctx, const_cast<spng_plte*>(plte));
    if (trns) spng_set_trns(ctx, const_cast<spng_trns*>(trns));
    std::string out;
    // SPNG_FMT_PNG says that the pixels are already laid out as the header describes, so nothing
    // is converted. FINALIZE also writes the closing chunk, without which the file would be
    // incomplete.
    if (spng_encode_image(ctx, data, length, SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) == 0) {
        size_t n = 0;
        int error = 0;
        void* png = spng_get_png_buffer(ctx, &n, &error);
        if (png) out.assign(static_cast<const char*>(png), n);
        // The buffer from spng_get_png_buffer belongs to the caller, so it is freed here, apart
        // from the context; null is fine.
        free(png);
    }
    spng_ctx_free(ctx);
    return out;
}

// Compresses at quality 100, so that what remains of the loss fits the small tolerances in the
// table below. An empty string means failure.
std::string encodejpeg(const std::vector<uint8_t>& px, int w, int h, int format, int subsampling, int flags) {
    tjhandle tj = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long n = 0;
    std::string out;
    // A pitch of 0 means rows without padding. As jpeg starts out null, TurboJPEG allocates the
    // output itself, which is why tjFree and not free must release it.
    if (tjCompress2(tj, px.data(), w, 0, h, format, &jpeg, &n, subsampling, 100, flags) == 0)
        out.assign(reinterpret_cast<const char*>(jpeg), n);
    tjFree(jpeg);
    tjDestroy(tj);
    return out;
}

// A kind of file: made from the source picture, and what its texels must
// show (the source's colour, grey from red, alpha kept or opaque).
struct kind_t {
    const char* name;
    // These two choose the expected texel: grey compares all three colour channels with the
    // source's red, and alpha false expects 255 whatever the source's alpha is.
    bool grey, alpha;
    int tolerance;  // in 1/255: 0 for PNG, the encoder's loss for JPEG
    // Returns the file's bytes; an empty string tells the test that the file could not be made.
    std::function<std::string(picture_t&)> make;
};

// GoogleTest prints a parameter through this operator, so failures show the kind's name.
std::ostream& operator<<(std::ostream& os, const kind_t& k) { return os << k.name; }

// Takes red alone and no weighted sum. The PNG makers and the expected values share this function
// and so agree exactly; the grey JPEG uses the encoder's own luminance, and passes only where the
// source is close to grey.
uint8_t grey(const uint8_t* p) { return p[0]; }

// Each letter of layout adds one sample per pixel, in that order: "ya" gives two samples, "rgba"
// four. The layout must match the PNG colour type that the caller passes beside it.
std::vector<uint8_t> channels(picture_t& s, const char* layout, int depth) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < s.rgba.size(); i += 4) {
        for (const char* c = layout; *c; c++) {
            const uint8_t v = *c == 'y' ? grey(&s.rgba[i]) : s.rgba[i + size_t(strchr("rgba", *c) - "rgba")];
            if (depth == 16) {
                // Multiplying by 257 repeats the byte: 200 becomes 51400, which is 0xC8C8. With
                // both bytes equal, the machine's byte order makes no difference, and dropping
                // either byte gives 200 back, so 16-bit kinds can demand tolerance 0.
                const uint16_t wide = uint16_t(v * 257);  // the low byte is dropped when decoded
                out.insert(out.end(), reinterpret_cast<const uint8_t*>(&wide), reinterpret_cast<const uint8_t*>(&wide) + 2);
            } else {
                out.push_back(v);
            }
        }
    }
    return out;
}

// The depth must be 8 or 16, since channels writes whole bytes. An interlace of 1 selects PNG's
// Adam7 order for the file; the pixels are still passed in plain rows.
std::string png(picture_t& s, const char* layout, int depth, int type, int interlace = 0) {
    const std::vector<uint8_t> px = channels(s, layout, depth);
    return encodepng(px.data(), px.size(), spng_ihdr{uint32_t(s.w), uint32_t(s.h), uint8_t(depth), uint8_t(type), 0, 0,
                                                     uint8_t(interlace)});
}

// A palette of the even grey levels and the two coverages, with
// transparency: 256 entries, each within 1 of its pixels.
std::string palettepng(picture_t& s) {
    spng_plte plte{};
    spng_trns trns{};
    std::vector<uint8_t> index;
    for (size_t i = 0; i < s.rgba.size(); i += 4) {
        // Clearing the lowest bit turns 201 into 200 and leaves at most 128 greys. Times two
        // coverages that makes 256 entries, the most a palette can have, at the price of the
        // tolerance of 1.
        const uint8_t y = grey(&s.rgba[i]) & 0xfe, a = s.rgba[i + 3];
        // The same index serves both tables: an entry matches only if its grey and its alpha both
        // do.
        uint32_t e = 0;
        while (e < plte.n_entries && !(plte.entries[e].red == y && trns.type3_alpha[e] == a)) e++;
        if (e == plte.n_entries) {
            // A 257th combination, as from a third coverage value, does not fit an 8-bit index.
            // The empty result makes the test stop at "cannot make the file".
            if (e == 256) return "";
            plte.entries[e] = spng_plte_entry{y, y, y, 0};
            trns.type3_alpha[e] = a;
            // Both counts grow together, so that every palette entry has its own transparency
            // value.
            plte.n_entries = trns.n_type3_entries = e + 1;
        }
        index.push_back(uint8_t(e));
    }
    return encodepng(index.data(), index.size(), spng_ihdr{uint32_t(s.w), uint32_t(s.h), 8, SPNG_COLOR_TYPE_INDEXED, 0, 0, 0},
                     &plte, &trns);
}

// CMYK as stored: black is the brightest channel, each colour the rest of it.
std::string cmykjpeg(picture_t& s) {
    std::vector<uint8_t> px;
    for (size_t i = 0; i < s.rgba.size(); i += 4) {
        // The floor of 1 keeps the division below defined for a black pixel, whose three colours
        // then come out as 0.
        const uint8_t k = std::max({s.rgba[i], s.rgba[i + 1], s.rgba[i + 2], uint8_t(1)});
        // Adding k / 2 rounds to nearest. For red 100 under a brightest channel of 200 this stores
        // (25500 + 100) / 200 = 128, and 128 * 200 / 255 gives 100 again.
        for (int c = 0; c < 3; c++) px.push_back(uint8_t(std::min(255, (s.rgba[i + c] * 255 + k / 2) / k)));
        px.push_back(k);
    }
    return encodejpeg(px, s.w, s.h, TJPF_CMYK, TJSAMP_444, 0);
}

// JPEG has no alpha: the encoder skips the fourth byte, hence the kinds made here expect opaque
// texels.
std::string rgbjpeg(picture_t& s, int subsampling, int flags) {
    return encodejpeg(s.rgba, s.w, s.h, TJPF_RGBA, subsampling, flags);
}

bool writefile(const std::string& path, const std::string& bytes) {
    // Truncating rewrites an existing file in place, so it stays the same file to the file system;
    // the reload tests rely on that.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    return bool(f << bytes);
}

// The texture's texels, rows as the texture holds them (bottom-up).
std::vector<uint8_t> texels(const texture_t& t) {
    std::vector<uint8_t> px(size_t(t.m_size.x) * t.m_size.y * 4);
    // Reads level 0 by the texture's name, without binding it. Rows of four-byte texels meet the
    // default pack alignment at any width, so px needs no padding.
    glGetTextureImage(t.m_tex, 0, GL_RGBA, GL_UNSIGNED_BYTE, GLsizei(px.size()), px.data());
    return px;
}

class HostImageKinds : public ::testing::TestWithParam<kind_t> {};

// Encodes the source as one kind of file, loads it as a texture and compares every texel with what
// the kind promises.
TEST_P(HostImageKinds, LoadsAndShowsTheSourceWithinItsTolerance) {
    const kind_t& k = GetParam();
    testhost();
    picture_t s = source();
    ASSERT_FALSE(s.rgba.empty()) << "the data files do not decode";
    const std::string bytes = k.make(s);
    ASSERT_FALSE(bytes.empty()) << "cannot make the file";
    const scratch_t scratch("imagefile");
    // The name has no extension, so the format can only be told from the content.
    const std::string fn = scratch / k.name;
    ASSERT_TRUE(writefile(fn, bytes));
    texture_t t;
    const bool loaded = t.gen_fromfile(fn.c_str(), false);
    // Comes before the assertion, which would leave the function at once and skip this call.
    ombrel_clear_failed_files();
    ASSERT_TRUE(loaded);
    // Must hold before the comparison, as the loops index the texels by the source's size.
    ASSERT_EQ(t.m_size, glm::ivec2(s.w, s.h));
    const std::vector<uint8_t> got = texels(t);
    t.cleanup();
    int worst = 0, worstat = 0;
    for (int y = 0; y < s.h; y++)
        for (int x = 0; x < s.w; x++) {
            const uint8_t* want = s.at(x, s.h - 1 - y);  // the file's top row lands at the top
            const uint8_t* is = &got[(size_t(y) * s.w + x) * 4];
            for (int c = 0; c < 4; c++) {
                // For a source pixel (90, 80, 70, 0), "greyalpha8" expects (90, 90, 90, 0) and
                // "rgb8" expects (90, 80, 70, 255).
                const int expected = c == 3 ? (k.alpha ? want[3] : 255) : k.grey ? grey(want) : want[c];
                const int d = std::abs(is[c] - expected);
                // Keeps only the worst difference, so a bad picture gives one failure and not
                // thousands. The position packs texel and channel: texel 10, channel 2 is stored
                // as 42, and the message splits it by / 4 and % 4.
                if (d > worst) worst = d, worstat = (y * s.w + x) * 4 + c;
            }
        }
    EXPECT_LE(worst, k.tolerance) << "at texel " << worstat / 4 << " channel " << worstat % 4;
}

INSTANTIATE_TEST_SUITE_P(
    Host, HostImageKinds,
    ::testing::Values(kind_t{"rgb8", false, false, 0, [](picture_t& s) { return png(s, "rgb", 8, SPNG_COLOR_TYPE_TRUECOLOR); }},
                      kind_t{"rgba8", false, true, 0,
                             [](picture_t& s) { return png(s, "rgba", 8, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA); }},
                      kind_t{"rgba16", false, true, 0,
                             [](picture_t& s) { return png(s, "rgba", 16, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA); }},
                      kind_t{"grey8", true, false, 0, [](picture_t& s) { return png(s, "y", 8, SPNG_COLOR_TYPE_GRAYSCALE); }},
                      kind_t{"grey16", true, false, 0, [](picture_t& s) { return png(s, "y", 16, SPNG_COLOR_TYPE_GRAYSCALE); }},
                      kind_t{"greyalpha8", true, true, 0,
                             [](picture_t& s) { return png(s, "ya", 8, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA); }},
                      kind_t{"palette", true, true, 1, palettepng},
                      kind_t{"interlaced", false, true, 0,
                             [](picture_t& s) { return png(s, "rgba", 8, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 1); }},
                      kind_t{"baseline444", false, false, 3, [](picture_t& s) { return rgbjpeg(s, TJSAMP_444, 0); }},
                      kind_t{"baseline420", false, false, 3, [](picture_t& s) { return rgbjpeg(s, TJSAMP_420, 0); }},
                      kind_t{"progressive", false, false, 3,
                             [](picture_t& s) { return rgbjpeg(s, TJSAMP_444, TJFLAG_PROGRESSIVE); }},
                      kind_t{"greyjpeg", true, false, 3, [](picture_t& s) { return rgbjpeg(s, TJSAMP_GRAY, 0); }},
                      kind_t{"cmyk", false, false, 3, cmykjpeg}),
    [](const ::testing::TestParamInfo<kind_t>& info) { return std::string(info.param.name); });

// A 2x2 PNG of one colour.
std::string solidpng(uint8_t r, uint8_t g, uint8_t b) {
    const uint8_t px[] = {r, g, b, 255, r, g, b, 255, r, g, b, 255, r, g, b, 255};
    return encodepng(px, sizeof px, spng_ihdr{2, 2, 8, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 0, 0, 0});
}

// update, with what it says on standard error.
std::string update(texture_t& t) {
    ::testing::internal::CaptureStderr();
    t.update();
    return ::testing::internal::GetCapturedStderr();
}

// Takes one watched file through good, foreign, cut short, good and empty content. After each bad
// step the texels, where checked, must still be those of the last good load.
TEST(HostImageReload, AFileThatStopsLoadingKeepsTheLastGoodContentUntilItLoadsAgain) {
    testhost();
    const scratch_t scratch("imagefile-watched");
    const std::string fn = scratch / "watched.png";
    ASSERT_TRUE(writefile(fn, solidpng(10, 20, 30)));
    texture_t t;
    ASSERT_TRUE(t.gen_fromfile(fn.c_str(), false));
    const std::vector<uint8_t> good = texels(t);

    ASSERT_TRUE(writefile(fn, "neither mesh nor image, and longer than the picture was"));
    std::string said = update(t);
    EXPECT_EQ(occurrences(said, "\"" + fn + "\" changed and cannot be loaded: not a PNG or JPEG image"), 1) << said;
    EXPECT_EQ(t.m_size, glm::ivec2(2, 2));
    EXPECT_EQ(texels(t), good);
    // Asserted, since the next line reads element 0.
    ASSERT_EQ(ombrel_stale_files().size(), 1u);
    EXPECT_EQ(ombrel_stale_files()[0].first, fn);
    EXPECT_EQ(update(t), "") << "once per change";

    const std::string png = solidpng(200, 100, 50);
    // Half a PNG still begins with the PNG signature, so it passes as an image and fails later, in
    // decoding; that is why the message differs from the one above.
    ASSERT_TRUE(writefile(fn, png.substr(0, png.size() / 2)));
    said = update(t);
    EXPECT_EQ(occurrences(said, "cannot be decoded"), 1) << said;
    EXPECT_EQ(texels(t), good);

    ASSERT_TRUE(writefile(fn, png));
    said = update(t);
    EXPECT_NE(said.find("\"" + fn + "\" loads again"), std::string::npos) << said;
    EXPECT_EQ(texels(t)[0], 200);
    EXPECT_TRUE(ombrel_stale_files().empty());

    // Makes the file stale once more, so that the last check has an entry to see vanish.
    ASSERT_TRUE(writefile(fn, ""));
    update(t);
    EXPECT_EQ(ombrel_stale_files().size(), 1u);
    t.cleanup();
    // The file on disk is still empty here; only the end of the texture can clear the entry.
    t = texture_t();
    EXPECT_TRUE(ombrel_stale_files().empty()) << "a texture that is gone no longer holds its file stale";
}

// Sets access and modification time alike. A failed assertion leaves only this helper: the test is
// marked as failed but runs on.
void setmtime(const std::string& fn, time_t s, long ns) {
    const timespec times[2] = {{s, ns}, {s, ns}};
    ASSERT_EQ(utimensat(AT_FDCWD, fn.c_str(), times, 0), 0);
}

// Files of the same size written within one second (or one tick of the
// file system's clock) are told apart.
TEST(HostImageReload, ASameSizedFileOfTheSameSecondIsReloaded) {
    testhost();
    const scratch_t scratch("imagefile-same");
    const std::string fn = scratch / "same.png", other = scratch / "same.png.new";
    const std::string a = solidpng(10, 20, 30), b = solidpng(30, 20, 10);
    // With different sizes a reload could be triggered by the size alone, and the test would prove
    // nothing about times.
    ASSERT_EQ(a.size(), b.size());
    const time_t second = time(nullptr) - 100;
    ASSERT_TRUE(writefile(fn, a));
    // Stamped before the load, so that the texture first sees the file with this time.
    setmtime(fn, second, 100);
    texture_t t;
    ASSERT_TRUE(t.gen_fromfile(fn.c_str(), false));
    EXPECT_EQ(texels(t)[0], 10);

    // Written in place, the time moved on by less than a second.
    ASSERT_TRUE(writefile(fn, b));
    setmtime(fn, second, 200);
    update(t);
    EXPECT_EQ(texels(t)[0], 30);

    // Another file renamed into its place, with the very same time.
    ASSERT_TRUE(writefile(other, a));
    // Size and modification time now equal those of the content last loaded, so neither can reveal
    // the change; what differs is the file itself behind the name.
    setmtime(other, second, 200);
    ASSERT_EQ(rename(other.c_str(), fn.c_str()), 0);
    update(t);
    EXPECT_EQ(texels(t)[0], 10);
    t.cleanup();
}

}  // namespace
