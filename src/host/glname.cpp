/*
 * Deletes the GL name an object holds, using the call its kind needs; without a current context it
 * only zeroes the name.
 */
#include "renderbase/glname.h"

#include "notes.h"

template <glnamekind_t kind>
void glname_t<kind>::release() {
    if (m_name && ombrel_glcurrent()) {
        if (kind == GLNAME_BUFFER) glDeleteBuffers(1, &m_name);
        if (kind == GLNAME_SAMPLER) glDeleteSamplers(1, &m_name);
        if (kind == GLNAME_VERTEXARRAY) glDeleteVertexArrays(1, &m_name);
        if (kind == GLNAME_QUERY) glDeleteQueries(1, &m_name);
    }
    m_name = 0;
}

// release is defined in this unit, so other units link against these instantiations.
template class glname_t<GLNAME_BUFFER>;
template class glname_t<GLNAME_SAMPLER>;
template class glname_t<GLNAME_VERTEXARRAY>;
template class glname_t<GLNAME_QUERY>;
