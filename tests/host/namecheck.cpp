// Not built: the test suite hands this file to the compiler, once per case.
// A registration name must be a compile-time constant, so that no call
// hashes a name at run time. NAMECASE 0 registers literals and compiles;
// every other case must be refused by the compiler.
#include "ordersolver2/ordersolver2.h"

// The shape that used to leave the hashing to the optimiser: the literal
// passed on through a reference parameter.
template <int len>
void registerthrough(ordersolver2_t& g, const char (&name)[len]) {
    g.name(name, 0);
}

void registration(ordersolver2_t& g) {
#if NAMECASE == 0
    g.name("karoda", 0);
    g.produces("karoda", 0);
    g.consumes("sequence", 0);
    g.end();
    g.productList.findSlot("sequence", 0);
#elif NAMECASE == 1
    registerthrough(g, "karoda");
#elif NAMECASE == 2
    char name[] = "sequence";  // filled at run time
    g.consumes(name, 0);
#endif
}
