// asset.h - data files: a watched source file, reading a data file safely,
// and how a plug-in tells the host that one of its data files failed.
#pragma once

#include "../common.h"

#include <string>

class OMBREL_API asset_t {
  public:
    explicit asset_t(const char* path);

    const char* path() const { return m_path.c_str(); }

    // True once after the file's modification time or size has moved on
    // since the last call (or since construction).
    bool changed();

  private:
    std::string m_path;
    long long m_stamp = 0;  // modification time in ns plus size; 0: missing
};

// Reads a data file whole into `contents`. False, with the reason in `why`
// ("no such file", "not a regular file", the system's words otherwise), when
// it is missing, cannot be read or is not a regular file: a FIFO, a device or
// a folder is refused at once, never waited on or read without end.
OMBREL_API bool ombrel_readdatafile(const char* path, std::string* contents, std::string* why);

// A plug-in's start-up calls this for a data file it could not use (missing,
// unreadable, not a regular file, or without usable content), with the file
// as the plug-in names it and a short reason. The command line names every
// such file with its reason and stops, non-zero, before the first frame.
// The host's own image loading (texture_t::gen_fromfile) reports this way.
OMBREL_API void ombrel_note_failed_file(const char* fn, const char* reason);
