// GoogleTest fixture of the management library's tests: a scripted core bound behind the
// library's system table, the process state of a fresh process, and at the end the checks
// that every node was released, every tracked allocation returned and no file transfer left.
#ifndef ZD_LIB_FIXTURE_H
#define ZD_LIB_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qm_core.h"
#include "qmtl.h"
#include "zd/config_image.h"
#include "zd/scripted_core.h"

namespace zd {

class LibTest : public ::testing::Test {
protected:
    void SetUp() override {
        QM_AppChannelID = 0;  // a fresh process has no channel yet, no disk map
        SG_Free_Dev_List();
        lxd_cfg_maybe_changed = false;
        m_allocations = next_malloc_index;
        core.Bind();
        // The machine's fixed paths lie in a scratch root: an empty /dev and partition list,
        // no sysfs, until a test lays out its own.
        m_root = core.Directory() + "/root";
        WriteFile("/proc/partitions", "");
        std::filesystem::create_directories(m_root + "/dev");
        setenv("ZD_ROOT", m_root.c_str(), 1);
    }
    void TearDown() override {
        EXPECT_EQ(QM_Head_Element, nullptr) << "a configuration node is still open";
        EXPECT_EQ(core.OpenDescriptors(), 0u) << "a node descriptor was not closed";
        EXPECT_EQ(next_malloc_index, m_allocations) << "tracked allocations not returned";
        EXPECT_EQ(lioHead, nullptr) << "a file transfer is still queued";
        core.Unbind();
        QM_AppChannelID = 0;
        SG_Free_Dev_List();
        unsetenv("ZD_ROOT");
        std::filesystem::remove_all(m_root);
    }

    // A file under the scratch root ("/sys/..." lands in <root>/sys/...).
    void WriteFile(const std::string& path, const std::string& text) {
        std::filesystem::create_directories(std::filesystem::path(m_root + path).parent_path());
        std::ofstream(m_root + path) << text;
    }
    void Symlink(const std::string& target, const std::string& path) {
        std::filesystem::create_directories(std::filesystem::path(m_root + path).parent_path());
        std::filesystem::create_symlink(target, m_root + path);
    }
    const std::string& Root() const { return m_root; }

    ScriptedCore core;

private:
    uint32_t m_allocations = 0;
    std::string m_root;
};

// Bytes of a hexadecimal text ("28 00 00000010"), blanks ignored.
inline std::vector<uint8_t> Hex(const std::string& text) {
    std::vector<uint8_t> bytes;
    std::string digits;
    for (char c : text) {
        if (c != ' ') digits += c;
    }
    for (size_t i = 0; i + 1 < digits.size(); i += 2) bytes.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return bytes;
}

}  // namespace zd

#endif
