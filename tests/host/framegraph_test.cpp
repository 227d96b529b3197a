// The name hash, the slot search and the registration operations.
#include "glfixture.h"
#include "ordersolver2/ordersolver2.h"
#include "process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

// ---- hash ----

TEST(HostHash, SequenceWithItsZeroByte) {
    // The hash that a registration call receives for the literal. That it
    // cannot be anything but a compile-time constant is the compiler's to
    // show: the HostNames build tests give it names known only at run time.
    constexpr uint64_t h = namehash_t("sequence").hash;
    static_assert(h == 0x33760388d3941578ull, "the literal's hash, its zero byte included");
    EXPECT_EQ(templateHashIdx("sequence", 0), h);
    // The first slot in a table of 100 is the hash modulo 100. The slot and registration tests
    // below rely on 28 for "sequence".
    EXPECT_EQ(h % 100, 28u);
    // The same eight letters without the terminator; they must hash differently, so leaving out
    // the zero byte would move every name.
    const char letters[8] = {'s', 'e', 'q', 'u', 'e', 'n', 'c', 'e'};
    EXPECT_NE(templateHash_int<8>(letters), h);
}

TEST(HostHash, PublishedFnv1aValues) {
    // FNV-1a 64 of "", "a" and "foobar" (without a zero byte), as published.
    const char a[1] = {'a'};
    // Arrays of single characters, because a string literal would bring its zero byte along.
    const char foobar[6] = {'f', 'o', 'o', 'b', 'a', 'r'};
    EXPECT_EQ(templateHash_int<0>(a), 0xcbf29ce484222325ull);
    EXPECT_EQ(templateHash_int<1>(a), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(templateHash_int<6>(foobar), 0x85944171f73967e8ull);
}

// Pins the slots that names start from in an empty table. The registration test below expects 26
// and 41 for "effutime" and "mouselook".
TEST(HostHash, FirstSlotsOfTheConsumedProducts) {
    EXPECT_EQ(templateHashIdx("velocityeffect", 0) % 100, 13u);
    EXPECT_EQ(templateHashIdx("effutime", 0) % 100, 26u);
    EXPECT_EQ(templateHashIdx("mouselook", 0) % 100, 41u);
    EXPECT_EQ(templateHashIdx("sunspace", 0) % 100, 47u);
}

// ---- slot search ----

TEST(HostSlots, CollisionsTakeTheNextFreeSlotAndWrapFrom99To0) {
    hashList<100> list;
    bool init = false;
    const uint64_t other = 0x1234;  // some other name
    list.data[28] = other;
    // Slot 28 is taken by another hash, so "sequence" moves on to 29. init turns true because the
    // slot is newly claimed.
    EXPECT_EQ(list.findSlot_info("sequence", init, 0), 29);
    EXPECT_TRUE(init);

    list.reset();
    static_assert(templateHashIdx("name441", 0) % 100 == 99, "a name whose first slot is 99");
    list.data[99] = other;
    list.data[0] = other + 1;
    // Slots 99 and 0 are held, so the search goes 99, 0, 1. findSlot claims the slot as well,
    // which is why the next lookup finds the name there and leaves init false.
    EXPECT_EQ(list.findSlot("name441", 0), 1);
    init = false;
    EXPECT_EQ(list.findSlot_info("name441", init, 0), 1) << "found again where it was claimed";
    EXPECT_FALSE(init);
}

// Where "name441", whose first slot is 99, lands when other names hold slots:
// those listed, or every slot but `onlyfree`.
struct probecase_t {
    const char* name;
    std::vector<int> held;
    // Zero or more: every slot but this one is held, and the list above is ignored. -1: the list
    // decides.
    int onlyfree;
    int slot;
    // GoogleTest prints a parameter through this function, so a failure shows the case's name
    // instead of raw bytes.
    friend void PrintTo(const probecase_t& c, std::ostream* os) { *os << c.name; }
};

class HostSlotsProbe : public ::testing::TestWithParam<probecase_t> {
  protected:
    // The size is a template parameter so that the same case can fill a bare table and a
    // registration's product table.
    template <int n>
    static void hold(hashList<n>* list, const probecase_t& c) {
        for (int s = 0; s < n; s++) {
            const bool held = c.onlyfree >= 0 ? s != c.onlyfree : std::count(c.held.begin(), c.held.end(), s) > 0;
            // Each held slot gets a value of its own, slot 5 for example 1005, so an entry that
            // was overwritten or moved is noticed.
            if (held) list->data[s] = 1000 + uint64_t(s);
        }
    }
};

// Checks three things for each case: the claimed slot, that no other slot changed, and that a
// second lookup returns the same slot without claiming again. Then the product table of a
// registration has to choose the same slot.
TEST_P(HostSlotsProbe, ANewNameClaimsTheFirstFreeSlotFromItsOwnOnWrappingFrom99To0) {
    const probecase_t& c = GetParam();
    static_assert(templateHashIdx("name441", 0) % 100 == 99, "a name whose first slot is 99");
    const uint64_t hash = templateHashIdx("name441", 0);
    hashList<100> list;
    hold(&list, c);
    bool init = false;
    EXPECT_EQ(list.findSlot_info("name441", init, 0), c.slot);
    EXPECT_TRUE(init);
    for (int s = 0; s < 100; s++) {
        // Filling a second table from the same case gives the contents before the claim, to
        // compare slot by slot.
        hashList<100> before;
        hold(&before, c);
        EXPECT_EQ(list.data[s], s == c.slot ? hash : before.data[s]) << "slot " << s;
    }
    init = false;
    EXPECT_EQ(list.findSlot_info("name441", init, 0), c.slot) << "found again where it was claimed";
    EXPECT_FALSE(init);

    // The product table of a registration probes the same way.
    auto g = std::make_unique<ordersolver2_t>();
    hold(&g->productList, c);
    // name opens the producer that produces then writes to. currentProducer is read before end,
    // because end sets it back to -1.
    g->name("torvik", 0);
    g->produces("name441", 0);
    EXPECT_EQ(g->productList.data[c.slot], hash);
    EXPECT_TRUE(g->producerList[g->currentProducer].m_producerMask.test(size_t(c.slot)));
    // The product's slot also leads back to its producer, so the link can be followed both ways.
    EXPECT_EQ(g->productProducers[c.slot], g->currentProducer);
    g->end();
}

// The last case is the longest search: from 99 over 0, 1, 2 and so on to 98, the hundredth slot
// tried. A search that stopped one step early would miss it.
INSTANTIATE_TEST_SUITE_P(Host, HostSlotsProbe,
                         ::testing::Values(probecase_t{"ItsOwnSlot", {}, -1, 99},
                                           probecase_t{"WrapsToAFreeSlot0", {99}, -1, 0},
                                           probecase_t{"WrapsPast0", {99, 0}, -1, 1},
                                           probecase_t{"OnlySlot0IsFree", {}, 0, 0},
                                           probecase_t{"OnlySlot50IsFree", {}, 50, 50},
                                           probecase_t{"OnlyTheSlotBeforeItsOwnIsFree", {}, 98, 98}),
                         [](const ::testing::TestParamInfo<probecase_t>& info) { return info.param.name; });

TEST(HostSlots, AFullTableStillFindsItsNames) {
    hashList<100> list;
    for (int i = 0; i < 100; i++) list.data[i] = 1000 + uint64_t(i);
    // "sequence" starts at 28 and sits at 50, with 22 foreign entries from 28 to 49 before it.
    // With no free slot anywhere, only the comparison of hashes can end the search.
    list.data[50] = templateHashIdx("sequence", 0);
    EXPECT_EQ(list.findSlot("sequence", 0), 50);
}

TEST(HostSlotsDeathTest, OneMoreNameInAFullTableEndsTheProcess) {
    // The search ends the whole process, so it runs in a child; otherwise the test program would
    // end with it.
    const run_t r = runchild([] {
        hashList<100> list;
        for (int i = 0; i < 100; i++) list.data[i] = 1000 + uint64_t(i);
        list.findSlot("sequence", 0);
    });
    EXPECT_EQ(r.status, 1) << "exits by itself, with status 1";
    EXPECT_EQ(r.out, "no free space in productlist\n") << "printed on standard output";
    EXPECT_EQ(r.err, "");
}

// ---- registration ----

class HostRegistration : public ::testing::Test {
  protected:
    // A new graph for each test, so slots claimed in one cannot shift the names of another.
    void SetUp() override { g = std::make_unique<ordersolver2_t>(); }
    std::unique_ptr<ordersolver2_t> g;
};

TEST_F(HostRegistration, ANewProducerIsResetAFoundOneKeepsTheHostsFlags) {
    const int slot = int(templateHashIdx("torvik", 0) % 100);
    // Both flags are set before the name is known, so finding them false afterwards proves that
    // claiming a new slot resets them.
    g->producerList[slot].m_done = g->producerList[slot].m_required = true;
    g->name("torvik", 0);
    EXPECT_EQ(g->currentProducer, slot);
    EXPECT_FALSE(g->producerList[slot].m_done);
    EXPECT_FALSE(g->producerList[slot].m_required);
    g->end();

    // The slot now belongs to "torvik", so the second name call finds it instead of claiming it
    // and must leave the flags alone.
    g->producerList[slot].m_done = g->producerList[slot].m_required = true;
    g->name("torvik", 0);
    EXPECT_TRUE(g->producerList[slot].m_done);
    EXPECT_TRUE(g->producerList[slot].m_required);
    g->end();
    EXPECT_EQ(g->currentProducer, -1);
}

TEST_F(HostRegistration, MasksProducersAndOneConsummateEntryPerConsumes) {
    // Registers the same producer twice with nothing run in between, as the list and the masks
    // behave differently on a repeat.
    for (int frame = 0; frame < 2; frame++) {
        g->name("torvik", 0);
        g->produces("torvik", 0);
        g->consumes("effutime", 0);
        g->consumes("sequence", 0);
        g->consumes("mouselook", 0);
        g->end();
    }
    // One entry per consumes call, in call order and with repeats: 3 products in 2 rounds make 6.
    // The masks are sets of bits, so their count further down stays at 3.
    EXPECT_EQ(g->newConsummates, (std::vector<int32_t>{26, 28, 41, 26, 28, 41}));
    const int p = int(templateHashIdx("torvik", 0) % 100);
    const auto& prod = g->producerList[p];
    EXPECT_TRUE(prod.m_producerMask.test(32));  // "torvik" as a product
    EXPECT_EQ(g->productProducers[32], p);
    for (int q : {26, 28, 41}) {
        EXPECT_TRUE(prod.m_consumerMask.test(size_t(q)));
        // Each consumed product also notes who consumes it, the reverse of the producer's own
        // mask.
        EXPECT_TRUE(g->productConsumers[q].test(size_t(p)));
    }
    EXPECT_EQ(prod.m_consumerMask.count(), 3u);
}

TEST_F(HostRegistration, ASecondCodeDestroysTheFunctionObjectOfTheFirst) {
    auto token = std::make_shared<int>(0);
    // A weak pointer does not keep the token alive, so it expires exactly when the last copy of
    // the captured pointer is destroyed.
    std::weak_ptr<int> watch = token;
    g->name("wixel", 0);
    g->code([token] {});
    // Gives up the test's own reference; from here the function stored in the graph holds the only
    // one.
    token.reset();
    EXPECT_FALSE(watch.expired()) << "the stored copy keeps it alive";
    g->code([] {});
    EXPECT_TRUE(watch.expired());
    g->end();
}

// ---- the host's graph ----

TEST(HostGraph, CodeRunsAfterTheProducersOfWhatItConsumes) {
    // Registered first and in a lower slot than its producer, the consumer
    // would run first if nothing but the order of the slots counted.
    static_assert(templateHashIdx("consumer", 0) % 100 < templateHashIdx("producer", 0) % 100,
                  "the consumer's producer slot comes first");
    resethoststate();
    static std::vector<std::string> calls;
    // The static vector lets the lambdas reach it without a capture, but it also survives a
    // repeated run of the test in one process, so it is emptied first.
    calls.clear();
    gr2.name("consumer", 0);
    gr2.produces("consumer", 0);
    gr2.consumes("producer", 0);
    gr2.code([] { calls.push_back("consumer"); });
    gr2.end();
    gr2.name("producer", 0);
    gr2.produces("producer", 0);
    gr2.code([] { calls.push_back("producer"); });
    gr2.end();
    gr2.execute();
    // "producer" was registered second and has the higher slot, yet it comes first, because
    // "consumer" consumes what it makes.
    EXPECT_EQ(calls, (std::vector<std::string>{"producer", "consumer"}));
    EXPECT_TRUE(gr2.newConsummates.empty());
    // Nothing was registered since the last execute, so the calls stay at two.
    gr2.execute();
    EXPECT_EQ(calls.size(), 2u) << "code runs only in the frame it was registered in";
}

TEST(HostGraph, ACycleOrAMissingProductIsToldOnceAndEveryProducerStillRuns) {
    resethoststate();
    static int ran = 0;
    ran = 0;
    ::testing::internal::CaptureStderr();
    for (int frame = 0; frame < 2; frame++) {
        gr2.name("ping", 0);
        gr2.produces("ping", 0);
        // "ping" and "pong" consume each other, so no order satisfies both, and "nowhere" is made
        // by no producer at all.
        gr2.consumes("pong", 0);
        gr2.consumes("nowhere", 0);
        gr2.code([] { ran++; });
        gr2.end();
        gr2.name("pong", 0);
        gr2.produces("pong", 0);
        gr2.consumes("ping", 0);
        gr2.code([] { ran++; });
        gr2.end();
        gr2.execute();
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Two producers in each of two frames: neither the cycle nor the missing product may keep any
    // code from running.
    EXPECT_EQ(ran, 4);
    size_t n = 0;
    // Each search starts one character after the last match, so every mention is counted. Two
    // frames with the same cycle must give one message, not two.
    for (size_t at = err.find("cycle"); at != std::string::npos; at = err.find("cycle", at + 1)) n++;
    EXPECT_EQ(n, 1u) << err;
    EXPECT_NE(err.find("is consumed but nothing makes it"), std::string::npos) << err;
}

TEST(HostGraph, TheWarningForAProductThatNothingMakesNamesIt) {
    // "sunspace" is the host's own product, so the host knows its name;
    // here nothing registers it.
    resethoststate();
    ::testing::internal::CaptureStderr();
    gr2.name("reader", 0);
    gr2.produces("reader", 0);
    gr2.consumes("sunspace", 0);
    // The code does nothing; it is the registration's consumes that brings the warning.
    gr2.code([] {});
    gr2.end();
    gr2.execute();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ombrel: the product \"sunspace\" is consumed but nothing makes it this frame"),
              std::string::npos)
        << err;
}
