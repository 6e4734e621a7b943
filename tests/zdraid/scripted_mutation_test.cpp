// Seeded mutants of the messages the core sends the driver: codes, print levels, argument
// counts and kinds, delays, events and buses, translation requests and memory-operation
// codes and memory ids.  Pointers the core owns (formats, records, the adapter) stay valid:
// the driver trusts them as it trusts the core.  Every answer is checked against a model,
// and afterwards the driver still serves a disk and unloads without leaving anything behind.
#include <fcntl.h>

#include <sim/blockdev.h>

#include <cstring>
#include <vector>

#include "scripted_fixture.h"
#include "zd/mutator.h"
#include "zd/shadow.h"

namespace zd::test {
namespace {

// Runs a number of seeds, each on a freshly booted scripted core with the driver loaded, and fires
// 200 random messages at it. One generator per seed decides the kind of each round and its words,
// so a round depends on every draw before it, and adding or reordering a draw changes all later
// rounds. The expected answer is worked out from the same words that were sent. The two-page area
// and the memory-operation record are allocated once per seed, reused by the rounds, and released
// before the driver is unloaded.
constexpr uint32_t kBoundary[] = {0u, 1u, 7u, 8u, 9u, 10u, 11u, 0x7Fu, 0x80u, 0xFFFFu, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu};

// Mixes three sources, because a plain 32-bit draw would hardly ever hit a small code or an edge:
// a table entry, a number below 64, or the low 32 bits of a full draw. Zero is a possible result,
// so callers that can't take it must replace it.
uint32_t Word(Random& rng) {
    switch (rng.Below(3)) {
        case 0:
            return kBoundary[rng.Below(sizeof(kBoundary) / sizeof(kBoundary[0]))];
        case 1:
            return rng.Below(64);
        default:
            return static_cast<uint32_t>(rng.Next());
    }
}

TEST_F(ScriptedTest, MutatedCoreMessagesAreHandledAsTheirWordsSay) {
    const uint32_t seeds = robust::MutationSeedCount(3);
    for (uint32_t seed = 1; seed <= seeds; seed++) {
        SCOPED_TRACE(seed);
        Boot([&](ScriptedCore& core) {
            InKernel([&] {
                core.AddDisk(0, 2048, "Array 01");
                core.AddConfigDevice();
            });
            ASSERT_EQ(sim::LoadModule("zdraid", "debug=2"), 0);
            // The product is fixed per seed (seed 2 gives 15838), so a failure repeats when the
            // traced seed is run again from round 0.
            Random rng(seed * 7919);
            uint8_t* area = nullptr;
            zd_mem_op_s* record = nullptr;
            InKernel([&] {
                // The first page takes the results of copies and the second is their source.
                // Clears may run from the first page into the second.
                area = static_cast<uint8_t*>(driver::VirtualAlloc(2 * 4096));
                record = static_cast<zd_mem_op_s*>(driver::KernelAlloc(sizeof(zd_mem_op_s)));
            });
            // All ten conversions take plain integers, so no random argument word is ever followed
            // as a pointer.
            static const char kNumbers[] = "mutant %d %x %u %d %x %u %d %x %u %d\n";
            const uint32_t mem = core.controller_memory_address(), size = core.controller_memory;
            const uint32_t varea = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(area));
            size_t unknown_expected = 0;
            for (int round = 0; round < 200; round++) {
                SCOPED_TRACE(round);
                const uint32_t kind = rng.Below(7);
                InCore([&] {
                    switch (kind) {
                        case 0: {  // a print: level, count and kinds mutated, numbers only
                            uint32_t level = Word(rng);
                            if (level == 0) level = 1;  // level 0 stops the system by design
                            // The block is static and keeps the words of the previous print, so it
                            // is cleared each time.
                            static uint32_t block[QM_MSG_WORDS];
                            std::memset(block, 0, sizeof(block));
                            block[0] = ZD_MSG_PRINT;
                            for (int w = 2; w < 42; w++) block[w] = rng.Chance(50) ? Word(rng) : 0;
                            block[42] = level;
                            block[43] = Word(rng);
                            block[45] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(kNumbers));
                            // This case bypasses core.Send and hands the block over both in
                            // receive_args and as the argument. Nothing is compared here; the
                            // panic check after the round is what judges it.
                            QM_OurInterfaceStruct.receive_args = block;
                            QM_OurInterfaceStruct.receive_function.get()(block);
                            break;
                        }
                        case 1: {  // a code the driver may or may not know, words random
                            uint32_t code = Word(rng);
                            const bool known = (code >= 1000 && code <= 1009) || code == 1;
                            // Random words under another known code could do harm: a release
                            // carries the adapter in word 2, and a delay of 0xFFFFFFFF
                            // microseconds would last over an hour. So 1007 is sent as 1000 and
                            // 1008 as 1004.
                            if (known) code = (code % 2) ? 1000 : 1004;  // TEST_PASSED or NOP only
                            else unknown_expected++;
                            core.Send(code, {{2, Word(rng)}, {3, Word(rng)}, {4, Word(rng)}});
                            break;
                        }
                        case 2: {  // a delay of up to 20 ms
                            const uint32_t t = rng.Below(20000);
                            const sim::Nanos at = sim::Now();
                            core.Send(ZD_MSG_DELAY, {{2, t}});
                            // Only the lower bound is checked: 15000 must take at least 15 ms, and
                            // may take longer.
                            EXPECT_GE(sim::Now() - at, static_cast<sim::Nanos>(t) * sim::kMicro);
                            break;
                        }
                        case 3:  // an event with any code and bus
                            core.Send(ZD_MSG_EVENT, {{2, rng.Chance(50) ? 101 + rng.Below(4) : Word(rng)}, {3, Word(rng)}});
                            break;
                        case 4: {  // translation
                            const uint32_t choice = rng.Below(4);
                            // Choices 0 and 1 both use id 0x1000, but only choice 0 moves the
                            // address into or just past the controller memory.
                            const uint32_t id = choice == 3 ? Word(rng) & 0xFFFF : choice == 2 ? 0x2200 : 0x1000;
                            uint32_t address = Word(rng);
                            if (choice == 0) address = mem + rng.Below(size + 64);
                            const uint32_t length = rng.Chance(50) ? rng.Below(size + 64) : Word(rng);
                            // The answer comes back in the same block: the length granted replaces
                            // the one asked for in words 6 and 7, and the bus address is in words
                            // 2 and 3.
                            uint32_t* b = core.Send(ZD_MSG_MAP_MEM, {{10, address}, {6, length}, {8, core.adapter()}, {12, id}});
                            const uint64_t got = b[6] | (uint64_t(b[7]) << 32);
                            const uint64_t bus = b[2] | (uint64_t(b[3]) << 32);
                            // The top four bits of the id select the rule. Class 2 passes address
                            // and length through, and classes other than 1 and 2 get length 0.
                            // Class 1 is checked only for addresses that start in controller
                            // memory.
                            if ((id & 0xF000) == 0x2000) {
                                EXPECT_EQ(got, length);
                                EXPECT_EQ(bus, address);
                            } else if ((id & 0xF000) != 0x1000) {
                                EXPECT_EQ(got, 0u) << "memory id " << std::hex << id;
                            } else if (address >= mem && address < mem + size) {
                                // All or nothing: 16 bytes before the end, a length of 16 is
                                // granted whole and 17 gives 0. The sums are 64-bit so that a huge
                                // length can't wrap round and seem to fit.
                                EXPECT_EQ(got, uint64_t(address) + length <= uint64_t(mem) + size ? length : 0u);
                            }
                            break;
                        }
                        case 5: {  // release of a translation
                            const uint32_t length = Word(rng);
                            uint32_t* b = core.Send(ZD_MSG_UNMAP_MEM, {{2, core.adapter()}, {4, Word(rng)}, {8, length}});
                            const uint64_t got = b[8] | (uint64_t(b[9]) << 32);
                            // The id is random, so both outcomes are accepted, but a partial
                            // length is not.
                            EXPECT_TRUE(got == length || got == 0);
                            break;
                        }
                        default: {  // a copy or clear between the area's pages: codes and ids mutated
                            std::memset(record, 0, sizeof(*record));
                            record->opcode = rng.Chance(70) ? 4 + rng.Below(2) : Word(rng);
                            const uint32_t count = rng.Below(4096);
                            const bool good_ids = rng.Chance(50);
                            if (record->opcode == ZD_MEM_CLEAR) {
                                // At most 4095 + 4095 bytes from the start, which still lies
                                // inside the 8192 of the area.
                                record->dst_address = varea + rng.Below(4096);
                                record->memory_id = good_ids ? 0x1000 : static_cast<uint16_t>(Word(rng));
                                record->clear_count = count;
                            } else {
                                // The offset is at most 4096 - count, so the copy ends within the
                                // first page and never overlaps its source.
                                record->dst_address = varea + rng.Below(4096 - count + 1);
                                record->src_address = varea + 4096;
                                record->dst_memory_id = good_ids ? 0x1000 : static_cast<uint16_t>(Word(rng));
                                record->src_memory_id = good_ids ? 0x1000 : static_cast<uint16_t>(Word(rng));
                                record->count = count;
                            }
                            if (record->opcode < ZD_MEM_CLEAR || record->opcode > ZD_MEM_COPY) {
                                // List operations need lists: only the refused codes go.
                                if (record->opcode >= ZD_MEM_XOR_LIST && record->opcode <= ZD_MEM_COMPARE_LIST)
                                    record->opcode = 0;
                            }
                            // Neither 0 nor 1, so a record the driver leaves unanswered fails
                            // either check below.
                            record->status = 7;
                            core.MemOp(record);
                            // The model reads the ids from the record and not from good_ids, since
                            // a random id such as 0x1234 is also of class 0x1000 and must succeed.
                            const uint16_t type_d = record->opcode == ZD_MEM_CLEAR ? record->memory_id & 0xF000
                                                                                    : record->dst_memory_id & 0xF000;
                            const uint16_t type_s = record->src_memory_id & 0xF000;
                            const bool known = type_d == 0x1000 && (record->opcode == ZD_MEM_CLEAR || type_s == 0x1000);
                            if (record->opcode == 0 || record->opcode > ZD_MEM_COPY)
                                EXPECT_EQ(record->status, 0u);
                            else
                                EXPECT_EQ(record->status, known ? 1u : 0u) << "memory ids " << std::hex
                                                                          << record->dst_memory_id << " "
                                                                          << record->src_memory_id;
                            break;
                        }
                    }
                });
                // Leaves only this seed's boot; the loop goes on with the next seed.
                ASSERT_FALSE(sim::Panicked()) << sim::PanicMessage();
            }
            // Exactly one line per unknown code, so a lost or repeated report fails too.
            EXPECT_EQ(LogLines("zd_receive_msg: unknown msg type"), unknown_expected);
            // The driver goes on serving the disk.
            ASSERT_EQ(sim::RunFor(2 * sim::kSecond), sim::RunResult::kDone);
            const int fd = sim::blockdev::Open("sda", O_RDWR);
            ASSERT_GE(fd, 0);
            std::vector<uint8_t> out(4096), in(4096, 0);
            // For seed 1 the bytes run 1, 8, 15 and so on, so a read that leaves the zeroed buffer
            // alone is noticed.
            for (size_t i = 0; i < out.size(); i++) out[i] = static_cast<uint8_t>(i * 7 + seed);
            EXPECT_EQ(sim::blockdev::Write(fd, out.data(), out.size(), 8192), 4096);
            EXPECT_EQ(sim::blockdev::Read(fd, in.data(), in.size(), 8192), 4096);
            EXPECT_EQ(in, out);
            EXPECT_EQ(sim::blockdev::Close(fd), 0);
            // The test's own memory has to go before the unload, or it would still be allocated
            // when the driver is gone.
            InKernel([&] {
                driver::VirtualFree(area);
                driver::KernelFree(record);
            });
            UnloadClean();
        });
    }
}

}  // namespace
}  // namespace zd::test
