// host.cpp - the host's exported state and the frame. Start and stop are in
// context.cpp, plug-in loading in loader.cpp, the show's keys in show.cpp,
// the built-in products in builtins.cpp.
#include "host/host.h"

#include "gfxbase/oplist.h"
#include "notes.h"
#include "ordersolver2/ordersolver2.h"

#include <algorithm>

// ---- [exported state] ----

OMBREL_API glm::vec2 g_aspect = glm::vec2(16.0f / 9.0f, 1.0f);
OMBREL_API float g_frametime = 0.0f;
OMBREL_API int g_frame = 0;
namespace config {
OMBREL_API bool debug = false;
}

namespace ombrel {

// ---- [frame] ----

void host_t::pin(const char* key) {
    if (!ispinned(key)) m_pinned.push_back(key);
}

bool host_t::ispinned(const char* key) const {
    return std::find(m_pinned.begin(), m_pinned.end(), key) != m_pinned.end();
}

void host_t::beginframe() {
    g_frame = m_framecount;
    g_frametime = float(m_framecount) / m_config.fps;
    m_framecount++;
    animate(globals, g_frametime, m_pinned);
}

void host_t::record() {
    registerbuiltins();
    for (const std::unique_ptr<plugin_t>& p : m_plugins) {
        bool hadcode[ordersolver2_t::producerCount];
        for (int s = 0; s < ordersolver2_t::producerCount; s++) hadcode[s] = bool(gr2.producerList[s].m_code);
        gr.m_owner = p->id;
        p->run(&p->instance);
        gr.m_owner = -1;
        for (int s = 0; s < ordersolver2_t::producerCount; s++)
            if (!hadcode[s] && gr2.producerList[s].m_code) ombrel_set_producer_owner(s, p->id);
    }
    gr2.execute();
}

void host_t::execute() {
    g_executor.m_defaultsize = m_config.size;
    g_executor.execute();
}

}  // namespace ombrel
