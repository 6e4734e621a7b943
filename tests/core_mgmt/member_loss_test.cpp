// Members lost on the simulated machine: an array's state is told once, when it changes.
#include "mgmt_machine.h"

namespace {

using namespace zd::test::mgmt;

constexpr uint64_t kArrayMb = 24;

size_t Printed(Machine& m, const std::string& text) { return zd::test::CountPrinted(m.bench, text); }

// A RAID5 1x3 and a mirror started with a member missing: the start-up tells "gone critical"
// once, rescans of the array that stays critical tell nothing more, and the next start-up,
// still without the member, tells it once again.
TEST(MemberLoss, AStateIsPostedOnceWhenItChanges) {
    struct Case {
        const char* name;
        uint32_t type, second;
        std::vector<int> ports;
        int missing;
    } cases[] = {
        {"raid5", QM_RAID50, 3, {0, 1, 2}, 1},
        {"mirror", QM_RAID10N, 2, {0, 1}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hwio::ScratchDir dir;
        Boot(dir.path(), [&](Machine& m) {
            ASSERT_EQ(m.client.Write(InitializeBlock(m, c.ports)), 1u);
            ASSERT_EQ(Create(m, c.type, 1, c.second, kArrayMb, QM_CREATE_INSTANTLY, Ids(m, c.ports)), 1u);
            EXPECT_EQ(Printed(m, "Array 1 has gone critical."), 0u);
        });
        for (int boot = 0; boot < 2; boot++) {
            SCOPED_TRACE(boot);
            Boot(
                dir.path(),
                [&](Machine& m) {
                    const QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[1];
                    ASSERT_NE(a, nullptr);
                    EXPECT_EQ(a->State, +QM_LOGICAL_STATE_CRITICAL);
                    EXPECT_EQ(Printed(m, "Array 1 has gone critical."), 1u) << m.bench.PrintedText();
                    if (boot == 0) {
                        for (int i = 0; i < 2; i++) ASSERT_EQ(m.client.Write(m.client.Block(QM_CMD_RESCAN)), 1u);
                        EXPECT_EQ(Printed(m, "Array 1 has gone critical."), 1u) << "rescans tell nothing new";
                        EXPECT_TRUE(m.rig.MessagesWithId(1015).empty());
                    }
                    EXPECT_EQ(Printed(m, "Array 1 has gone offline."), 0u);
                },
                true, kSectors, 4, c.missing);
        }
    }
}

}  // namespace
