/*
 * Writes float readbacks out as 8-bit PNG files and reads the font atlas in as rgba bytes.
 */
#include "glissom_testing.h"

#include <stb_image.h>
#include <stb_image_write.h>

#include <cstdlib>

void savepng(const pixels_t& px, const std::string& name) {
    const char* dir = getenv("GLISSOM_PNG_DIR");
    if (!dir || px.size.x <= 0 || px.size.y <= 0) return;
    std::vector<unsigned char> rgb(size_t(px.size.x) * px.size.y * 3);
    for (int y = 0; y < px.size.y; ++y)
        for (int x = 0; x < px.size.x; ++x) {
            // Float targets can hold values above 1, such as 1.9, which would not fit a byte
            // unclamped.
            const glm::vec4 c = glm::clamp(px.at(x, px.size.y - 1 - y), 0.0f, 1.0f);  // file rows top-down
            unsigned char* o = &rgb[(size_t(y) * px.size.x + x) * 3];
            // Adding 0.5 rounds to nearest: 0.5 becomes 128, 1.0 stays 255.
            for (int i = 0; i < 3; ++i) o[i] = (unsigned char)(c[i] * 255.0f + 0.5f);
        }
    const std::string path = std::string(dir) + "/" + name + ".png";
    stbi_write_png(path.c_str(), px.size.x, px.size.y, 3, rgb.data(), px.size.x * 3);
}

image_t loadatlas() {
    image_t img;
    int n = 0;
    stbi_set_flip_vertically_on_load(0);  // rows top-down, as the file holds them
    // The 4 forces rgba whatever the file holds, matching the stride in red().
    unsigned char* data = stbi_load("data/zelqfont.png", &img.w, &img.h, &n, 4);
    // A failed load leaves rgba empty, which callers can test.
    if (data) {
        img.rgba.assign(data, data + size_t(img.w) * img.h * 4);
        stbi_image_free(data);
    }
    return img;
}
