/*
 * Keeps named values as fixed-size records in one vector and searches it from the front. The
 * getters go through lookup, which can note the key, and turn an absent record into zero or null.
 * The writers go through slot, which finds the record or appends a zeroed one, so a key holds one
 * record and a new write replaces its type, value and pointer.
 */
#include "renderbase/storage.h"

#include "testhooks.h"

#include <cstring>

OMBREL_API storage_t globals;

// What the getters look up; noted for a test that watches the order of reads.
static const uniform_t* lookup(const storage_t& store, const char* key) {
    if (ombrel_keyreadlog) [[unlikely]]
        ombrel_keyreadlog->push_back(key);
    return store.find(key);
}

const uniform_t* storage_t::find(const char* key) const {
    for (const uniform_t& u : m_values)
        if (strncmp(u.name, key, sizeof u.name) == 0) return &u;
    return nullptr;
}

uniform_t* storage_t::slot(const char* key) {
    // Refused because the copy below would cut it to 15 characters: find would then miss it by its
    // full name, and each write would append another record.
    if (strlen(key) > size_t(maxkeylen)) {
        fprintf(stderr, "ombrel: the key \"%s\" is longer than %d characters; not stored\n", key, maxkeylen);
        return nullptr;
    }
    if (const uniform_t* found = find(key)) return const_cast<uniform_t*>(found);
    uniform_t u = {};
    // The record is zeroed and its sixteenth byte left alone, so the name stays terminated.
    strncpy(u.name, key, sizeof u.name - 1);
    m_values.push_back(u);
    // Valid until the next append, which may move the records.
    return &m_values.back();
}

float storage_t::getf(const char* key) const {
    const uniform_t* u = lookup(*this, key);
    return u ? u->value.x : 0.0f;
}

glm::vec2 storage_t::getvec2(const char* key) const {
    const uniform_t* u = lookup(*this, key);
    return u ? glm::vec2(u->value) : glm::vec2(0.0f);
}

glm::vec3 storage_t::getvec3(const char* key) const {
    const uniform_t* u = lookup(*this, key);
    return u ? glm::vec3(u->value) : glm::vec3(0.0f);
}

void* storage_t::getptr(const char* key) const {
    const uniform_t* u = lookup(*this, key);
    return u && u->type == uniform_t::PTR ? u->ptr : nullptr;
}

void storage_t::addptr(const char* key, void* ptr) {
    if (uniform_t* u = slot(key)) {
        u->type = uniform_t::PTR;
        u->value = glm::vec4(0.0f);
        u->ptr = ptr;
    }
}

static bool setvalue(uniform_t* u, uniform_t::type_t type, glm::vec4 v) {
    if (!u) return false;
    u->type = type;
    u->value = v;
    u->ptr = nullptr;
    return true;
}

bool storage_t::setf(const char* key, float v) { return setvalue(slot(key), uniform_t::FLOAT, glm::vec4(v, 0, 0, 0)); }
bool storage_t::setvec2(const char* key, glm::vec2 v) { return setvalue(slot(key), uniform_t::VEC2, glm::vec4(v, 0, 0)); }
bool storage_t::setvec3(const char* key, glm::vec3 v) { return setvalue(slot(key), uniform_t::VEC3, glm::vec4(v, 0)); }
