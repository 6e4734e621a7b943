// SCSI commands the core answers itself from its target table: INQUIRY, capacities, mode
// sense, LUN reports and the commands that only answer; the table's rebuild from the array
// list, and the copy of a reply into the host's scatter map.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qm_init.h"
#include "srb_host.h"

namespace srbtest {
namespace {

// Any value other than zero works here: it lets a byte the core cleared be told from a byte it
// never wrote.
constexpr uint8_t kFill = 0xEE;

// Sends one emulated command with a buffer of `bytes` (pre-filled) and data_len `dataLen`;
// the accepted word, the block's status and the buffer.
struct Answer {
    // The word returned by the start call: 1 when the core took the block, 0 when it refused it. A
    // refused block can still carry a status, so the tests check both.
    uint32_t accepted;
    uint32_t status;
    // Stays 0 for a refused block and for one that is still with the engine.
    size_t completions;
    // One byte longer than the mapped buffer. The extra last byte is a guard that must still hold
    // kFill.
    std::vector<uint8_t> data;
};

// `bytes` sizes the scatter map and defaults to dataLen, so it is passed only when the two must
// differ. With both 0 the block gets no entries at all.
Answer Ask(Host& host, uint32_t bus, uint32_t target, std::vector<uint8_t> cdb, uint32_t dataLen,
           uint32_t bytes = 0, uint32_t lun = 0) {
    if (bytes == 0) bytes = dataLen;
    uint8_t* buffer = host.Buffer(bytes + 1);
    std::memset(buffer, kFill, bytes + 1);
    // The single entry covers `bytes`, not the bytes + 1 allocated, so a copy running one byte too
    // far lands in the guard.
    HostSrb* s = host.New(ZD_SRB_FUNC_SCSI, bus, target, dataLen, std::move(cdb),
                          bytes != 0 ? std::vector<Entry>{Host::Of(buffer, bytes)} : std::vector<Entry>{});
    // The block builder takes no unit number, so it is set here and must be in place before the
    // block is started.
    s->srb.lun = lun;
    Answer a;
    a.accepted = host.Start(s);
    // Read straight after the start: a request that went to the recorder is never completed, so it
    // still shows the pending status here.
    a.status = s->srb.status;
    a.completions = host.Completions(s);
    a.data.assign(buffer, buffer + bytes + 1);
    return a;
}

// Takes an explicit length so that zero bytes inside a fixed-width field survive into the
// comparison. The caller keeps at + n within the data.
std::string Text(const std::vector<uint8_t>& d, size_t at, size_t n) {
    return std::string(reinterpret_cast<const char*>(d.data() + at), n);
}

// Folds n bytes, highest first: 00 00 4F FF gives 0x4FFF, which is 20479. More than 8 bytes would
// shift the first ones out.
uint64_t BigEndian(const std::vector<uint8_t>& d, size_t at, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++) v = v << 8 | d[at + i];
    return v;
}

// Byte 4 asks for 96 bytes, and the same CDB is sent with data_len 200, 96 and 36. The number of
// bytes written follows data_len, not this field.
const std::vector<uint8_t> kInquiry = Cdb({0x12, 0, 0, 0, 96, 0});

// The configuration device answers at two addresses, target 16 of bus 0 and target 0 of bus 1. An
// array sits on bus 0 at the target one below its handle, so handle 3 is target 2.
TEST(ScsiEmulation, InquiryNamesTheConfigurationDeviceAndTheArrays) {
    WithHost([](Host& host) {
        host.AddArray(3, 1u << 24);
        for (auto [bus, target] : {std::pair{0u, 16u}, std::pair{1u, 0u}}) {
            SCOPED_TRACE(target);
            const Answer a = Ask(host, bus, target, kInquiry, 200);
            EXPECT_EQ(a.accepted, 1u);
            EXPECT_EQ(a.status, 1u);
            EXPECT_EQ(a.completions, 1u);
            EXPECT_EQ(a.data[0], 3) << "processor";
            EXPECT_EQ(a.data[2], 3);
            // This byte counts what follows it: 31 + 5 = 36 bytes of standard data, which is why
            // the bytes from 36 on must be zero.
            EXPECT_EQ(a.data[4], 31);
            EXPECT_EQ(a.data[7], 2);
            EXPECT_EQ(Text(a.data, 8, 8), "QUILLMAR");
            // The name has 13 characters, padded with zeros to the 16-byte field. Without the
            // explicit length the literal would end at its first zero and the comparison would
            // fail.
            EXPECT_EQ(Text(a.data, 16, 16), std::string("Configuration\0\0\0", 16));
            EXPECT_EQ(Text(a.data, 32, 4), "V1.1");
            for (size_t i = 36; i < 96; i++) ASSERT_EQ(a.data[i], 0) << i;
            for (size_t i = 96; i < 200; i++) ASSERT_EQ(a.data[i], 0) << "the rest of data_len is cleared " << i;
            EXPECT_EQ(a.data[200], kFill);
        }
        const Answer array = Ask(host, 0, 2, kInquiry, 36);
        EXPECT_EQ(array.status, 1u);
        EXPECT_EQ(array.data[0], 0) << "disk";
        EXPECT_EQ(Text(array.data, 16, 16), std::string("Array 03\0\0\0\0\0\0\0\0", 16));
        EXPECT_EQ(Text(array.data, 32, 4), "V1.1");
        EXPECT_EQ(array.data[36], kFill) << "36 bytes asked, 36 copied";

        // The first three addresses lie outside the table. The last, target 0 of bus 0, is inside
        // it but empty, since only handle 3 was added. Both kinds must give the same refusal.
        for (auto [bus, target] : {std::pair{1u, 1u}, std::pair{0u, 17u}, std::pair{2u, 0u}, std::pair{0u, 0u}}) {
            const Answer none = Ask(host, bus, target, kInquiry, 96);
            EXPECT_EQ(none.accepted, 0u) << bus << "/" << target << ": refused";
            EXPECT_EQ(none.status, 8u);
            EXPECT_EQ(none.completions, 0u) << "the driver completes a refused block";
            EXPECT_EQ(none.data[0], kFill);
        }
    });
}

// An offline array keeps its place, yet INQUIRY, TEST UNIT READY and VERIFY(10) get the same 8 as
// an empty target. READ CAPACITY(10) still reports the real size.
TEST(ScsiEmulation, OfflineArrayAnswersOnlyItsCapacity) {
    WithHost([](Host& host) {
        host.AddArray(1, 1u << 20, QM_LOGICAL_STATE_OFFLINE);
        EXPECT_EQ(Ask(host, 0, 0, kInquiry, 96).status, 8u);
        EXPECT_EQ(Ask(host, 0, 0, Cdb({0x00}), 0).status, 8u);
        EXPECT_EQ(Ask(host, 0, 0, Cdb({0x2F}), 0).status, 8u);
        const Answer cap = Ask(host, 0, 0, Cdb({0x25}), 8);
        EXPECT_EQ(cap.status, 1u);
        // The reply carries the last sector number, not the count: 1048576 sectors give 1048575.
        EXPECT_EQ(BigEndian(cap.data, 0, 4), (1u << 20) - 1);
        host.AddArray(2, 1u << 20, QM_LOGICAL_STATE_CRITICAL);
        EXPECT_EQ(Ask(host, 0, 1, Cdb({0x00}), 0).status, 1u) << "a critical array still serves";
    });
}

// Each capacity is read through READ CAPACITY(10) and (16). Both report capacity - 1, but the
// 10-byte form has only 32 bits for it and stops at 0xFFFFFFFF.
TEST(ScsiEmulation, CapacitiesInBothForms) {
    WithHost([](Host& host) {
        struct Case {
            uint64_t capacity;
            uint32_t status10;
            uint64_t last10;
            uint32_t status16;
            uint64_t last16;
        };
        // The rows sit on the edges. 20480 sectors is accepted and 20479 refused; 0x100000000 is
        // the largest capacity on which both forms agree; one sector more leaves the short form at
        // 0xFFFFFFFF while the long one reports 0x100000000.
        const Case cases[] = {
            {20480, 1, 20479, 1, 20479},
            {20479, 8, 0, 8, 0},
            {0xFFFFFFFFull, 1, 0xFFFFFFFEull, 1, 0xFFFFFFFEull},
            {0x100000000ull, 1, 0xFFFFFFFFull, 1, 0xFFFFFFFFull},
            {0x100000001ull, 1, 0xFFFFFFFFull, 1, 0x100000000ull},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.capacity);
            // Every row reuses handle 1, so the previous array has to go before the next one is
            // added.
            host.ClearArrays();
            host.AddArray(1, c.capacity);
            const Answer a10 = Ask(host, 0, 0, Cdb({0x25}), 8);
            EXPECT_EQ(a10.status, c.status10);
            const Answer a16 = Ask(host, 0, 0, Cdb({0x9E, 0x10}), 32);
            EXPECT_EQ(a16.status, c.status16);
            // A refused command writes no reply, so the buffers still hold the fill and the zeros
            // in that row are not compared.
            if (c.status10 != 1) continue;
            EXPECT_EQ(BigEndian(a10.data, 0, 4), c.last10);
            EXPECT_EQ(BigEndian(a10.data, 4, 4), 512u);
            EXPECT_EQ(BigEndian(a16.data, 0, 8), c.last16);
            EXPECT_EQ(BigEndian(a16.data, 8, 4), 512u);
            for (size_t i = 12; i < 32; i++) EXPECT_EQ(a16.data[i], 0) << i;
        }
        // The array of the last row is still present, so the 6 comes from the service action and
        // not from a missing target.
        EXPECT_EQ(Ask(host, 0, 0, Cdb({0x9E, 0x11}), 32).status, 6u) << "other service actions";
        const Answer config = Ask(host, 0, 16, Cdb({0x25}), 8);
        EXPECT_EQ(config.status, 1u);
        // One less than the device's 0x200000 sectors, the capacity its table entry holds.
        EXPECT_EQ(BigEndian(config.data, 0, 4), 0x1FFFFFu);
    });
}

