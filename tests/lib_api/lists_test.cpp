// Device lists that span cores, All on one core, legacy arrays given back as disks,
// spares, and the initialisation of disks.
#include <gtest/gtest.h>

#include "api_support.h"

namespace {

using namespace apitest;
using zd::Hex;

// Disks and arrays have ids from different ranges, so a disk id in place of an array id shows up
// in the byte comparisons.
constexpr uint64_t kDisk1 = 0x11, kDisk2 = 0x22, kDisk3 = 0x33;
constexpr uint64_t kArray1 = 0xA1, kArray2 = 0xA2, kArray3 = 0xA3;

class Lists : public ApiTest {
protected:
    // The cores have different generations, 4 and 6, so a block built from the wrong core's
    // configuration can be recognised.
    void SetUp() override {
        ApiTest::SetUp();
        core.AddCore(1).image = Image(4, {{kDisk1, 1}, {kDisk2, 2}}, {{kArray1, 1, {{kDisk1, 1}}}, {kArray2, 2, {{kDisk2, 2}}}});
        core.AddCore(2).image = Image(6, {{kDisk3, 1}}, {{kArray3, 5, {{kDisk3, 1}}}});
        info = Info(1);
    }
    QM_Core_Info info;
};

// The list is split by core. Cores are served in ascending order, here 1 before 2 although core 2
// is named first, while the names of one core keep the caller's order: device 2 before device 1.
TEST_F(Lists, NamesOnTwoCoresMakeOneDeletePerCoreWithItsOwnNames) {
    auto list = List({Name(2, 5), Name(1, 2), Name(1, 1)});
    EXPECT_EQ(QM_ApiDeleteLogicalDevice(&info, 3, list.data(), false, 1), QMTL_STS_SUCCESS);
    ASSERT_EQ(Commands(1).size(), 1u);
    ASSERT_EQ(Commands(2).size(), 1u);
    const std::vector<uint8_t>& one = Commands(1)[0];
    EXPECT_EQ(one.size(), 1536u) << "1024 + 16 n rounded up to 512";
    EXPECT_EQ(Bytes(one, 0, 4), Hex("03000000"));
    EXPECT_EQ(Word64(one, 8), 4u);
    EXPECT_EQ(Word(one, 16), 1u);
    EXPECT_EQ(Bytes(one, 32, 8), Hex("00000000 02000000"));
    EXPECT_EQ(Bytes(one, 40, 16), IdBytes(kArray2, 2));
    EXPECT_EQ(Bytes(one, 56, 16), IdBytes(kArray1, 1));
    const std::vector<uint8_t>& two = Commands(2)[0];
    EXPECT_EQ(Word64(two, 8), 6u);
    EXPECT_EQ(Word(two, 36), 1u);
    EXPECT_EQ(Bytes(two, 40, 16), IdBytes(kArray3, 5));

    // A name that does not resolve on the first core stops the later ones.
    auto stops = List({Name(2, 5), Name(1, 9)});
    EXPECT_EQ(QM_ApiOfflineLogicalDevice(&info, 2, stops.data(), false, 0), QMTL_STS_LOGICAL_DEVICE_NOT_FOUND);
    // Core 1 is served first and its name fails to resolve, so core 2 keeps the single block from
    // the delete above.
    EXPECT_EQ(Commands(2).size(), 1u);
    // A later core's success replaces an earlier core's failure.
    core.transferStatus = [&](int, bool isRead, uint64_t, uint32_t bytes, QMTL_Status status) {
        // The block is already recorded when the status is asked for. Core 1's second command
        // therefore meets the counts 2 and 1 and gets 40; core 2's own command raises its count to
        // 2 and succeeds.
        return !isRead && bytes != 8192 && Commands(2).size() == 1 && Commands(1).size() == 2 ? QMTL_STATUS(40) : status;
    };
    auto pause = List({Name(1, 1), Name(2, 5)});
    EXPECT_EQ(QM_ApiTaskControlLogicalDevice(&info, QM_TASK_CMD_PAUSE, 2, pause.data(), false, 0), QMTL_STS_SUCCESS);
    core.transferStatus = nullptr;
    EXPECT_EQ(Bytes(Commands(1).back(), 32, 12), Hex("00600000 00000000 01000000"));
    EXPECT_EQ(Bytes(Commands(2).back(), 32, 12), Hex("00600000 00000000 01000000"));
    // No core number in the names at all.
    auto anonymous = List({"//./Route0/Device1"});
    EXPECT_EQ(QM_ApiDeleteLogicalDevice(&info, 1, anonymous.data(), false, 0), QMTL_STATUS(63));
}

// With All the library fills in the array ids itself from the configuration, and the first word
// after the header becomes 1. Other cores are not touched.
TEST_F(Lists, AllTakesEveryArrayOfTheAddressedCore) {
    EXPECT_EQ(QM_ApiDeleteLogicalDevice(&info, 0, nullptr, true, 0), QMTL_STS_SUCCESS);
    ASSERT_EQ(Commands(1).size(), 1u);
    EXPECT_TRUE(Commands(2).empty());
    EXPECT_EQ(Bytes(Commands(1)[0], 32, 8), Hex("01000000 02000000"));
    EXPECT_EQ(Bytes(Commands(1)[0], 40, 16), IdBytes(kArray1, 1));
    EXPECT_EQ(Bytes(Commands(1)[0], 56, 16), IdBytes(kArray2, 2));
    EXPECT_EQ(QM_ApiTaskControlLogicalDevice(&info, QM_TASK_CMD_RESUME, 0, nullptr, true, 0), QMTL_STS_SUCCESS);
    EXPECT_EQ(Bytes(Commands(1).back(), 32, 12), Hex("01600000 01000000 02000000"));

    // A core without arrays: done with All, nothing found with a list; nothing written.
    core.At(1).image = Image(5, {{kDisk1, 1}}, {});
    const size_t before = Commands(1).size();
    EXPECT_EQ(QM_ApiDeleteLogicalDevice(&info, 0, nullptr, true, 0), QMTL_STS_SUCCESS);
    auto list = List({Name(1, 1)});
    // The name is valid for a disk number on this core, but no array is left to match it, so a
    // list gives not found where All gives success.
    EXPECT_EQ(QM_ApiDeleteLogicalDevice(&info, 1, list.data(), false, 0), QMTL_STS_LOGICAL_DEVICE_NOT_FOUND);
    EXPECT_EQ(QM_ApiOfflineLogicalDevice(&info, 0, nullptr, true, 0), QMTL_STS_SUCCESS);
    EXPECT_EQ(Commands(1).size(), before);
}

// Both arrays are legacy arrays, but only kDisk1 is marked QM_DEV_LEGACY. The delete is followed
// by a second command that initialises this disk and leaves kDisk2 alone.
TEST_F(Lists, ADeletedLegacyArrayGivesItsDiskBack) {
    core.At(1).image = Image(4, {{kDisk1, 1, QM_DEV_LEGACY}, {kDisk2, 2}},
                             {{kArray1, 1, {{kDisk1, 1}}, QM_LEGACY_DEVICE}, {kArray2, 2, {{kDisk2, 2}}, QM_LEGACY_DEVICE}});
    auto list = List({Name(1, 1), Name(1, 2)});
    EXPECT_EQ(QM_ApiDeleteLogicalDevice(&info, 2, list.data(), false, 1), QMTL_STS_SUCCESS);
    ASSERT_EQ(Commands(1).size(), 2u) << "only the disk of a foreign layout is initialised";
    const std::vector<uint8_t>& init = Commands(1)[1];
    EXPECT_EQ(init.size(), 1024u);
    EXPECT_EQ(Word(init, 0), uint32_t(QM_CMD_INITIALIZE));
    EXPECT_EQ(Word(init, 16), 1u);
    EXPECT_EQ(Bytes(init, 32, 12), Hex("00000000 01000000 00000000"));
    // An initialise block has three words from offset 32, so its ids start at 44 and not at 40 as
    // in a delete.
    EXPECT_EQ(Bytes(init, 44, 16), IdBytes(kDisk1, 1));
    EXPECT_EQ(Bytes(init, 60, 16), std::vector<uint8_t>(16, 0)) << "nothing of the delete's list is left";
    // Its status is the delete's result.
    core.transferStatus = [&](int, bool isRead, uint64_t, uint32_t bytes, QMTL_Status status) {
        // The first call left two blocks, so this delete is the third and its initialise the
        // fourth. Failing just the fourth shows that the later status replaces the delete's
        // success.
        return !isRead && bytes == 1024 && Commands(1).size() == 4 ? QMTL_STATUS(40) : status;
    };
    EXPECT_EQ(QM_ApiDeleteLogicalDevice(&info, 2, list.data(), false, 1), QMTL_STATUS(40));
    core.transferStatus = nullptr;
}

// Arrays have to go before their disks are initialised, so the delete comes first. Of the four
// disks, the one marked QM_DEV_UNKNOWN is skipped, which leaves a count of 3.
TEST_F(Lists, InitialiseWithAllDeletesTheArraysFirstAndTakesEveryUsableDisk) {
    core.At(1).image = Image(4, {{kDisk1, 1}, {kDisk2, 2, QM_DEV_NOT_INITIALIZE}, {kDisk3, 3, QM_DEV_UNKNOWN}, {0x44, 4, QM_DEV_LEGACY}},
                             {{kArray1, 1, {{kDisk1, 1}}}});
    EXPECT_EQ(QM_ApiInitializePhysicalDevice(&info, 0, nullptr, true, false, 0), QMTL_STS_SUCCESS);
    ASSERT_EQ(Commands(1).size(), 2u);
    EXPECT_EQ(Word(Commands(1)[0], 0), uint32_t(QM_CMD_DELETE));
    const std::vector<uint8_t>& init = Commands(1)[1];
    EXPECT_EQ(Bytes(init, 32, 12), Hex("01000000 03000000 00000000"));
    EXPECT_EQ(Bytes(init, 44, 16), IdBytes(kDisk1, 1));
    EXPECT_EQ(Bytes(init, 60, 16), IdBytes(kDisk2, 2));
    EXPECT_EQ(Bytes(init, 76, 16), IdBytes(0x44, 4));
    auto list = List({Name(1, 2), Name(2, 1)});
    // A list over two cores is allowed here: each core gets a block with its own disk. The true
    // after the All flag appears as 1 at offset 40.
    EXPECT_EQ(QM_ApiInitializePhysicalDevice(&info, 2, list.data(), false, true, 0), QMTL_STS_SUCCESS);
    EXPECT_EQ(Bytes(Commands(1).back(), 32, 28), [] {
        std::vector<uint8_t> v = Hex("00000000 01000000 01000000");
        const std::vector<uint8_t> id = IdBytes(kDisk2, 2);
        v.insert(v.end(), id.begin(), id.end());
        return v;
    }());
    EXPECT_EQ(Bytes(Commands(2).back(), 44, 16), IdBytes(kDisk3, 1));
}

// A spare for an array has to be on the array's core, while a global spare has no array and goes
// where the disks are. Core 3 reuses ids of core 1, so ids alone cannot tell the two apart.
TEST_F(Lists, SparesOfAnArrayAndGlobalSpares) {
    core.AddCore(3).image = Image(8, {{kDisk1, 1}, {kDisk2, 2}}, {{kArray1, 1, {{kDisk1, 1}}}});
    std::string array = Name(1, 1);
    auto spare = List({Name(1, 2)});
    EXPECT_EQ(QM_ApiManageSpare(&info, array.data(), 1, spare.data(), true, false, 0), QMTL_STS_SUCCESS);
    ASSERT_EQ(Commands(1).size(), 1u);
    EXPECT_EQ(Commands(1)[0].size(), 1536u);
    EXPECT_EQ(Word(Commands(1)[0], 32), uint32_t(QM_ASSIGN_SPARE));
    EXPECT_EQ(Bytes(Commands(1)[0], 36, 16), IdBytes(kArray1, 1));
    EXPECT_EQ(Word(Commands(1)[0], 52), 1u);
    // The disk ids start at 92, right behind the 32 bytes for private data at 60.
    EXPECT_EQ(Bytes(Commands(1)[0], 92, 16), IdBytes(kDisk2, 2));

    // A global spare goes to the disks' core, whatever core was addressed.
    auto onThree = List({Name(3, 2)});
    EXPECT_EQ(QM_ApiManageSpare(&info, nullptr, 1, onThree.data(), false, true, 0), QMTL_STS_SUCCESS);
    ASSERT_EQ(Commands(3).size(), 1u);
    EXPECT_EQ(Word(Commands(3)[0], 32), uint32_t(QM_DEASSIGN_GLOBAL_SPARE));
    EXPECT_EQ(Bytes(Commands(3)[0], 36, 16), std::vector<uint8_t>(16, 0));

    // The refusals differ: 61 when the spares are all on a core other than the array's, 62 when
    // the array's name has no core, and 63 when the list is empty or spans two cores. A missing
    // list gives 7.
    EXPECT_EQ(QM_ApiManageSpare(&info, array.data(), 1, onThree.data(), true, false, 0), QMTL_STATUS(61));
    EXPECT_EQ(QM_ApiManageSpare(&info, array.data(), 0, spare.data(), true, false, 0), QMTL_STATUS(63));
    std::string noCore = "//./Route0/Device1";
    EXPECT_EQ(QM_ApiManageSpare(&info, noCore.data(), 1, spare.data(), true, false, 0), QMTL_STATUS(62));
    auto mixed = List({Name(1, 2), Name(3, 2)});
    EXPECT_EQ(QM_ApiManageSpare(&info, array.data(), 2, mixed.data(), true, false, 0), QMTL_STATUS(63));
    EXPECT_EQ(QM_ApiManageSpare(&info, array.data(), 1, nullptr, true, false, 0), QMTL_STATUS(7));
    // Core 1 still has the one block from the first assignment, so none of the refused calls wrote
    // to it.
    EXPECT_EQ(Commands(1).size(), 1u);
}

}  // namespace
