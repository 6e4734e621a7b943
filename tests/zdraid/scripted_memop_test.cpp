// List operations the core hands the driver's worker (message 1009, answered by message 11):
// moves, exclusive-or and compare over physical pages (low and high memory) and virtual
// memory, against a byte model of the lists; a seeded soak of random lists.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "qm_globalstatuscodes.h"
#include "qm_types.h"
#include "scripted_fixture.h"
#include "zd/shadow.h"

namespace zd::test {
namespace {

// The memory id says how the addresses of a list are to be read: physical addresses under
// kPhysical, kernel virtual addresses under kVirtual.
constexpr uint16_t kPhysical = 0x2200;
constexpr uint16_t kVirtual = 0x1000;
constexpr uint32_t kPage = 4096;

// A piece of memory a list element names: part of a page, or of a vmalloc area.
struct Segment {
    // A page that is not null makes the segment physical, and the helpers then ignore `virt`. With
    // a null page they use `virt` as it stands and ignore `offset`, so a virtual start must
    // already be part of the pointer.
    void* page = nullptr;     // physical elements
    uint8_t* virt = nullptr;  // virtual elements
    uint32_t offset = 0;      // in the page
    uint32_t length = 0;
};

// Pages, areas and kernel records of one test; everything is made and read in kernel context.
class ListRig {
public:
    // The rig keeps ownership; the pointer is good until Release.
    void* Page(bool high) {
        pages_.push_back(driver::AllocPage(high));
        return pages_.back();
    }
    uint8_t* Area(uint32_t bytes) {
        areas_.push_back(static_cast<uint8_t*>(driver::VirtualAlloc(bytes)));
        return areas_.back();
    }
    // Hands out raw kernel memory and runs no constructor. Build counts MemAddrCount up from what
    // it finds and leaves the last node's pMoreAddr alone, so it depends on these records starting
    // as zero bytes.
    template <typename T>
    T* Record(size_t count = 1) {
        records_.push_back(driver::KernelAlloc(sizeof(T) * count));
        return static_cast<T*>(records_.back());
    }

    // The core's form of a list: nodes of up to 17 elements, one memory id.
    QM_AddrList* Build(const std::vector<Segment>& segs) {
        // A new node is started at every seventeenth element and linked behind the last one. Forty
        // segments give nodes of 17, 17 and 6 elements; an empty vector gives a null list.
        QM_AddrList* head = nullptr;
        QM_AddrList* last = nullptr;
        for (size_t i = 0; i < segs.size(); i++) {
            if (i % QM_ADDR_LIST_ELEMENTS == 0) {
                QM_AddrList* node = Record<QM_AddrList>();
                // Every node takes its memory id from the first segment, so a list must be wholly
                // physical or wholly virtual. High and low pages may be mixed, since both are
                // physical.
                node->MemoryId = segs[0].page != nullptr ? kPhysical : kVirtual;
                if (last != nullptr) last->pMoreAddr = node;
                else head = node;
                last = node;
            }
            QM_AddrElement& e = last->pAddr[last->MemAddrCount++];
            // The same field carries either kind of address. For a page the offset is added here;
            // for virtual memory the pointer already includes it.
            e.PhysicalAddr = segs[i].page != nullptr ? driver::PagePhysical(segs[i].page) + segs[i].offset
                                                     : reinterpret_cast<uintptr_t>(segs[i].virt);
            e.Size = segs[i].length;
        }
        return head;
    }

    // `data` must hold at least s.length bytes. Callers that spread one buffer over several
    // segments advance the pointer themselves.
    static void Write(const Segment& s, const uint8_t* data) {
        if (s.page != nullptr) driver::PageWrite(s.page, s.offset, data, s.length);
        else std::memcpy(s.virt, data, s.length);
    }
    // The list's bytes in order.
    static std::vector<uint8_t> Read(const std::vector<Segment>& segs) {
        std::vector<uint8_t> out;
        for (const Segment& s : segs) {
            // The old size is taken before the vector grows, because it is where this segment's
            // bytes begin.
            const size_t at = out.size();
            out.resize(at + s.length);
            if (s.page != nullptr) driver::PageRead(s.page, s.offset, out.data() + at, s.length);
            else std::memcpy(out.data() + at, s.virt, s.length);
        }
        return out;
    }
    // Segments are written in order, so where two overlap the later one wins. Tests that need the
    // exact contents read the list back after filling it.
    static void Fill(const std::vector<Segment>& segs, Random& rng) {
        for (const Segment& s : segs) {
            std::vector<uint8_t> b(s.length);
            for (uint8_t& x : b) x = static_cast<uint8_t>(rng.Next());
            Write(s, b.data());
        }
    }
    // Byte position of (element, offset) in the list's stream.
    static size_t Position(const std::vector<Segment>& segs, uint32_t element, uint32_t offset) {
        // Adds up the lengths before the element. With pieces of 700 and 1001 bytes, element 1 at
        // offset 5 is byte 705 of the stream.
        size_t at = 0;
        for (uint32_t i = 0; i < element; i++) at += segs[i].length;
        return at + offset;
    }

