// Loading plug-ins by file: one file loads once under any name, and a file
// that is no plug-in for this machine is told as such.
#include "glfixture.h"

#include <gtest/gtest.h>

#include <elf.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

class HostLoader : public ::testing::Test {
  protected:
    // Beside the plug-in folder, so that a hard link to a plug-in can be made
    // (a link cannot cross file systems, and /tmp may be another).
    void SetUp() override {
        std::string tmpl = std::string(OMBREL_TEST_PLUGIN_DIR) + "/../loader_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr) << strerror(errno);
        m_dir = tmpl;
    }
    void TearDown() override {
        testhost().unloadall();
        for (const std::string& f : m_files) unlink(f.c_str());
        rmdir(m_dir.c_str());
    }
    std::string file(const std::string& name) {
        m_files.push_back(m_dir + "/" + name);
        return m_files.back();
    }
    std::string m_dir;
    std::vector<std::string> m_files;
};

TEST_F(HostLoader, AHardLinkToALoadedPluginIsRefused) {
    const std::string link = file("twin.so");
    ASSERT_EQ(::link(pluginpath("testplugin").c_str(), link.c_str()), 0) << strerror(errno);
    std::string err;
    ASSERT_TRUE(testhost().load(pluginpath("testplugin"), &err)) << err;
    EXPECT_FALSE(testhost().load(link, &err));
    EXPECT_NE(err.find("the same file as "), std::string::npos) << err;
    EXPECT_NE(err.find("which is already loaded as \"testplugin\""), std::string::npos) << err;
    EXPECT_EQ(testhost().m_plugins.size(), 1u);
}

#if defined(__x86_64__)
constexpr int foreignmachine = EM_AARCH64;
constexpr const char* foreignname = "AArch64";
#else
constexpr int foreignmachine = EM_X86_64;
constexpr const char* foreignname = "x86-64";
#endif

// A complete ELF header of a shared library, as a compiler for `machine`
// would begin one, and a page of zeros after it.
template <typename ehdr_t>
static std::string elfheader(unsigned char elfclass, int machine) {
    ehdr_t h = {};
    memcpy(h.e_ident, ELFMAG, SELFMAG);
    h.e_ident[EI_CLASS] = elfclass;
    h.e_ident[EI_DATA] = ELFDATA2LSB;
    h.e_ident[EI_VERSION] = EV_CURRENT;
    h.e_type = ET_DYN;
    h.e_machine = uint16_t(machine);
    h.e_version = EV_CURRENT;
    h.e_ehsize = sizeof h;
    return std::string(reinterpret_cast<const char*>(&h), sizeof h) + std::string(4096, '\0');
}

struct notaplugin_t {
    const char* file;
    std::string contents;
    std::string says;
};

TEST_F(HostLoader, AFileThatIsNoPluginForThisMachineSaysWhy) {
    const notaplugin_t cases[] = {
        {"text.so", "not a library\n", "it is no shared library (it has no ELF header)"},
        {"empty.so", "", "it is no shared library (it has no ELF header)"},
        {"thirtytwo.so", elfheader<Elf32_Ehdr>(ELFCLASS32, EM_386),
         "it is a 32-bit ELF file; this host loads 64-bit libraries"},
        {"foreign.so", elfheader<Elf64_Ehdr>(ELFCLASS64, foreignmachine),
         std::string("it is built for ") + foreignname + ", not for this machine"},
    };
    for (const notaplugin_t& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = file(c.file);
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(c.contents.data(), 1, c.contents.size(), f);
        fclose(f);
        std::string err;
        EXPECT_FALSE(testhost().load(path, &err));
        EXPECT_NE(err.find(path + ": " + c.says), std::string::npos) << err;
        EXPECT_EQ(err.find("No such file"), std::string::npos) << err;
    }
    std::string err;
    EXPECT_FALSE(testhost().load(m_dir + "/missing.so", &err));
    EXPECT_NE(err.find("No such file or directory"), std::string::npos) << "a missing file is dlopen's to tell: " << err;
    EXPECT_TRUE(testhost().m_plugins.empty());
}

}  // namespace