TEST(ScsiEmulation, CommandsAnsweredFromTheTable) {
    WithHost([](Host& host) {
        host.AddArray(1, 1u << 24);
        // REPORT LUNS: the first four bytes give a list length of 8, one eight-byte entry. The
        // entry is all zeros, which is lun 0.
        const Answer luns = Ask(host, 0, 0, Cdb({0xA0}), 16);
        EXPECT_EQ(luns.status, 1u);
        EXPECT_EQ(std::vector<uint8_t>(luns.data.begin(), luns.data.begin() + 4), (std::vector<uint8_t>{0, 0, 0, 8}));
        for (size_t i = 4; i < 16; i++) EXPECT_EQ(luns.data[i], 0);
        struct Case {
            const char* name;
            std::vector<uint8_t> cdb;
            uint32_t status;
        };
        // The page code is the low six bits of byte 2, so 0x41 asks for page 1: 0x41 & 0x3F = 1.
        // Of the mode sense requests here only 0x3F, all pages, succeeds.
        const Case cases[] = {
            {"mode sense page 8", Cdb({0x1A, 0, 0x08, 0, 4}), 6},
            {"mode sense page 1", Cdb({0x1A, 0, 0x41, 0, 4}), 6},
            {"mode sense page 0x0A", Cdb({0x1A, 0, 0x0A, 0, 4}), 6},
            {"mode sense all pages", Cdb({0x1A, 0, 0x3F, 0, 4}), 1},
            {"start stop unit", Cdb({0x1B}), 1},
            {"test unit ready", Cdb({0x00}), 1},
            {"unknown operation", Cdb({0x03}), 6},
            {"write buffer", Cdb({0x3B}), 6},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const Answer a = Ask(host, 0, 0, c.cdb, 4);
            EXPECT_EQ(a.status, c.status);
            // Status 6 is an answer, not a refusal: the core completes the block itself, exactly
            // once.
            EXPECT_EQ(a.completions, 1u);
            if (c.cdb[0] == 0x1A) {
                EXPECT_EQ(std::vector<uint8_t>(a.data.begin(), a.data.begin() + 4), (std::vector<uint8_t>{0, 6, 0, 0}))
                    << "the header is copied in every case";
            }
        }
        // A unit other than lun 0 answers 32 to everything, reads and writes included.
        for (const std::vector<uint8_t>& cdb : {kInquiry, Read10(0, 1), Cdb({0x00})}) {
            host.ClearStarted();
            // 512 bytes are one whole sector and the map covers them, so the unit number is the
            // only reason for the READ(10) not to reach the engine.
            const Answer a = Ask(host, 0, 0, cdb, 512, 512, 1);
            EXPECT_EQ(a.status, 32u);
            EXPECT_EQ(a.completions, 1u);
            EXPECT_TRUE(host.Started().empty());
            EXPECT_EQ(a.data[0], kFill);
        }
    });
}

