// counting.h - what the benchmark counts: heap allocations (malloc and its
// kin, which operator new also reaches) and OpenGL calls, both interposed in
// the benchmark program itself, so no LD_PRELOAD is needed.
#pragma once

#include <cstdint>
#include <vector>

struct counts_t {
    uint64_t heaphost = 0;  // on the host's thread, outside any OpenGL call: libombrel and the plug-ins
    uint64_t heapall = 0;   // every thread, the driver's included
    uint64_t gl = 0;        // OpenGL calls, all of them
    uint64_t glqueries = 0; // glGet*, glIs*, glCheck*: calls that ask the driver something
    uint64_t getprogramiv = 0;
    uint64_t getuniformlocation = 0;
    uint64_t blits = 0;  // glBlitNamedFramebuffer and glBlitFramebuffer
};

// Marks the calling thread as the host's (the one that owns the context).
void countonthisthread();
// Wraps the GLEW entry points the host and the plug-ins call; after glewInit.
void hookglew();
counts_t countsnow();
counts_t operator-(const counts_t& a, const counts_t& b);
counts_t& operator+=(counts_t& a, const counts_t& b);

// Calls per entry point so far; and those since a snapshot, per frame,
// most called first, on standard error.
std::vector<uint64_t> glcallsnow();
void printglcalls(const std::vector<uint64_t>& since, uint64_t frames);
