// hash.h - 64-bit FNV-1a of a name literal, folded when the plug-in compiles.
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

// The hash of all `len` bytes of a literal, its terminating zero included.
// A nonzero idx carries on the same hash over idx's four bytes, low byte
// first, so that idx 0 gives the plain FNV-1a of the name.
template <int len>
constexpr uint64_t templateHashIdx(const char (&name)[len], int idx) {
    uint64_t h = templateHash_int<len>(name);
    if (idx != 0) {
        for (int i = 0; i < 4; i++) h = (h ^ ((uint32_t(idx) >> (8 * i)) & 0xffu)) * fnv1a_prime;
    }
    return h;
}
