// Bench of the parity-array chains: RAID5 arrays on the generic-I/O cache bench, where each
// data sector and each row's parity lives, and the row checks (parity, rebuild).
#ifndef ZD_TESTS_CORE_RAID5_FIXTURE_H
#define ZD_TESTS_CORE_RAID5_FIXTURE_H

#include <algorithm>
#include <string>

#include "../core_genio/genio_fixture.h"
#include "qm_map.h"

namespace zd::test::genio {

constexpr uint16_t kR5 = 4;
constexpr uint64_t kCapacity = 1u << 18;

class Raid5Test : public GenericIoTest {
protected:
    QM_CoreLogicalDevice* Raid5(uint32_t sets, uint32_t members, uint32_t prefill = 0, uint32_t cache = QM_LD_CACHE_READ) {
        return Array(kR5, QM_RAID50, sets, members, kCapacity, cache, prefill);
    }
    static uint32_t Width(const QM_CoreLogicalDevice* a) { return (a->SecondCount - 1) * 128; }

    // Where a data sector, or the parity of its row, lives (whether the member is usable or not).
    std::pair<uint16_t, uint64_t> RawPlace(uint64_t sector, bool parity = false) {
        QM_CoreIoc* b = MapBlock(kR5, sector, QM_IOC_READ, 0);
        if (parity) b->LogicalDevHandle.Internal |= QM_LOGICAL_HANDLE_PARITY;
        QM_CoreLogicalDeviceArray[kR5]->pLogicalToPhysical(b);
        return {b->DevHandle.Internal, b->SectorStart};
    }
    std::pair<uint16_t, uint64_t> ParityPlace(uint64_t sector) { return RawPlace(sector, true); }
    // The element of the stripe starting at `start` that holds data position j (n - 1: parity).
    uint16_t MemberOf(const QM_CoreLogicalDevice* a, uint64_t start, uint32_t j) {
        return j + 1 == a->SecondCount ? RawPlace(start, true).first : RawPlace(start + uint64_t{j} * 128).first;
    }
    QM_CoreLogicalElement* ElementByHandle(QM_CoreLogicalDevice* a, uint16_t handle) {
        for (uint32_t s = 0; s < a->FirstCount; s++)
            for (uint32_t e = 0; e < a->SecondCount; e++)
                if (a->Element(s, e)->ID.DeviceHandle.Internal == handle) return a->Element(s, e);
        ADD_FAILURE() << "no element " << handle;
        return nullptr;
    }
    // The exclusive-or of every member of the row's sector t but position `skip` (n: none).
    std::vector<uint8_t> RowXor(const QM_CoreLogicalDevice* a, uint64_t start, uint32_t t, uint32_t skip) {
        std::vector<uint8_t> sum(kSectorBytes, 0);
        for (uint32_t j = 0; j < a->SecondCount; j++) {
            if (j == skip) continue;
            const bool parity = j + 1 == a->SecondCount;
            const auto [m, p] = RawPlace(start + (parity ? 0 : uint64_t{j} * 128) + t, parity);
            const std::vector<uint8_t> got = bus_.Read(m, p);
            for (uint32_t i = 0; i < kSectorBytes; i++) sum[i] ^= got[i];
        }
        return sum;
    }
    // Every sector of the row's members exclusive-ors to zero.
    void ExpectParity(const QM_CoreLogicalDevice* a, uint64_t start) {
        const std::vector<uint8_t> zero(kSectorBytes, 0);
        for (uint32_t t = 0; t < 128; t++) ASSERT_EQ(RowXor(a, start, t, a->SecondCount), zero) << start << "+" << t;
    }
    // The other members rebuild data position j as the shadow has it.
    void ExpectRebuilds(const QM_CoreLogicalDevice* a, uint64_t start, uint32_t j, const Shadow& shadow) {
        for (uint32_t t = 0; t < 128; t++) {
            const uint64_t s = start + uint64_t{j} * 128 + t;
            const std::vector<uint8_t> got = RowXor(a, start, t, j);
            if (!MatchesShadow(shadow[s], s, got.data(), "rebuilt")) return;
        }
    }
    // Fills the row at `start` with `tag`'s pattern and its parity straight on the images.
    void FillRow(const QM_CoreLogicalDevice* a, uint64_t start, uint32_t tag) {
        for (uint32_t t = 0; t < 128; t++) {
            std::vector<uint8_t> parity(kSectorBytes, 0), bytes(kSectorBytes);
            for (uint32_t j = 0; j + 1 < a->SecondCount; j++) {
                const uint64_t s = start + uint64_t{j} * 128 + t;
                SectorPattern(tag, s, bytes.data());
                for (uint32_t i = 0; i < kSectorBytes; i++) parity[i] ^= bytes[i];
                const auto [m, p] = RawPlace(s);
                bus_.Write(m, p, bytes);
            }
            const auto [m, p] = ParityPlace(start + t);
            bus_.Write(m, p, parity);
        }
        shadow_[kR5].Set(start, (a->SecondCount - 1) * 128, tag);
    }
    // Printed lines holding `what`.
    static size_t Printed(const std::string& what) {
        size_t n = 0;
        for (const std::string& p : g_printed) n += p.find(what) != std::string::npos;
        return n;
    }
    void ExpectQuiet() {
        EXPECT_EQ(QM_Stats.CoreIocActive, 0u);
        EXPECT_EQ(QM_Stats.MemMoveActive + QM_Stats.MemXorActive, 0u);
        ExpectBuffersAccounted();
    }
};

}  // namespace zd::test::genio

#endif
