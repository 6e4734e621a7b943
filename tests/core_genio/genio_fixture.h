// Bench for the generic array I/O path: the cache bench (pool, cache, image-backed lower bus)
// with arrays bound to the generic pair, host requests whose data sits in low memory, and a
// record of every host/cache move (its chunk number and last-chunk mark).
#ifndef ZD_TESTS_CORE_GENIO_FIXTURE_H
#define ZD_TESTS_CORE_GENIO_FIXTURE_H

#include <map>
#include <string>
#include <vector>

#include "../core_cache/cache_fixture.h"
#include "qm_genio.h"

namespace zd::test::genio {

using namespace zd::test::cache;
using BusLog = std::vector<LowerBusFixture::Request>;

constexpr uint32_t kSectorBytes = 512;
constexpr uint32_t kOld = 1;  // what the members hold before the test writes

// A move of one host request's data, as the platform saw it.
struct Move {
    QM_Ioc* request;
    uint32_t partial;
    bool last;
};
inline std::vector<Move> g_moves;
inline uint32_t RecordingMove(QM_Ioc* block) {
    if (block->pExternalIoc) g_moves.push_back({block->pExternalIoc.get(), block->PartialRequestNumber,
                                                (block->Flags & QM_IOC_LAST_PARTIAL) != 0});
    return QM_STH_MemMoveList(block);
}

inline uint32_t PointIndex(const QM_ForceErrorStruct* table, const char* name) {
    for (uint32_t i = 1; i < QM_FORCE_ERROR_ENTRIES; i++)
        if (std::strcmp(table[i].RoutineName, name) == 0) return i;
    ADD_FAILURE() << "no point " << name;
    return 0;
}

class GenericIoTest : public CacheTest {
protected:
    void SetUp() override {
        CacheTest::SetUp();
        QM_CoreDeviceListHead = nullptr;
        QM_CoreDeviceCount = QM_CoreDiskDeviceCount = 0;
        g_moves.clear();
        init_->pMidMemMoveList = RecordingMove;
        SetUpCache(kLines);
    }

    void TearDown() override {
        QM_CoreDeviceListHead = nullptr;  // the disks lived in the test's memory
        QM_CoreDeviceCount = QM_CoreDiskDeviceCount = 0;
        CacheTest::TearDown();
    }

    // An array in `slot` bound to the generic pair, its members holding kOld's pattern over the
    // first `prefill` sectors of every copy; cache bits as given.
    QM_CoreLogicalDevice* Array(uint16_t slot, uint32_t type, uint32_t firstCount, uint32_t secondCount,
                                uint64_t capacity, uint32_t cache, uint32_t prefill = 1024,
                                uint64_t memberSectors = kMemberSectors) {
        QM_CoreLogicalDevice* a = CachedArray(slot, type, firstCount, secondCount, capacity, memberSectors);
        a->Cache = cache;
        // The member disks as the bus scan records them: a drive error checks the array against them.
        for (uint32_t s = 0; s < firstCount; s++)
            for (uint32_t e = 0; e < secondCount; e++) {
                const uint16_t handle = ElementHandle(slot, s, e);
                PlaceDisk(Alloc(sizeof(QM_CorePhysicalDevice)), MemberDiskId(handle), handle, 1,
                          UserDataStart(s, e) + memberSectors);
            }
        QM_ConfigUpdateDriver(slot);
        shadow_[slot].assign(capacity, kNeverWritten);
        const uint32_t copies = a->SecondCount;
        for (uint32_t c = 0; c < copies; c++)
            for (uint32_t s = 0; s < prefill; s++) {
                const auto [member, physical] = Place(slot, s, c);
                std::vector<uint8_t> bytes(kSectorBytes);
                SectorPattern(kOld, s, bytes.data());
                bus_.Write(member, physical, bytes);
            }
        shadow_[slot].Set(0, prefill, kOld);
        return a;
    }

