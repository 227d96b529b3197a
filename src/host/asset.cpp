#include "renderbase/asset.h"

#include <sys/stat.h>

static long long filestamp(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return 0;
    return (long long)st.st_mtim.tv_sec * 1000000000ll + st.st_mtim.tv_nsec + st.st_size;
}

asset_t::asset_t(const char* path) : m_path(path ? path : ""), m_stamp(filestamp(m_path)) {}

bool asset_t::changed() {
    const long long stamp = filestamp(m_path);
    if (stamp == m_stamp) return false;
    m_stamp = stamp;
    return true;
}
