// Seeded mutants of request blocks: any function, bus, target and unit, CDBs of any bytes,
// lengths and scatter maps of any size, entries without an address or far too long.  Each
// block is refused (status 8, left to the driver), finished at once with a status of the
// core, or handed to the engine well formed; replies land only inside the map's entries.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "qm_init.h"
#include "srb_host.h"
#include "zd/mutator.h"

namespace srbtest {
namespace {

using zd::test::CoreBench;
using zd::test::RunBoot;

// The outcome floors at the end are fractions of this number: with 1000 blocks, more than 20
// started, 250 answered and 20 refused.
constexpr uint32_t kBlocksPerSeed = 1000;
constexpr uint32_t kMaxDataLen = 40000;
constexpr uint32_t kPlaces = 24 * 1024;                 // entries start below this
// The highest start, 24575, plus the largest share, 40000, is 64575, still inside the 64576 bytes.
constexpr uint32_t kArena = kPlaces + kMaxDataLen;      // room for any entry's share of data_len
constexpr uint8_t kPattern = 0x6B;

// The statuses a block may carry when the core finishes it at once. 8 is also the status of a
// refusal, so the accepted word and not the status tells the two apart.
const std::set<uint32_t> kAnswered = {1, 4, 6, 8, 18, 32};

// Draws by plain modulo from a generator whose sequence the C++ standard fixes, so the seed
// printed with a failure brings back the same blocks with any standard library.
class Gen {
public:
    explicit Gen(uint32_t seed) : rng_(seed) {}
    // A bound of 0 returns 0 without drawing, which avoids a division by zero.
    uint32_t Below(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(rng_() % n); }
    bool OneIn(uint32_t n) { return Below(n) == 0; }

private:
    std::mt19937 rng_;
};

// All 16 bytes are random first and the operation is then set from the list. Wholly random
// operations would seldom reach the commands the core knows.
std::vector<uint8_t> RandomCdb(Gen& g) {
    static const uint8_t ops[] = {0x00, 0x08, 0x0A, 0x12, 0x1A, 0x1B, 0x1E, 0x25, 0x28,
                                  0x2A, 0x2F, 0x35, 0x88, 0x8A, 0x9E, 0xA0, 0x03, 0xFF};
    std::vector<uint8_t> cdb(16);
    for (uint8_t& b : cdb) b = static_cast<uint8_t>(g.Below(256));
    cdb[0] = ops[g.Below(sizeof ops)];
    // Left to chance, byte 1 would name READ CAPACITY(16) once in 256 tries; this makes it at
    // least every second one on average.
    if (cdb[0] == 0x9E && g.OneIn(2)) cdb[1] = 0x10;
    return cdb;
}

TEST(RequestBlockRobust, SeededMutantsAreRefusedAnsweredOrWellFormed) {
    const uint32_t seeds = zd::test::robust::MutationSeedCount(3);
    // Each seed gets its own boot, so entries held by a PREVENT in one run cannot influence the
    // next.
    for (uint32_t s = 0; s < seeds; s++) {
        const uint32_t seed = 0x5B5B0001u + s;
        zd::test::BenchOptions o;
        o.on_machine = false;
        const zd::test::BootResult r = RunBoot(
            [&](CoreBench& bench) {
                Host host(bench);
                host.AddArray(1, 1u << 24);
                // The arrays cover the special cases: one sector below the smallest accepted size,
                // one offline, one whose last sector needs more than 32 bits. They take targets 0,
                // 2, 3 and 14, and the other array targets stay empty.
                host.AddArray(3, 20479);
                host.AddArray(4, 1u << 20, QM_LOGICAL_STATE_OFFLINE);
                host.AddArray(15, 0x100000001ull);
                uint8_t* arena = host.Buffer(kArena);
                std::memset(arena, kPattern, kArena);
                Gen g(seed);
                uint32_t started = 0, answered = 0, refused = 0;
                for (uint32_t n = 0; n < kBlocksPerSeed; n++) {
                    SCOPED_TRACE(::testing::Message() << "seed 0x" << std::hex << seed << std::dec << " block " << n);
                    // One flag per arena byte, set where this block's map allows a write.
                    std::vector<uint8_t> covered(kArena, 0);

                    static const uint32_t functions[] = {0, 0, 0, 0, 0, 0, 2, 7, 8, 16, 33, 1, 99};
                    const uint32_t function = functions[g.Below(sizeof functions / sizeof functions[0])];
                    const uint32_t bus = g.OneIn(8) ? g.Below(4) : 0;
                    // Reaches 0 to 18: the array targets, the configuration device at 16 and two
                    // numbers beyond the table.
                    const uint32_t target = g.Below(19);
                    // Five blocks in six get whole sectors, at most 77 * 512 = 39424 bytes. The
                    // rest take any length, which a read or write mostly cannot use.
                    const uint32_t dataLen = g.OneIn(6) ? g.Below(kMaxDataLen) : 512 * g.Below(kMaxDataLen / 512);
                    std::vector<Entry> entries;
                    // 33 entries are what the request's lists can hold, 17 + 16. One block in ten
                    // goes past that with 34 to 39.
                    const uint32_t count = g.OneIn(10) ? 34 + g.Below(6) : g.Below(34);
                    for (uint32_t i = 0; i < count; i++) {
                        const uint32_t length = g.OneIn(20) ? 0xFFFFF000u + g.Below(0x1000) : g.Below(4096);
                        const uint32_t at = g.Below(kPlaces);
                        entries.push_back({g.OneIn(30) ? 0 : QM_PtrToU32(arena + at), length});
                        // An entry may take at most data_len bytes, however long it claims to be.
                        const uint32_t reach = length < kMaxDataLen ? length : kMaxDataLen;
                        // An entry without an address permits no write anywhere, so its range
                        // stays unmarked.
                        if (entries.back().address != 0)
                            std::memset(covered.data() + at, 1, reach);
                    }
                    HostSrb* b = host.New(function, bus, target, dataLen, g.OneIn(12) ? std::vector<uint8_t>{} : RandomCdb(g),
                                          entries);
                    b->srb.lun = g.OneIn(10) ? 1 + g.Below(7) : 0;
                    // Drops the whole map although its entries stay marked as covered; the list
                    // checks below then expect no elements.
                    if (g.OneIn(25)) b->srb.sg_map = nullptr;
                    // Whatever is recorded after this belongs to the present block, which the
                    // choice between the three outcomes relies on.
                    host.ClearStarted();
                    const uint32_t accepted = host.Start(b);
                    const size_t done = host.Completions(b);
                    const uint32_t status = b->srb.status;

                    if (accepted == 0) {
                        refused++;
                        EXPECT_EQ(status, 8u);
                        EXPECT_EQ(done, 0u);
                        EXPECT_TRUE(host.Started().empty());
                    } else if (!host.Started().empty()) {
                        started++;
                        ASSERT_EQ(host.Started().size(), 1u);
                        EXPECT_EQ(done, 0u);
                        EXPECT_EQ(status, 0u);
                        const QM_TopIoc* t = host.Started()[0];
                        // SYNCHRONIZE CACHE on an array starts the array's flush, no transfer.
                        const bool flush = t->Flags & QM_IOC_FLUSH_CACHE;
                        const bool transfer = function == ZD_SRB_FUNC_SCSI && !flush;
                        if (function == ZD_SRB_FUNC_SCSI && flush) {
                            EXPECT_EQ(b->cdb[0], 0x35);
                            EXPECT_EQ(t->SectorCount, 0u);
                            const uint64_t start = t->SectorStart;  // packed: by value
                            EXPECT_EQ(start, 0u);
                        }
                        if (transfer) {
                            EXPECT_EQ(dataLen % 512, 0u);
                            EXPECT_EQ(t->SectorCount, dataLen / 512);
                            EXPECT_EQ(b->srb.lun, 0u);
                        }
                        // Handles 1 to 16 are table entries and 0xFFFF addresses the core itself.
                        // The driver's flush is exempt from the check.
                        const uint16_t h = t->DevHandle.Internal;
                        EXPECT_TRUE((h >= 1 && h <= 16) || h == 0xFFFF || function == ZD_SRB_FUNC_FLUSH) << h;
                        // The lists hold the map exactly: the first entry widened to its page.
                        EXPECT_LE(t->ExtraListCount, 1u);
                        // The sums are 64-bit because two entries of about 0xFFFFF000 bytes
                        // already overflow 32 bits.
                        uint64_t listed = 0, mapped = 0;
                        uint32_t elements = 0;
                        for (const QM_AddrList* l = &t->AddrList; l != nullptr; l = l->pMoreAddr) {
                            EXPECT_LE(l->MemAddrCount, 17u);
                            for (uint32_t e = 0; e < l->MemAddrCount; e++) listed += l->pAddr[e].Size;
                            elements += l->MemAddrCount;
                        }
                        const uint32_t mapCount = b->srb.sg_map ? b->map.sg_count : 0;
                        EXPECT_EQ(elements, mapCount);
                        for (uint32_t i = 0; i < mapCount; i++) mapped += b->map.Entry(i).length;
                        // Widening adds the page offset once. A first entry of 0x600 bytes at
                        // offset 0xA00 is listed as 0x1000, and 0x600 + 0xA00 matches it.
                        EXPECT_EQ(listed, mapped + t->AddrOffset);
                        if (transfer) {
                            // The map may be larger than the transfer but not smaller; a shorter
                            // one has to be answered before it gets this far.
                            EXPECT_GE(mapped, dataLen);
                        }
                    } else {
                        answered++;
                        EXPECT_EQ(done, 1u);
                        EXPECT_TRUE(kAnswered.count(status)) << "status " << status;
                    }
                    // Only emulated replies write into host memory: after one, the arena is
                    // checked outside the entries and laid out afresh.
                    if (accepted != 0 && host.Started().empty()) {
                        for (uint32_t i = 0; i < kArena; i++) {
                            if (covered[i] != 0) continue;
                            ASSERT_EQ(arena[i], kPattern) << "written outside the map at " << i;
                        }
                        std::memset(arena, kPattern, kArena);
                    }
                    // A fatal assertion in a helper returns only from that helper. Stopping here
                    // keeps one failure from being repeated for every later block of the seed.
                    if (HasFatalFailure()) return;
                }
                // The blocks reach every outcome.
                EXPECT_GT(started, kBlocksPerSeed / 50);
                EXPECT_GT(answered, kBlocksPerSeed / 4);
                EXPECT_GT(refused, kBlocksPerSeed / 50);
            },
            o);
        EXPECT_TRUE(r.Clean()) << "seed 0x" << std::hex << seed << std::dec << ": exit " << r.exit_code << " signal "
                               << r.signal;
    }
}

}  // namespace
}  // namespace srbtest
