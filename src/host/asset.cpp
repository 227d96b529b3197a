#include "renderbase/asset.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

bool ombrel_readdatafile(const char* path, std::string* contents, std::string* why) {
    contents->clear();
    // Non-blocking, so that opening a FIFO without a writer returns at once;
    // what was opened is then told by the open file itself, with no race
    // against the name being replaced.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *why = errno == ENOENT ? "no such file" : strerror(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = "not a regular file";
        close(fd);
        return false;
    }
    contents->reserve(size_t(st.st_size));
    char buf[1 << 16];
    while (true) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            contents->append(buf, size_t(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            *why = strerror(errno);
            contents->clear();
            close(fd);
            return false;
        }
    }
    close(fd);
    return true;
}
