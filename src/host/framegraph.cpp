// framegraph.cpp - the host's half of gr2: ordering the producers that
// registered this frame and calling their code functions.
#include "ordersolver2/ordersolver2.h"

#include "gfxbase/oplist.h"
#include "notes.h"

#include <algorithm>
#include <string>

OMBREL_API ordersolver2_t gr2;

// The product arrays share slot numbers, so they are emptied together; a leftover entry would
// attach itself to the next product given that slot.
void ordersolver2_t::reset() {
    productList.reset();
    producerNamesList.reset();
    for (int i = 0; i < productCount; i++) {
        productProducers[i] = 0;
        productMemories[i] = grMemory();
        productConsumers[i].reset();
    }
    for (producer_t& p : producerList) p = producer_t();
    currentProducer = -1;
    newConsummates.clear();
    ombrel_producer_owners_reset();
}

void ordersolver2_t::dump() {
    for (int i = 0; i < producerCount; i++) {
        if (!producerNamesList.data[i]) continue;
        const producer_t& p = producerList[i];
        fprintf(stderr, "producer %2d %016llx produces %s consumes %s%s\n", i,
                (unsigned long long)producerNamesList.data[i], p.m_producerMask.to_string().c_str(),
                p.m_consumerMask.to_string().c_str(), p.m_code ? " (code)" : "");
    }
    for (int i = 0; i < productCount; i++)
        if (productList.data[i])
            fprintf(stderr, "product %2d %016llx by producer %d\n", i, (unsigned long long)productList.data[i],
                    productProducers[i]);
}

// Marks the maker of a product, then recursively the makers of all it consumes. m_required is set
// before the recursion, so a cycle ends and a shared source is walked once. If C needs B and B
// needs A, marking C's product marks all three makers.
void ordersolver2_t::markUsed(int product) {
    if (product < 0 || product >= productCount || !productList.data[product]) return;
    const int p = productProducers[product];
    if (p < 0 || p >= producerCount || producerList[p].m_required) return;
    producerList[p].m_required = true;
    for (int q = 0; q < productCount; q++)
        if (producerList[p].m_consumerMask.test(size_t(q))) markUsed(q);
}

// A product counts as made this frame when its producer registered code.
static bool produced(const ordersolver2_t& g, int product) {
    const int p = g.productProducers[product];
    // The range check on p must stay ahead of the producerList accesses.
    return g.productList.data[product] && p >= 0 && p < ordersolver2_t::producerCount &&
           g.producerList[p].m_producerMask.test(size_t(product)) && bool(g.producerList[p].m_code);
}

// Runs, again and again, the first pending producer whose inputs are made, so slot order decides
// between those that are ready. If slot 0 consumes what slot 2 makes and slot 1 needs nothing, the
// order is 1, 2, 0.
void ordersolver2_t::execute() {
    // Every registered producer runs: each one's product is an output of the
    // frame. The list's storage is kept from frame to frame.
    static std::vector<int> pending;
    pending.clear();
    for (int p = 0; p < producerCount; p++) {
        producerList[p].m_done = false;
        if (producerList[p].m_code) {
            producerList[p].m_required = true;
            pending.push_back(p);
        }
    }
    // Only a warning: the search below ignores inputs that nothing makes, so their consumers still
    // run.
    for (int q : newConsummates)
        if (!produced(*this, q))
            ombrel_warnonce("the product \"" + ombrel_nameofhash(productList.data[q]) +
                            "\" is consumed but nothing makes it this frame");

    while (!pending.empty()) {
        auto ready = std::find_if(pending.begin(), pending.end(), [&](int p) {
            for (int q = 0; q < productCount; q++) {
                if (!producerList[p].m_consumerMask.test(size_t(q)) || !produced(*this, q)) continue;
                const int maker = productProducers[q];
                // A producer that consumes its own product does not wait for itself, which would
                // look like a cycle.
                if (maker != p && !producerList[maker].m_done) return false;
            }
            return true;
        });
        if (ready == pending.end()) {
            ombrel_warnonce("the frame graph's producers consume each other in a cycle; the rest run in slot order");
            // One producer is forced, then the search starts afresh, so those that waited only for
            // it follow in proper order.
            ready = pending.begin();
        }
        // Copied out first, since erase invalidates the iterator.
        const int p = *ready;
        pending.erase(ready);
        // Set before the call, so that what the code function records is stamped with the plug-in
        // that registered it.
        gr.m_owner = ombrel_producer_owner(p);
        producerList[p].m_code();
        producerList[p].m_done = true;
    }
    gr.m_owner = -1;
    newConsummates.clear();
    // A code function lives in its plug-in's library; none outlives its frame.
    for (producer_t& p : producerList) p.m_code = nullptr;
}
