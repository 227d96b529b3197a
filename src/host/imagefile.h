// imagefile.h - decodes PNG and JPEG files held in memory into RGBA8.
//
// Both decoders are strict: a checksum that does not match, a chunk or a
// scan that ends early, any warning of the JPEG decoder, is a refusal with the
// decoder's reason, never a picture made up of what could be read. The size
// comes from the header and is checked before any pixel is decoded.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace ombrel {

struct image_t {
    int width = 0, height = 0;
    std::unique_ptr<uint8_t[]> rgba;  // width * height texels
};

// Decodes `bytes` (a PNG or JPEG file) with rows top-down, or bottom-up when
// `bottomup`. False, with the reason in `why`, when it is empty, neither PNG
// nor JPEG, damaged, or wider or taller than `maxside`.
bool decodeimage(const std::string& bytes, int maxside, bool bottomup, image_t* image, std::string* why);

}  // namespace ombrel
