// testhooks.cpp - the state behind testhooks.h.
#include "testhooks.h"

#include "renderbase/texture.h"

static int s_namedtexturesdestroyed = 0;

void ombrel_texture_destroyed(const texture_t* tex) {
    // Reads m_grname, so the destructor has to call this before it frees the name; a moved-from
    // record holds null and is not counted.
    if (tex->m_grname) s_namedtexturesdestroyed++;
}
int ombrel_named_textures_destroyed() { return s_namedtexturesdestroyed; }

std::vector<std::string>* ombrel_keyreadlog = nullptr;

void ombrel_log_key_reads(std::vector<std::string>* log) { ombrel_keyreadlog = log; }