    // A host request over a buffer of its own (one element, or `elements` of odd sizes);
    // a write carries `tag`'s pattern; `shortBy` sectors fewer than the request.
    QM_Ioc* Host(uint16_t slot, uint32_t flags, uint64_t sector, uint32_t count, uint32_t tag = 0,
                 uint32_t shortBy = 0) {
        QM_Ioc* r = Request(slot, flags, sector, count);
        const uint32_t bytes = (count - shortBy) * kSectorBytes;
        auto* data = static_cast<uint8_t*>(Alloc(bytes == 0 ? 1 : bytes));
        std::memset(data, kUntouched, bytes);
        if (flags & QM_IOC_WRITE)
            for (uint32_t s = 0; s < count - shortBy; s++) SectorPattern(tag, sector + s, data + s * kSectorBytes);
        r->AddrList.MemAddrCount = 1;
        r->AddrList.MemoryId = kDataMemoryId;
        r->AddrList.pAddr[0] = {QM_PtrToU32(data), bytes};
        data_of_[r] = data;
        return r;
    }
    // Runs one request through the entry; its status, or 0 when it has not completed.
    uint32_t Run(QM_Ioc* r) {
        const size_t before = g_completed.size();
        QM_PerformIo(r);
        for (size_t i = before; i < g_completed.size(); i++)
            if (g_completed[i].block == r) return g_completed[i].status;
        return 0;
    }
    uint32_t WriteNow(uint16_t slot, uint64_t sector, uint32_t count, uint32_t tag) {
        const uint32_t status = Run(Host(slot, QM_IOC_WRITE, sector, count, tag));
        if (status == QM_STS_SUCCESS) shadow_[slot].Set(sector, count, tag);
        return status;
    }
    // Reads and checks the data against the shadow; the status.
    uint32_t ReadNow(uint16_t slot, uint64_t sector, uint32_t count) {
        QM_Ioc* r = Host(slot, QM_IOC_READ, sector, count);
        const uint32_t status = Run(r);
        if (status == QM_STS_SUCCESS) ExpectData(r, slot, sector, count);
        return status;
    }
    void ExpectData(QM_Ioc* r, uint16_t slot, uint64_t sector, uint32_t count) {
        const uint8_t* data = data_of_.at(r);
        for (uint32_t s = 0; s < count; s++)
            if (!MatchesShadow(shadow_[slot][sector + s], sector + s, data + s * kSectorBytes, "host read")) return;
    }
    // Member requests of the log with these flags.
    static BusLog Of(const BusLog& log, uint32_t flags) {
        BusLog out;
        for (const auto& r : log)
            if (r.flags & flags) out.push_back(r);
        return out;
    }
    static size_t Moves(const QM_Ioc* r) {
        size_t n = 0;
        for (const Move& m : g_moves) n += m.request == r;
        return n;
    }
    static void Arm(QM_ForceErrorKind kind, const char* name, uint32_t count, uint32_t handle) {
        const QM_ForceErrorStruct* table = kind == QM_FORCE_ERROR_PLAIN ? QM_ForceErrorArray
                                           : kind == QM_FORCE_ERROR_BBR ? QM_ForceErrorArrayBBR
                                                                        : QM_ForceErrorArrayMEM;
        ASSERT_EQ(QM_SetForceError(kind, PointIndex(table, name), count, handle), 1u);
    }
    // Every data buffer is back: free, or held by a cached line.
    static void ExpectBuffersAccounted() {
        uint32_t held = 0;
        for (const QM_CacheTag* head : QM_CacheHashTable)
            for (const QM_CacheTag* t = head; t != nullptr; t = t->pHashNext)
                for (uint32_t b : t->MiniTag.pBuffer) held += b != 0;
        EXPECT_EQ(QM_FreeDataBufferCount + held + 4, QM_MaxFreeDataBufferCount);
    }

    static constexpr uint32_t kLines = 64;
    std::map<uint16_t, Shadow> shadow_;
    std::map<QM_Ioc*, uint8_t*> data_of_;
};

}  // namespace zd::test::genio

#endif
