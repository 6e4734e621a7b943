// PRD tables built from the core's scatter lists, against a host whose address mapping the
// test decides (page-limited or contiguous, failing on demand).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "chip_rig.h"
#include "qm_kv.h"
#include "qm_sth_mailbox.h"
#include "zd/corebench.h"

namespace hwchip {
namespace {

using zd::test::CoreBench;
using zd::test::RunBoot;

// The value must not go above 0x7FFF: bit 15 of the same half word is the last-entry mark, and
// Decode masks it off.
constexpr uint64_t kBusHigh = 0x5A5Aull;  // bus addresses carry high bits (bits 32-46)

// The body of each test runs inside RunBoot, and this check turns a boot that did not end cleanly
// into a test failure.
void ExpectClean(const zd::test::BootResult& r) { EXPECT_TRUE(r.Clean()) << r.exit_code << " " << r.signal; }

// The host's answers to the layer's mapping requests.
struct MapModel {
    uint32_t page = 0;         // 0: everything contiguous; else contiguity ends at page boundaries
    // The default 0 also matches a request for address 0, which the mapper then answers with
    // length 0. The same holds for zeroBusAt and the bus address.
    uint32_t failAt = 0;       // an address whose mapping answers length 0
    uint32_t zeroBusAt = 0;    // an address whose mapping answers bus address 0
    uint32_t requests = 0;
};

// The test addresses fit in 32 bits, so the two halves do not overlap: 0x200000 becomes
// 0x5A5A00200000.
uint64_t BusOf(uint64_t address) { return kBusHigh << 32 | address; }
// The cookie has other high bits than the bus address, so a table builder that stored one in place
// of the other would be noticed.
uint64_t CookieOf(uint64_t address) { return 0xC0C0000000000000ull | address; }

// The handler keeps a reference to the model, which must therefore live as long as mappings are
// requested. A request carries the address in words 10 and 11 and the length in word 6. The answer
// puts the bus address in words 2 and 3, the cookie in 4 and 5, and the mapped length back in word
// 6.
void InstallMapper(CoreBench& bench, MapModel& m) {
    bench.SetHandler(ZD_MSG_MAP_MEM, [&m](uint32_t* block) {
        m.requests++;
        const uint64_t address = block[10] | static_cast<uint64_t>(block[11]) << 32;
        uint32_t length = block[6];
        // The answer is shortened to the end of the page and the builder has to ask again for the
        // rest. With 4096-byte pages, address 0x400800 is 0x800 into its page, so at most 0x800
        // bytes are granted. The remainder operator also serves page sizes that are no power of
        // two, such as the 700 used below.
        if (m.page != 0) length = std::min<uint32_t>(length, m.page - static_cast<uint32_t>(address % m.page));
        uint64_t bus = BusOf(address);
        // The two failures are applied last, so they override whatever the page rule gave.
        if (address == m.failAt) length = 0;
        if (address == m.zeroBusAt) bus = 0;
        const uint64_t cookie = CookieOf(address);
        block[2] = static_cast<uint32_t>(bus);
        block[3] = static_cast<uint32_t>(bus >> 32);
        block[4] = static_cast<uint32_t>(cookie);
        block[5] = static_cast<uint32_t>(cookie >> 32);
        block[6] = length;
    });
}

struct Prd {
    uint64_t bus;
    uint32_t bytes;  // decoded: 0 stands for 65536
    bool last;
    uint64_t cookie;
};

// Reads format 1 tables only. An entry is 8 bytes: the low 32 address bits, a 16-bit count, then a
// half word with address bits 32 to 46 and the last-entry mark in bit 15. The cookies lie in a
// parallel array with 8 bytes per entry. PrdCount decides how many are read, so the result of a
// failed build can be decoded too.
std::vector<Prd> Decode(const _QM_COMMAND_QUEUE_* e) {
    std::vector<Prd> out;
    for (uint32_t i = 0; i < e->PrdCount; i++) {
        const uint8_t* p = e->pPrdTable.get() + 8 * i;
        uint32_t low;
        uint16_t count, high;
        uint64_t cookie;
        std::memcpy(&low, p, 4);
        std::memcpy(&count, p + 4, 2);
        std::memcpy(&high, p + 6, 2);
        std::memcpy(&cookie, e->pCookies.get() + 8 * i, 8);
        // A 16-bit count cannot hold 65536, so that length is stored as 0 and turned back here.
        out.push_back({static_cast<uint64_t>(high & 0x7FFF) << 32 | low, count == 0 ? 65536u : count,
                       (high & 0x8000) != 0, cookie});
    }
    return out;
}

// Makes a command entry by hand, without the layer's own memory set-up, so that the table builder
// can be tested alone.
_QM_COMMAND_QUEUE_* MakeEntry(CoreBench& bench, uint32_t format = 1) {
    auto* e = static_cast<_QM_COMMAND_QUEUE_*>(bench.HostAlloc(sizeof(_QM_COMMAND_QUEUE_)));
    auto* block = static_cast<uint8_t*>(bench.HostAlloc(1024));
    e->pPrdTable = block;
    // Each half of the block has room for 64 items of 8 bytes: table entries in the first 512
    // bytes, cookies in the second.
    e->pCookies = block + 512;
    e->PrdFormat = format;
    e->pIoc = ptr32<QM_Ioc>::FromRaw(QM_KV_FREE_ENTRY_MARKER);
    return e;
}

using Pieces = std::vector<std::pair<uint32_t, uint32_t>>;

// Returns the builder's own result, 1 for a complete table and 0 for a failure. The start position
// is set after the request is made, and element and offset count from the head of the scatter
// list.
uint32_t Build(CoreBench& bench, _QM_COMMAND_QUEUE_* e, uint32_t sectors, const Pieces& pieces, uint32_t element = 0,
               uint32_t offset = 0) {
    QM_Ioc* r = MakeRequest(bench, QM_IOC_READ, 0, sectors, pieces, QM_MEMID_KERNEL_VIRTUAL);
    r->AddrElement = element;
    r->AddrOffset = offset;
    return QM_BuildPRDTable(bench.HostAlloc(16), r, e, QM_KV_PRD_MAX_ENTRIES);
}

TEST(HwChipPrd, ContiguousSixtyFourKilobytesMakeOneEntryWithCountZero) {
    ExpectClean(RunBoot([](CoreBench& bench) {
        MapModel m;
        InstallMapper(bench, m);
        _QM_COMMAND_QUEUE_* e = MakeEntry(bench);
        // 128 sectors are exactly 65536 bytes, the largest length one entry can describe.
        ASSERT_EQ(Build(bench, e, 128, {{0x200000, 65536}}), 1u);
        ASSERT_EQ(e->PrdCount, 1);
        uint16_t raw;
        std::memcpy(&raw, e->pPrdTable.get() + 4, 2);
        EXPECT_EQ(raw, 0u);  // 65536 is stored as 0
        const std::vector<Prd> t = Decode(e);
        EXPECT_EQ(t[0].bus, BusOf(0x200000));
        EXPECT_TRUE(t[0].last);
        EXPECT_EQ(t[0].cookie, CookieOf(0x200000));
    }));
}

TEST(HwChipPrd, MappedPiecesLongerThanSixtyFourKilobytesAreCut) {
    ExpectClean(RunBoot([](CoreBench& bench) {
        MapModel m;
        InstallMapper(bench, m);
        _QM_COMMAND_QUEUE_* e = MakeEntry(bench);
        // 200 KB in one contiguous element: no entry may claim more than 65536 bytes.
        ASSERT_EQ(Build(bench, e, 400, {{0x1000000, 400 * 512}}), 1u);
        const std::vector<Prd> t = Decode(e);
        // 204800 bytes are three full entries of 65536 and a last one of 8192.
        ASSERT_EQ(t.size(), 4u);
        uint64_t next = BusOf(0x1000000);
        uint64_t total = 0;
        for (size_t i = 0; i < t.size(); i++) {
            // Each entry must begin where the one before it ended, 0x10000 further on, so the cut
            // neither loses nor repeats bytes.
            EXPECT_EQ(t[i].bus, next);
            EXPECT_LE(t[i].bytes, 65536u);
            EXPECT_EQ(t[i].last, i + 1 == t.size());
            next += t[i].bytes;
            total += t[i].bytes;
        }
        EXPECT_EQ(total, 400u * 512);
        EXPECT_EQ(t[3].bytes, 400u * 512 - 3 * 65536);
    }));
}

TEST(HwChipPrd, ScatteredPagesGiveOneEntryPerContiguousPiece) {
    ExpectClean(RunBoot([](CoreBench& bench) {
        MapModel m;
        m.page = 4096;
        InstallMapper(bench, m);
        _QM_COMMAND_QUEUE_* e = MakeEntry(bench);
        // 12 KB from the middle of a page, then a second element of one sector.
        ASSERT_EQ(Build(bench, e, 25, {{0x400800, 12288}, {0x900000, 512}}), 1u);
        const std::vector<Prd> t = Decode(e);
        // The first element runs from 0x400800 to 0x403800 and is cut at each 4096-byte boundary,
        // giving 0x800 + 0x1000 + 0x1000 + 0x800 = 12288 bytes. The sector at 0x900000 makes up
        // the 25th, and it is the entry that carries the last mark.
        const std::vector<std::pair<uint32_t, uint32_t>> want = {
            {0x400800, 0x800}, {0x401000, 0x1000}, {0x402000, 0x1000}, {0x403000, 0x800}, {0x900000, 0x200}};
        ASSERT_EQ(t.size(), want.size());
        for (size_t i = 0; i < t.size(); i++) {
            EXPECT_EQ(t[i].bus, BusOf(want[i].first)) << i;
            EXPECT_EQ(t[i].bytes, want[i].second) << i;
            // The cookie must belong to the piece itself, not to the element it was cut from.
            EXPECT_EQ(t[i].cookie, CookieOf(want[i].first)) << i;
            EXPECT_EQ(t[i].last, i + 1 == t.size()) << i;
        }
    }));
}

TEST(HwChipPrd, WalkStartsAtTheBlocksPositionAndFollowsChainedLists) {
    ExpectClean(RunBoot([](CoreBench& bench) {
        MapModel m;
        InstallMapper(bench, m);
        Pieces pieces;
        // The elements lie 0x10000 apart but hold only 1024 bytes each, so neighbours are not
        // contiguous and each bus address tells which element it came from.
        for (uint32_t i = 0; i < 20; i++) pieces.push_back({0x800000 + i * 0x10000, 1024});
        _QM_COMMAND_QUEUE_* e = MakeEntry(bench);
        // From element 15, 512 bytes in: the rest of 15, element 16, then the next list.
        ASSERT_EQ(Build(bench, e, 6, pieces, 15, 512), 1u);
        const std::vector<Prd> t = Decode(e);
        // Six sectors are 3072 bytes: 512 left in element 15, 1024 each from 16 and 17, and 512
        // from 18.
        ASSERT_EQ(t.size(), 4u);
        EXPECT_EQ(t[0].bus, BusOf(0x800000 + 15 * 0x10000 + 512));
        EXPECT_EQ(t[0].bytes, 512u);  // the element shrinks by the offset
        EXPECT_EQ(t[1].bus, BusOf(0x800000 + 16 * 0x10000));
        EXPECT_EQ(t[1].bytes, 1024u);
        EXPECT_EQ(t[2].bus, BusOf(0x800000 + 17 * 0x10000));
        EXPECT_EQ(t[3].bus, BusOf(0x800000 + 18 * 0x10000));
        EXPECT_EQ(t[3].bytes, 512u);  // the transfer ends inside the element
        EXPECT_TRUE(t[3].last);
    }));
}

TEST(HwChipPrd, SixtyFourPiecesFitAndSixtyFiveFail) {
    ExpectClean(RunBoot([](CoreBench& bench) {
        MapModel m;
        // With 512-byte pages each sector takes one entry, so the sector count is also the entry
        // count.
        m.page = 512;
        InstallMapper(bench, m);
        _QM_COMMAND_QUEUE_* fits = MakeEntry(bench);
        EXPECT_EQ(Build(bench, fits, 64, {{0x600000, 64 * 512}}), 1u);
        EXPECT_EQ(fits->PrdCount, 64);
        // The mark has to be present even when the last entry fills the table completely.
        EXPECT_TRUE(Decode(fits).back().last);
        _QM_COMMAND_QUEUE_* over = MakeEntry(bench);
        EXPECT_EQ(Build(bench, over, 65, {{0x600000, 65 * 512}}), 0u);
        EXPECT_EQ(over->PrdCount, 64);  // what was mapped, for the caller to release
        // The build stopped before the end of the transfer, so none of the 64 entries may carry
        // the last mark.
        for (const Prd& p : Decode(over)) EXPECT_FALSE(p.last);
    }));
}

TEST(HwChipPrd, BadElementsAndRefusedMappingsFailTheBuild) {
    struct Case {
        const char* what;
        Pieces pieces;
        uint32_t sectors;
        uint32_t failAt;
        uint32_t zeroBusAt;
    };
    // In each case the first element is good and maps to one entry. The trouble comes with the
    // second element, or with its absence.
    const Case cases[] = {
        {"element of size 0", {{0x100000, 512}, {0x200000, 0}, {0x300000, 512}}, 2, 0, 0},
        {"element at address 0", {{0x100000, 512}, {0, 512}}, 2, 0, 0},
        {"mapping without length", {{0x100000, 512}, {0x200000, 512}}, 2, 0x200000, 0},
        {"mapping without bus address", {{0x100000, 512}, {0x200000, 512}}, 2, 0, 0x200000},
        {"list shorter than the transfer", {{0x100000, 512}}, 2, 0, 0},
    };
    for (const Case& c : cases) {
        // A boot of its own for each case gives it a new mapper and a new entry, so no count
        // carries over.
        ExpectClean(RunBoot([&c](CoreBench& bench) {
            MapModel m;
            m.failAt = c.failAt;
            m.zeroBusAt = c.zeroBusAt;
            InstallMapper(bench, m);
            _QM_COMMAND_QUEUE_* e = MakeEntry(bench);
            EXPECT_EQ(Build(bench, e, c.sectors, c.pieces), 0u) << c.what;
            // After a failure the count still covers the piece that had been mapped and does not
            // include the one that was refused.
            EXPECT_EQ(e->PrdCount, 1) << c.what;
        }));
    }
}

TEST(HwChipPrd, WideFormatEntries) {
    ExpectClean(RunBoot([](CoreBench& bench) {
        MapModel m;
        m.page = 4096;
        InstallMapper(bench, m);
        _QM_COMMAND_QUEUE_* e = MakeEntry(bench, 2);
        ASSERT_EQ(Build(bench, e, 12, {{0x700C00, 6144}}), 1u);
        ASSERT_EQ(e->PrdCount, 3);
        // 6144 bytes from 0x700C00 reach the page end after 0x400, fill one whole page and end
        // 0x400 into the third.
        const uint32_t want[3][2] = {{0x700C00, 0x400}, {0x701000, 0x1000}, {0x702000, 0x400}};
        for (uint32_t i = 0; i < 3; i++) {
            uint32_t w[4];
            std::memcpy(w, e->pPrdTable.get() + 16 * i, 16);
            EXPECT_EQ(w[0], want[i][0]);
            // This format has no last mark in the high address word: the third entry is expected
            // to hold the plain high bits like the other two.
            EXPECT_EQ(w[1], kBusHigh);
            EXPECT_EQ(w[2], 0u);
            // Bit 0 of the length word is set in all three entries, not just in the final one. The
            // lengths here are multiples of 512, so the bit does not disturb them: 0x400 is stored
            // as 0x401.
            EXPECT_EQ(w[3], want[i][1] | 1);
        }
    }));
}

TEST(HwChipPrd, SasTableTakesFormatOneEntriesWithoutCookies) {
    ExpectClean(RunBoot([](CoreBench& bench) {
        MapModel m;
        m.page = 4096;
        InstallMapper(bench, m);
        QM_Ioc* r = MakeRequest(bench, QM_IOC_WRITE, 0, 16, {{0x500400, 8192}}, QM_MEMID_KERNEL_VIRTUAL);
        // 512 bytes hold 64 entries of 8 bytes, the limit passed to the second call.
        auto* table = static_cast<uint8_t*>(bench.HostAlloc(512));
        ASSERT_EQ(QM_BuildSasPRDTable(bench.HostAlloc(16), r, table, 2), 0u);  // needs 3 entries
        // The same request is built again after the refusal, so the failed attempt must not have
        // moved its start position.
        ASSERT_EQ(QM_BuildSasPRDTable(bench.HostAlloc(16), r, table, 64), 1u);
        const uint32_t want[3][2] = {{0x500400, 0xC00}, {0x501000, 0x1000}, {0x502000, 0x400}};
        for (uint32_t i = 0; i < 3; i++) {
            uint32_t low;
            uint16_t count, high;
            std::memcpy(&low, table + 8 * i, 4);
            std::memcpy(&count, table + 8 * i + 4, 2);
            std::memcpy(&high, table + 8 * i + 6, 2);
            EXPECT_EQ(low, want[i][0]);
            EXPECT_EQ(count, want[i][1]);
            // The last entry reads 0x8000 | 0x5A5A = 0xDA5A, the other two plain 0x5A5A.
            EXPECT_EQ(high, (i == 2 ? 0x8000 : 0) | kBusHigh);
        }
    }));
}

// A request longer than one command goes out command by command: each command's table
// describes whole sectors (cut where the table fills up, or at the command's limit), its
// last entry marked, and the next command starts exactly where the last one ended.
TEST(HwChipPrd, CommandsOfALongRequestFollowEachOtherAtWholeSectors) {
    struct Case {
        const char* name;
        uint32_t page;  // host contiguity (0: none)
        Pieces pieces;
        uint32_t sectors, limit;
        uint32_t commands;  // expected, 0: not checked
    };
    Pieces small;  // 40 elements of 1000 bytes: pieces end inside sectors, the chain has 3 lists
    // 40 elements hold 40000 bytes and the 78 sectors take 39936 of them, so the transfer ends 64
    // bytes before the end of the last element.
    for (uint32_t i = 0; i < 40; i++) small.push_back({0x900000 + i * 0x1000, 1000});
    // The expected counts follow from the two limits. 8192 sectors are 4 MB, which 64 entries of
    // 65536 bytes hold exactly, so one command is enough. 1000 sectors at 256 each need four
    // commands, the last with 232. 78 sectors at 5 each need sixteen, the last with 3. With
    // 700-byte pages the table fills first: 0x600000 lies 144 bytes before a boundary, so 64
    // pieces hold at most 144 + 63 * 700 = 44244 bytes, or 86 whole sectors.
    const Case cases[] = {
        {"contiguous, 48-bit limit", 0, {{0x1000000, 8192 * 512}}, 8192, 65536, 1},
        {"contiguous, 28-bit limit", 0, {{0x1000000, 1000 * 512}}, 1000, 256, 4},
        {"700-byte pages", 700, {{0x600000, 8192 * 512}}, 8192, 65536, 0},
        {"small elements over a chain", 0, small, 78, 256, 0},
        {"small elements, short limit", 0, small, 78, 5, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectClean(RunBoot([&](CoreBench& bench) {
            MapModel m;
            m.page = c.page;
            InstallMapper(bench, m);
            QM_Ioc* r = MakeRequest(bench, QM_IOC_WRITE, 5000, c.sectors, c.pieces, QM_MEMID_KERNEL_VIRTUAL);
            // The address of byte `at` of the request's memory.
            auto addressAt = [&](uint64_t at) {
                // Walks the elements and takes off the length of each one passed. In the list of
                // 1000-byte elements, byte 1500 is byte 500 of the second element, at 0x901000 +
                // 500.
                for (const auto& [address, bytes] : c.pieces) {
                    if (at < bytes) return address + at;
                    at -= bytes;
                }
                return uint64_t{0};
            };
            void* os = bench.HostAlloc(16);
            // Must come before the loop, which reads the current sector and the sectors left from
            // the request's lp fields on its first pass.
            QM_KV_StartTransfer(r);
            uint64_t done = 0;
            uint32_t commands = 0;
            for (bool more = true; more; commands++) {
                // Stops a request that never finishes from hanging the test.
                ASSERT_LT(commands, 10000u);
                // The start sector must advance by the sectors already described, which done
                // counts in bytes.
                EXPECT_EQ(uint64_t{r->lp.SectorStart}, 5000 + done / 512);
                _QM_COMMAND_QUEUE_* e = MakeEntry(bench);
                const uint32_t left = r->lp.TotalSectorCountLeft;
                const uint32_t sectors = QM_KV_BuildCommandPrd(os, r, e, std::min(left, c.limit));
                // A result of 0 is a failed build, and going on with it would leave the loop
                // without progress.
                ASSERT_GT(sectors, 0u);
                EXPECT_LE(sectors, std::min(left, c.limit));
                const std::vector<Prd> t = Decode(e);
                ASSERT_FALSE(t.empty());
                EXPECT_LE(t.size(), 64u);
                uint64_t bytes = 0;
                for (size_t i = 0; i < t.size(); i++) {
                    // The expected address is worked out from the request's memory and the running
                    // byte count, not from the previous entry. A byte skipped or repeated between
                    // two commands is thus caught as well as one inside a table.
                    EXPECT_EQ(t[i].bus, BusOf(addressAt(done + bytes))) << "entry " << i;
                    EXPECT_EQ(t[i].last, i + 1 == t.size()) << "entry " << i;
                    bytes += t[i].bytes;
                }
                EXPECT_EQ(bytes, uint64_t{sectors} * 512) << "whole sectors";
                done += bytes;
                // The builder may describe fewer sectors than it was asked for. The number it
                // really described has to be stored before QM_KV_NextCommand, as the next pass
                // expects the request to have moved on by just that much.
                r->lp.RequestSectorCount = sectors;
                more = QM_KV_NextCommand(r);
                EXPECT_EQ(r->RetryCount, 0u);
            }
            EXPECT_EQ(done, uint64_t{c.sectors} * 512);
            EXPECT_EQ(r->lp.TotalSectorCountLeft, 0u);
            if (c.commands != 0) {
                EXPECT_EQ(commands, c.commands);
            }
        }));
    }
}

}  // namespace
}  // namespace hwchip
