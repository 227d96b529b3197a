// imagefile.cpp - decodes PNG (libspng) and JPEG (TurboJPEG) files.
#include "imagefile.h"

#include <spng.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstring>

namespace ombrel {

namespace {

const char* kindof(const std::string& bytes) {
    if (bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0) return "PNG";
    if (bytes.compare(0, 3, "\xff\xd8\xff") == 0) return "JPEG";
    return nullptr;
}

bool sizefits(int width, int height, int maxside, std::string* why) {
    if (std::max(width, height) <= maxside) return true;
    *why = std::to_string(width) + "x" + std::to_string(height) + " pixels, larger than the driver's largest texture (" +
           std::to_string(maxside) + " a side)";
    return false;
}

void flip(image_t* image) {
    const size_t row = size_t(image->width) * 4;
    for (int y = 0, z = image->height - 1; y < z; y++, z--)
        std::swap_ranges(&image->rgba[y * row], &image->rgba[y * row] + row, &image->rgba[z * row]);
}

// Ancillary chunks (text, colour profiles) that together hold more than this
// are refused: the picture needs none of them.
constexpr size_t pngchunkcache = 16u << 20;

bool decodepng(const std::string& bytes, int maxside, bool bottomup, image_t* image, std::string* why) {
    std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(0), spng_ctx_free);
    int e = ctx ? 0 : SPNG_EMEM;
    // Every chunk's checksum is checked, not only the critical chunks'.
    if (!e) e = spng_set_crc_action(ctx.get(), SPNG_CRC_ERROR, SPNG_CRC_ERROR);
    if (!e) e = spng_set_chunk_limits(ctx.get(), bytes.size(), pngchunkcache);
    if (!e) e = spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size());
    spng_ihdr ihdr{};
    if (!e) e = spng_get_ihdr(ctx.get(), &ihdr);
    // The header's size is at most 2^31 - 1 a side: it fits an int.
    if (!e && !sizefits(int(ihdr.width), int(ihdr.height), maxside, why)) return false;
    size_t length = 0;
    if (!e) e = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &length);
    if (!e) {
        image->width = int(ihdr.width);
        image->height = int(ihdr.height);
        image->rgba = std::make_unique_for_overwrite<uint8_t[]>(length);
        e = spng_decode_image(ctx.get(), image->rgba.get(), length, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS);
    }
    // What follows the pixels, up to the end marker, is checked too.
    if (!e) e = spng_decode_chunks(ctx.get());
    if (e) {
        *why = std::string("a PNG image that cannot be decoded: ") + spng_strerror(e);
        image->rgba.reset();
        return false;
    }
    if (bottomup) flip(image);
    return true;
}

// stb_image's CMYK to RGB, so that such a file shows as it always has:
// each colour channel scaled by black, the values taken as stored.
uint8_t scaled(uint8_t v, uint8_t k) {
    const unsigned t = unsigned(v) * k + 128;
    return uint8_t((t + (t >> 8)) >> 8);
}

bool decodejpeg(const std::string& bytes, int maxside, bool bottomup, image_t* image, std::string* why) {
    std::unique_ptr<void, int (*)(tjhandle)> handle(tjInitDecompress(), tjDestroy);
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const unsigned long length = (unsigned long)bytes.size();
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    bool ok = handle && tjDecompressHeader3(handle.get(), data, length, &width, &height, &subsampling, &colorspace) == 0;
    if (ok && !sizefits(width, height, maxside, why)) return false;
    if (ok) {
        const bool cmyk = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
        image->width = width;
        image->height = height;
        // Not zeroed: a refused file touches only the rows it decoded.
        image->rgba = std::make_unique_for_overwrite<uint8_t[]>(size_t(width) * height * 4);
        const int flags = TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS | (bottomup ? TJFLAG_BOTTOMUP : 0);
        ok = tjDecompress2(handle.get(), data, length, image->rgba.get(), width, 0, height, cmyk ? TJPF_CMYK : TJPF_RGBA,
                           flags) == 0;
        if (ok && cmyk) {
            uint8_t* p = image->rgba.get();
            for (size_t i = 0, n = size_t(width) * height; i < n; i++, p += 4) {
                for (int c = 0; c < 3; c++) p[c] = scaled(p[c], p[3]);
                p[3] = 255;
            }
        }
    }
    if (!ok) {
        *why = std::string("a JPEG image that cannot be decoded: ") +
               (handle ? tjGetErrorStr2(handle.get()) : "no decoder");
        image->rgba.reset();
    }
    return ok;
}

}  // namespace

bool decodeimage(const std::string& bytes, int maxside, bool bottomup, image_t* image, std::string* why) {
    const char* kind = kindof(bytes);
    if (!kind) {
        *why = bytes.empty() ? "the file is empty" : "not a PNG or JPEG image";
        return false;
    }
    return kind[0] == 'P' ? decodepng(bytes, maxside, bottomup, image, why)
                          : decodejpeg(bytes, maxside, bottomup, image, why);
}

}  // namespace ombrel