// SYNCHRONIZE CACHE promises the host that its writes are durable: on an array it becomes the
// array's cache flush, answered when the engine ends it; where nothing is cached (the
// configuration device, an offline array) it is answered at once.
TEST(ScsiEmulation, SynchronizeCacheFlushesTheArrayBeforeItIsAnswered) {
    WithHost([](Host& host) {
        // Handles 3 and 4 appear to the host as targets 2 and 3, the numbers used in the cases
        // below.
        host.AddArray(3, 1u << 24);
        host.AddArray(4, 1u << 24, QM_LOGICAL_STATE_OFFLINE);
        struct Case {
            const char* name;
            uint32_t target;
            std::vector<uint8_t> cdb;
            bool flushed;
        };
        // The first CDB names sector 0x1000 and 8 sectors, the second leaves the range at zero.
        // Both must lead to the same request with start 0 and count 0.
        const Case cases[] = {
            {"array", 2, Cdb({0x35, 0, 0, 0, 0x10, 0, 0, 0, 8, 0}), true},
            {"array, whole range", 2, Cdb({0x35}), true},
            {"configuration device", 16, Cdb({0x35}), false},
            {"offline array", 3, Cdb({0x35}), false},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            host.ClearStarted();
            const Answer a = Ask(host, 0, c.target, c.cdb, 0);
            EXPECT_EQ(a.accepted, 1u);
            if (!c.flushed) {
                EXPECT_TRUE(host.Started().empty());
                EXPECT_EQ(a.status, 1u);
                EXPECT_EQ(a.completions, 1u);
                continue;
            }
            // A fatal assertion leaves the lambda, so the next line never indexes an empty list.
            ASSERT_EQ(host.Started().size(), 1u);
            const QM_TopIoc* t = host.Started()[0];
            EXPECT_EQ(t->Flags, uint32_t{QM_IOC_READ | QM_IOC_FLUSH_CACHE}) << "the driver's own flush";
            EXPECT_EQ(t->DevHandle.Internal, 3u);
            EXPECT_EQ(t->SectorCount, 0u);
            const uint64_t start = t->SectorStart;  // a packed field: compared by value
            EXPECT_EQ(start, 0u) << "the whole array, not the CDB's range";
            EXPECT_EQ(a.status, uint32_t{ZD_SRB_STS_PENDING});
            EXPECT_EQ(a.completions, 0u) << "answered only when the flush has ended";
        }
    });
}

