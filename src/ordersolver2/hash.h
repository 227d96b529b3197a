// hash.h - 64-bit FNV-1a of a name literal, computed when the plug-in compiles.
#pragma once

#include <cstdint>

constexpr uint64_t fnv1a_offsetbasis = 0xcbf29ce484222325ull;
constexpr uint64_t fnv1a_prime = 0x100000001b3ull;

// The hash of the first n bytes of `name`; templateHash_int<0> is the basis.
template <int n, int len>
constexpr uint64_t templateHash_int(const char (&name)[len]) {
    if constexpr (n == 0) {
        return fnv1a_offsetbasis;
    } else {
        return (templateHash_int<n - 1>(name) ^ uint64_t(uint8_t(name[n - 1]))) * fnv1a_prime;
    }
}

// A name's hash carried on over idx's four bytes, low byte first; idx 0
// leaves it as it is, so that idx 0 gives the plain FNV-1a of the name.
constexpr uint64_t hashwithidx(uint64_t h, int idx) {
    if (idx != 0) {
        for (int i = 0; i < 4; i++) h = (h ^ ((uint32_t(idx) >> (8 * i)) & 0xffu)) * fnv1a_prime;
    }
    return h;
}

// The hash of all `len` bytes of a literal, its terminating zero included.
template <int len>
constexpr uint64_t templateHashIdx(const char (&name)[len], int idx) {
    return hashwithidx(templateHash_int<len>(name), idx);
}

// What a registration call receives for its name: the hash, computed from the
// literal when the plug-in compiles. The constructor is consteval, so a name
// that is not a compile-time constant (a pointer, a name read or built at run
// time) does not compile, and no call hashes a name at run time.
struct namehash_t {
    uint64_t hash;

    template <int len>
    consteval namehash_t(const char (&name)[len]) : hash(templateHashIdx(name, 0)) {}
};
