// mesh.cpp - meshloader_t: parse through tinyobjloader, fan triangulation,
// upload.
#include "mesh.h"

#include "renderbase/asset.h"

#include <map>
#include <sstream>
#include <string>

namespace {

// Whether `index` names a whole entry of `width` floats of a flat attribute
// array. A negative index names none; one past the end comes of a malformed file.
bool inrange(const std::vector<tinyobj::real_t>& array, int index, int width) {
    return index >= 0 && size_t(index) * size_t(width) + size_t(width) <= array.size();
}

// Copies `width` floats of entry `index` of a flat attribute array, or
// nothing when the index names no entry: the attribute stays zero.
bool fetch(const std::vector<tinyobj::real_t>& array, int index, int width, float* out) {
    if (!inrange(array, index, width)) return false;
    const size_t first = size_t(index) * size_t(width);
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

bool parse(const std::string& text, tinyobj::attrib_t* attrib, std::vector<tinyobj::shape_t>* shapes,
           std::vector<tinyobj::material_t>* materials, std::string* warn, std::string* err) {
    std::istringstream in(text);
    nomaterials_t nomaterials;
    return tinyobj::LoadObj(attrib, shapes, materials, warn, err, &in, &nomaterials, false);
}

std::string counted(size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The parser's message on one line.
std::string oneline(const std::string& text) {
    std::string out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out += (out.empty() ? "" : " ") + line;
    return out;
}

// Whether a face of the parse had more corners than its one-byte count
// holds: the corners then outnumber the sum of the counts.
bool wrapped(const std::vector<tinyobj::shape_t>& shapes) {
    for (const tinyobj::shape_t& shape : shapes) {
        size_t sum = 0;
        for (const unsigned char n : shape.mesh.num_face_vertices) sum += n;
        if (sum != shape.mesh.indices.size()) return true;
    }
    return false;
}

// Why a file with a wrapped face is refused: the line of its first face of
// more than maxcorners corners. Lines are counted as the parser counts them
// (ended by "\n", "\r\n" or "\r"); a face line of more words than the limit
// is parsed again alone, so that its corners are the parser's own count.
std::string toomanycorners(const std::string& text) {
    const std::string limit = "more than the " + std::to_string(meshloader_t::maxcorners) + " the parser can count";
    size_t line = 0;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find_first_of("\r\n", at);
        if (end == std::string::npos) end = text.size();
        const std::string current = text.substr(at, end - at);
        line++;
        at = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);

        const size_t first = current.find_first_not_of(" \t");
        if (first == std::string::npos || current[first] != 'f' || first + 1 >= current.size() ||
            (current[first + 1] != ' ' && current[first + 1] != '\t'))
            continue;
        size_t words = 0;
        for (size_t k = first + 1; k < current.size(); k++)
            if (current[k] != ' ' && current[k] != '\t' && (current[k - 1] == ' ' || current[k - 1] == '\t')) words++;
        if (words <= meshloader_t::maxcorners) continue;

        tinyobj::attrib_t attrib;
        std::vector<tinyobj::shape_t> shapes;
        std::vector<tinyobj::material_t> materials;
        std::string warn, err;
        if (!parse(current, &attrib, &shapes, &materials, &warn, &err) || shapes.empty()) continue;
        const size_t corners = shapes[0].mesh.indices.size();
        if (corners > meshloader_t::maxcorners)
            return "line " + std::to_string(line) + ": a face of " + std::to_string(corners) + " corners, " + limit;
    }
    return "a face of " + limit;
}

}  // namespace

void meshloader_t::guffinit(const char* file) {
    // tinyobjloader 2 keeps warnings apart from errors; one message holds both.
    // Its file-name form opens every material library named in the file, so
    // the file is read here and parsed from memory with a reader of none.
    std::string text, warn, err;
    bool ret = false;
    if (ombrel_readdatafile(file, &text, &m_failure))
        ret = parse(text, &m_attrib, &m_shapes, &m_materials, &warn, &err);
    else
        err = std::string("Cannot open file [") + file + "]\n";
    if (config::debug) {
        fprintf(stderr, "data load: %i, err %s, verts %lu\n", ret ? 1 : 0, (warn + err).c_str(),
                (unsigned long)m_attrib.vertices.size());
        fflush(stderr);
    }
    if (!m_failure.empty()) return;
    // A parse that stopped holds no attributes: whatever shapes it kept
    // would be drawn at the origin.
    if (!ret) {
        m_failure = "cannot be parsed: " + oneline(err);
        return;
    }
    // A wrapped count would shift every later face onto the wrong corners.
    if (wrapped(m_shapes)) {
        m_failure = toomanycorners(text);
        return;
    }
    buildtris();
    if (m_shapes.size() > 1) {
        size_t faces = 0;
        for (size_t s = 1; s < m_shapes.size(); s++) faces += m_shapes[s].mesh.num_face_vertices.size();
        m_findings.push_back("holds " + std::to_string(m_shapes.size()) + " shapes and only the first is drawn: " +
                             counted(m_shapes.size() - 1, "shape", "shapes") + " with " +
                             counted(faces, "face", "faces") + " left out");
    }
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

    // Indices that name no entry: every corner names a position; -1 is a
    // corner without normal or texture coordinate.
    size_t badpos = 0, badnor = 0, baduv = 0, firstbad = 0;
    size_t index_offset = 0, face = 0;
    for (const unsigned char n : mesh.num_face_vertices) {
        face++;
        // Never read corners that the face counts promise but the index list lacks.
        if (index_offset + n > mesh.indices.size()) break;
        for (size_t k = index_offset; n >= 3 && k < index_offset + n; k++) {
            const tinyobj::index_t& idx = mesh.indices[k];
            const size_t before = badpos + badnor + baduv;
            badpos += !inrange(m_attrib.vertices, idx.vertex_index, 3);
            badnor += idx.normal_index != -1 && !inrange(m_attrib.normals, idx.normal_index, 3);
            baduv += idx.texcoord_index != -1 && !inrange(m_attrib.texcoords, idx.texcoord_index, 2);
            if (!firstbad && badpos + badnor + baduv > before) firstbad = face;
        }
        for (size_t v = 2; v < n; v++) {
            corner(index_offset);
            corner(index_offset + v - 1);
            corner(index_offset + v);
        }
        index_offset += n;
    }
    if (firstbad) {
        std::string kinds;
        for (const std::string& kind : {badpos ? counted(badpos, "position", "positions") : "",
                                        badnor ? counted(badnor, "normal", "normals") : "",
                                        baduv ? counted(baduv, "texture coordinate", "texture coordinates") : ""})
            if (!kind.empty()) kinds += (kinds.empty() ? "" : ", ") + kind;
        m_findings.push_back("out-of-range or invalid indices, never read (they read as zero): " + kinds +
                             "; the first in face " + std::to_string(firstbad));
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
