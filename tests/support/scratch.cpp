/*
 * Makes uniquely named temporary folders and removes each with its owning object; one shared
 * folder is made on first request and lasts until GoogleTest tears down its environments.
 */
#include "scratch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

static std::string makefolder(const std::string& name) {
    std::string pattern = ::testing::TempDir() + name + "-XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable, zero-terminated copy.
    std::vector<char> text(pattern.begin(), pattern.end());
    text.push_back(0);
    if (!mkdtemp(text.data())) {
        ADD_FAILURE() << "cannot make a folder like " << pattern;
        return "";
    }
    return text.data();
}

scratch_t::scratch_t(const std::string& name) : dir(makefolder(name)) {}

namespace {

scratch_t* s_program = nullptr;

struct programscratch_t : ::testing::Environment {
    void TearDown() override {
        // Deleted while GoogleTest still runs, so a failed removal counts as a test failure.
        delete s_program;
        s_program = nullptr;
    }
};
::testing::Environment* const s_environment = ::testing::AddGlobalTestEnvironment(new programscratch_t);

}  // namespace

const std::string& programscratch() {
    if (!s_program) s_program = new scratch_t("program");
    return s_program->dir;
}

scratch_t::~scratch_t() {
    if (dir.empty()) return;
    std::error_code ec;
    // With an error_code a failed removal does not throw, which would terminate the program from a
    // destructor.
    std::filesystem::remove_all(dir, ec);
    EXPECT_FALSE(ec) << "cannot remove " << dir << ": " << ec.message();
}