    // Not a destructor, because the memory must be given back in kernel context and before the
    // module is unloaded. Lists made by Build are freed here too, as their nodes are records.
    // Clearing the vectors makes a second call harmless.
    void Release() {
        for (void* p : pages_) driver::FreePage(p);
        for (uint8_t* a : areas_) driver::VirtualFree(a);
        for (void* r : records_) driver::KernelFree(r);
        pages_.clear();
        areas_.clear();
        records_.clear();
    }

private:
    std::vector<void*> pages_;
    std::vector<uint8_t*> areas_;
    std::vector<void*> records_;
};

// Sends the record from inside the core and waits for its message 11; the status it carried.
uint32_t RunListOp(ScriptedCore& core, zd_mem_op_s* record, uint64_t context) {
    // The context is set here, after the caller has cleared and filled the record. Callers pass a
    // new value each time, so an answer to an earlier operation cannot be taken for this one.
    record->context = context;
    const size_t before = core.mem_ops_done().size();
    // The operation is only handed over at the next tick, from inside the core; the worker does it
    // later. The record, its command and its lists must therefore stay allocated until the answer
    // arrives.
    core.AtNextTick([&core, record] { core.MemOp(record); });
    // Waits for the count of answers to grow, for at most ten simulated seconds.
    EXPECT_EQ(sim::RunUntil([&] { return core.mem_ops_done().size() > before; }, 10 * sim::kSecond),
              sim::RunResult::kDone);
    // No answer, or more than one, gives a value that none of the tests expects as a status. It
    // also keeps back() from being read when the vector is empty.
    if (core.mem_ops_done().size() != before + 1) return 0xDEAD;
    EXPECT_EQ(core.mem_ops_done().back().context, context);
    EXPECT_EQ(core.mem_ops_done().back().status, record->status) << "message 11 carries the record's status";
    return core.mem_ops_done().back().status;
}

// A record, its command, and two one-element lists of 1024 bytes: a low page (a) and a vmalloc
// area (b).  Made in kernel context.
struct MoveRecord {
    // The rig owns all the memory made here. This object holds plain pointers, which are dead once
    // the rig is released.
    explicit MoveRecord(ListRig& rig) {
        op = rig.Record<zd_mem_op_s>();
        cmd = rig.Record<QM_MidCommands>();
        a = {{rig.Page(false), nullptr, 0, 1024}};
        b = {{nullptr, rig.Area(4096), 0, 1024}};
        la = rig.Build(a);
        lb = rig.Build(b);
    }
    // The record as a move of `sectors` from `src` to `dst`.
    void Move(QM_AddrList* dst, QM_AddrList* src, uint32_t sectors) {
        // Wipes what the last operation left, its status and context included, so the same record
        // can be used again and again.
        std::memset(op, 0, sizeof(*op));
        op->opcode = ZD_MEM_MOVE_LIST;
        op->command = cmd;
        // Clearing the command leaves the start elements and offsets at zero, so the move runs
        // from the first byte of both lists.
        cmd->QM_MemMoveList = {};
        cmd->QM_MemMoveList.pDstList = dst;
        cmd->QM_MemMoveList.pSrcList = src;
        // Sectors are 512 bytes: 2 sectors fill the 1024-byte lists exactly, and 3 ask for more
        // than they hold.
        cmd->QM_MemMoveList.SectorCount = sectors;
    }
    zd_mem_op_s* op = nullptr;
    QM_MidCommands* cmd = nullptr;
    std::vector<Segment> a, b;
    QM_AddrList* la = nullptr;
    QM_AddrList* lb = nullptr;
};

TEST_F(ScriptedTest, ExclusiveOrAndCompareOfSeventeenHighMemorySourcesAtOddOffsets) {
    Boot([this](ScriptedCore& core) {
        ASSERT_EQ(sim::LoadModule("zdraid"), 0);
        ListRig rig;
        Random rng(17);
        // The operation covers bytes 3 to 1026 of every list: a start that is not aligned, then 2
        // * 512 bytes.
        constexpr uint32_t kSources = 17, kStart = 3, kSectors = 2, kBytes = kSectors * 512;
        std::vector<std::vector<Segment>> src(kSources);
        std::vector<Segment> dst;
        zd_mem_op_s* op = nullptr;
        QM_MidCommands* cmd = nullptr;
        ptr32<QM_AddrList>* array = nullptr;
        InKernel([&] {
            for (uint32_t i = 0; i < kSources; i++) {
                // Two pieces each, at odd places in two high pages.
                src[i].push_back({rig.Page(true), nullptr, 2 * i + 1, 700});
                // For source 0 this piece starts at 3095 and ends exactly at the end of its page;
                // for source 16 it covers 3063 to 4063. The sources change pages at byte 700 of
                // their streams.
                src[i].push_back({rig.Page(true), nullptr, 4096 - 1001 - 2 * i, 1001});
                ListRig::Fill(src[i], rng);
            }
            // The destination changes pages at byte 600, the sources at 700. The range therefore
            // falls into runs of 597, 100 and 327 bytes, together 1024, and the driver cannot walk
            // both sides in step page by page.
            dst = {{rig.Page(true), nullptr, 4095 - 600, 600}, {rig.Page(false), nullptr, 11, 900}};
            ListRig::Fill(dst, rng);
            op = rig.Record<zd_mem_op_s>();
            cmd = rig.Record<QM_MidCommands>();
            array = rig.Record<ptr32<QM_AddrList>>(kSources);
            // The source lists are built once and used by every operation below; the arrays name
            // them by 32-bit pointers.
            for (uint32_t i = 0; i < kSources; i++) array[i] = rig.Build(src[i]);
        });
        // Works out the range byte by byte. With `set` it starts from zeros, otherwise from the
        // old destination bytes, and then folds in all 17 sources.
        auto reference = [&](bool set, std::vector<uint8_t> old) {
            std::vector<uint8_t> out = set ? std::vector<uint8_t>(kBytes, 0)
                                           : std::vector<uint8_t>(old.begin() + kStart, old.begin() + kStart + kBytes);
            for (const auto& s : src) {
                std::vector<uint8_t> b;
                InKernel([&] { b = ListRig::Read(s); });
                for (uint32_t k = 0; k < kBytes; k++) out[k] ^= b[kStart + k];
            }
            return out;
        };
        auto xor_op = [&](uint32_t flags, uint32_t count) {
            std::memset(op, 0, sizeof(*op));
            op->opcode = ZD_MEM_XOR_LIST;
            op->command = cmd;
            QM_MemXorListCommand& x = cmd->QM_MemXorList;
            // The destination list is built afresh for every operation. Building allocates kernel
            // memory, hence the kernel context.
            InKernel([&] { x.pDstList = rig.Build(dst); });
            x.OffsetStart = kStart;
            x.pSrcListArray = array;
            x.SourceArrayCount = count;
            x.SectorCount = kSectors;
            x.Flags = flags;
        };
        // In the last row the parity of random sources is not zero, so the status reports it. The
        // destination must hold the result all the same, as the checks in the loop are the same
        // for each row.
        const struct {
            uint32_t flags;
            uint32_t status;
        } cases[] = {
            {QM_XOR_SET_DESTINATION, QM_STS_SUCCESS},
            {0, QM_STS_SUCCESS},
            {QM_XOR_SET_DESTINATION | QM_XOR_CHECK_ZERO, QM_STS_XOR_RESULT_NOT_ZERO},
        };
        // The value needs more than 32 bits, so a context cut to 32 bits on its way through the
        // driver would be noticed.
        uint64_t context = 0x1000000001ull;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.flags);
            std::vector<uint8_t> before;
            InKernel([&] { before = ListRig::Read(dst); });
            // Worked out before the operation runs, because without the set flag the result
            // depends on the old destination.
            const std::vector<uint8_t> expected = reference(c.flags & QM_XOR_SET_DESTINATION, before);
            xor_op(c.flags, kSources);
            EXPECT_EQ(RunListOp(core, op, context++), c.status);
            std::vector<uint8_t> after;
            InKernel([&] { after = ListRig::Read(dst); });
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), after.begin() + kStart));
            EXPECT_TRUE(std::equal(before.begin(), before.begin() + kStart, after.begin())) << "before the start";
            // The destination holds 1500 bytes, so bytes 1027 to 1499 must be as they were, along
            // with the first three checked above.
            EXPECT_TRUE(std::equal(before.begin() + kStart + kBytes, before.end(), after.begin() + kStart + kBytes))
                << "past the count";
        }
        // Parity over a source and its copy checks zero.
        InKernel([&] {
            // Both sources are made of pieces of 700 and 1001 bytes, so one stream fits the other.
            // Any byte xored with its copy is zero.
            std::vector<uint8_t> b = ListRig::Read(src[0]);
            size_t at = 0;
            for (const Segment& s : src[1]) {
                ListRig::Write(s, b.data() + at);
                at += s.length;
            }
        });
        // The count of 2 limits the operation to the first two entries of the array, the source
        // and its copy.
        xor_op(QM_XOR_SET_DESTINATION | QM_XOR_CHECK_ZERO, 2);
        EXPECT_EQ(RunListOp(core, op, context++), QM_STS_SUCCESS);

        // Compare: src[0] and src[1] now hold the same bytes, src[2] differs.
        auto compare = [&](uint32_t count) {
            // There is no destination: the lists in the array are compared with each other over
            // the same range, and the answer is in the status.
            std::memset(op, 0, sizeof(*op));
            op->opcode = ZD_MEM_COMPARE_LIST;
            op->command = cmd;
            QM_MemCompareListCommand& m = cmd->QM_MemCompareList;
            m.OffsetStart = kStart;
            m.pMemListArray = array;
            m.ArrayCount = count;
            m.SectorCount = kSectors;
        };
        compare(2);
        EXPECT_EQ(RunListOp(core, op, context++), QM_STS_SUCCESS);
        compare(3);
        EXPECT_EQ(RunListOp(core, op, context++), QM_STS_COMPARE_NO_MATCH);
        // A difference in the last byte only.
        InKernel([&] {
            std::vector<uint8_t> b = ListRig::Read(src[0]);
            // Byte 1026 is the last one compared. `b` is a private copy, so src[0] keeps its value
            // and only src[1] ends up with the flipped bit.
            b[kStart + kBytes - 1] ^= 0x40;
            size_t at = 0;
            for (const Segment& s : src[1]) {
                ListRig::Write(s, b.data() + at);
                at += s.length;
            }
        });
        compare(2);
        EXPECT_EQ(RunListOp(core, op, context++), QM_STS_COMPARE_NO_MATCH);
        EXPECT_EQ(LogLines("Unsupported memory operation"), 0u);
        InKernel([&] { rig.Release(); });
        UnloadClean();
    });
}

