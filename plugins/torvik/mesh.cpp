// mesh.cpp - meshloader_t: parse through tinyobjloader, fan triangulation,
// upload.
#include "mesh.h"

#include "renderbase/asset.h"

#include <map>
#include <sstream>
#include <string>

namespace {

// Copies `width` floats of entry `index` of a flat attribute array. A negative
// index (the corner names no such attribute) or one past the end of the
// array (a malformed file) copies nothing: the attribute stays zero.
bool fetch(const std::vector<tinyobj::real_t>& array, int index, int width, float* out) {
    if (index < 0) return false;
    const size_t first = size_t(index) * size_t(width);
    if (first + size_t(width) > array.size()) return false;
    for (int i = 0; i < width; i++) out[i] = float(array[first + size_t(i)]);
    return true;
}

// Reads no material library. Nothing uses the materials, and the name in
// the file may be anything: a FIFO, /dev/zero, a huge file, a path anywhere.
struct nomaterials_t : tinyobj::MaterialReader {
    bool operator()(const std::string&, std::vector<tinyobj::material_t>*, std::map<std::string, int>*,
                    std::string*, std::string*) override {
        return true;  // "read", and nothing in it
    }
};

}  // namespace

void meshloader_t::guffinit(const char* file) {
    // tinyobjloader 2 keeps warnings apart from errors; one message holds both.
    // Its file-name form opens every material library named in the file, so
    // the file is read here and parsed from memory with a reader of none.
    std::string text, warn, err;
    bool ret = false;
    if (ombrel_readdatafile(file, &text, &m_failure)) {
        std::istringstream in(text);
        nomaterials_t nomaterials;
        ret = tinyobj::LoadObj(&m_attrib, &m_shapes, &m_materials, &warn, &err, &in, &nomaterials, false);
    } else {
        err = std::string("Cannot open file [") + file + "]\n";
    }
    err = warn + err;
    if (config::debug) {
        fprintf(stderr, "data load: %i, err %s, verts %lu\n", ret ? 1 : 0, err.c_str(),
                (unsigned long)m_attrib.vertices.size());
        fflush(stderr);
    }
    if (!m_failure.empty()) return;
    buildtris();
    if (m_quadtris.empty()) m_failure = "holds no triangle";
}

void meshloader_t::buildtris() {
    if (m_shapes.empty()) return;

    const tinyobj::mesh_t& mesh = m_shapes[0].mesh;
    auto corner = [&](size_t at) {
        packetvert_t vert = {};
        const tinyobj::index_t& idx = mesh.indices[at];
        fetch(m_attrib.vertices, idx.vertex_index, 3, &vert.pos.x);
        fetch(m_attrib.normals, idx.normal_index, 3, &vert.nor.x);
        float st[2];
        if (fetch(m_attrib.texcoords, idx.texcoord_index, 2, st)) vert.uv = vec2(st[0], 1.0f - st[1]);
        m_quadtris.push_back(vert);
    };

    size_t index_offset = 0;
    for (const unsigned char n : mesh.num_face_vertices) {
        // Never read corners that the face counts promise but the index list lacks.
        if (index_offset + n > mesh.indices.size()) break;
        for (size_t v = 2; v < n; v++) {
            corner(index_offset);
            corner(index_offset + v - 1);
            corner(index_offset + v);
        }
        index_offset += n;
    }
}

GLuint meshloader_t::getvao(int32_t* pc_out) {
    glGenVertexArrays(1, &m_packetvao);
    glGenBuffers(1, &m_packetvbo);
    glBindVertexArray(m_packetvao);
    glBindBuffer(GL_ARRAY_BUFFER, m_packetvbo);

    const int32_t pc = int32_t(m_quadtris.size());
    *pc_out = pc;
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(pc) * GLsizeiptr(sizeof(packetvert_t)),
                 pc > 0 ? m_quadtris.data() : nullptr, GL_STATIC_DRAW);

    const GLsizei stride = sizeof(packetvert_t);
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, stride, (const void*)offsetof(packetvert_t, pos));
    glEnableVertexAttribArray(1);
    glVertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, stride, (const void*)offsetof(packetvert_t, nor));
    glEnableVertexAttribArray(2);
    glVertexAttribPointer(2, 2, GL_FLOAT, GL_FALSE, stride, (const void*)offsetof(packetvert_t, uv));

    // The array-buffer binding stays on the new buffer.
    glBindVertexArray(0);
    return m_packetvao;
}
