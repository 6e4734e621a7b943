// GoogleTest fixture of the management library's tests: a scripted core bound behind the
// library's system table, the process state of a fresh process, and at the end the checks
// that every node was released and every tracked allocation returned.
#ifndef ZD_LIB_FIXTURE_H
#define ZD_LIB_FIXTURE_H

#include <gtest/gtest.h>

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
        QM_AppChannelID = 0;  // a fresh process has no channel yet
        m_allocations = next_malloc_index;
        core.Bind();
    }
    void TearDown() override {
        EXPECT_EQ(QM_Head_Element, nullptr) << "a configuration node is still open";
        EXPECT_EQ(core.OpenDescriptors(), 0u) << "a node descriptor was not closed";
        EXPECT_EQ(next_malloc_index, m_allocations) << "tracked allocations not returned";
        core.Unbind();
        QM_AppChannelID = 0;
    }

    ScriptedCore core;

private:
    uint32_t m_allocations = 0;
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
