// scratch.h - a test's own folder under the temporary folder (TMPDIR, else
// /tmp), removed with everything in it when the object goes.
#pragma once

#include <string>

class scratch_t {
  public:
    // A new, empty folder whose name starts with `name`, unique to this
    // object: test programs and cases running side by side never share one.
    explicit scratch_t(const std::string& name = "test");
    ~scratch_t();
    scratch_t(const scratch_t&) = delete;
    scratch_t& operator=(const scratch_t&) = delete;

    // dir + "/" + name
    std::string operator/(const std::string& name) const { return dir + "/" + name; }

    const std::string dir;  // empty when it could not be made (a test failure)
};

// A folder for the whole test program, made on first use and removed when
// its tests have run: for files that a helper writes outside any one test.
const std::string& programscratch();
