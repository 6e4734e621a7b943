// Seeded soak of parity arrays with write-back on: random host writes and reads through the
// core's entry against a shadow, write-backs started by the retire scheduler and its delayed
// pass, a member pulled mid-run on some geometries; afterwards every row of the images holds
// the shadow's data (through the row's parity for the pulled member), and a healthy row
// exclusive-ors to zero.  ZD_SOAK_SEEDS=n runs n seeds.
#include <cstdlib>
#include <iostream>
#include <map>
#include <tuple>

#include "raid5_fixture.h"

namespace zd::test::genio {
namespace {

// One array shape of the soak. It is the first half of the test parameter; the seed is the second.
struct Geometry {
    // Goes into the gtest name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    uint32_t sets, members;
    bool pull;  // a member is pulled half-way
};
const Geometry kGeometries[] = {{"Raid5x3", 1, 3, false}, {"Raid5x4", 1, 4, false}, {"Raid5x5", 1, 5, false},
                                {"Raid50x2x3", 2, 3, false}, {"Raid5x4Pulled", 1, 4, true}, {"Raid5x5Pulled", 1, 5, true}};

// Rows per set: the span is kRows * RowWidth(a). With 2 sets of 3 members a set's row holds 256
// data sectors, so the span is 8 * 512 = 4096 sectors and 16 parity rows are checked.
constexpr uint32_t kRows = 8;
constexpr uint32_t kOps = 240;

class WriteBackSoak : public Raid5Test, public testing::WithParamInterface<std::tuple<Geometry, uint64_t>> {
protected:
    // State of the cache and queues for a failure message. It is streamed into ASSERT_EQ, which
    // evaluates it only when the assertion fails, so walking the whole hash table costs a passing
    // run nothing.
    std::string Debug() {
        std::string o = " free " + std::to_string(QM_FreeDataBufferCount) + " dirty " + std::to_string(QM_DirtyLru.Entries) + " waitmem " + std::to_string(pDataMemoryWaitingQueueHead != nullptr) + " waittag " + std::to_string(QM_pTagWaitingQueueHead != nullptr) + " iocs " + std::to_string(QM_FreeIocCount) + " r5 " + std::to_string(QM_ActiveRaid5Flushes) + " pending " + std::to_string(bus_.Pending());
        uint32_t dirtyBufs = 0, lockedDirty = 0, listed = 0, all = 0;
        for (QM_CacheTag* head : QM_CacheHashTable)
            for (QM_CacheTag* t = head; t != nullptr; t = t->pHashNext) {
                // An entry of 0 is a slot without a buffer. This total takes in clean lines too;
                // the counts below are for dirty lines only, and one line can add to both the
                // locked and the listed count.
                for (uint32_t x : t->MiniTag.pBuffer) all += x != 0;
                if (!QM_IsTagDirty(t)) continue;
                uint32_t b = 0;
                for (uint32_t x : t->MiniTag.pBuffer) b += x != 0;
                dirtyBufs += b;
                if (t->pActiveHead) lockedDirty += b;
                if (t->pLru) listed += b;
            }
        o += " dirtybufs " + std::to_string(dirtyBufs) + " locked " + std::to_string(lockedDirty) + " listed " + std::to_string(listed) + " all " + std::to_string(all) + " inprog " + std::to_string(QM_BuffersInProgress) + " upper " + std::to_string(QM_ActiveBuffersLimitUpper) + " r5limit " + std::to_string(QM_ActiveRaid5FlushesLimit);
        // Names the callback of the first holder and the first waiter of each line still held or
        // waited for, which shows where a stuck request stands.
        for (QM_CacheTag* head : QM_CacheHashTable)
            for (QM_CacheTag* t = head; t != nullptr; t = t->pHashNext)
                if (t->pActiveHead != nullptr || t->pWaitHead != nullptr)
                    o += "\nheld " + std::to_string(t->MiniTag.Handle.Internal) + ":" + std::to_string(t->MiniTag.Sector) +
                         " by " + (t->pActiveHead ? QM_GetTranslation(t->pActiveHead->pCallback.get()) : std::string("-")) +
                         " flags " + std::to_string(t->pActiveHead ? t->pActiveHead->Flags : 0) +
                         " waiting " + (t->pWaitHead ? QM_GetTranslation(t->pWaitHead->pCallback.get()) : std::string("-"));
        for (auto& p : g_printed) if (p.find("FAIL") != std::string::npos || p.find("DOUBLE") != std::string::npos) o += "\n" + p;
        return o;
    }
    uint32_t RowWidth(const QM_CoreLogicalDevice* a) const { return Width(a) * a->FirstCount; }
    // Alternates the retire scheduler with its delayed pass until nothing is dirty. The limit of
    // 40 rounds turns a write-back that never finishes into a failed check in the caller instead
    // of a hang.
    void Drain() {
        for (int i = 0; i < 40 && QM_DirtyLru.Entries != 0; i++) {
            QM_IoWriteActivity = 0;
            CacheDriver::Enter([] { QM_RetireDirtyData(); });
            CacheDriver::Enter([] { ExpireDelays(); });
        }
    }
    // Every data sector of the rows as the shadow has it: on its member, or rebuilt from the rest
    // of its row when the member is pulled; healthy rows' parity matches.
    void ExpectRows(const QM_CoreLogicalDevice* a, uint16_t pulled) {
        // A pulled value of 0 means no member was pulled, which relies on no member having handle
        // 0.
        const uint32_t w = Width(a);
        for (uint64_t start = 0; start < uint64_t{kRows} * RowWidth(a); start += w) {
            bool healthy = true;
            // Runs over the parity position as well: when the pulled member holds this row's
            // parity, all data sectors are still compared directly and only the parity check is
            // skipped.
            for (uint32_t j = 0; j < a->SecondCount; j++) healthy = healthy && MemberOf(a, start, j) != pulled;
            for (uint32_t j = 0; j + 1 < a->SecondCount; j++) {
                if (MemberOf(a, start, j) == pulled) {
                    ExpectRebuilds(a, start, j, shadow_[kR5]);
                    continue;
                }
                for (uint32_t t = 0; t < 128; t++) {
                    const uint64_t s = start + uint64_t{j} * 128 + t;
                    const auto [m, p] = RawPlace(s);
                    // Stops at the first mismatch, so one bad chunk does not report up to 128
                    // sectors.
                    if (!MatchesShadow(shadow_[kR5][s], s, bus_.Read(m, p).data(), "member " + std::to_string(j))) return;
                }
            }
            if (healthy) ExpectParity(a, start);
            if (HasFailure()) return;
        }
    }
};

TEST_P(WriteBackSoak, ImagesFollowTheShadow) {
    const auto& [g, seed] = GetParam();
    Random rng(seed);
    QM_CoreLogicalDevice* a = Raid5(g.sets, g.members, 0, QM_LD_CACHE_READ | QM_LD_CACHE_WRITE);
    const uint32_t span = kRows * RowWidth(a);
    for (uint64_t start = 0; start < span; start += Width(a)) FillRow(a, start, 1);
    uint16_t pulled = 0;
    // Each write takes its own tag, starting above the fill's 1.
    uint32_t tag = 100;
    // ASSERT_EQ leaves the test only for its own failure; HasFailure() also ends the loop after a
    // failure recorded inside a helper.
    for (uint32_t op = 0; op < kOps && !HasFailure(); op++) {
        if (g.pull && op == kOps / 2) {
            // Any position can be drawn, parity included. Lines dirty at this moment stay in the
            // cache, so their write-back has to manage without the member.
            pulled = MemberOf(a, Width(a) * rng.Below(kRows), rng.Below(a->SecondCount));
            ElementByHandle(a, pulled)->Flags |= QM_CORE_LOG_ELEMENT_DEVICE_FAILED;
            a->State = QM_LOGICAL_STATE_CRITICAL;
        }
        // Out of 100: 45 writes, 40 reads, 10 retire passes and 5 expiries of the delays.
        const uint32_t kind = rng.Below(100);
        const uint64_t s = rng.Below(span);
        const uint32_t room = static_cast<uint32_t>(span - s);
        // Limited by the room left, so a transfer never passes the span: 10 sectors before its
        // end, count is 1 to 10. The larger limit of 384 lets some transfers cross several chunks,
        // and on three members more than one row.
        const uint32_t count = 1 + rng.Below(std::min<uint32_t>(room, rng.Chance(20) ? 384 : 96));
        if (kind < 45) {
            ASSERT_EQ(WriteNow(kR5, s, count, tag++), QM_STS_SUCCESS) << "op " << op << " write " << s << "+" << count << Debug();
        } else if (kind < 85) {
            ASSERT_EQ(ReadNow(kR5, s, count), QM_STS_SUCCESS) << "op " << op << " read " << s << "+" << count << Debug();
        } else if (kind < 95) {
            QM_IoWriteActivity = 0;
            CacheDriver::Enter([] { QM_RetireDirtyData(); });
        } else {
            CacheDriver::Enter([] { ExpireDelays(); });
        }
    }
    // Must come before ExpectRows, which reads the member images directly and would miss data
    // still dirty in the cache.
    Drain();
    EXPECT_EQ(QM_DirtyLru.Entries, 0u) << "everything written back";
    ExpectRows(a, pulled);
    // Reads the whole span again through the core, which for a pulled member also exercises reads
    // of the critical array after the soak.
    for (uint64_t start = 0; start < span; start += Width(a))
        ASSERT_EQ(ReadNow(kR5, start, Width(a)), QM_STS_SUCCESS) << "row " << start << Debug();
    EXPECT_EQ(QM_ActiveRaid5Flushes, 0u);
    ExpectQuiet();
}

// Every geometry runs with every seed: the three listed seeds give 6 * 3 = 18 tests, with names
// such as Raid5x3_11.
INSTANTIATE_TEST_SUITE_P(Seeds, WriteBackSoak,
                         testing::Combine(testing::ValuesIn(kGeometries), testing::ValuesIn(SoakSeeds({11, 12, 5025}))),
                         [](const testing::TestParamInfo<std::tuple<Geometry, uint64_t>>& i) {
                             return std::string(std::get<0>(i.param).name) + "_" + std::to_string(std::get<1>(i.param));
                         });

}  // namespace
}  // namespace zd::test::genio
