// Parity sets of a width the chains do not serve (fewer than 3 or more than 16 members): every
// chain ends its request with 25 before it reads, writes or takes anything.
#include <string>

#include "raid5_fixture.h"

namespace zd::test::genio {
namespace {

enum class Op { kWholeStripe, kSmallWrite, kReadModifyWrite, kDegradedRead, kWriteBack };
struct SetWidth {
    const char* name;
    uint32_t built, claimed;  // members the set is made with, members it then claims
    Op op;
};
void PrintTo(const SetWidth& c, std::ostream* os) { *os << c.name; }

class RefusedWidthTest : public Raid5Test, public testing::WithParamInterface<SetWidth> {};
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedWidthTest,
    testing::Values(SetWidth{"TwoWholeStripe", 3, 2, Op::kWholeStripe}, SetWidth{"TwoSmallWrite", 3, 2, Op::kSmallWrite},
                    SetWidth{"TwoReadModifyWrite", 3, 2, Op::kReadModifyWrite},
                    SetWidth{"TwoWriteBack", 3, 2, Op::kWriteBack},
                    SetWidth{"SeventeenDegradedRead", 16, 17, Op::kDegradedRead},
                    SetWidth{"SeventeenReadModifyWrite", 16, 17, Op::kReadModifyWrite}),
    [](const testing::TestParamInfo<SetWidth>& i) { return std::string(i.param.name); });

TEST_P(RefusedWidthTest, EndsWith25AndTouchesNoMember) {
    const SetWidth& c = GetParam();
    QM_CoreLogicalDevice* a = Raid5(1, c.built, 0, c.op == Op::kWriteBack ? QM_LD_CACHE_READ | QM_LD_CACHE_WRITE
                                                                          : QM_LD_CACHE_READ);
    QM_ActiveBuffersLimitLower = 1000;  // only the test starts write-backs
    if (c.op == Op::kWriteBack) {
        ASSERT_EQ(WriteNow(kR5, 100, 10, 3), QM_STS_SUCCESS);
    }
    if (c.op == Op::kDegradedRead) a->Element(0, 0)->Flags |= QM_CORE_LOG_ELEMENT_DEVICE_FAILED;
    if (c.op == Op::kReadModifyWrite) a->Attribute |= QM_CORE_LOGICAL_ATTRIBUTE_SAFE_WRITE_ON;
    uint64_t onMissing = 0;  // a chunk on the missing member, found with the set's real width
    while (c.op == Op::kDegradedRead && RawPlace(onMissing).first != a->Element(0, 0)->ID.DeviceHandle.Internal)
        onMissing += 128;
    a->SecondCount = c.claimed;
    bus_.ClearLog();
    switch (c.op) {
        case Op::kWholeStripe:
            EXPECT_EQ(Run(Host(kR5, QM_IOC_WRITE, 0, Width(a), 4)), QM_STS_IO_ERROR);
            break;
        case Op::kSmallWrite:
        case Op::kReadModifyWrite:
            EXPECT_EQ(Run(Host(kR5, QM_IOC_WRITE, 100, 10, 4)), QM_STS_IO_ERROR);
            break;
        case Op::kDegradedRead:
            EXPECT_EQ(Run(Host(kR5, QM_IOC_READ, onMissing + 32, 32)), QM_STS_IO_ERROR);
            break;
        case Op::kWriteBack: {
            QM_CacheTag* t = Line(kR5, 0);
            ASSERT_NE(t, nullptr);
            ASSERT_TRUE(QM_IsTagDirty(t));
            QM_IoWriteActivity = 0;
            CacheDriver::Enter([] { QM_RetireDirtyData(); });
            EXPECT_TRUE(QM_IsTagDirty(Line(kR5, 0))) << "the dirty data stays";
            EXPECT_EQ(QM_ActiveRaid5Flushes, 0u);
            break;
        }
    }
    EXPECT_TRUE(bus_.Log().empty()) << "no member read or written";
    a->SecondCount = c.built;
    EXPECT_EQ(QM_Stats.CoreIocActive, 0u);
    EXPECT_EQ(QM_Stats.MemMoveActive + QM_Stats.MemXorActive, 0u);
}

}  // namespace
}  // namespace zd::test::genio