TEST(ScsiEmulation, TableRebuildKeepsHeldEntriesAndSkipsOthers) {
    WithHost([](Host& host) {
        // Arrays above handle 15 and hidden ones get no target; the walk goes on past them.
        host.AddArray(16, 1u << 24);
        // Entries that get a target alternate with entries that do not. A walk that stopped at the
        // first one it skips would lose handle 5 or 15, whichever end of the list it began from.
        host.AddArray(5, 1u << 24);
        host.AddArray(17, 1u << 24);
        // In range and in the normal state, so the hidden attribute alone keeps handle 6 out of
        // the table.
        host.AddArray(6, 1u << 24, QM_LOGICAL_STATE_NORMAL, QM_CORE_LOGICAL_ATTRIBUTE_HIDDEN);
        host.AddArray(15, 1u << 24);
        // The table is indexed by handle and the host counts targets from 0, so entry n is asked
        // for as target n - 1: handle 5 answers at target 4.
        for (uint32_t n = 1; n <= 16; n++) {
            const bool shown = n == 5 || n == 15;
            EXPECT_EQ(ArrayInfo[n].Handle, shown ? n : 0u) << n;
            EXPECT_EQ(Ask(host, 0, n - 1, Cdb({0x00}), 0).status, shown ? 1u : 8u) << n;
        }
        EXPECT_STREQ(ArrayInfo[5].Name, "RAID");
        EXPECT_EQ(ArrayInfo[5].DeviceHandle.Internal, 5u);
        const uint64_t id = ArrayInfo[5].DeviceID;
        EXPECT_EQ(id, 0xA000000000000005ull);
        EXPECT_EQ(QM_STH_GetDeviceHandleFromDeviceID(0xA000000000000005ull), 5u);
        // An unknown id gives 0, which cannot be mistaken for an array because the handles in the
        // table start at 1.
        EXPECT_EQ(QM_STH_GetDeviceHandleFromDeviceID(1), 0u);

        // PREVENT holds an entry through a rebuild without its array; ALLOW lets it go.
        EXPECT_EQ(Ask(host, 0, 4, Cdb({0x1E, 0, 0, 0, 1}), 0).status, 1u);
        // The count belongs to one array: the PREVENT sent to target 4 raises it for handle 5 and
        // leaves handle 15 at 0.
        EXPECT_EQ(QM_STH_GetExternalReferenceCount(5), 1u);
        EXPECT_EQ(QM_STH_GetExternalReferenceCount(15), 0u);
        // Empties the list and rebuilds the table in one call. Entry 5 survives because of its
        // reference, entry 15 has none and goes.
        host.ClearArrays();
        EXPECT_EQ(ArrayInfo[5].Handle, 5u);
        EXPECT_EQ(ArrayInfo[15].Handle, 0u);
        EXPECT_EQ(Ask(host, 0, 4, kInquiry, 96).status, 1u) << "the host still sees what it holds";
        // ALLOW only drops the reference. The entry disappears at the next rebuild, which is why
        // the arrays are cleared once more before it is checked.
        EXPECT_EQ(Ask(host, 0, 4, Cdb({0x1E, 0, 0, 0, 0}), 0).status, 1u);
        host.ClearArrays();
        EXPECT_EQ(ArrayInfo[5].Handle, 0u);
        EXPECT_EQ(Ask(host, 0, 4, kInquiry, 96).status, 8u);
        // The configuration device is set once and never rebuilt.
        EXPECT_EQ(ArrayInfo[17].DeviceHandle.Internal, 0xFFFFu);
        const uint64_t capacity = ArrayInfo[17].Capacity;
        EXPECT_EQ(capacity, 0x200000u);

        // Without the core's structure the table is only cleared.
        host.AddArray(2, 1u << 24);
        // Array 2 is added before the pointer is taken away, so its slot is filled and the 0 found
        // later proves the clearing. The pointer is put back right after the call, before anything
        // else can need it.
        QM_Init* saved = QM_pInitStruct;
        QM_pInitStruct = nullptr;
        host.bench().ClearPrints();
        QM_STH_InitLogicalArrays();
        QM_pInitStruct = saved;
        EXPECT_TRUE(host.bench().Printed("Empty Core Init structure"));
        EXPECT_EQ(ArrayInfo[2].Handle, 0u);
    });
}

