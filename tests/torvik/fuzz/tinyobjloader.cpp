// The parser's source, compiled into the fuzz target so that the fuzzer sees
// its branches. Its skin-weight lines ("vw") turn a float into an int
// unchecked ("vw 5 1e30" is undefined behaviour: found/); the loader never
// reads them, so that one check is off for this file (CMakeLists.txt).
#define TINYOBJLOADER_IMPLEMENTATION
#include <tiny_obj_loader.h>