// The same steps run at the default log level and with debug=2, and must give the same results in
// both.
TEST_F(ScriptedTest, ListOperationsThatCannotBeDoneAreReportedFailed) {
    for (const char* params : {"", "debug=2"}) {
        SCOPED_TRACE(params);
        Boot([&](ScriptedCore& core) {
            ASSERT_EQ(sim::LoadModule("zdraid", params), 0);
            ListRig rig;
            std::unique_ptr<MoveRecord> m;
            InKernel([&] { m = std::make_unique<MoveRecord>(rig); });
            zd_mem_op_s* op = m->op;
            std::vector<Segment>& a = m->a;
            QM_AddrList* la = m->la;
            QM_AddrList* lb = m->lb;
            auto move = [&](QM_AddrList* dst, QM_AddrList* src, uint32_t sectors) { m->Move(dst, src, sectors); };
            move(la, lb, 2);
            // A move reports 1 for success and 0 for failure, unlike exclusive-or and compare,
            // which report QM_STS codes.
            EXPECT_EQ(RunListOp(core, op, 1), 1u);
            move(la, lb, 3);  // the lists hold 1024 bytes
            EXPECT_EQ(RunListOp(core, op, 2), 0u);
            EXPECT_EQ(LogLines("zd_mem_copy_list, count 1536 dst_count 1024"), 1u) << LogText();
            // A list of a memory type the driver does not know.
            la->MemoryId = 0x7000;
            // One sector would fit both lists, so only the memory type of the destination can make
            // this move fail.
            move(la, lb, 1);
            EXPECT_EQ(RunListOp(core, op, 3), 0u);
            // Copy and clear answer inside the message.
            std::memset(op, 0, sizeof(*op));
            op->opcode = ZD_MEM_CLEAR;
            // The clear starts 100 bytes into the page and covers 200, so bytes 100 to 299 must be
            // zero at the end.
            op->dst_address = driver::PagePhysical(a[0].page) + 100;
            op->memory_id = kPhysical;
            op->clear_count = 200;
            // The status can be read as soon as InCore returns. RunListOp would be wrong here, as
            // it waits for a message 11.
            InCore([&] { core.MemOp(op); });
            EXPECT_EQ(op->status, 1u);
            op->memory_id = 0x7000;
            // A value the driver does not use here, so a 0 afterwards must have been written by
            // the driver.
            op->status = 5;
            InCore([&] { core.MemOp(op); });
            EXPECT_EQ(op->status, 0u) << "unknown type: nothing cleared";
            op->opcode = 9;
            InCore([&] { core.MemOp(op); });
            EXPECT_EQ(op->status, 0u);
            EXPECT_TRUE(LogHas(3, "zd_msg_mem_op: Invalid memory operation- 9")) << LogText();
            std::vector<uint8_t> page;
            InKernel([&] { page = ListRig::Read({{a[0].page, nullptr, 0, 1024}}); });
            // Read back only after the refused operations, so it also shows that the range cleared
            // by the first one stayed cleared.
            EXPECT_TRUE(std::all_of(page.begin() + 100, page.begin() + 300, [](uint8_t x) { return x == 0; }));
            EXPECT_FALSE(sim::Panicked());
            InKernel([&] { rig.Release(); });
            UnloadClean();
        });
    }
}

