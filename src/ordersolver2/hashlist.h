// hashlist.h - open-addressed slots of name hashes; 0 marks a free slot.
#pragma once

#include "hash.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

template <int listCount>
class hashList {
  public:
    uint64_t data[listCount] = {};

    void reset() {
        for (auto& d : data) d = 0;
    }

    // The slot of `name`: where it already is, or the first free slot from
    // hash mod listCount on (claimed, and needsInit set). A table whose every
    // slot holds another name ends the process.
    int findSlot_info(namehash_t name, bool& needsInit, int idx) {
        const uint64_t hash = idx == 0 ? name.hash : hashwithidx(name.hash, idx);
        const int slotInitial = int(hash % uint64_t(listCount));
        int slotIndex = slotInitial;
        for (int probe = 0; probe < listCount; probe++) {
            if (data[slotIndex] == hash) return slotIndex;
            if (data[slotIndex] == 0) {
                data[slotIndex] = hash;
                needsInit = true;
                return slotIndex;
            }
            slotIndex = (slotIndex + 1) % listCount;
        }
        printf("no free space in productlist\n");
        exit(1);
    }

    int findSlot(namehash_t name, int idx) {
        bool needsInit = false;
        return findSlot_info(name, needsInit, idx);
    }
};
