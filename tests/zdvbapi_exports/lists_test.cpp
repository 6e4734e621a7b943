// The argument conversions behind the forwarding exports.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "zdvb_internal.h"

namespace {

// The struct keeps the array type intact, so sizeof on the member covers the whole array and not a
// pointer, and the member can be passed where a ZdvbNameArray reference is expected.
struct NameBox {
    ZdvbNameArray names;
};

// The array starts filled with garbage, so a missing clear shows.
std::unique_ptr<NameBox> Names() {
    auto box = std::make_unique<NameBox>();
    std::memset(box->names, '#', sizeof box->names);
    return box;
}

// The start is an entry index, not a byte offset: 2 checks entries 2 onward, 0 the whole array.
// Comparing every byte also finds garbage behind a terminator, which a string comparison would
// miss.
bool Cleared(const ZdvbNameArray& names, uint32_t from) {
    for (uint32_t i = from; i < ZDVB_MAX_NAMES; ++i)
        for (uint32_t j = 0; j < ZDVB_NAME_SIZE; ++j)
            if (names[i][j] != 0) return false;
    return true;
}

TEST(NameArray, TwoNamesJoinedByOneBlank) {
    auto names = Names();
    EXPECT_EQ(BuildNameArray("//./Core1/Route0/Device3 //./Core1/Route0/Device4", 2, names->names), 1u);
    EXPECT_STREQ(names->names[0], "//./Core1/Route0/Device3");
    EXPECT_STREQ(names->names[1], "//./Core1/Route0/Device4");
    EXPECT_TRUE(Cleared(names->names, 2));
    // Every byte after a name is zero.
    for (uint32_t j = std::strlen(names->names[0]); j < ZDVB_NAME_SIZE; ++j) EXPECT_EQ(names->names[0][j], 0);
}

TEST(NameArray, Table) {
    const std::string name79(79, 'n'), name80(80, 'n');
    struct Case {
        std::string text;
        uint32_t count;
        uint32_t status;
        std::vector<std::string> names;
    } cases[] = {
        {"", 0, 1, {}},
        {"a b c", 0, 1, {}},
        {"a b c", 2, 1, {"a", "b"}},  // names past the count are left
        {"a  b", 3, 1, {"a", "", "b"}},
        {"a ", 2, 63, {}},             // the text ends before the second name
        {"a", 2, 63, {}},
        {"", 1, 63, {}},
        {name79, 1, 1, {name79}},
        {name80, 1, 63, {}},
        {"a " + name80, 2, 63, {}},
    };
    // Status 1 means success and 63 failure. Each blank ends one name, so two blanks in a row give
    // an empty name. Failing cases list no names, so Cleared starts at 0: the valid "a" before an
    // 80-character name must not remain either.
    for (const Case& c : cases) {
        auto names = Names();
        EXPECT_EQ(BuildNameArray(c.text.c_str(), c.count, names->names), c.status) << c.text << " / " << c.count;
        for (size_t i = 0; i < c.names.size(); ++i) EXPECT_EQ(std::string(names->names[i]), c.names[i]);
        EXPECT_TRUE(Cleared(names->names, static_cast<uint32_t>(c.names.size()))) << c.text;
    }
}

TEST(NameArray, AtMost256Names) {
    std::string text;
    for (int i = 0; i < 257; ++i) text += (i ? " d" : "d") + std::to_string(i);
    auto names = Names();
    EXPECT_EQ(BuildNameArray(text.c_str(), 256, names->names), 1u);
    EXPECT_STREQ(names->names[255], "d255");
    // The array still holds the 256 names of the previous call, so this also shows that a refused
    // count wipes old content.
    EXPECT_EQ(BuildNameArray(text.c_str(), 257, names->names), 63u);
    EXPECT_TRUE(Cleared(names->names, 0));
    EXPECT_EQ(BuildNameArray(nullptr, 1, names->names), 63u);
}

TEST(NameArray, OneNameIsTakenWhole) {
    char entry[ZDVB_NAME_SIZE];
    std::memset(entry, '#', sizeof entry);
    EXPECT_EQ(BuildOneName("a b", entry), 1u);
    EXPECT_STREQ(entry, "a b");
    for (uint32_t j = 3; j < ZDVB_NAME_SIZE; ++j) EXPECT_EQ(entry[j], 0);
    EXPECT_EQ(BuildOneName(std::string(79, 'n').c_str(), entry), 1u);
    EXPECT_EQ(std::strlen(entry), 79u);
    // The buffer is refilled because the call before left a valid name; the zero checked below
    // must come from the failing call.
    std::memset(entry, '#', sizeof entry);
    EXPECT_EQ(BuildOneName(std::string(80, 'n').c_str(), entry), 63u);
    EXPECT_EQ(entry[0], 0);
    EXPECT_EQ(BuildOneName(nullptr, entry), 63u);
}

// Codes 1 to 3 map to the top two bits, and not in numeric order. Other values pass through
// unchanged, such as 7 or an already mapped 0x80000000.
TEST(CacheCode, Mapping) {
    EXPECT_EQ(MapCacheCode(0), 0u);
    EXPECT_EQ(MapCacheCode(1), 0x80000000u);
    EXPECT_EQ(MapCacheCode(2), 0xC0000000u);
    EXPECT_EQ(MapCacheCode(3), 0x40000000u);
    EXPECT_EQ(MapCacheCode(7), 7u);
    EXPECT_EQ(MapCacheCode(0x80000000u), 0x80000000u);
}

TEST(SerialNumber, OnlyHexAfterPrefix) {
    uint64_t serial = 0;
    EXPECT_TRUE(ParseSerialNumber("0x1122334455667788", &serial));
    EXPECT_EQ(serial, 0x1122334455667788ull);
    EXPECT_TRUE(ParseSerialNumber("0XaBc", &serial));
    EXPECT_EQ(serial, 0xABCull);
    // The prefix is required, in either case, with 1 to 16 hex digits behind it. The long entry
    // has 17 digits, one more than 64 bits can hold.
    const char* const bad[] = {"", "0x", "1234", "x12", "0x12g", "0x 12", "0x11223344556677889", " 0x1", nullptr};
    for (const char* text : bad)
        EXPECT_FALSE(ParseSerialNumber(text, &serial)) << (text ? text : "null");
}

}  // namespace