// Operands the driver's checks refuse (log level 8 and above), and a list the worker has no room
// to flatten: status 0 with a level-3 line, the list operation still reported, never a stop.
TEST_F(ScriptedTest, RefusedOperandsFailWithALineAndNeverStopTheSystem) {
    Boot([](ScriptedCore& core) {
        ASSERT_EQ(sim::LoadModule("zdraid", "debug=2"), 0);
        ListRig rig;
        std::unique_ptr<MoveRecord> m;
        uint64_t page = 0;
        // The physical address is asked for in kernel context and kept, as the table below needs
        // it outside.
        InKernel([&] {
            m = std::make_unique<MoveRecord>(rig);
            page = driver::PagePhysical(m->a[0].page);
        });
        zd_mem_op_s* op = m->op;
        QM_AddrList* la = m->la;
        QM_AddrList* lb = m->lb;
        constexpr uint64_t kBeyond = 0xF0000000ull;  // past the machine's memory
        // Copy and clear: checked, refused, nothing done.
        const struct {
            // The rows for clearing leave the source fields at 0, as only a copy reads them.
            const char* what;
            uint32_t opcode;
            uint64_t dst;
            uint16_t dst_id;
            uint64_t src;
            uint16_t src_id;
            const char* line;
        } syncs[] = {
            {"copy to a physical address past memory", ZD_MEM_COPY, kBeyond, kPhysical, page, kPhysical,
             "zd_check_addr_one: Invalid physical address - 0xf0000000"},
            {"copy from an unknown memory type", ZD_MEM_COPY, page, kPhysical, page + 512, 0x7000,
             "zd_check_addr_one: Bad memory type 7000"},
            {"clear of a physical address past memory", ZD_MEM_CLEAR, kBeyond, kPhysical, 0, 0,
             "zd_check_addr_one: Invalid physical address - 0xf0000000"},
        };
        for (const auto& c : syncs) {
            SCOPED_TRACE(c.what);
            // Two rows expect the same line. Without an empty log, the line from the first could
            // satisfy the check of the third.
            sim::ClearLog();
            std::memset(op, 0, sizeof(*op));
            op->opcode = c.opcode;
            op->dst_address = c.dst;
            // Copy and clear keep their memory id and count in different fields of the record;
            // only dst_address is used by both.
            if (c.opcode == ZD_MEM_COPY) {
                op->dst_memory_id = c.dst_id;
                op->src_address = c.src;
                op->src_memory_id = c.src_id;
                op->count = 512;
            } else {
                op->memory_id = c.dst_id;
                op->clear_count = 512;
            }
            // Starts as neither success nor failure, so the 0 expected below has to come from the
            // driver.
            op->status = 5;
            InCore([&] { core.MemOp(op); });
            EXPECT_EQ(op->status, 0u);
            EXPECT_TRUE(LogHas(3, c.line)) << LogText();
        }
        // A move whose source names memory past the machine's end: reported with status 0.
        auto move = [&](QM_AddrList* dst, QM_AddrList* src) { m->Move(dst, src, 1); };
        // The address is put back after the refusal, since the later moves use the same list.
        const uint64_t kept = la->pAddr[0].PhysicalAddr;
        // `la` is the destination of the move below, so the refused address is in the destination
        // list.
        la->pAddr[0].PhysicalAddr = kBeyond;
        sim::ClearLog();
        move(la, lb);
        // A refused list operation still has to send its message 11. Without one, RunListOp would
        // return 0xDEAD instead of 0.
        EXPECT_EQ(RunListOp(core, op, 1), 0u);
        EXPECT_TRUE(LogHas(3, "zd_check_addr_list: Invalid physical address - 0x" + std::to_string(kBeyond))) << LogText();
        la->pAddr[0].PhysicalAddr = kept;
        // No memory for the worker's flat list: status 0, reported, the next move works.
        sim::AllocFailRule rule;
        // Only allocations made by this function fail, so the rest of the worker's path runs as
        // usual.
        rule.kind = sim::Allocator::kKmalloc;
        rule.func = "zd_mem_sg_list";
        sim::AddAllocFailure(rule);
        sim::ClearLog();
        move(la, lb);
        EXPECT_EQ(RunListOp(core, op, 2), 0u);
        EXPECT_TRUE(LogHas(3, "zd_mem_sg_list: no memory for a list of 1 elements")) << LogText();
        sim::ClearAllocFailures();
        // The same record and lists as in the failed attempt. Success now shows that the shortage
        // left the worker in working order.
        move(la, lb);
        EXPECT_EQ(RunListOp(core, op, 3), 1u);
        EXPECT_FALSE(sim::Panicked());
        InKernel([&] { rig.Release(); });
        UnloadClean();
    });
}

