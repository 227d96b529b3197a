// ordersolver2.h - the frame graph `gr2`: who produces and who consumes what.
//
// The registration operations are inline and compiled into each plug-in; the
// object and the operations reset, dump, markUsed and execute are the host's.
#pragma once

#include "../common.h"
#include "hashlist.h"

#include <bitset>
#include <cstdint>
#include <functional>
#include <vector>

struct grMemory {
    void* m_ptr = nullptr;
    bool m_freed = false;
};

class OMBREL_API ordersolver2_t {
  public:
    static constexpr int productCount = 100;
    static constexpr int producerCount = 100;

    struct producer_t {
        std::bitset<productCount> m_producerMask;  // product slots produced
        std::bitset<productCount> m_consumerMask;  // product slots consumed
        std::function<void()> m_code;
        bool m_done = false;
        bool m_required = false;
        void reset() {
            m_done = false;
            m_required = false;
        }
    };

    hashList<productCount> productList;
    int32_t productProducers[productCount] = {};
    grMemory productMemories[productCount];
    std::bitset<producerCount> productConsumers[productCount];
    hashList<producerCount> producerNamesList;
    producer_t producerList[producerCount];
    int32_t currentProducer = -1;
    std::vector<int32_t> newConsummates;

    // ---- registration (inline, in the plug-ins) ----
    void name(namehash_t name, int idx) {
        bool needsInit = false;
        const int slot = producerNamesList.findSlot_info(name, needsInit, idx);
        currentProducer = slot;
        if (needsInit) producerList[slot].reset();
    }

    void produces(namehash_t name, int idx) {
        const int slot = productList.findSlot(name, idx);
        producerList[currentProducer].m_producerMask.set(slot);
        productProducers[slot] = currentProducer;
    }

    void consumes(namehash_t name, int idx) {
        const int slot = productList.findSlot(name, idx);
        producerList[currentProducer].m_consumerMask.set(slot);
        productConsumers[slot].set(currentProducer);
        newConsummates.push_back(slot);
    }

    void code(std::function<void()> func) { producerList[currentProducer].m_code = func; }

    void end() { currentProducer = -1; }

    // ---- the host ----
    // Clears every table, mask and code function.
    void reset();
    // Prints the claimed slots and the producers' masks to standard error.
    void dump();
    // Marks the producer of a product slot, and what it consumes, required.
    void markUsed(int product);
    // Calls the code function of every producer that registered one this frame,
    // each after the producers of what it consumes; empties newConsummates and
    // drops the code functions, so that a plug-in's code runs only in the frame
    // it registered in.
    void execute();
};

extern OMBREL_API ordersolver2_t gr2;
