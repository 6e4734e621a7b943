// Command rings of both chips against the controller models: descriptors as posted, data
// moved through PRD tables, and the interrupt processing that completes the ring slots and
// handles port events.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "chip_rig.h"
#include "qm_hw_io.h"
#include "qm_kv.h"
#include "qm_kv_chip.h"
#include "qm_kvsb1.h"
#include "qm_sth_mailbox.h"
#include "zd/corebench.h"

namespace hwchip {
namespace {

using sim::hw::Chip;
using sim::hw::CommandRecord;
using sim::hw::ControllerConfig;
using sim::hw::DriveConfig;
using zd::test::CoreBench;
using zd::test::RunBoot;

// Used around each RunBoot call here. The exit code and signal in the message are what is known of
// a boot that died before its own checks could report.
void ExpectClean(const zd::test::BootResult& r) { EXPECT_TRUE(r.Clean()) << r.exit_code << " " << r.signal; }

// 1 << 22 is 4194304 sectors, far above the sectors read and written in this file. The name is a
// string because some tests build it from the port number.
DriveConfig Disk(const ScratchDir& dir, const std::string& name) {
    DriveConfig d;
    d.image = dir.Path(name);
    d.sectors = 1ull << 22;
    return d;
}

ControllerConfig Vr() {
    ControllerConfig c;
    c.chip = Chip::kVr6600;
    return c;
}

// Puts the value together byte by byte, low byte first, so it also works at odd addresses.
uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// The copy avoids reading a 32-bit value through a pointer that may not be aligned for it.
uint32_t U32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

std::vector<CommandRecord> RingCommands(const sim::hw::Controller& c, int port) {
    std::vector<CommandRecord> out;
    // Commands sent through the task file are left out, so a test may prepare the disk by
    // programmed I/O without changing the count.
    for (const CommandRecord& r : c.command_log(port).entries())
        if (r.path == CommandRecord::Path::kRing) out.push_back(r);
    return out;
}

// Finds the command entry that holds a request by comparing block pointers over the port's whole
// entry array, entry 0 included. It returns null when no entry holds the block, and callers use it
// while the command is still in flight.
_QM_COMMAND_QUEUE_* EntryOf(QM_KV_AdapterHandle* h, uint32_t port, QM_Ioc* block) {
    for (_QM_COMMAND_QUEUE_& e : h->Commands[port].Entries)
        if (e.pIoc.get() == block) return &e;
    return nullptr;
}

bool AllBytes(const uint8_t* p, size_t n, uint8_t v) {
    return std::all_of(p, p + n, [v](uint8_t b) { return b == v; });
}

// ---- data through the ring -------------------------------------------------------------------------

class HwChipRing : public ::testing::TestWithParam<Chip> {};

TEST_P(HwChipRing, WriteAndReadBackThroughScatteredBuffers) {
    ScratchDir dir;
    const Chip chip = GetParam();
    ExpectClean(RunBoot([&](CoreBench& bench) {
        CoreShim shim(bench);
        // The test runs once per chip. The posting and checking are the same for both, and only
        // the controller model and the interrupt function differ.
        ControllerConfig cfg = chip == Chip::kVr6600 ? Vr() : ControllerConfig{};
        Rig rig(bench, cfg);
        rig.PlugReady(1, Disk(dir, "a.img"));
        rig.StartEngine(1);
        QM_KV_AdapterHandle* h = rig.handle();
        // These buffers come from ScatteredBuffer, not from the bench's allocator, and are given
        // back through FreeScattered at the end.
        uint8_t* out = ScatteredBuffer(65536);
        uint8_t* in = ScatteredBuffer(65536);
        FillPattern(out, 65536, 21);

        QM_Ioc* w = MakeRequest(bench, QM_IOC_WRITE, 2048, 128, {{QM_PtrToU32(out), 65536}}, QM_MEMID_KERNEL_VIRTUAL);
        ASSERT_TRUE(rig.Post(1, w, QM_IOC_WRITE, 2048, 128));
        // The descriptor has to be checked after the chip is done with it but before the interrupt
        // processing, which fills the slot with 0xFF.
        ASSERT_TRUE(rig.WaitQci(1, 1));
        const uint8_t* d = QM_KV_RingSlot(h, 1, 0);
        const _QM_COMMAND_QUEUE_* e = EntryOf(h, 1, w);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(d[QM_KV_DESC_TYPE], 0);
        // Control is 1 for this write. The descriptor test below expects 3 for a read.
        EXPECT_EQ(d[QM_KV_DESC_CONTROL], 1);
        EXPECT_EQ(U16(d + QM_KV_DESC_TAG0), e->Index);
        // Without queuing the entry's index sits in the first tag field and the second stays 0. A
        // queued command has the index in the second field.
        EXPECT_EQ(U16(d + QM_KV_DESC_TAG1), 0);
        EXPECT_EQ(U32(d + QM_KV_DESC_PRD_LOW), e->PrdBusLow);
        // 0x35 and 0x25 are the 48-bit WRITE DMA EXT and READ DMA EXT opcodes, and 0x40 in the
        // device register selects LBA addressing.
        EXPECT_EQ(d[QM_KV_DESC_ATA_COMMAND], 0x35);
        EXPECT_EQ(d[QM_KV_DESC_DEVICE_HEAD], 0x40);
        EXPECT_EQ(U16(d + QM_KV_DESC_SECTOR_COUNT), 128);

        auto* process = chip == Chip::kVr6600 ? QM_HW_KVSB1_ProcessInterrupt : QM_HW_KV241_ProcessInterrupt;
        process(rig.area());
        ASSERT_EQ(CoreShim::Completions().size(), 1u);
        EXPECT_EQ(CoreShim::Completions()[0].block, w);
        EXPECT_EQ(CoreShim::Completions()[0].ok, 1u);
        // A slot filled with 0xFF is how the ring marks a descriptor that is finished with.
        EXPECT_TRUE(AllBytes(d, QM_KV_DESCRIPTOR_BYTES, 0xFF));
        // The completed index has moved past slot 0, which makes room for another post.
        EXPECT_EQ(h->Ports[1].StartedQPI, 1u);
        rig.Reclaim(1);

        QM_Ioc* r = MakeRequest(bench, QM_IOC_READ, 2048, 128, {{QM_PtrToU32(in), 65536}}, QM_MEMID_KERNEL_VIRTUAL);
        ASSERT_TRUE(rig.Post(1, r, QM_IOC_READ, 2048, 128));
        // The chip's index runs on from the write, so the read in slot 1 is done when it reaches
        // 2.
        ASSERT_TRUE(rig.WaitQci(1, 2));
        process(rig.area());
        // The completion list also runs on, which puts the read at index 1.
        ASSERT_EQ(CoreShim::Completions().size(), 2u);
        EXPECT_EQ(CoreShim::Completions()[1].ok, 1u);
        EXPECT_EQ(std::memcmp(in, out, 65536), 0);

        const std::vector<CommandRecord> log = RingCommands(rig.model(), 1);
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[0].command, 0x35);
        EXPECT_EQ(log[0].lba, 2048u);
        EXPECT_EQ(log[0].count, 128u);
        EXPECT_EQ(log[1].command, 0x25);
        FreeScattered(out);
        FreeScattered(in);
    }));
}

INSTANTIATE_TEST_SUITE_P(Chips, HwChipRing, ::testing::Values(Chip::kZa0241, Chip::kVr6600),
                         [](const auto& info) { return info.param == Chip::kVr6600 ? "VR6600" : "ZA0241"; });

// ---- descriptors and ring bookkeeping ---------------------------------------------------------------

TEST(HwChipRingLayout, RingsAndCommandBlocksAreLaidOutOnce) {
    ExpectClean(RunBoot([](CoreBench& bench) {
        CoreShim shim(bench);
        Rig rig(bench, ControllerConfig{});
        QM_KV_AdapterHandle* h = rig.handle();
        ASSERT_EQ(QM_KV_InitMappedMemory(h), 1u);
        const uint32_t start = h->pMappableMemory.raw();
        const uint32_t end = start + QM_KV_MAPPABLE_BYTES;
        // Rounds up to the next multiple of 1024, the alignment of a ring: 0x10010 becomes
        // 0x10400.
        const uint32_t ring0 = (start + 1023) & ~1023u;
        std::vector<std::pair<uint32_t, uint32_t>> used;  // [begin, end) of every block
        for (uint32_t p = 0; p < QM_KV_MAX_PORTS; p++) {
            EXPECT_EQ(h->Ports[p].pRing.raw(), ring0 + p * 1024);
            EXPECT_NE(h->Ports[p].RingBusLow, 0u);
            used.push_back({h->Ports[p].pRing.raw(), h->Ports[p].pRing.raw() + 1024});
            const QM_KV_CommandArea& a = h->Commands[p];
            // The command blocks follow the 8 rings, 32 blocks of 1024 bytes per port. Port 1's
            // first block is therefore 8 KB + 32 KB = 0xA000 bytes after ring0.
            EXPECT_EQ(a.Entries[0].pPrdTable.raw(), ring0 + 8 * 1024 + p * 32 * 1024);
            for (uint32_t j = 0; j < QM_KV_COMMAND_ENTRIES; j++) {
                const _QM_COMMAND_QUEUE_& e = a.Entries[j];
                EXPECT_EQ(e.Index, j);
                EXPECT_EQ(e.PrdFormat, 1u);
                EXPECT_EQ(e.pIoc.raw(), QM_KV_FREE_ENTRY_MARKER);
                EXPECT_EQ(e.pPrdTable.raw() % 1024, 0u);
                // The table takes the lower 512 bytes of a block, 64 entries of 8 bytes, and the
                // cookies the upper 512.
                EXPECT_EQ(e.pCookies.raw(), e.pPrdTable.raw() + 512);
                // The chip works with the bus address, so that has to be aligned as well as the
                // virtual one.
                EXPECT_EQ(e.PrdBusLow % 1024, 0u);
                EXPECT_NE(e.PrdBusLow, 0u);
                used.push_back({e.pPrdTable.raw(), e.pPrdTable.raw() + 1024});
            }
            // Entries 31 down to 1 are handed out; entry 0 stays in reserve.
            ASSERT_EQ(a.FreeCount, 31u);
            // Entries are taken from the top of the stack, so entry 31, at position 30, is handed
            // out first and entry 1 last.
            for (uint32_t s = 0; s < 31; s++) EXPECT_EQ(a.FreeStack[s].get(), &a.Entries[s + 1]);
        }
        // Once the ranges are sorted by their start, comparing each one with its predecessor is
        // enough to find an overlap.
        std::sort(used.begin(), used.end());
        for (size_t i = 0; i < used.size(); i++) {
            EXPECT_LE(used[i].second, end);
            if (i > 0) {
                EXPECT_LE(used[i - 1].second, used[i].first) << "blocks overlap";
            }
        }
        // A second set-up keeps everything where it is.
        const uint32_t ring3 = h->Ports[3].pRing.raw();
        // The new memory is elsewhere and far too small for the layout. The call must report
        // success without using it.
        h->pMappableMemory = bench.HostAlloc(4096);
        EXPECT_EQ(QM_KV_InitMappedMemory(h), 1u);
        EXPECT_EQ(h->Ports[3].pRing.raw(), ring3);
    }));
}

TEST(HwChipRingLayout, CommandBlocksStepOverMemoryThatDoesNotMap) {
    ExpectClean(RunBoot([](CoreBench& bench) {
        CoreShim shim(bench);
        Rig rig(bench, ControllerConfig{});
        QM_KV_AdapterHandle* h = rig.handle();
        const uint32_t start = h->pMappableMemory.raw();
        const uint32_t firstBlock = ((start + 1023) & ~1023u) + 8 * 1024;
        const uint32_t bad = firstBlock + 5 * 1024;  // the block of port 0's entry 5
        const uint32_t badRing = firstBlock - 6 * 1024;  // the ring of port 2
        bench.SetHandler(ZD_MSG_MAP_MEM, [&bench, bad, badRing](uint32_t* block) {
            // The normal service answers first, and then just the length in word 6 is changed for
            // the two chosen addresses. The remaining mappings stay as usual.
            bench.DefaultService(block);
            if (block[10] == bad) block[6] = 0;
            if (block[10] == badRing) block[6] = 512;  // not contiguous for a whole ring
        });
        // Marked ready beforehand, so that the disabled state found afterwards must come from the
        // set-up itself.
        h->PortState[2] = QM_DEVICE_READY;
        ASSERT_EQ(QM_KV_InitMappedMemory(h), 1u);
        // The port without a ring is out of use, and stays so even when marked ready.
        EXPECT_EQ(h->Ports[2].RingBusLow, 0u);
        EXPECT_EQ(h->PortState[2], static_cast<uint32_t>(QM_DEVICE_DISABLE));
        // The state alone would now allow a post, so the refusals of both chips' functions must
        // come from the missing ring.
        h->PortState[2] = QM_DEVICE_READY;
        _QM_COMMAND_QUEUE_* entry = &h->Commands[2].Entries[1];
        EXPECT_EQ(QM_HW_KV241_StartDMAIO(h, entry, 2, QM_IOC_READ, 0, 1), 0u);
        EXPECT_EQ(QM_HW_KVSB1_StartDMAIO(h, entry, 2, QM_IOC_READ, 0, 1), 0u);
        EXPECT_EQ(h->Ports[2].ActualQPI, 0u);
        // The unusable block is skipped, not given to the entry. Entry 5 moves up by 1024 bytes,
        // and the later ones with it, so entry 31 lies at 32 KB and not at 31 KB.
        EXPECT_EQ(h->Commands[0].Entries[5].pPrdTable.raw(), bad + 1024);
        EXPECT_EQ(h->Commands[0].Entries[31].pPrdTable.raw(), firstBlock + 32 * 1024);
        // The next port starts after the blocks its predecessor really used.
        EXPECT_EQ(h->Commands[1].Entries[0].pPrdTable.raw(), firstBlock + 33 * 1024);
    }));
}

TEST(HwChipRingLayout, DescriptorsOfBothAddressingModes) {
    ExpectClean(RunBoot([](CoreBench& bench) {
        CoreShim shim(bench);
        Rig rig(bench, ControllerConfig{});
        QM_KV_AdapterHandle* h = rig.handle();
        ASSERT_EQ(QM_KV_InitMappedMemory(h), 1u);
        auto* buf = static_cast<uint8_t*>(bench.HostAlloc(4096));
        struct Case {
            bool lba48;
            uint32_t direction;
            uint64_t sector;
            uint8_t command, control, head;
            uint8_t lba[6];
        };
        // The sector is stored low byte first, and bits 24 to 27 appear a second time in the low
        // half of the device register. 0x0ABCDEF1 gives 0x40 | 0xA = 0x4A, 0x123456789A gives 0x44
        // from its byte 0x34, and 0xBA9876543210 gives 0x46 from its byte 0x76. The opcodes 0xC8
        // and 0xCA are the 28-bit READ DMA and WRITE DMA.
        const Case cases[] = {
            {false, QM_IOC_READ, 0x0ABCDEF1, 0xC8, 3, 0x4A, {0xF1, 0xDE, 0xBC, 0x0A, 0, 0}},
            {false, QM_IOC_WRITE, 0x0ABCDEF1, 0xCA, 1, 0x4A, {0xF1, 0xDE, 0xBC, 0x0A, 0, 0}},
            {true, QM_IOC_READ, 0x123456789Aull, 0x25, 3, 0x44, {0x9A, 0x78, 0x56, 0x34, 0x12, 0}},
            {true, QM_IOC_WRITE, 0xBA9876543210ull, 0x35, 1, 0x46, {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA}},
        };
        uint32_t slot = 0;
        for (const Case& c : cases) {
            h->PortState[2] = QM_DEVICE_READY;
            // This flag alone decides which addressing form the descriptor takes.
            h->PortRecords[2].IoFlags = c.lba48 ? QM_KV_IO_48BIT : 0;
            QM_Ioc* r = MakeRequest(bench, c.direction, c.sector, 8, {{QM_PtrToU32(buf), 4096}}, QM_MEMID_KERNEL_VIRTUAL);
            ASSERT_TRUE(rig.Post(2, r, c.direction, c.sector, 8));
            // The slot number is raised here, after its use, so the index checks at the end of the
            // pass compare against the next free slot: 1 after the first post.
            const uint8_t* d = QM_KV_RingSlot(h, 2, slot++);
            EXPECT_EQ(d[QM_KV_DESC_ATA_COMMAND], c.command);
            EXPECT_EQ(d[QM_KV_DESC_CONTROL], c.control);
            EXPECT_EQ(d[QM_KV_DESC_DEVICE_HEAD], c.head);
            EXPECT_EQ(std::memcmp(d + QM_KV_DESC_LBA, c.lba, 6), 0);
            EXPECT_EQ(U16(d + QM_KV_DESC_SECTOR_COUNT), 8);
            // A command that is not queued leaves this field 0, even though its table has an
            // entry. A queued command with an inline entry keeps the byte count here.
            EXPECT_EQ(U16(d + QM_KV_DESC_PRD_COUNT), 0);
            EXPECT_EQ(rig.Reg(2, QM_KV_REG_QPI), slot);
            EXPECT_EQ(h->Ports[2].ActualQPI, slot);
        }
    }));
}

TEST(HwChipRingLayout, FullRingAndPortsNotReadyRefuseAPost) {
    ExpectClean(RunBoot([](CoreBench& bench) {
        CoreShim shim(bench);
        Rig rig(bench, ControllerConfig{});
        QM_KV_AdapterHandle* h = rig.handle();
        ASSERT_EQ(QM_KV_InitMappedMemory(h), 1u);
        h->PortState[0] = QM_DEVICE_READY;
        auto* buf = static_cast<uint8_t*>(bench.HostAlloc(512));
        // The ring has 32 slots but takes 31 commands. One stays empty, because a full ring would
        // otherwise have equal indexes and look like an empty one.
        for (uint32_t i = 0; i < 31; i++) {
            QM_Ioc* r = MakeRequest(bench, QM_IOC_READ, i, 1, {{QM_PtrToU32(buf), 512}}, QM_MEMID_KERNEL_VIRTUAL);
            ASSERT_TRUE(rig.Post(0, r, QM_IOC_READ, i, 1)) << i;
            // The entries come off the free list from 31 down.
            EXPECT_EQ(U32(QM_KV_RingSlot(h, 0, i) + QM_KV_DESC_TAG0), 31 - i);
        }
        // The 31 posts have used up the free list, so the reserve entry is passed straight to the
        // start function.
        _QM_COMMAND_QUEUE_* reserve = &h->Commands[0].Entries[0];
        // Accepting this would move the index from 31 to 0, the value StartedQPI still has.
        EXPECT_EQ(QM_HW_KV241_StartDMAIO(h, reserve, 0, QM_IOC_READ, 0, 1), 0u);
        EXPECT_EQ(h->Ports[0].ActualQPI, 31u);
        h->Ports[0].StartedQPI = 1;  // one slot completed: room again
        EXPECT_EQ(QM_HW_KV241_StartDMAIO(h, reserve, 0, QM_IOC_READ, 0, 1), 1u);
        // Index 31 is followed by 0, in the driver's copy and in the chip's register alike.
        EXPECT_EQ(h->Ports[0].ActualQPI, 0u);
        EXPECT_EQ(rig.Reg(0, QM_KV_REG_QPI), 0u);
        // Programmed I/O is accepted on a paused port, but posting to the ring is not.
        for (uint32_t state : {QM_DEVICE_DISABLE, QM_DEVICE_PAUSED, QM_DEVICE_RESET_PENDING}) {
            h->PortState[1] = state;
            EXPECT_EQ(QM_HW_KV241_StartDMAIO(h, reserve, 1, QM_IOC_READ, 0, 1), 0u);
            EXPECT_EQ(QM_HW_KVSB1_StartDMAIO(h, reserve, 1, QM_IOC_READ, 0, 1), 0u);
        }
        EXPECT_EQ(h->Ports[1].ActualQPI, 0u);
    }));
}

// ---- interrupt processing ----------------------------------------------------------------------------

TEST(HwChipInterrupt, CompletionsFollowTheRingAcrossItsWrap) {
    ScratchDir dir;
    ExpectClean(RunBoot([&](CoreBench& bench) {
        CoreShim shim(bench);
        Rig rig(bench, ControllerConfig{});
        rig.PlugReady(0, Disk(dir, "a.img"));
        rig.StartEngine(0);
        QM_KV_AdapterHandle* h = rig.handle();
        auto* buf = static_cast<uint8_t*>(bench.HostAlloc(512));
        // Returns the blocks in the order they were posted, which is the order their completions
        // are compared with. All of the reads share one buffer, since the data does not matter
        // here.
        auto post = [&](uint32_t n) {
            std::vector<QM_Ioc*> blocks;
            for (uint32_t i = 0; i < n; i++) {
                QM_Ioc* r = MakeRequest(bench, QM_IOC_READ, i, 1, {{QM_PtrToU32(buf), 512}}, QM_MEMID_KERNEL_VIRTUAL);
                EXPECT_TRUE(rig.Post(0, r, QM_IOC_READ, i, 1));
                blocks.push_back(r);
            }
            return blocks;
        };
        // 30 commands bring the index close to the end of the 32 slots, so that the next four
        // cross it.
        post(30);
        ASSERT_TRUE(rig.WaitQci(0, 30));
        QM_HW_KV241_ProcessInterrupt(rig.area());
        ASSERT_EQ(CoreShim::Completions().size(), 30u);
        // Only 31 entries can be handed out. 30 are in use, and four more posts need the earlier
        // ones back.
        rig.Reclaim(0);
        CoreShim::Completions().clear();

        const std::vector<QM_Ioc*> blocks = post(4);  // slots 30, 31, 0, 1
        // 30 + 4 = 34, which is 2 after the wrap at 32. The interrupt processing then has to walk
        // slots 30, 31, 0 and 1, where the target index is smaller than the starting one.
        ASSERT_TRUE(rig.WaitQci(0, 2));
        QM_HW_KV241_ProcessInterrupt(rig.area());
        ASSERT_EQ(CoreShim::Completions().size(), 4u);
        for (size_t i = 0; i < 4; i++) {
            EXPECT_EQ(CoreShim::Completions()[i].block, blocks[i]) << i;
            EXPECT_EQ(CoreShim::Completions()[i].ok, 1u);
        }
        // The driver's completed index must wrap in the same way as the chip's.
        EXPECT_EQ(h->Ports[0].StartedQPI, 2u);
        for (uint32_t slot : {30u, 31u, 0u, 1u}) EXPECT_TRUE(AllBytes(QM_KV_RingSlot(h, 0, slot), 32, 0xFF));
    }));
}

TEST(HwChipInterrupt, Za0241FailsTheCommandJustBeforeQci) {
    ScratchDir dir;
    ExpectClean(RunBoot([&](CoreBench& bench) {
        CoreShim shim(bench);
        Rig rig(bench, ControllerConfig{});
        sim::hw::Drive* drive = rig.PlugReady(0, Disk(dir, "a.img"));
        // The fault lies on sector 77, which the second of the two reads asks for.
        drive->InjectMediaError(77, 1, sim::hw::MediaFault::kRead, true);
        rig.StartEngine(0);
        auto* buf = static_cast<uint8_t*>(bench.HostAlloc(512));
        QM_Ioc* good = MakeRequest(bench, QM_IOC_READ, 10, 1, {{QM_PtrToU32(buf), 512}}, QM_MEMID_KERNEL_VIRTUAL);
        QM_Ioc* bad = MakeRequest(bench, QM_IOC_READ, 77, 1, {{QM_PtrToU32(buf), 512}}, QM_MEMID_KERNEL_VIRTUAL);
        ASSERT_TRUE(rig.Post(0, good, QM_IOC_READ, 10, 1));
        ASSERT_TRUE(rig.Post(0, bad, QM_IOC_READ, 77, 1));
        ASSERT_TRUE(rig.WaitQci(0, 2));  // the chip steps past the failed descriptor
        // The error is a flag for the port and does not name the command. Since this chip has
        // already stepped past the failed descriptor, the processing has to pick the slot before
        // the index: 2 - 1 = 1.
        ASSERT_TRUE(rig.Reg(0, QM_KV_REG_QSR) & QM_KV_QSR_ERROR);
        QM_HW_KV241_ProcessInterrupt(rig.area());
        const std::vector<Completion>& c = CoreShim::Completions();
        // One pass must deliver both results in ring order, the good command as done and the other
        // as failed.
        ASSERT_EQ(c.size(), 2u);
        EXPECT_EQ(c[0].block, good);
        EXPECT_EQ(c[0].ok, 1u);
        EXPECT_EQ(c[1].block, bad);
        EXPECT_EQ(c[1].ok, 0u);
        EXPECT_EQ(rig.Reg(0, QM_KV_REG_QSR) & QM_KV_QSR_CAUSES, 0u);  // written back
    }));
}

TEST(HwChipInterrupt, Vr6600FailsTheCommandAtQciOnlyWhenNothingIsBeforeIt) {
    ScratchDir dir;
    ExpectClean(RunBoot([&](CoreBench& bench) {
        CoreShim shim(bench);
        Rig rig(bench, Vr());
        QM_KV_AdapterHandle* h = rig.handle();
        auto* buf = static_cast<uint8_t*>(bench.HostAlloc(512));
        // Both ports get the same bad sector. They differ in what is posted: port 0 has a good
        // command ahead of the failing one, port 1 has none.
        for (uint32_t port : {0u, 1u}) {
            sim::hw::Drive* drive = rig.PlugReady(port, Disk(dir, "d" + std::to_string(port)));
            drive->InjectMediaError(77, 1, sim::hw::MediaFault::kRead, true);
            rig.StartEngine(port);
        }
        // Port 0: a good command, then a failing one.
        QM_Ioc* good = MakeRequest(bench, QM_IOC_READ, 10, 1, {{QM_PtrToU32(buf), 512}}, QM_MEMID_KERNEL_VIRTUAL);
        QM_Ioc* bad = MakeRequest(bench, QM_IOC_READ, 77, 1, {{QM_PtrToU32(buf), 512}}, QM_MEMID_KERNEL_VIRTUAL);
        ASSERT_TRUE(rig.Post(0, good, QM_IOC_READ, 10, 1));
        ASSERT_TRUE(rig.Post(0, bad, QM_IOC_READ, 77, 1));
        ASSERT_TRUE(rig.WaitQsr(0, QM_KV_QSR_ERROR));
        EXPECT_EQ(rig.Reg(0, QM_KV_REG_QCI), 1u);  // the chip stays on the failed descriptor
        QM_HW_KVSB1_ProcessInterrupt(rig.area());
        // With a finished command ahead of the failed one, this pass reports the good one and no
        // failure yet.
        ASSERT_EQ(CoreShim::Completions().size(), 1u);
        EXPECT_EQ(CoreShim::Completions()[0].block, good);
        EXPECT_EQ(CoreShim::Completions()[0].ok, 1u);
        // The completed index stops at the failed slot, which leaves its command outstanding.
        EXPECT_EQ(h->Ports[0].StartedQPI, 1u);

        // Port 1: the failing command alone fails at once.
        CoreShim::Completions().clear();
        ASSERT_TRUE(rig.Post(1, bad, QM_IOC_READ, 77, 1));
        // The chip's index has not moved from slot 0, so the driver finds no completed slot and
        // has to tie the error to the command at the index.
        ASSERT_TRUE(rig.WaitQsr(1, QM_KV_QSR_ERROR));
        QM_HW_KVSB1_ProcessInterrupt(rig.area());
        ASSERT_EQ(CoreShim::Completions().size(), 1u);
        EXPECT_EQ(CoreShim::Completions()[0].port, 1u);
        EXPECT_EQ(CoreShim::Completions()[0].ok, 0u);
    }));
}

TEST(HwChipInterrupt, Vr6600SkipsSlotsItsDriverCleared) {
    ScratchDir dir;
    ExpectClean(RunBoot([&](CoreBench& bench) {
        CoreShim shim(bench);
        Rig rig(bench, Vr());
        rig.PlugReady(2, Disk(dir, "a.img"));
        rig.StartEngine(2);
        QM_KV_AdapterHandle* h = rig.handle();
        auto* buf = static_cast<uint8_t*>(bench.HostAlloc(512));
        QM_Ioc* a = MakeRequest(bench, QM_IOC_READ, 1, 1, {{QM_PtrToU32(buf), 512}}, QM_MEMID_KERNEL_VIRTUAL);
        QM_Ioc* b = MakeRequest(bench, QM_IOC_READ, 2, 1, {{QM_PtrToU32(buf), 512}}, QM_MEMID_KERNEL_VIRTUAL);
        ASSERT_TRUE(rig.Post(2, a, QM_IOC_READ, 1, 1));
        ASSERT_TRUE(rig.Post(2, b, QM_IOC_READ, 2, 1));
        // The chip must have run both commands before slot 0 is wiped, or it would read the wiped
        // descriptor itself.
        ASSERT_TRUE(rig.WaitQci(2, 2));
        // Slot 0 was taken out (as a timed-out command is): only slot 1 completes.
        std::memset(QM_KV_RingSlot(h, 2, 0), 0xFF, 32);
        QM_HW_KVSB1_ProcessInterrupt(rig.area());
        ASSERT_EQ(CoreShim::Completions().size(), 1u);
        EXPECT_EQ(CoreShim::Completions()[0].block, b);
        // The cleared slot gives no completion but is still stepped over. The index would
        // otherwise stay at 0 and slot 1 would not be reached.
        EXPECT_EQ(h->Ports[2].StartedQPI, 2u);
    }));
}

TEST(HwChipInterrupt, UnplugPlugAndReplugOfAPort) {
    ScratchDir dir;
    ExpectClean(RunBoot([&](CoreBench& bench) {
        CoreShim shim(bench);
        Rig rig(bench, ControllerConfig{});
        // The two tests that look at messages to the core call Register before they start.
        rig.Register(0x1234);
        QM_KV_AdapterHandle* h = rig.handle();
        // A known tick makes the two times stored at plug-in predictable.
        h->TickCount = 42;
        rig.PlugReady(4, Disk(dir, "a.img"));
        rig.PlugReady(5, Disk(dir, "b.img"));

        // Pulled out while ready: the port goes out of use and the core hears of it.
        rig.model().Unplug(4);
        ASSERT_TRUE(rig.WaitQsr(4, QM_KV_QSR_PHY_CHANGE));
        QM_HW_KV241_ProcessInterrupt(rig.area());
        EXPECT_EQ(h->PortState[4], static_cast<uint32_t>(QM_DEVICE_DISABLE));
        EXPECT_EQ(h->Ports[4].PortFlags & QM_KV_PF_DEVICE_PRESENT, 0u);
        // The message list is not cleared in this test, so each step checks the new total as well
        // as the new entry.
        ASSERT_EQ(CoreShim::Messages().size(), 1u);
        EXPECT_EQ(CoreShim::Messages()[0].id, 1043u);
        EXPECT_EQ(CoreShim::Messages()[0].p1, 0u);
        EXPECT_EQ(CoreShim::Messages()[0].p2, 4u);

        // Plugged into the empty port: connected, waiting for its spin-up.
        rig.model().Plug(4, std::make_unique<sim::hw::Drive>(Disk(dir, "c.img")));
        ASSERT_TRUE(rig.WaitQsr(4, QM_KV_QSR_PHY_CHANGE));
        QM_HW_KV241_ProcessInterrupt(rig.area());
        EXPECT_EQ(h->PortState[4], static_cast<uint32_t>(QM_DEVICE_CONNECTED));
        EXPECT_EQ(h->Ports[4].PlugTick, 42u);
        // The reset time is set 200 ticks after the plug-in: 42 + 200 = 242.
        EXPECT_EQ(h->Ports[4].ResetTick, 242u);
        EXPECT_NE(h->Ports[4].PortFlags & QM_KV_PF_DEVICE_PRESENT, 0u);
        ASSERT_EQ(CoreShim::Messages().size(), 2u);
        EXPECT_EQ(CoreShim::Messages()[1].id, 1057u);
        EXPECT_EQ(CoreShim::Messages()[1].p2, 4u);

        // Swapped before the event was seen: the ready port must be reset.
        rig.model().Unplug(5);
        rig.model().Plug(5, std::make_unique<sim::hw::Drive>(Disk(dir, "d.img")));
        // Lets time pass so that both changes take effect in the model before the driver looks. It
        // then sees one change event on a port that has a drive again.
        bench.AdvanceTo(bench.Now() + 5 * zd::test::kBenchMilli);
        QM_HW_KV241_ProcessInterrupt(rig.area());
        EXPECT_EQ(h->PortState[5], static_cast<uint32_t>(QM_DEVICE_RESET_PENDING));
        // The swap is not reported to the core at this point, so the count stays at the two
        // messages from port 4.
        EXPECT_EQ(CoreShim::Messages().size(), 2u);
    }));
}

TEST(HwChipInterrupt, ControllerGoneFromTheBusGivesUpEveryPort) {
    ScratchDir dir;
    ExpectClean(RunBoot([&](CoreBench& bench) {
        CoreShim shim(bench);
        Rig rig(bench, ControllerConfig{});
        rig.Register(0x99);
        rig.PlugReady(1, Disk(dir, "a.img"));
        QM_KV_AdapterHandle* h = rig.handle();
        rig.model().Vanish();
        QM_HW_KV241_ProcessInterrupt(rig.area());
        // One port had a drive, but the state of each port up to PortCount must be 0, the empty
        // ones included.
        for (uint32_t p = 0; p < h->PortCount; p++) EXPECT_EQ(h->PortState[p], 0u) << p;
        // The core gets one message per port, in port order, with the port number in p2.
        ASSERT_EQ(CoreShim::Messages().size(), h->PortCount);
        for (uint32_t p = 0; p < h->PortCount; p++) {
            EXPECT_EQ(CoreShim::Messages()[p].id, 1059u);
            EXPECT_EQ(CoreShim::Messages()[p].p2, p);
        }
    }));
}

// ---- VR6600 queuing --------------------------------------------------------------------------------------

TEST(HwChipNcq, QueuedReadCarriesItsFirstPrdEntryInTheDescriptor) {
    ScratchDir dir;
    ExpectClean(RunBoot([&](CoreBench& bench) {
        CoreShim shim(bench);
        Rig rig(bench, Vr());
        rig.PlugReady(3, Disk(dir, "a.img"));
        rig.StartEngine(3);
        QM_KV_AdapterHandle* h = rig.handle();
        auto* data = static_cast<uint8_t*>(bench.HostAlloc(4096));
        FillPattern(data, 4096, 5);
        uint32_t done = 0;
        // The test data goes to the disk by programmed I/O, before queuing is switched on, so the
        // ring log holds just the queued read.
        ASSERT_EQ(QM_HW_KV_StartPIO(h, 3, QM_IOC_WRITE, data, 300, 0, 8, &done), 1u);

        h->PortRecords[3].IoFlags = QM_KV_IO_48BIT | QM_KV_IO_NCQ | QM_KV_IO_FPDMA;
        auto* in = static_cast<uint8_t*>(bench.HostAlloc(4096));
        QM_Ioc* r = MakeRequest(bench, QM_IOC_READ, 300, 8, {{QM_PtrToU32(in), 4096}}, QM_MEMID_KERNEL_VIRTUAL);
        ASSERT_TRUE(rig.Post(3, r, QM_IOC_READ, 300, 8));
        const _QM_COMMAND_QUEUE_* e = EntryOf(h, 3, r);
        ASSERT_EQ(e->PrdCount, 1);
        const uint8_t* d = QM_KV_RingSlot(h, 3, 0);
        const uint64_t bus = bench.PhysicalAddressOf(in);
        // A queued read adds bit 2 to the 3 of a plain read, giving 7.
        EXPECT_EQ(d[QM_KV_DESC_CONTROL], 0x07);
        // 0x60 and 0x61 are the ATA opcodes READ FPDMA QUEUED and WRITE FPDMA QUEUED.
        EXPECT_EQ(d[QM_KV_DESC_ATA_COMMAND], 0x60);
        EXPECT_EQ(U16(d + QM_KV_DESC_TAG1), e->Index);
        // With a single entry, the descriptor itself carries it. Address bits 32 to 46 go in the
        // first tag field, with the last-entry mark in bit 15, which is why the entry's index has
        // to move to the second field.
        EXPECT_EQ(U16(d + QM_KV_DESC_TAG0), 0x8000 | ((bus >> 32) & 0x7FFF));
        EXPECT_EQ(U32(d + QM_KV_DESC_HOST_BUF_LOW), static_cast<uint32_t>(bus));
        EXPECT_EQ(U16(d + QM_KV_DESC_PRD_COUNT), 4096);
        // There is no further table to point to here, so the field repeats the low bus address
        // with bit 0 set.
        EXPECT_EQ(U32(d + QM_KV_DESC_PRD_LOW), static_cast<uint32_t>(bus) | 1);
        EXPECT_EQ(U16(d + QM_KV_DESC_FEATURES), 0);
        // The tag is the ring slot, not the entry's index: slot 0 sets bit 0. It is held until the
        // completion, which clears it.
        EXPECT_EQ(h->ActiveTags[3], 1u);
        EXPECT_EQ(QM_HW_KVSB1_fpdma_count[3], 1u);

        ASSERT_TRUE(rig.WaitQci(3, 1));
        QM_HW_KVSB1_ProcessInterrupt(rig.area());
        ASSERT_EQ(CoreShim::Completions().size(), 1u);
        EXPECT_EQ(CoreShim::Completions()[0].ok, 1u);
        EXPECT_EQ(h->ActiveTags[3], 0u);
        EXPECT_EQ(h->Ports[3].StartedQPI, 1u);
        EXPECT_EQ(std::memcmp(in, data, 4096), 0);
        const std::vector<CommandRecord> log = RingCommands(rig.model(), 3);
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].command, 0x60);
        EXPECT_EQ(log[0].lba, 300u);
        EXPECT_EQ(log[0].count, 8u);
    }));
}

