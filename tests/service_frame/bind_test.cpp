// Binding the service library's six exports by name.
#include <gtest/gtest.h>

#include <string>

#include "external_modules.h"
#include "qm_globalstatuscodes.h"

namespace {

class Bind : public testing::Test {
protected:
    // The table of bound functions is global. Emptying it keeps one test's library from answering
    // calls in the next.
    void TearDown() override { ZdvbApi = ZdvbApiTable(); }
};

TEST_F(Bind, AllSixBound) {
    // A successful bind must leave the message alone, so it starts with a text that would show any
    // change.
    std::string message = "untouched";
    ASSERT_TRUE(BindServiceLibrary(FULL_LIBRARY, message));
    EXPECT_EQ(message, "untouched");
    std::string host;
    EXPECT_EQ(ZD_DLL_ApiGetSystemName(host), 1u);
    EXPECT_EQ(host, "fixturehost");
    std::vector<std::string> cores;
    EXPECT_EQ(ZD_DLL_ApiGetCoreInstances(cores), 1u);
    EXPECT_EQ(cores, std::vector<std::string>{"4"});
    std::string text = "old";
    uint32_t sequence = 0;
    EXPECT_EQ(ZD_DLL_ApiGetUserMessage(4, text, sequence, 1), QM_STS_NO_USER_MESSAGE);
    EXPECT_EQ(text, "");
    char buffer[16];
    EXPECT_EQ(ZD_DLL_ApiGetCoreConfigString(buffer, sizeof buffer, 0), 8u);
    EXPECT_EQ(ZD_DLL_ApiCheckLogicalDeviceById(1, 2, 1, 0, 0, 0), 1u);
}

TEST_F(Bind, NameWithoutSuffix) {
    std::string message;
    const std::string full = FULL_LIBRARY;
    // Cuts off three characters, the length of ".so"; the binding has to find the library without
    // them.
    EXPECT_TRUE(BindServiceLibrary(full.substr(0, full.size() - 3), message)) << message;
}

TEST_F(Bind, MissingExportNamed) {
    std::string message;
    EXPECT_FALSE(BindServiceLibrary(PARTIAL_LIBRARY, message));
    EXPECT_EQ(message, std::string("Could not resolve function 'QM_DLL_ApiGetUserMessage' in ") + PARTIAL_LIBRARY);
    // Nothing is left half bound.
    std::string host;
    // The partial library does export this function. The answer 0 therefore shows that the failed
    // bind dropped the functions it could resolve as well.
    EXPECT_EQ(ZD_DLL_ApiGetSystemName(host), 0u);
}

TEST_F(Bind, MissingLibrary) {
    std::string message;
    EXPECT_FALSE(BindServiceLibrary("/nonexistent/libzdvbapi.so", message));
    EXPECT_EQ(message, "Missing shared library /nonexistent/libzdvbapi.so");
}

}  // namespace
