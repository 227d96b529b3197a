#include "renderbase/glname.h"

#include "notes.h"

template <glnamekind_t kind>
void glname_t<kind>::release() {
    if (m_name && ombrel_glcurrent()) {
        if (kind == GLNAME_BUFFER)
            glDeleteBuffers(1, &m_name);
        else
            glDeleteSamplers(1, &m_name);
    }
    m_name = 0;
}

template class glname_t<GLNAME_BUFFER>;
template class glname_t<GLNAME_SAMPLER>;