TEST(HwChipNcq, MultiEntryTableIsShiftedAndBusyTagsRefused) {
    ExpectClean(RunBoot([](CoreBench& bench) {
        CoreShim shim(bench);
        Rig rig(bench, Vr());
        QM_KV_AdapterHandle* h = rig.handle();
        ASSERT_EQ(QM_KV_InitMappedMemory(h), 1u);
        // Contiguity ends at every page, so a 3-page buffer takes three entries.
        bench.SetHandler(ZD_MSG_MAP_MEM, [&bench](uint32_t* block) {
            const uint32_t address = block[10];
            bench.DefaultService(block);
            // Shortens the answer to the end of the page. The address was read before the service
            // ran, so the result does not depend on what the service leaves in the block.
            block[6] = std::min<uint32_t>(block[6], 4096 - address % 4096);
        });
        h->PortState[0] = QM_DEVICE_READY;
        h->PortRecords[0].IoFlags = QM_KV_IO_48BIT | QM_KV_IO_NCQ | QM_KV_IO_FPDMA;
        // Four pages are allocated because rounding up to a page boundary can cost up to 4095
        // bytes, and three whole pages must remain.
        auto* buf = static_cast<uint8_t*>(bench.HostAlloc(4 * 4096));
        auto* page = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(buf) + 4095) & ~uintptr_t(4095));
        QM_Ioc* w = MakeRequest(bench, QM_IOC_WRITE, 9, 24, {{QM_PtrToU32(page), 3 * 4096}}, QM_MEMID_KERNEL_VIRTUAL);
        QM_KV_CommandArea& a = h->Commands[0];
        // Looks at the entry on top of the free stack before the post takes it, so that its table
        // can be checked afterwards.
        _QM_COMMAND_QUEUE_* e = a.FreeStack[a.FreeCount - 1];
        ASSERT_TRUE(rig.Post(0, w, QM_IOC_WRITE, 9, 24));
        ASSERT_EQ(e->PrdCount, 3);
        const uint8_t* d = QM_KV_RingSlot(h, 0, 0);
        const uint64_t bus = bench.PhysicalAddressOf(page);
        EXPECT_EQ(d[QM_KV_DESC_CONTROL], 0x05);
        // A queued write has bit 2 added to the 1 of a plain write, which gives 5.
        EXPECT_EQ(d[QM_KV_DESC_ATA_COMMAND], 0x61);
        EXPECT_EQ(U32(d + QM_KV_DESC_HOST_BUF_LOW), static_cast<uint32_t>(bus));
        EXPECT_EQ(U16(d + QM_KV_DESC_TAG0), (bus >> 32) & 0x7FFF);  // not the last entry
        // Unlike the single-entry case, this field now points to the table, which holds the
        // entries after the first.
        EXPECT_EQ(U32(d + QM_KV_DESC_PRD_LOW), e->PrdBusLow);
        const uint8_t* t = e->pPrdTable;
        // The first page moved into the descriptor, so the table starts with the second page at
        // offset 0 and has the third at offset 8.
        EXPECT_EQ(U32(t), static_cast<uint32_t>(bus + 4096));
        EXPECT_EQ(U32(t + 8), static_cast<uint32_t>(bus + 8192));
        // Offset 14 is the high half word of the entry at offset 8. The last mark must have moved
        // down with its entry.
        EXPECT_NE(U16(t + 14) & 0x8000, 0);
        // The position that became free at the end is zeroed, so the last entry does not appear
        // twice.
        EXPECT_TRUE(AllBytes(t + 16, 8, 0));

        // The next slot's tag is already held: the post is refused and nothing moves.
        h->ActiveTags[0] |= 1u << 1;
        QM_Ioc* r = MakeRequest(bench, QM_IOC_READ, 9, 8, {{QM_PtrToU32(page), 4096}}, QM_MEMID_KERNEL_VIRTUAL);
        EXPECT_FALSE(rig.Post(0, r, QM_IOC_READ, 9, 8));
        EXPECT_EQ(h->Ports[0].ActualQPI, 1u);
        // The count still shows the first write alone. A refused post must undo or avoid any
        // change to it.
        EXPECT_EQ(QM_HW_KVSB1_fpdma_count[0], 1u);
    }));
}

TEST(HwChipNcq, QueueDepthIsProgrammedOnlyForFirstPartyDma) {
    ExpectClean(RunBoot([](CoreBench& bench) {
        CoreShim shim(bench);
        Rig rig(bench, Vr());
        QM_KV_AdapterHandle* h = rig.handle();
        h->PortRecords[1].QueueDepth = 31;
        struct Case {
            uint32_t flags, depth;
        };
        // Flags 0x04 and 0x08 must both be set, and 0x10 clear, for the depth to be written, while
        // 0x01 has no influence. The order matters too: 0x1C follows 0x0C, so the register must go
        // back from 31 to 0 and not merely be left alone.
        for (const Case c : {Case{0x0C, 31}, Case{0x1C, 0}, Case{0x04, 0}, Case{0x0D, 31}, Case{0x08, 0}}) {
            h->PortRecords[1].IoFlags = c.flags;
            QM_HW_KVSB1_NCQsetup(h, 1);
            EXPECT_EQ(rig.Reg(1, QM_KV_REG_NCQ_DEPTH), c.depth) << std::hex << c.flags;
        }
    }));
}

}  // namespace
}  // namespace hwchip
