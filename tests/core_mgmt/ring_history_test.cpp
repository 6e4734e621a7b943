// Drives that were blank when the machine first started become members and take commits in
// several boots: each commit goes behind the one before in the configuration ring, and the walk
// back from the commit record through the packets' previous offsets finds every earlier
// generation, falling one by one.
#include <cstring>

#include "mgmt_machine.h"
#include "qm_config.h"

namespace zd::test::mgmt {
namespace {

// Generations of the packets a member's ring holds, newest first, as the history walk follows
// them: the commit record names the newest; each packet names the one committed before it.
std::vector<uint64_t> RingGenerations(Machine& m, int port) {
    std::vector<uint8_t> sector(512);
    m.controller.drive(port)->ReadDurable(QM_CONFIG_COMMIT_LBA, 1, sector.data());
    QM_ConfigCommit commit;
    std::memcpy(&commit, sector.data(), sizeof commit);
    std::vector<uint64_t> generations;
    uint32_t at = commit.ConfigPacketOffset;
    while (at >= QM_CONFIG_RING_START && at < QM_CONFIG_RING_END && generations.size() < 64) {
        m.controller.drive(port)->ReadDurable(at, 1, sector.data());
        QM_ConfigPacketHeader head;
        std::memcpy(&head, sector.data(), sizeof head);
        const uint64_t generation = head.GenerationNumber;
        if (head.HeaderKey != QM_CONFIG_PACKET_HEADER_KEY ||
            (!generations.empty() && generation >= generations.back()))
            break;
        generations.push_back(generation);
        at = head.PreviousConfigPacketOffset;
    }
    return generations;
}

TEST(RingHistory, CommitsOverOnceBlankDrivesKeepEveryEarlierGeneration) {
    hwio::ScratchDir dir;
    Boot(dir.path(), [](Machine& m) {
        for (int p : {0, 1}) ASSERT_EQ(m.Disk(p)->DeviceType, +QM_DEV_NOT_INITIALIZE) << "blank at first";
        ASSERT_EQ(m.client.Write(InitializeBlock(m, {0, 1})), 1u);
        ASSERT_EQ(Create(m, QM_RAID10N, 1, 2, 100, QM_CREATE_INSTANTLY, Ids(m, {0, 1}), 0xE1), 1u);
    });
    Boot(dir.path(), [](Machine& m) {
        ASSERT_EQ(Create(m, QM_VOLUME, 1, 1, 100, 0, Ids(m, {0}), 0xE3), 1u);
        const uint64_t last = QM_LastCommittedGenerationNumber;
        for (int p : {0, 1}) {
            SCOPED_TRACE(p);
            const std::vector<uint64_t> g = RingGenerations(m, p);
            ASSERT_GE(g.size(), 4u) << "earlier generations are found";
            EXPECT_EQ(g.front() + 1, last) << "a packet is built under the generation it follows";
            for (size_t i = 1; i < g.size(); i++) EXPECT_EQ(g[i], g[i - 1] - 1) << "no generation skipped";
            EXPECT_NE(m.Disk(p)->ConfigPacketOffset, QM_CONFIG_RING_START) << "the last commit is not at the ring's start";
        }
    });
}

}  // namespace
}  // namespace zd::test::mgmt
