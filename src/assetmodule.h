// assetmodule.h - the frame compiled into every plug-in.
//
// Include it in exactly one source file of a plug-in, and before any of that
// file's own static objects: `textures` is then constructed first and, by the
// reverse order of the exit handlers, destroyed last, after everything that
// may still refer to its records.
//
//   first: m_instancedata = instancedata; mod_first()
//   run:   for each texture: update, op_texsrc, op_return; then mod_run()
//   last:  for each texture: cleanup; then mod_last()
#pragma once

#include "gfxbase/oplist.h"
#include "module.h"
#include "ordersolver2/ordersolver2.h"
#include "renderbase/texture.h"

#include <cstring>
#include <utility>
#include <vector>

storage_t* m_instancedata = nullptr;

// Filled only during mod_first, so record addresses stay put for the
// library's life; the list owns its records.
std::vector<texture_t> textures;

static char* copyname(const char* grname) {
    const size_t n = strlen(grname) + 1;
    char* copy = new char[n];
    memcpy(copy, grname, n);
    return copy;
}

// Adds an image file, announced every frame under grname.
void loadtex(const char* fn, const char* grname) {
    texture_t tex;
    tex.gen_fromfile(fn, false);
    tex.m_grname = copyname(grname);
    textures.push_back(std::move(tex));
}

// Adds a noise texture of `size` texels, announced every frame under grname.
// `type` is not read.
void gentex(int type, ivec2 size, const char* grname) {
    (void)type;
    texture_t tex;
    tex.gen_noise(size);
    tex.m_grname = copyname(grname);
    textures.push_back(std::move(tex));
}

// Refreshes each texture and announces it as a closed target of its own.
void dotexturemagic() {
    for (texture_t& tex : textures) {
        tex.update();
        gr.op_texsrc(&tex);
        gr.op_return();
    }
}

// Releases the textures' OpenGL objects; the records stay until unload.
void unsetuptex() {
    for (texture_t& tex : textures) tex.cleanup();
}

OMBREL_ENTRY void first(storage_t* instancedata) {
    m_instancedata = instancedata;
    mod_first();
}

OMBREL_ENTRY void run(storage_t* instancedata) {
    (void)instancedata;
    dotexturemagic();
    mod_run();
}

OMBREL_ENTRY void last(storage_t* instancedata) {
    (void)instancedata;
    unsetuptex();
    mod_last();
}
