// asset.h - a watched source file: tells when the file on disk has changed.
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
