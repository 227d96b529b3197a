// notes.cpp - the host's process-wide notes: failed and stale data files,
// programs' debug names, producer owners, one-time warnings and the names
// behind hashes.
#include "notes.h"

#include "ordersolver2/ordersolver2.h"
#include "renderbase/asset.h"

#include <algorithm>
#include <deque>

// Keeps small process-wide records behind plain functions, so that code without access to the host
// object can add to them or read them. The loader sets the current name around a plug-in's first,
// and debug names are built from it; producer owners let unload find the slots of one plug-in; the
// command line reads the failed and stale lists to decide how a run ends. The state is shared and
// takes no locks.
static std::vector<std::string> s_failedfiles;
static std::vector<std::pair<std::string, std::string>> s_stalefiles;
static std::deque<std::string> s_debugnames;  // deque: the names' addresses stay put
static std::string s_loading = "host";
static int s_programsmade = 0;
// Holds plug-in ids, with -1 for no owner. Static storage starts at 0, so the slots read as
// unowned only after ombrel_producer_owners_reset.
static int s_producerowner[ordersolver2_t::producerCount];
static std::vector<std::string> s_warned;
static std::vector<std::string> s_knownnames;

void ombrel_note_failed_file(const char* fn, const char* reason) {
    s_failedfiles.push_back(std::string(fn) + ": " + (reason ? reason : "unknown reason"));
}
const std::vector<std::string>& ombrel_failed_files() { return s_failedfiles; }
void ombrel_clear_failed_files() { s_failedfiles.clear(); }

// Keeps at most one entry per file: a new reason replaces the old one, and a null reason removes
// the entry.
void ombrel_note_stale_file(const char* fn, const char* reason) {
    auto at = std::find_if(s_stalefiles.begin(), s_stalefiles.end(), [&](const auto& f) { return f.first == fn; });
    if (!reason) {
        if (at != s_stalefiles.end()) s_stalefiles.erase(at);
    } else if (at != s_stalefiles.end()) {
        at->second = reason;
    } else {
        s_stalefiles.emplace_back(fn, reason);
    }
}

const std::vector<std::pair<std::string, std::string>>& ombrel_stale_files() { return s_stalefiles; }

// Restarts the numbering: after "nimbrot", the next names are "nimbrot program 1" and "nimbrot
// program 2".
void ombrel_set_loading(const char* name) {
    s_loading = name;
    s_programsmade = 0;
}
// The returned pointer stays valid because names are only ever appended here.
const char* ombrel_debugname() {
    s_debugnames.push_back(s_loading + " program " + std::to_string(++s_programsmade));
    return s_debugnames.back().c_str();
}

int ombrel_producer_owner(int slot) {
    return slot >= 0 && slot < ordersolver2_t::producerCount ? s_producerowner[slot] : -1;
}
void ombrel_set_producer_owner(int slot, int owner) {
    if (slot >= 0 && slot < ordersolver2_t::producerCount) s_producerowner[slot] = owner;
}
void ombrel_producer_owners_reset() {
    for (int& o : s_producerowner) o = -1;
}

// Compares the whole text, so a message with a different number in it is printed again.
void ombrel_warnonce(const std::string& message) {
    if (std::find(s_warned.begin(), s_warned.end(), message) != s_warned.end()) return;
    s_warned.push_back(message);
    fprintf(stderr, "ombrel: %s\n", message.c_str());
}

static uint64_t fnv1a(const std::string& name) {
    uint64_t h = fnv1a_offsetbasis;
    // The loop runs to size() inclusive, so the terminating zero is hashed too: "ab" feeds three
    // bytes.
    for (size_t i = 0; i <= name.size(); i++) h = (h ^ uint8_t(name.c_str()[i])) * fnv1a_prime;
    return h;
}
void ombrel_knowname(const std::string& name) {
    if (std::find(s_knownnames.begin(), s_knownnames.end(), name) == s_knownnames.end())
        s_knownnames.push_back(name);
}
// Only names passed to ombrel_knowname can be found; another hash comes back as 16 hex digits, 255
// as "00000000000000ff".
std::string ombrel_nameofhash(uint64_t hash) {
    for (const std::string& n : s_knownnames)
        if (fnv1a(n) == hash) return n;
    char buf[32];
    snprintf(buf, sizeof buf, "%016llx", (unsigned long long)hash);
    return buf;
}