TEST(ScsiEmulation, RepliesSpreadOverTheMapAndShortMapsAreReported) {
    WithHost([](Host& host) {
        uint8_t* a = host.Buffer(128);
        uint8_t* b = host.Buffer(128);
        uint8_t* c = host.Buffer(128);
        std::memset(a, kFill, 128);
        std::memset(b, kFill, 128);
        std::memset(c, kFill, 128);
        // 10 + 20 + 100 bytes of map for 120 bytes of data_len: the 96-byte reply, then zeros.
        HostSrb* s = host.New(ZD_SRB_FUNC_SCSI, 0, 16, 120, kInquiry, {Host::Of(a, 10), Host::Of(b, 20), Host::Of(c, 100)});
        // The reply runs through the entries in order: bytes 0-9 in a, 10-29 in b, the rest in c.
        // The vendor name at byte 8 therefore splits after two letters. Of the 90 bytes c
        // receives, 66 are reply (96 - 30) and 24 are zeros.
        EXPECT_EQ(host.Start(s), 1u);
        EXPECT_EQ(s->srb.status, 1u);
        EXPECT_EQ(Text(std::vector<uint8_t>(a, a + 10), 8, 2), "QU");
        EXPECT_EQ(Text(std::vector<uint8_t>(b, b + 20), 0, 6), "ILLMAR");
        EXPECT_EQ(Text(std::vector<uint8_t>(c, c + 100), 2, 4), "V1.1");  // reply byte 32 = c[2]
        for (int i = 66; i < 90; i++) EXPECT_EQ(c[i], 0) << i;
        EXPECT_EQ(c[90], kFill) << "nothing past data_len";
        EXPECT_EQ(a[10], kFill);
        EXPECT_EQ(b[20], kFill);

        // A map shorter than data_len or the reply: 18 after what fits.
        std::memset(a, kFill, 128);
        s = host.New(ZD_SRB_FUNC_SCSI, 0, 16, 96, kInquiry, {Host::Of(a, 50)});
        EXPECT_EQ(host.Start(s), 1u);
        EXPECT_EQ(s->srb.status, 18u);
        EXPECT_EQ(a[50], kFill);
        s = host.New(ZD_SRB_FUNC_SCSI, 0, 16, 96, kInquiry, {});
        EXPECT_EQ(host.Start(s), 1u);
        EXPECT_EQ(s->srb.status, 18u);
        // A data_len of 0 takes nothing.
        s = host.New(ZD_SRB_FUNC_SCSI, 0, 16, 0, kInquiry, {});
        EXPECT_EQ(host.Start(s), 1u);
        EXPECT_EQ(s->srb.status, 1u);
        // An entry without an address is a failed copy.
        s = host.New(ZD_SRB_FUNC_SCSI, 0, 16, 96, kInquiry, {{0, 96}});
        // The entry is long enough for all 96 bytes, so the missing address alone decides, and the
        // status is 4 rather than 18.
        EXPECT_EQ(host.Start(s), 1u);
        EXPECT_EQ(s->srb.status, 4u);
    });
}

}  // namespace
}  // namespace srbtest
