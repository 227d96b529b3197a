// counting.cpp - heap allocations and OpenGL calls, counted by interposition
// inside this program.
//
// Heap: malloc, calloc, realloc and the aligned allocators are defined here
// and forward to glibc's own; the dynamic linker binds every library's calls
// (libstdc++'s operator new among them) to these. An allocation counts as the
// host's when it is made on the host's thread while no OpenGL call is under
// way: what the driver allocates inside its entry points, or on its own
// threads, is the driver's.
//
// OpenGL: the version 1.1 functions that libOpenGL exports are defined here
// too (the executable's definitions come first in the lookup), and forward
// to the next definition; the entry points above 1.1 are GLEW's pointers,
// which hookglew replaces with counting wrappers after glewInit.
#include "counting.h"

#include <GL/glew.h>

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

extern "C" {
// Forwarding goes through glibc's internal names because a call to plain malloc from here would
// land in the definition below and recurse without end.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

// Atomic because every thread that allocates adds to it. Relaxed order is enough, as the count
// guards no other data.
static std::atomic<uint64_t> s_heapall{0};
// A plain integer: only a thread marked by countonthisthread writes it, so no more than one thread
// may be marked.
static uint64_t s_heaphost = 0;
static thread_local bool t_host = false;
// A depth, not a flag: if one counted entry point calls another, the inner return must not end the
// outer call's exclusion.
static thread_local int t_ingl = 0;

// Runs inside every allocator, so it must not allocate itself. An allocation made by the driver
// during a host call adds 1 to s_heapall and nothing to s_heaphost.
static void countalloc() {
    s_heapall.fetch_add(1, std::memory_order_relaxed);
    if (t_host && t_ingl == 0) s_heaphost++;
}

extern "C" {
void* malloc(size_t n) {
    countalloc();
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
    countalloc();
    return __libc_calloc(n, size);
}
// Each call counts as one allocation, even when the block shrinks or stays where it is.
void* realloc(void* p, size_t n) {
    countalloc();
    return __libc_realloc(p, n);
}
void free(void* p) { __libc_free(p); }
void* memalign(size_t align, size_t n) {
    countalloc();
    return __libc_memalign(align, n);
}
void* aligned_alloc(size_t align, size_t n) {
    countalloc();
    return __libc_memalign(align, n);
}
int posix_memalign(void** out, size_t align, size_t n) {
    countalloc();
    *out = __libc_memalign(align, n);
    // Failure is reported through the return value, as posix_memalign's callers expect, not as a
    // null pointer alone.
    return *out ? 0 : ENOMEM;
}
}

// Not retroactive: what the thread allocated before this call is in the overall count only.
void countonthisthread() { t_host = true; }

// ---- OpenGL calls ----

constexpr int maxentries = 256;
// s_names and s_calls are parallel, indexed by the slot that entry hands out. The name pointers
// are stored, not copied, so they must outlive the table; the callers here pass string literals.
static const char* s_names[maxentries];
static uint64_t s_calls[maxentries];
static int s_entries = 0;

// Slots are handed out in order of registration and never freed or moved, so an index stays valid
// across snapshots. Registrations must not exceed maxentries in total.
static int entry(const char* name) {
    s_names[s_entries] = name;
    return s_entries++;
}

// Counts one call and marks the thread as inside the driver while it lasts.
struct ingl_t {
    explicit ingl_t(int id) {
        s_calls[id]++;
        t_ingl++;
    }
    // Runs after the real function has returned, so allocations made during the call still see a
    // depth above zero.
    ~ingl_t() { t_ingl--; }
};

// The 1.1 functions: found in the next library (libOpenGL) on first use.
#define GL11(ret, name, params, args)                                                     \
    extern "C" ret GLAPIENTRY name params {                                               \
        static const int id = entry(#name);                                               \
        static const auto real = reinterpret_cast<ret(GLAPIENTRY*) params>(dlsym(RTLD_NEXT, #name)); \
        ingl_t in(id);                                                                    \
        return real args;                                                                 \
    }

// Each of these takes its slot on its first call, so one that is never called is missing from the
// table. RTLD_NEXT makes the lookup start after this program; a default lookup would find the
// wrapper itself. The lookup happens before ingl_t is built, so the marking does not cover it.
GL11(void, glEnable, (GLenum c), (c))
GL11(void, glDisable, (GLenum c), (c))
GL11(void, glGetIntegerv, (GLenum p, GLint* v), (p, v))
GL11(void, glGetFloatv, (GLenum p, GLfloat* v), (p, v))
GL11(GLenum, glGetError, (), ())
GL11(const GLubyte*, glGetString, (GLenum p), (p))
GL11(void, glGenTextures, (GLsizei n, GLuint* t), (n, t))
GL11(void, glDeleteTextures, (GLsizei n, const GLuint* t), (n, t))
GL11(void, glBindTexture, (GLenum target, GLuint t), (target, t))
GL11(GLboolean, glIsTexture, (GLuint t), (t))
GL11(void, glPixelStorei, (GLenum p, GLint v), (p, v))
GL11(void, glDrawArrays, (GLenum m, GLint f, GLsizei n), (m, f, n))
GL11(void, glClearColor, (GLfloat r, GLfloat g, GLfloat b, GLfloat a), (r, g, b, a))
GL11(void, glClear, (GLbitfield m), (m))
GL11(void, glBlendFunc, (GLenum s, GLenum d), (s, d))
GL11(void, glDepthFunc, (GLenum f), (f))
GL11(void, glDepthMask, (GLboolean f), (f))
GL11(void, glCullFace, (GLenum f), (f))
GL11(void, glViewport, (GLint x, GLint y, GLsizei w, GLsizei h), (x, y, w, h))
GL11(void, glReadPixels, (GLint x, GLint y, GLsizei w, GLsizei h, GLenum f, GLenum t, void* p), (x, y, w, h, f, t, p))
GL11(void, glFlush, (), ())
GL11(void, glFinish, (), ())

// Above 1.1: a wrapper per GLEW pointer, made by the template for its type.
template <int id, typename F>
struct hook_t;
// Splits the pointer type into result and parameters. The id keeps functions of equal signature
// apart: glCompileShader and glLinkProgram would otherwise share one real and one slot.
template <int id, typename R, typename... A>
struct hook_t<id, R(GLAPIENTRY*)(A...)> {
    static inline R(GLAPIENTRY* real)(A...) = nullptr;
    static inline int slot = -1;
    static R GLAPIENTRY call(A... a) {
        ingl_t in(slot);
        return real(a...);
    }
};

template <int id, typename F>
static void install(F& pointer, const char* name) {
    using H = hook_t<id, F>;
    // A null pointer stays null, so a test for a missing entry point still works. The second test
    // makes a repeated hookglew harmless: without it real would become call itself and recurse.
    if (!pointer || H::real) return;
    // The target and slot are filled in before the pointer is switched, because call uses both.
    H::real = pointer;
    H::slot = entry(name);
    pointer = &H::call;
}

// __COUNTER__ gives each use a new id. HOOK(BindBuffer) wraps __glewBindBuffer under the name
// "glBindBuffer".
#define HOOK(name) install<__COUNTER__>(__glew##name, "gl" #name)

// List each name once: a second HOOK of the same name gets a new id, wraps the first wrapper and
// counts every call twice. Entry points not listed go uncounted.
void hookglew() {
    HOOK(ActiveTexture); HOOK(AttachShader); HOOK(BeginQuery); HOOK(BindBuffer); HOOK(BindBufferBase);
    HOOK(BindBufferRange); HOOK(BindFramebuffer); HOOK(BindSampler); HOOK(BindTextureUnit);
    HOOK(BindVertexArray); HOOK(BlitFramebuffer); HOOK(BlitNamedFramebuffer); HOOK(BufferData);
    HOOK(BufferSubData); HOOK(CheckNamedFramebufferStatus); HOOK(ClearNamedBufferData); HOOK(ClearNamedFramebufferfi);
    HOOK(ClearNamedFramebufferfv); HOOK(CompileShader); HOOK(CreateFramebuffers); HOOK(CreateProgram);
    HOOK(CreateQueries); HOOK(CreateRenderbuffers); HOOK(CreateShader); HOOK(CreateTextures);
    HOOK(CreateVertexArrays); HOOK(DebugMessageCallback); HOOK(DeleteBuffers); HOOK(DeleteFramebuffers);
    HOOK(DeleteProgram); HOOK(DeleteQueries); HOOK(DeleteRenderbuffers); HOOK(DeleteShader);
    HOOK(DeleteVertexArrays); HOOK(DispatchCompute); HOOK(DispatchComputeIndirect);
    HOOK(DrawArraysIndirect); HOOK(DrawArraysInstanced); HOOK(EnableVertexAttribArray); HOOK(EndQuery);
    HOOK(GenBuffers); HOOK(GenQueries); HOOK(GenSamplers); HOOK(GenVertexArrays);
    HOOK(GenerateTextureMipmap); HOOK(GetProgramInfoLog); HOOK(GetProgramiv); HOOK(GetQueryObjectiv);
    HOOK(GetQueryObjectui64v); HOOK(GetShaderInfoLog); HOOK(GetShaderiv); HOOK(GetTextureImage);
    HOOK(GetUniformLocation); HOOK(LinkProgram); HOOK(MapBuffer); HOOK(MapBufferRange);
    HOOK(MapNamedBuffer); HOOK(MapNamedBufferRange); HOOK(MemoryBarrier);
    HOOK(NamedFramebufferDrawBuffer); HOOK(NamedFramebufferDrawBuffers); HOOK(NamedFramebufferReadBuffer);
    HOOK(NamedFramebufferRenderbuffer); HOOK(NamedFramebufferTexture); HOOK(NamedRenderbufferStorage);
    HOOK(NamedRenderbufferStorageMultisample); HOOK(ProgramUniform1f); HOOK(ProgramUniform1i);
    HOOK(ProgramUniform2f); HOOK(QueryCounter); HOOK(SamplerParameteri); HOOK(ShaderSource);
    HOOK(TextureParameteri); HOOK(TextureStorage2D); HOOK(TextureStorage2DMultisample);
    HOOK(TextureSubImage2D); HOOK(Uniform1f); HOOK(Uniform1i); HOOK(Uniform2f); HOOK(Uniform3fv);
    HOOK(Uniform4f); HOOK(Uniform4fv); HOOK(UniformMatrix4fv); HOOK(UnmapBuffer); HOOK(UnmapNamedBuffer);
    HOOK(UseProgram); HOOK(VertexAttribPointer);
}

static bool startswith(const char* s, const char* prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

// Allocates nothing, so taking a snapshot does not disturb the heap counts.
counts_t countsnow() {
    counts_t c;
    c.heaphost = s_heaphost;
    c.heapall = s_heapall.load(std::memory_order_relaxed);
    for (int i = 0; i < s_entries; i++) {
        const char* n = s_names[i];
        c.gl += s_calls[i];
        // The categories overlap: one glGetProgramiv call adds 1 to gl, to glqueries and to
        // getprogramiv.
        if (startswith(n, "glGet") || startswith(n, "glIs") || startswith(n, "glCheck")) c.glqueries += s_calls[i];
        if (!strcmp(n, "glGetProgramiv")) c.getprogramiv += s_calls[i];
        if (!strcmp(n, "glGetUniformLocation")) c.getuniformlocation += s_calls[i];
        if (!strcmp(n, "glBlitNamedFramebuffer") || !strcmp(n, "glBlitFramebuffer")) c.blits += s_calls[i];
    }
    return c;
}

// The fields, for the arithmetic below.
static constexpr uint64_t counts_t::*fields[] = {&counts_t::heaphost,     &counts_t::heapall,
                                                  &counts_t::gl,           &counts_t::glqueries,
                                                  &counts_t::getprogramiv, &counts_t::getuniformlocation,
                                                  &counts_t::blits};

counts_t operator-(const counts_t& a, const counts_t& b) {
    counts_t d;
    // A counter left out of the fields table would stay 0 in every difference. The subtraction is
    // unsigned, so b must be the earlier snapshot.
    for (auto f : fields) d.*f = a.*f - b.*f;
    return d;
}

counts_t& operator+=(counts_t& a, const counts_t& b) {
    for (auto f : fields) a.*f += b.*f;
    return a;
}

// The length is the number of slots registered so far, which can grow by the next snapshot.
std::vector<uint64_t> glcallsnow() { return std::vector<uint64_t>(s_calls, s_calls + s_entries); }

void printglcalls(const std::vector<uint64_t>& since, uint64_t frames) {
    std::vector<int> order;
    std::vector<uint64_t> n(size_t(s_entries), 0);
    for (int i = 0; i < s_entries; i++) {
        // A slot registered after the snapshot lies past its end and starts from 0: with 90 saved
        // entries, slot 95 reports its whole count.
        n[size_t(i)] = s_calls[i] - (size_t(i) < since.size() ? since[size_t(i)] : 0);
        if (n[size_t(i)]) order.push_back(i);
    }
    // Sorts slot numbers rather than counts, so each still leads to its name.
    std::sort(order.begin(), order.end(), [&](int a, int b) { return n[size_t(a)] > n[size_t(b)]; });
    // Zero frames divide by 1 and print plain totals; 24 calls over 8 frames print as 3.00.
    for (int i : order)
        fprintf(stderr, "%10.2f  %s\n", double(n[size_t(i)]) / double(frames ? frames : 1), s_names[i]);
}
