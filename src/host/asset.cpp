/*
 * Detects changes to data files and reads them whole under a size limit. An asset_t keeps its path
 * and the stamp last seen, first taken at construction, and compares it with a fresh one on
 * request. Reading is independent of this: it neither consults nor updates a stamp.
 */
#include "renderbase/asset.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

asset_t::stamp_t asset_t::stampof(const std::string& path) {
    struct stat st;
    // A failed stat yields the default stamp, so a file that vanishes or appears between two calls
    // counts as changed.
    if (stat(path.c_str(), &st) != 0) return stamp_t();
    auto ns = [](const timespec& t) { return (long long)t.tv_sec * 1000000000ll + t.tv_nsec; };
    // Inode, device and change time reveal a file swapped in by rename even when size and
    // modification time are equal.
    return stamp_t{ns(st.st_mtim), ns(st.st_ctim), (long long)st.st_size, (long long)st.st_ino, (long long)st.st_dev};
}

asset_t::asset_t(const char* path) : m_path(path ? path : ""), m_stamp(stampof(m_path)) {}

bool asset_t::changed() {
    const stamp_t stamp = stampof(m_path);
    if (stamp == m_stamp) return false;
    // Keeping the new stamp makes each detected change answer true only once.
    m_stamp = stamp;
    return true;
}

static std::string toolarge(const std::string& size) {
    return (size.empty() ? "" : size + ", ") + "over the limit of " + std::to_string(ombrel_datafile_limit) + " bytes (" +
           std::to_string(ombrel_datafile_limit >> 20) + " MiB) for a data file";
}

// On failure contents is left empty and why holds the reason; on success why is untouched.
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
    // A file of exactly the limit still passes.
    if (st.st_size > ombrel_datafile_limit) {
        *why = toolarge(std::to_string(st.st_size) + " bytes");
        close(fd);
        return false;
    }
    contents->reserve(size_t(st.st_size));
    char buf[1 << 16];
    while (true) {
        // An interrupted read (EINTR) matches no branch below and is simply tried again.
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            contents->append(buf, size_t(n));
            // It grew while read, or tells no size (as some system files do).
            if ((long long)contents->size() > ombrel_datafile_limit) {
                *why = toolarge("");
                contents->clear();
                close(fd);
                return false;
            }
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
