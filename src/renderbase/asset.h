// asset.h - data files: a watched source file, reading a data file safely,
// and how a plug-in tells the host that one of its data files failed.
#pragma once

#include "../common.h"

#include <string>

class OMBREL_API asset_t {
  public:
    explicit asset_t(const char* path);

    const char* path() const { return m_path.c_str(); }

    // True once after the file has changed on disk since the last call (or
    // since construction): its modification or status-change time (in ns),
    // its size, or the file itself (another one renamed into its place).
    bool changed();

  private:
    struct stamp_t {
        long long mtime = 0, ctime = 0, size = 0, inode = 0, device = 0;  // all 0: missing
        bool operator==(const stamp_t&) const = default;
    };
    static stamp_t stampof(const std::string& path);
    std::string m_path;
    stamp_t m_stamp;
};

// The most a data file may hold, in bytes: room for a mesh of millions of
// triangles or a picture of the largest texture size, well compressed.
constexpr long long ombrel_datafile_limit = 256ll << 20;

// Reads a data file whole into `contents`. False, with the reason in `why`
// ("no such file", "not a regular file", its size and the limit, the
// system's words otherwise), when it is missing, cannot be read, is not a
// regular file or holds more than ombrel_datafile_limit: a FIFO, a device, a
// folder or a file too large is refused at once, before any of it is read,
// never waited on or read without end.
OMBREL_API bool ombrel_readdatafile(const char* path, std::string* contents, std::string* why);

// A plug-in's start-up calls this for a data file it could not use (missing,
// unreadable, not a regular file, or without usable content), with the file
// as the plug-in names it and a short reason. The command line names every
// such file with its reason and stops, non-zero, before the first frame.
// The host's own image loading (texture_t::gen_fromfile) reports this way.
OMBREL_API void ombrel_note_failed_file(const char* fn, const char* reason);
