// Waits for array tasks on the layer's clock: polls per second, a failed task of any kind
// ending every form of wait with 9, unknown names, and new-array ids that are in use.
#include <gtest/gtest.h>

#include "api_support.h"

namespace {

using namespace apitest;

constexpr uint64_t kDisk1 = 0x11, kDisk2 = 0x22;
constexpr uint64_t kArray1 = 0xA1, kArray2 = 0xA2;

class Waits : public ApiTest {
protected:
    void SetUp() override {
        ApiTest::SetUp();
        core.AddCore(1).image = Idle();
        info = Info(1);
    }
    static Array With(uint64_t id, uint16_t handle, uint64_t disk, uint32_t type, uint32_t state, uint32_t percent) {
        return Array{id, static_cast<uint16_t>(handle), {{disk, static_cast<uint16_t>(handle)}}, QM_RAID10N, type, state, percent};
    }
    static std::vector<uint8_t> Idle() {
        return Image(4, {{kDisk1, 1}, {kDisk2, 2}}, {With(kArray1, 1, kDisk1, 0, 0, 0), With(kArray2, 2, kDisk2, 0, 0, 0)});
    }
    // After `rounds` sleeps the arrays take the given states.
    void Script(std::vector<std::vector<Array>> states) {
        core.onSleep = [this, states](uint32_t) {
            const size_t at = std::min(core.sleeps.size(), states.size()) - 1;
            core.At(1).image = Image(4, {{kDisk1, 1}, {kDisk2, 2}}, states[at]);
        };
    }
    QM_Core_Info info;
};

TEST_F(Waits, ByIdPollsEverySecondUntilTheTaskEnds) {
    const Array busy = With(kArray1, 1, kDisk1, QM_TRANSFORM_CHECK_REDUNDANCY, QM_TRANSFORM_STARTED, 1000);
    const Array done = With(kArray1, 1, kDisk1, 0, 0, 0);
    const Array failed = With(kArray1, 1, kDisk1, QM_TRANSFORM_CHECK_REDUNDANCY, QM_TRANSFORM_FAILED, 5000);
    struct Case {
        const char* what;
        std::vector<std::vector<Array>> states;
        QMTL_Status status;
        size_t polls;
    } cases[] = {
        {"ends", {{busy}, {busy}, {done}}, QMTL_STS_SUCCESS, 3},
        {"a failed check (not a transformation) fails the wait", {{busy}, {failed}}, QMTL_STS_TRANSFORM_FAILURE, 2},
        {"the array goes away", {{busy}, {}}, QMTL_STS_SUCCESS, 2},
        {"idle at once", {{done}}, QMTL_STS_SUCCESS, 1},
    };
    for (const Case& c : cases) {
        core.sleeps.clear();
        core.requests.clear();
        Script(c.states);
        EXPECT_EQ(QM_ApiWaitLogicalDevice(&info, kArray1, 250), c.status) << c.what;
        std::vector<uint32_t> expected{250};
        expected.insert(expected.end(), c.polls, 1000);
        EXPECT_EQ(core.sleeps, expected) << c.what;
        EXPECT_EQ(ConfigReads(), static_cast<int>(c.polls)) << c.what;
    }
    EXPECT_EQ(QM_ApiWaitLogicalDevice(&info, uint64_t(0), 100), QMTL_STATUS(7));
    // The configuration cannot be read: no verdict on the task.
    core.intercept = [](const std::string&, sg_io_hdr_t& header) {
        if (header.cmdp[0] != 0x28 || header.dxfer_len != 65536) return false;
        zd::ScriptedCore::CheckCondition(header, 0x4, 0x44);
        return true;
    };
    EXPECT_EQ(QM_ApiWaitLogicalDevice(&info, kArray1, 0), QMTL_STS_FAILURE);
    core.intercept = nullptr;
}

TEST_F(Waits, ByNamesOrAllEndWhenEveryArrayIsDone) {
    const Array busy1 = With(kArray1, 1, kDisk1, QM_TRANSFORM_NORMAL, QM_TRANSFORM_STARTED, 10);
    const Array done1 = With(kArray1, 1, kDisk1, 0, 0, 0);
    const Array failed2 = With(kArray2, 2, kDisk2, QM_TRANSFORM_CREATE_REDUNDANCY, QM_TRANSFORM_FAILED, 10);
    const Array busy2 = With(kArray2, 2, kDisk2, QM_TRANSFORM_CREATE_REDUNDANCY, QM_TRANSFORM_STARTED, 10);
    auto both = List({Name(1, 1), Name(1, 2)});
    auto unknown = List({Name(1, 1), Name(1, 7)});
    struct Case {
        const char* what;
        uint32_t count;
        char* list;
        bool all;
        std::vector<std::vector<Array>> states;
        QMTL_Status status;
        size_t polls;
    } cases[] = {
        {"names", 2, both.data(), false, {{busy1, busy2}, {done1, busy2}, {done1, With(kArray2, 2, kDisk2, 0, 0, 0)}},
         QMTL_STS_SUCCESS, 3},
        {"names, one failed", 2, both.data(), false, {{busy1, failed2}, {done1, failed2}}, QMTL_STS_TRANSFORM_FAILURE, 2},
        {"all, one failed", 0, nullptr, true, {{busy1, busy2}, {done1, failed2}}, QMTL_STS_TRANSFORM_FAILURE, 2},
        {"an unknown name ends the wait", 2, unknown.data(), false, {{busy1, busy2}}, QMTL_STS_SUCCESS, 1},
    };
    for (const Case& c : cases) {
        core.sleeps.clear();
        core.requests.clear();
        Script(c.states);
        EXPECT_EQ(QM_ApiWaitLogicalDevice(&info, c.count, c.list, 2, c.all), c.status) << c.what;
        std::vector<uint32_t> expected{2000};
        expected.insert(expected.end(), c.polls, 1000);
        EXPECT_EQ(core.sleeps, expected) << c.what;
    }
    EXPECT_EQ(QM_ApiWaitLogicalDevice(&info, 0, nullptr, 0, false), QMTL_STATUS(7));
}

TEST_F(Waits, CallsThatStartTasksWaitForThemWhenAsked) {
    const Array busy = With(kArray1, 1, kDisk1, QM_TRANSFORM_CHECK_REDUNDANCY, QM_TRANSFORM_STARTED, 10);
    const Array failed = With(kArray1, 1, kDisk1, QM_TRANSFORM_CHECK_REDUNDANCY, QM_TRANSFORM_FAILED, 10);
    const Array other = With(kArray2, 2, kDisk2, 0, 0, 0);
    std::string array = Name(1, 1);
    Script({{busy, other}, {failed, other}});
    EXPECT_EQ(QM_ApiCheckLogicalDevice(&info, array.data(), false, false, 1), QMTL_STS_TRANSFORM_FAILURE);
    EXPECT_EQ(Word(Commands().back(), 16), 0u) << "the check itself is not synchronous";
    EXPECT_EQ(core.sleeps, (std::vector<uint32_t>{100, 1000, 1000}));

    auto list = List({Name(1, 1)});
    core.sleeps.clear();
    Script({{busy, other}, {With(kArray1, 1, kDisk1, 0, 0, 0), other}});
    EXPECT_EQ(QM_ApiTransformLogicalDevice(&info, array.data(), QM_VOLUME, 1, 0, 0, 10, 1, 1, list.data(), nullptr, 0, 0,
                                           0, 1),
              QMTL_STS_SUCCESS);
    EXPECT_EQ(Word(Commands().back(), 0), uint32_t(QM_CMD_TRANSFORM));
    EXPECT_EQ(Word(Commands().back(), 16), 0u);
    EXPECT_EQ(core.sleeps, (std::vector<uint32_t>{100, 1000, 1000}));

    // A refused transform is still followed until the array is idle; the refusal is the result.
    core.sleeps.clear();
    core.At(1).image = Idle();
    core.onSleep = nullptr;
    core.transferStatus = [](int, bool isRead, uint64_t, uint32_t bytes, QMTL_Status status) {
        return !isRead && bytes != 8192 ? QMTL_STATUS(45) : status;
    };
    EXPECT_EQ(QM_ApiTransformLogicalDevice(&info, array.data(), QM_VOLUME, 1, 0, 0, 10, 1, 1, list.data(), nullptr, 0, 0,
                                           0, 1),
              QMTL_STATUS(45));
    EXPECT_EQ(core.sleeps, (std::vector<uint32_t>{100, 1000}));
    core.transferStatus = nullptr;
}

TEST_F(Waits, ANewArrayIdInUseIsDrawnAgainEverySecondAtMostFiveTimes) {
    // The ids the clock will give, one second apart.
    std::vector<uint64_t> draws;
    for (int second = 0; second < 6; ++second) {
        core.clockNs = uint64_t(second) * 1000000000ull;
        draws.push_back(QM_Rand64Number());
    }
    core.clockNs = 0;
    auto list = List({Name(1, 1), Name(1, 2)});
    struct Case {
        size_t inUse;  // the first draws already taken
        uint64_t sent;
        size_t sleeps;
    } cases[] = {{0, draws[0], 0}, {2, draws[2], 2}, {6, draws[5], 5}};
    for (const Case& c : cases) {
        std::vector<Array> arrays;
        for (size_t i = 0; i < c.inUse; ++i) arrays.push_back(With(draws[i], static_cast<uint16_t>(10 + i), kDisk1, 0, 0, 0));
        core.At(1).image = Image(4, {{kDisk1, 1}, {kDisk2, 2}}, arrays);
        core.clockNs = 0;
        core.sleeps.clear();
        Commands().clear();
        QM_ApiCreateLogicalDevice(&info, QM_RAID10N, 2, 0, 0, 0, 10, 1, 2, list.data(), nullptr, nullptr, 0, 0, 0, 0, 0, 0,
                                  nullptr);
        ASSERT_EQ(Commands().size(), 1u);
        EXPECT_EQ(Word64(Commands()[0], 60), c.sent) << c.inUse;
        EXPECT_EQ(core.sleeps, std::vector<uint32_t>(c.sleeps, 1000)) << c.inUse;
    }
}

}  // namespace
