// storage.h - a store of named typed values (the host's `globals`).
//
// Keys are at most 15 characters. A missing key reads as zero: getf 0,
// getvec2 and getvec3 zero vectors, getptr null. A number key read with a
// wider getter gives zeros in the components it never held.
#pragma once

#include "../common.h"

#include <vector>

struct uniform_t {
    enum type_t : int { NONE = 0, FLOAT, VEC2, VEC3, PTR };
    char name[16];
    type_t type;
    glm::vec4 value;
    void* ptr;
};

class OMBREL_API storage_t {
  public:
    static constexpr int maxkeylen = 15;

    float getf(const char* key) const;
    glm::vec2 getvec2(const char* key) const;
    glm::vec3 getvec3(const char* key) const;
    void* getptr(const char* key) const;
    // Stores or replaces a pointer.
    void addptr(const char* key, void* ptr);

    // The host's setters. A key longer than 15 characters is refused: false.
    bool setf(const char* key, float v);
    bool setvec2(const char* key, glm::vec2 v);
    bool setvec3(const char* key, glm::vec3 v);

    const uniform_t* find(const char* key) const;
    const std::vector<uniform_t>& entries() const { return m_values; }
    void clear() { m_values.clear(); }

  private:
    uniform_t* slot(const char* key);  // found or appended; null for a long key
    std::vector<uniform_t> m_values;
};

extern OMBREL_API storage_t globals;