// Random lists of physical low and high pages and of virtual memory, random starts; every move
// checked against the bytes the lists held, every exclusive-or and compare against a reference.
TEST_F(ScriptedTest, SoakOfListOperationsAgainstAModel) {
    for (uint64_t seed : SoakSeeds({1, 2})) {
        SCOPED_TRACE(seed);
        Boot([&](ScriptedCore& core) {
            // Odd seeds run with debug=2 and even ones with the default level, so the default pair
            // of seeds covers both.
            ASSERT_EQ(sim::LoadModule("zdraid", seed % 2 ? "debug=2" : ""), 0);
            Random rng(seed);
            ListRig rig;
            // A move takes its destination from one side and its source from the other. The two
            // never share memory, so a move cannot read bytes it has just written.
            std::vector<void*> pages[2][2];  // [side][high]
            uint8_t* areas[2] = {};
            zd_mem_op_s* op = nullptr;
            QM_MidCommands* cmd = nullptr;
            ptr32<QM_AddrList>* array = nullptr;
            InKernel([&] {
                for (int side = 0; side < 2; side++) {
                    for (int high = 0; high < 2; high++)
                        for (int i = 0; i < 12; i++) pages[side][high].push_back(rig.Page(high != 0));
                    areas[side] = rig.Area(16 * kPage);
                }
                // One record, one command and one array serve all steps. Four entries are enough,
                // as an operation names at most 4 lists in its array.
                op = rig.Record<zd_mem_op_s>();
                cmd = rig.Record<QM_MidCommands>();
                array = rig.Record<ptr32<QM_AddrList>>(4);
            });
            // A list on one side's memory: up to 40 elements (three nodes).
            auto make = [&](int side) {
                std::vector<Segment> segs;
                // The kind also serves as the second index of `pages`: 0 picks the low pool, 1 the
                // high pool.
                const uint32_t kind = rng.Below(3);  // low pages, high pages, virtual
                // Most lists have up to 6 elements and fit one node. The longer ones reach 40,
                // which needs nodes of 17, 17 and 6.
                const uint32_t n = 1 + rng.Below(rng.Chance(30) ? 40 : 6);
                uint32_t cursor = 0;
                for (uint32_t i = 0; i < n; i++) {
                    Segment s;
                    if (kind == 2) {
                        s.length = 1 + rng.Below(3000);
                        // A virtual list may end early when the area is used up. The first piece
                        // is at most 3000 bytes and always fits, so no list comes out empty.
                        if (cursor + s.length > 16 * kPage) break;
                        s.virt = areas[side] + cursor;
                        // A gap of 0 to 63 bytes keeps virtual pieces apart without ever letting
                        // them overlap; with no gap, neighbours touch.
                        cursor += s.length + rng.Below(64);
                    } else {
                        const auto& pool = pages[side][kind];
                        s.page = pool[rng.Below(static_cast<uint32_t>(pool.size()))];
                        s.offset = rng.Below(kPage);
                        // The offset is at most 4095, so at least one byte is left, and a piece
                        // never runs past its page.
                        s.length = 1 + rng.Below(kPage - s.offset);
                    }
                    segs.push_back(s);
                }
                return segs;
            };
            // If two pieces of a destination shared bytes, a later part of the move would
            // overwrite an earlier one and the simple model would be wrong. The first piece is
            // always kept, so the result is not empty.
            auto distinct = [](std::vector<Segment> segs) {
                // Pages may repeat within a list; keep pieces that do not overlap one another.
                std::vector<Segment> out;
                for (const Segment& s : segs) {
                    bool overlaps = false;
                    for (const Segment& o : out)
                        if (s.page == o.page && s.virt == o.virt && s.offset < o.offset + o.length &&
                            o.offset < s.offset + s.length)
                            overlaps = true;
                    // Only page pieces are dropped, as the moving cursor in `make` already keeps
                    // virtual ones apart. Pieces that just touch, such as 0 to 99 and 100 to 149,
                    // both stay.
                    if (s.page != nullptr && overlaps) continue;
                    out.push_back(s);
                }
                return out;
            };
            // The seed goes in the upper half, so contexts differ between steps and always use
            // more than 32 bits.
            uint64_t context = seed << 32;
            for (int step = 0; step < 60; step++) {
                SCOPED_TRACE(step);
                // Values 0 to 5 choose a move, 6 and 7 an exclusive-or, 8 and 9 a compare.
                const uint32_t what = rng.Below(10);
                if (what < 6) {
                    const int side = static_cast<int>(rng.Below(2));
                    std::vector<Segment> dst = distinct(make(side)), src = distinct(make(1 - side));
                    // The start element is kept within the first node, at index 16 at most, even
                    // when the list has three nodes.
                    const uint32_t de = rng.Below(std::min<uint32_t>(static_cast<uint32_t>(dst.size()), 17));
                    const uint32_t se = rng.Below(std::min<uint32_t>(static_cast<uint32_t>(src.size()), 17));
                    // The offset is below the length of the chosen element, so the start lies
                    // inside that element.
                    const uint32_t doff = rng.Below(dst[de].length), soff = rng.Below(src[se].length);
                    std::vector<uint8_t> dold, sbytes;
                    QM_AddrList* dl = nullptr;
                    QM_AddrList* sl = nullptr;
                    // Only the source gets new bytes. The destination keeps what earlier steps
                    // left there, and `dold` records it.
                    InKernel([&] {
                        ListRig::Fill(src, rng);
                        dold = ListRig::Read(dst);
                        sbytes = ListRig::Read(src);
                        dl = rig.Build(dst);
                        sl = rig.Build(src);
                    });
                    const size_t dpos = ListRig::Position(dst, de, doff), spos = ListRig::Position(src, se, soff);
                    // The bytes from the start to the end of the shorter list. The count of
                    // sectors is checked against this, not against the full lengths.
                    const size_t room = std::min(dold.size() - dpos, sbytes.size() - spos);
                    const bool overrun = rng.Chance(10);
                    // With 1300 bytes of room an overrun asks for 3 sectors, 1536 bytes, and a
                    // normal move for 0 to 2. A count of zero is a valid move that must succeed
                    // and change nothing.
                    const uint32_t sectors = overrun ? static_cast<uint32_t>(room / 512 + 1)
                                                     : static_cast<uint32_t>(rng.Below(static_cast<uint32_t>(room / 512) + 1));
                    std::memset(op, 0, sizeof(*op));
                    op->opcode = ZD_MEM_MOVE_LIST;
                    op->command = cmd;
                    cmd->QM_MemMoveList = {dl, de, doff, sl, se, soff, 0, sectors, 0};
                    const uint32_t status = RunListOp(core, op, context++);
                    std::vector<uint8_t> dnew;
                    InKernel([&] { dnew = ListRig::Read(dst); });
                    if (overrun) {
                        EXPECT_EQ(status, 0u) << "a list shorter than the count";
                        // The shortage must be found before the first byte is copied; a partial
                        // move would show here.
                        EXPECT_EQ(dnew, dold) << "nothing moved";
                        continue;
                    }
                    EXPECT_EQ(status, 1u);
                    // The model is the whole old list with only the moved range replaced, so a
                    // stray byte before or after the range fails the comparison too.
                    std::vector<uint8_t> expected = dold;
                    std::copy_n(sbytes.begin() + static_cast<long>(spos), sectors * 512,
                                expected.begin() + static_cast<long>(dpos));
                    EXPECT_EQ(dnew, expected) << "move of " << sectors << " sectors";
                } else {
                    // Exclusive-or or compare over lists of one kind each.
                    const bool is_xor = what < 8;
                    const uint32_t count = 2 + rng.Below(3);
                    std::vector<std::vector<Segment>> lists;
                    // An exclusive-or needs one list more than its count, as list 0 is the
                    // destination and the rest are sources.
                    for (uint32_t i = 0; i < count + (is_xor ? 1 : 0); i++) {
                        // Each list on its own pages: list i uses pool i % 2 and half the pages.
                        std::vector<Segment> segs;
                        const bool high = rng.Chance(50);
                        const auto& pool = pages[i % 2][high];
                        // Lists 0, 2 and 4 are on the same side but start at pages 0, 4 and 8.
                        // Each takes two pages, so the highest used is 9 of 12 and no two lists
                        // share a page.
                        const uint32_t base = (i / 2) * 4;
                        for (uint32_t k = 0; k < 2; k++) segs.push_back({pool[base + k], nullptr, rng.Below(512), 1500});
                        lists.push_back(segs);
                    }
                    // The range ends at 399 + 2048 = 2447 at the latest, inside the 3000 bytes of
                    // every list, so these operations never run short.
                    const uint32_t start = rng.Below(400), sectors = 1 + rng.Below(4);
                    const bool same = rng.Chance(40);
                    std::vector<std::vector<uint8_t>> before;
                    InKernel([&] {
                        for (size_t i = 0; i < lists.size(); i++) {
                            // For a compare that should match, list 0 is copied into the others.
                            // All lists consist of two pieces of 1500 bytes, so the streams line
                            // up.
                            if (same && i > 0 && !is_xor) {
                                std::vector<uint8_t> b = ListRig::Read(lists[0]);
                                size_t at = 0;
                                for (const Segment& s : lists[i]) {
                                    ListRig::Write(s, b.data() + at);
                                    at += s.length;
                                }
                            } else {
                                ListRig::Fill(lists[i], rng);
                            }
                            // Taken right after this list is written. It stays true while the
                            // later lists are filled, because none of them shares its memory.
                            before.push_back(ListRig::Read(lists[i]));
                        }
                        // For an exclusive-or the array starts with lists[1], as the destination
                        // is passed on its own; for a compare it starts with lists[0].
                        for (size_t i = is_xor ? 1 : 0; i < lists.size(); i++)
                            array[i - (is_xor ? 1 : 0)] = rig.Build(lists[i]);
                    });
                    const uint32_t bytes = sectors * 512;
                    std::memset(op, 0, sizeof(*op));
                    op->command = cmd;
                    uint32_t expected_status = QM_STS_SUCCESS;
                    std::vector<uint8_t> expected;
                    if (is_xor) {
                        // Takes 0 to 3, and the model below tests the same flag names as the
                        // request, so each value gets its own expected result.
                        const uint32_t flags = rng.Below(4);
                        op->opcode = ZD_MEM_XOR_LIST;
                        // The command is put together in a zeroed local and then copied over the
                        // shared one, so nothing from an earlier step remains in it.
                        QM_MidCommands c{};
                        InKernel([&] { c.QM_MemXorList.pDstList = rig.Build(lists[0]); });
                        c.QM_MemXorList.OffsetStart = start;
                        c.QM_MemXorList.pSrcListArray = array;
                        c.QM_MemXorList.SourceArrayCount = count;
                        c.QM_MemXorList.SectorCount = sectors;
                        c.QM_MemXorList.Flags = flags;
                        *cmd = c;
                        expected = before[0];
                        for (uint32_t k = 0; k < bytes; k++) {
                            uint8_t v = (flags & QM_XOR_SET_DESTINATION) ? 0 : before[0][start + k];
                            for (uint32_t i = 1; i <= count; i++) v ^= before[i][start + k];
                            expected[start + k] = v;
                            // One byte that is not zero is enough for the status. The expected
                            // bytes are still stored, since the parity is written either way.
                            if ((flags & QM_XOR_CHECK_ZERO) && v != 0) expected_status = QM_STS_XOR_RESULT_NOT_ZERO;
                        }
                    } else {
                        op->opcode = ZD_MEM_COMPARE_LIST;
                        cmd->QM_MemCompareList = {};
                        cmd->QM_MemCompareList.OffsetStart = start;
                        cmd->QM_MemCompareList.pMemListArray = array;
                        cmd->QM_MemCompareList.ArrayCount = count;
                        cmd->QM_MemCompareList.SectorCount = sectors;
                        // Comparing each list with list 0 is enough, for if all equal it they also
                        // equal one another.
                        for (uint32_t i = 1; i < count; i++)
                            if (!std::equal(before[0].begin() + start, before[0].begin() + start + bytes,
                                            before[i].begin() + start))
                                expected_status = QM_STS_COMPARE_NO_MATCH;
                    }
                    EXPECT_EQ(RunListOp(core, op, context++), expected_status) << (is_xor ? "xor" : "compare");
                    std::vector<std::vector<uint8_t>> after;
                    InKernel([&] {
                        for (const auto& l : lists) after.push_back(ListRig::Read(l));
                    });
                    // Whole lists are compared, not just the range. Only the destination of an
                    // exclusive-or may change, and a compare must leave list 0 alone as well.
                    for (size_t i = 0; i < lists.size(); i++) {
                        if (is_xor && i == 0) EXPECT_EQ(after[0], expected) << "parity";
                        else EXPECT_EQ(after[i], before[i]) << "list " << i << " is read only";
                    }
                }
            }
            EXPECT_FALSE(sim::Panicked());
            // Each step builds new lists, and their nodes pile up in the rig until this call gives
            // them all back before the unload.
            InKernel([&] { rig.Release(); });
            UnloadClean();
        });
    }
}

}  // namespace
}  // namespace zd::test
