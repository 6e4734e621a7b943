// Transfers submitted from outside the machine (a bridge's threads): they start in the order
// submitted without a process context each, end exactly once with what read/write would
// answer, survive a closed node and a stop with requests in flight, carry their bytes through
// pages lent outside the machine, and a seeded soak of many in flight at once (busy answers,
// recoveries, short memory, copied and lent) keeps the disk equal to a shadow.
//
// Three soak seeds run by default; ZD_SUBMIT_SOAK_SEEDS=N runs N more.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "scsi_fixture.h"

#include <linux/hardirq.h>
#include <scsi/scsi.h>

namespace simtest {
namespace {

// One submitted transfer and what came back (every end counted).
struct Outcome {
    std::vector<uint8_t> buf;
    int ends = 0;
    long result = 0;
    sim::blockdev::LentPages pages;  // lent with the end
};

// Submits from the host; the outcome records each call of `done`.
void Submit(int fd, bool write, Outcome* o, uint64_t offset) {
    sim::blockdev::Submit(fd, write, o->buf.data(), o->buf.size(), offset, [o](long r) {
        o->ends++;
        o->result = r;
    });
}
sim::blockdev::LentDone Lent(Outcome* o) {
    return [o](long r, sim::blockdev::LentPages pages) {
        o->ends++;
        o->result = r;
        o->pages = std::move(pages);
    };
}
// The same through pages lent outside the machine, as a bridge moving the bytes on threads of
// its own does: a write's bytes go into pages lent for it (here on the CPU, as soon as they are
// lent), a read's pages stay with the outcome until TakeLent copies them out.
void SubmitLent(int fd, bool write, Outcome* o, uint64_t offset) {
    if (!write) return sim::blockdev::SubmitRead(fd, o->buf.size(), offset, Lent(o));
    sim::blockdev::Lend(o->buf.size(), [fd, o, offset](long r, sim::blockdev::LentPages pages) {
        if (r < 0) {
            o->ends++;
            o->result = r;
            return;
        }
        pages.CopyIn(0, o->buf.data(), o->buf.size());
        sim::blockdev::SubmitWrite(fd, std::move(pages), offset, [o](long w) {
            o->ends++;
            o->result = w;
        });
    });
}
void TakeLent(Outcome* o) {
    if (!o->pages) return;
    o->pages.CopyOut(0, o->buf.data(), o->pages.bytes());
    o->pages.Release();
}
bool AllEnded(const std::vector<std::unique_ptr<Outcome>>& v) {
    return std::all_of(v.begin(), v.end(), [](const auto& o) { return o->ends > 0; });
}

class ScsiSubmit : public ScsiTest {
protected:
    static ramscsi::Config OneDisk(uint64_t blocks = 1 << 16) {
        ramscsi::Config c;
        c.targets[0] = DiskTarget(blocks);
        c.targets[0].tagged = true;
        c.can_queue = 8;
        c.tagged_depth = 8;
        c.max_sectors = 64;
        return c;
    }
    static std::vector<uint8_t> DeviceBytes(uint64_t lba, size_t sectors) {
        std::vector<uint8_t> v;
        for (size_t i = 0; i < sectors; ++i) {
            auto s = ramscsi::Sector(0, 0, lba + i);
            v.insert(v.end(), s.begin(), s.end());
        }
        return v;
    }
};

TEST_F(ScsiSubmit, TransfersStartInSubmissionOrderWithoutProcessContextsAndEndOnce) {
    Load(OneDisk());
    const int fd = sim::blockdev::Open("sda", O_RDWR);
    ASSERT_GE(fd, 0);
    // Reads of what the device holds, and writes, at scattered places, one command each.
    std::vector<uint8_t> before = Pattern(64 * 512, 7);
    ASSERT_EQ(sim::blockdev::Write(fd, before.data(), before.size(), 5000 * 512), static_cast<long>(before.size()));
    ASSERT_EQ(sim::RunUntilQuiet(), sim::RunResult::kDone);
    ramscsi::state().log.clear();
    const uint64_t threads = sim::ContextThreadsStarted();

    struct Plan {
        bool write;
        uint64_t lba;
        size_t sectors;
    };
    std::vector<Plan> plans;
    std::vector<std::unique_ptr<Outcome>> outs;
    for (int i = 0; i < 24; ++i) {
        const bool write = i % 3 != 0;
        const uint64_t lba = write ? 20000 + uint64_t(23 - i) * 100 : 5000 + uint64_t(i % 8) * 8;
        plans.push_back({write, lba, size_t(1 + (i * 7) % 8) * (write ? 8 : 1)});
        auto o = std::make_unique<Outcome>();
        o->buf = write ? Pattern(plans.back().sectors * 512, 100 + i) : std::vector<uint8_t>(plans.back().sectors * 512, 0xEE);
        outs.push_back(std::move(o));
    }
    for (size_t i = 0; i < plans.size(); ++i) Submit(fd, plans[i].write, outs[i].get(), plans[i].lba * 512);
    ASSERT_EQ(sim::RunUntil([&] { return AllEnded(outs); }), sim::RunResult::kDone) << sim::PanicMessage();
    ASSERT_EQ(sim::RunUntilQuiet(), sim::RunResult::kDone);

    std::vector<uint64_t> started;
    for (const ramscsi::Record& r : ramscsi::state().log)
        if (!r.busy_answer && (r.cdb[0] == READ_10 || r.cdb[0] == WRITE_10)) started.push_back(r.lba);
    std::vector<uint64_t> want;
    for (const Plan& p : plans) want.push_back(p.lba);
    EXPECT_EQ(started, want);
    EXPECT_EQ(sim::ContextThreadsStarted(), threads) << "a transfer took a process context";
    for (size_t i = 0; i < plans.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(outs[i]->ends, 1);
        EXPECT_EQ(outs[i]->result, static_cast<long>(plans[i].sectors * 512));
        if (plans[i].write) {
            EXPECT_EQ(DeviceBytes(plans[i].lba, plans[i].sectors), outs[i]->buf);
        } else {
            const size_t at = (plans[i].lba - 5000) * 512;
            EXPECT_TRUE(std::equal(outs[i]->buf.begin(), outs[i]->buf.end(), before.begin() + static_cast<long>(at)));
        }
    }
    EXPECT_EQ(sim::blockdev::Close(fd), 0);
    Unload();
    ExpectNoLeaks();
}

TEST_F(ScsiSubmit, RefusalsAndDeviceErrorsEndOnceWithTheirErrno) {
    const uint64_t kBlocks = 4096;
    Load(OneDisk(kBlocks));
    const int rw = sim::blockdev::Open("sda", O_RDWR);
    const int ro = sim::blockdev::Open("sda", O_RDONLY);
    ASSERT_GE(rw, 0);
    ASSERT_GE(ro, 0);
    const uint64_t end = kBlocks * 512;
    std::vector<uint8_t> unmapped(4096);
    struct Case {
        const char* what;
        int fd;
        bool write;
        uint64_t offset;
        size_t bytes;
        int sense_opcode;  // the device fails this command (-1 none)
        bool bad_buffer;
        long want;
        bool reaches_device;
    } cases[] = {
        {"unknown descriptor", 77, false, 0, 512, -1, false, -EBADF, false},
        {"write on a read-only open", ro, true, 0, 512, -1, false, -EBADF, false},
        {"offset not whole sectors", rw, false, 100, 512, -1, false, -EINVAL, false},
        {"length not whole sectors", rw, true, 0, 700, -1, false, -EINVAL, false},
        {"read at the end", rw, false, end, 1024, -1, false, 0, false},
        {"write at the end", rw, true, end, 1024, -1, false, -ENOSPC, false},
        {"read over the end is cut", rw, false, end - 1024, 4096, -1, false, 1024, true},
        {"write over the end is cut", rw, true, end - 512, 2048, -1, false, 512, true},
        {"device fails the read", rw, false, 4096, 4096, READ_10, false, -EIO, true},
        {"device fails the write", rw, true, 4096, 4096, WRITE_10, false, -EIO, true},
        {"unreadable buffer", rw, true, 0, 4096, -1, true, -EFAULT, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ramscsi::state().log.clear();
        ramscsi::state().sense_opcode = k.sense_opcode;
        ramscsi::state().sense_key = MEDIUM_ERROR;
        ramscsi::state().sense_asc = 0x11;
        Outcome o;
        o.buf.assign(k.bytes, 0x5A);
        if (k.bad_buffer) sim::SetUserFaultRange(o.buf.data(), o.buf.size());
        Submit(k.fd, k.write, &o, k.offset);
        ASSERT_EQ(sim::RunUntil([&] { return o.ends > 0; }), sim::RunResult::kDone) << sim::PanicMessage();
        ASSERT_EQ(sim::RunUntilQuiet(), sim::RunResult::kDone);
        sim::ClearUserFaultRanges();
        EXPECT_EQ(o.ends, 1);
        EXPECT_EQ(o.result, k.want);
        EXPECT_EQ(ramscsi::Count(READ_10) + ramscsi::Count(WRITE_10) > 0, k.reaches_device);
    }
    ramscsi::state().sense_opcode = -1;
    EXPECT_EQ(sim::blockdev::Close(rw), 0);
    EXPECT_EQ(sim::blockdev::Close(ro), 0);
    Unload();
    ExpectNoLeaks();
}

// Memory short where nothing may sleep: the transfer waits, first in line, and is tried again
// at the next jiffy; it never takes a process context.  Memory that stays short ends it with
// -ENOMEM (no media error) once the machine has waited long enough.
TEST_F(ScsiSubmit, ShortMemoryOutsideProcessContextIsWaitedFor) {
    struct Case {
        const char* func;  // the allocation that fails
        sim::Allocator kind;
        int64_t failures;  // -1: every time
        long want;
    } cases[] = {
        {"BlockDataAlloc", sim::Allocator::kPages, 1, 16 * 512},
        {"blk_get_request", sim::Allocator::kKmalloc, 1, 16 * 512},
        {"BlockDataAlloc", sim::Allocator::kPages, 30, 16 * 512},
        {"BlockDataAlloc", sim::Allocator::kPages, -1, -ENOMEM},
    };
    Load(OneDisk());
    const int fd = sim::blockdev::Open("sda", O_RDWR);
    ASSERT_GE(fd, 0);
    uint64_t lba = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message() << k.func << " failing " << k.failures);
        sim::ClearLog();
        sim::AddAllocFailure({k.kind, k.func, "", 0, 0, k.failures});
        const uint64_t threads = sim::ContextThreadsStarted();
        const sim::Nanos start = sim::Now();
        Outcome w, r;
        w.buf = Pattern(16 * 512, static_cast<int>(lba) + 3);
        Submit(fd, true, &w, lba * 512);
        ASSERT_EQ(sim::RunUntil([&] { return w.ends > 0; }), sim::RunResult::kDone) << sim::PanicMessage();
        const sim::Nanos waited = sim::Now() - start;
        sim::ClearAllocFailures();
        EXPECT_EQ(w.ends, 1);
        EXPECT_EQ(w.result, k.want);
        EXPECT_EQ(sim::ContextThreadsStarted(), threads) << "the transfer took a process context";
        EXPECT_FALSE(sim::LogContains("sleeping function called from invalid context"));
        // One warning for the transfer, however often it was tried.
        EXPECT_LE(sim::LogCount("page allocation failure"), 1u);
        if (k.want < 0) {
            EXPECT_GE(waited, 10 * sim::kSecond);
            EXPECT_EQ(DeviceBytes(lba, 16), std::vector<uint8_t>(16 * 512, 0)) << "nothing was written";
        } else {
            EXPECT_LT(waited, 10 * sim::kSecond);
            r.buf.assign(16 * 512, 0);
            Submit(fd, false, &r, lba * 512);
            ASSERT_EQ(sim::RunUntil([&] { return r.ends > 0; }), sim::RunResult::kDone) << sim::PanicMessage();
            EXPECT_EQ(r.result, 16 * 512);
            EXPECT_EQ(r.buf, w.buf);
        }
        ASSERT_EQ(sim::RunUntilQuiet(), sim::RunResult::kDone);
        lba += 64;
    }
    EXPECT_EQ(sim::blockdev::Close(fd), 0);
    Unload();
    ExpectNoLeaks();
}

// Far more data in flight than the machine has memory: submitted transfers and process
// reads alike wait for room and all end whole, the data right; the pages staged for them
// never exceed the room (one transfer larger than the room goes alone).
TEST_F(ScsiSubmit, TransfersBeyondTheMachinesMemoryWaitForRoom) {
    constexpr size_t kMiB = 1 << 20;
    constexpr size_t kDiskMiB = 6;
    constexpr int kProcesses = 4;
    struct Case {
        const char* what;
        size_t room;  // MachineConfig::transfer_room_bytes
        size_t most;  // pages staged at once may not exceed this
    } cases[] = {
        {"the default room: an eighth of memory", 0, 5 * kMiB},
        {"a room smaller than one transfer", 256 << 10, kMiB},
    };
    // Every MiB written twice at once with the same bytes, then read six times while processes
    // read 2 MiB each: 44 MiB in flight on a machine of 40 MiB.
    std::vector<std::vector<uint8_t>> bytes;
    for (size_t i = 0; i < kDiskMiB; ++i) bytes.push_back(Pattern(kMiB, static_cast<uint32_t>(i)));
    std::vector<std::unique_ptr<Outcome>> writes, reads;
    for (size_t i = 0; i < 2 * kDiskMiB; ++i) {
        writes.push_back(std::make_unique<Outcome>());
        writes.back()->buf = bytes[i % kDiskMiB];
    }
    for (size_t i = 0; i < 6 * kDiskMiB; ++i) reads.push_back(std::make_unique<Outcome>());
    std::vector<std::vector<uint8_t>> got(kProcesses);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        sim::Halt();
        config_.memory_bytes = 40ull << 20;
        config_.lowmem_bytes = 32ull << 20;
        config_.transfer_room_bytes = k.room;
        sim::Boot(config_);
        ramscsi::Config disk = OneDisk(kDiskMiB * kMiB / 512);
        disk.max_sectors = 1024;
        Load(disk);
        const int fd = sim::blockdev::Open("sda", O_RDWR);
        ASSERT_GE(fd, 0);
        const uint64_t threads = sim::ContextThreadsStarted();
        int64_t peak = 0;
        const auto staged = [&] {
            peak = std::max(peak, sim::Leaks().pages);
            return true;
        };
        for (size_t i = 0; i < writes.size(); ++i) {
            writes[i]->ends = 0;
            Submit(fd, true, writes[i].get(), (i % kDiskMiB) * kMiB);
        }
        ASSERT_EQ(sim::RunUntil([&] { return staged() && AllEnded(writes); }), sim::RunResult::kDone) << sim::PanicMessage();
        for (size_t i = 0; i < reads.size(); ++i) {
            reads[i]->ends = 0;
            reads[i]->buf.assign(kMiB, 0xEE);
            Submit(fd, false, reads[i].get(), (i % kDiskMiB) * kMiB);
        }
        std::vector<long> results(kProcesses, 1);
        for (int p = 0; p < kProcesses; ++p) {
            got[static_cast<size_t>(p)].assign(2 * kMiB, 0xEE);
            sim::PostUserCall("reader", [&, p] {
                results[static_cast<size_t>(p)] =
                    sim::blockdev::Read(fd, got[static_cast<size_t>(p)].data(), 2 * kMiB, uint64_t(p % 3) * 2 * kMiB);
            });
        }
        ASSERT_EQ(sim::RunUntil([&] {
                      return staged() && AllEnded(reads) &&
                             std::none_of(results.begin(), results.end(), [](long r) { return r == 1; });
                  }),
                  sim::RunResult::kDone)
            << sim::PanicMessage();
        ASSERT_EQ(sim::RunUntilQuiet(), sim::RunResult::kDone);

        for (size_t i = 0; i < writes.size(); ++i) EXPECT_EQ(writes[i]->result, long(kMiB)) << "write " << i;
        for (size_t i = 0; i < reads.size(); ++i) {
            EXPECT_EQ(reads[i]->ends, 1);
            EXPECT_EQ(reads[i]->result, long(kMiB)) << "read " << i;
            EXPECT_TRUE(reads[i]->buf == bytes[i % kDiskMiB]) << "read " << i;
        }
        for (int p = 0; p < kProcesses; ++p) {
            const size_t first = size_t(p % 3) * 2;
            const std::vector<uint8_t>& g = got[static_cast<size_t>(p)];
            EXPECT_EQ(results[static_cast<size_t>(p)], long(2 * kMiB)) << "process " << p;
            EXPECT_TRUE(std::equal(bytes[first].begin(), bytes[first].end(), g.begin()) &&
                        std::equal(bytes[first + 1].begin(), bytes[first + 1].end(), g.begin() + long(kMiB)))
                << "process " << p;
        }
        EXPECT_LE(peak * 4096, static_cast<int64_t>(k.most)) << "pages staged at once";
        EXPECT_GE(peak * 4096, static_cast<int64_t>(kMiB)) << "the transfers went through staged pages";
        EXPECT_EQ(sim::ContextThreadsStarted() - threads, static_cast<uint64_t>(kProcesses))
            << "only the reading processes took contexts";
        EXPECT_FALSE(sim::LogContains("page allocation failure"));
        EXPECT_EQ(sim::blockdev::Close(fd), 0);
        Unload();
        ExpectNoLeaks();
    }
}

// Pages lent outside the machine: a write carries the bytes put into the pages lent for it, a
// read's pages hold the device's bytes; lent pages count in the room until they are given back
// (a read waits behind them and starts once one is back), refusals lend nothing, and pages
// still lent at a halt cost the next boot nothing.
TEST_F(ScsiSubmit, LentPagesCarryTheBytesAndHoldTheRoomUntilGivenBack) {
    constexpr size_t kChunk = 128 << 10;
    constexpr uint64_t kLba = 1000;
    sim::Halt();
    config_.transfer_room_bytes = 2 * kChunk;
    sim::Boot(config_);
    Load(OneDisk());
    int fd = sim::blockdev::Open("sda", O_RDWR);
    ASSERT_GE(fd, 0);
    const auto room = [](size_t held, size_t transfers, size_t waiting) {
        const sim::blockdev::RoomUse u = sim::blockdev::Room();
        EXPECT_EQ(u.room_bytes, 2 * kChunk);
        EXPECT_EQ(u.held_bytes, held);
        EXPECT_EQ(u.transfers, transfers);
        EXPECT_EQ(u.waiting, waiting);
    };

    // A write through lent pages.
    const std::vector<uint8_t> data = Pattern(kChunk, 41);
    Outcome lend, write;
    sim::blockdev::Lend(kChunk, Lent(&lend));
    ASSERT_EQ(sim::RunUntil([&] { return lend.ends > 0; }), sim::RunResult::kDone) << sim::PanicMessage();
    EXPECT_EQ(lend.result, long(kChunk));
    ASSERT_EQ(lend.pages.bytes(), kChunk);
    EXPECT_FALSE(lend.pages.pieces().empty());
    room(kChunk, 1, 0);
    lend.pages.CopyIn(0, data.data(), kChunk);
    sim::blockdev::SubmitWrite(fd, std::move(lend.pages), kLba * 512, [&](long r) {
        write.ends++;
        write.result = r;
    });
    EXPECT_FALSE(lend.pages);
    ASSERT_EQ(sim::RunUntil([&] { return write.ends > 0; }), sim::RunResult::kDone) << sim::PanicMessage();
    ASSERT_EQ(sim::RunUntilQuiet(), sim::RunResult::kDone);
    EXPECT_EQ(write.ends, 1);
    EXPECT_EQ(write.result, long(kChunk));
    EXPECT_EQ(DeviceBytes(kLba, kChunk / 512), data);
    room(0, 0, 0);

    // Reads into lent pages: two fill the room, the third waits until one is given back.
    Outcome reads[3];
    for (Outcome& r : reads) sim::blockdev::SubmitRead(fd, kChunk, kLba * 512, Lent(&r));
    ASSERT_EQ(sim::RunUntilQuiet(), sim::RunResult::kDone);
    ASSERT_EQ(reads[2].ends, 0);
    room(2 * kChunk, 2, 1);
    for (Outcome& r : reads) r.buf.assign(kChunk, 0xEE);
    EXPECT_EQ(reads[0].result, long(kChunk));
    TakeLent(&reads[0]);
    EXPECT_EQ(reads[0].buf, data);
    room(2 * kChunk, 2, 1);  // given back from the host: at the next scheduling point
    ASSERT_EQ(sim::RunUntil([&] { return reads[2].ends > 0; }), sim::RunResult::kDone) << sim::PanicMessage();
    ASSERT_EQ(sim::RunUntilQuiet(), sim::RunResult::kDone);
    room(2 * kChunk, 2, 0);
    for (Outcome* r : {&reads[1], &reads[2]}) {
        EXPECT_EQ(r->ends, 1);
        EXPECT_EQ(r->result, long(kChunk));
        ASSERT_EQ(r->pages.bytes(), kChunk);
        r->pages.CopyOut(0, r->buf.data(), kChunk);
        EXPECT_EQ(r->buf, data);
        r->pages = {};  // given back by the assignment
    }
    ASSERT_EQ(sim::RunUntilQuiet(), sim::RunResult::kDone);
    room(0, 0, 0);

    // Refusals lend nothing.
    struct Case {
        const char* what;
        int fd;
        uint64_t offset;
        size_t bytes;
        long want;
    } cases[] = {
        {"unknown descriptor", 77, 0, 512, -EBADF},
        {"read at the end", fd, uint64_t(1) << 25, 512, 0},
        {"nothing to lend", -1, 0, 0, -EINVAL},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Outcome o;
        if (k.fd < 0)
            sim::blockdev::Lend(k.bytes, Lent(&o));
        else
            sim::blockdev::SubmitRead(k.fd, k.bytes, k.offset, Lent(&o));
        ASSERT_EQ(sim::RunUntilQuiet(), sim::RunResult::kDone);
        EXPECT_EQ(o.ends, 1);
        EXPECT_EQ(o.result, k.want);
        EXPECT_FALSE(o.pages);
        room(0, 0, 0);
    }
    EXPECT_EQ(sim::blockdev::Close(fd), 0);
    Unload();
    ExpectNoLeaks();

    // Pages still lent at a halt are of no later boot: a write of them is refused, and giving
    // them back touches nothing.
    Outcome kept;
    sim::blockdev::Lend(kChunk, Lent(&kept));
    ASSERT_EQ(sim::RunUntil([&] { return kept.ends > 0; }), sim::RunResult::kDone);
    ASSERT_TRUE(kept.pages);
    sim::Halt();
    config_.transfer_room_bytes = 0;
    sim::Boot(config_);
    Load(OneDisk());
    fd = sim::blockdev::Open("sda", O_RDWR);
    ASSERT_GE(fd, 0);
    Outcome stale;
    sim::blockdev::SubmitWrite(fd, std::move(kept.pages), kLba * 512, [&](long r) {
        stale.ends++;
        stale.result = r;
    });
    ASSERT_EQ(sim::RunUntilQuiet(), sim::RunResult::kDone);
    EXPECT_EQ(stale.ends, 1);
    EXPECT_EQ(stale.result, -EIO);
    EXPECT_EQ(DeviceBytes(kLba, 8), std::vector<uint8_t>(8 * 512, 0)) << "nothing was written";
    EXPECT_EQ(sim::blockdev::Room().held_bytes, 0u);
    EXPECT_EQ(sim::blockdev::Close(fd), 0);
    Unload();
    ExpectNoLeaks();
}

TEST_F(ScsiSubmit, ANodeClosedWithTransfersInFlightLetsThemEndAndRefusesLaterOnes) {
    Load(OneDisk());
    const int fd = sim::blockdev::Open("sda", O_RDWR);
    ASSERT_GE(fd, 0);
    std::vector<std::unique_ptr<Outcome>> outs;
    for (int i = 0; i < 32; ++i) {
        outs.push_back(std::make_unique<Outcome>());
        outs.back()->buf = Pattern(4096, 200 + i);
        Submit(fd, i % 2 == 0, outs.back().get(), uint64_t(i) * 4096);
    }
    // The client goes: its close runs while the transfers are in flight.
    EXPECT_EQ(sim::blockdev::Close(fd), 0);
    Outcome late;
    late.buf.assign(4096, 0);
    Submit(fd, false, &late, 0);
    ASSERT_EQ(sim::RunUntil([&] { return AllEnded(outs) && late.ends; }), sim::RunResult::kDone) << sim::PanicMessage();
    ASSERT_EQ(sim::RunUntilQuiet(), sim::RunResult::kDone);
    for (int i = 0; i < 32; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(outs[static_cast<size_t>(i)]->ends, 1);
        EXPECT_EQ(outs[static_cast<size_t>(i)]->result, 4096);
        if (i % 2 == 0) {
            EXPECT_EQ(DeviceBytes(uint64_t(i) * 8, 8), outs[static_cast<size_t>(i)]->buf);
        }
    }
    EXPECT_EQ(late.ends, 1);
    EXPECT_EQ(late.result, -EBADF);
    Unload();
    ExpectNoLeaks();
}

TEST_F(ScsiSubmit, AStopEndsTransfersInFlightOnceAndTheirLateCompletionsTouchNothing) {
    Load(OneDisk());
    const int fd = sim::blockdev::Open("sda", O_RDWR);
    ASSERT_GE(fd, 0);
    ramscsi::state().hang_left = 4;  // the device holds these, as a machine that stopped would
    std::vector<std::unique_ptr<Outcome>> outs;
    for (int i = 0; i < 4; ++i) {
        outs.push_back(std::make_unique<Outcome>());
        outs.back()->buf.assign(8192, 0x11);
        Submit(fd, i % 2 != 0, outs.back().get(), uint64_t(i) * 8192);
    }
    ASSERT_EQ(sim::RunFor(sim::kMilli), sim::RunResult::kDone);
    ASSERT_EQ(ramscsi::state().held.size(), 4u);
    for (auto& o : outs) EXPECT_EQ(o->ends, 0);

    sim::blockdev::FailSubmissions();
    for (auto& o : outs) {
        EXPECT_EQ(o->ends, 1);
        EXPECT_EQ(o->result, -EIO);
        o->buf.clear();  // the caller's buffers go (ASan sees any later copy into them)
        o->buf.shrink_to_fit();
    }
    Outcome after;
    after.buf.assign(512, 0);
    Submit(fd, false, &after, 0);
    EXPECT_EQ(after.ends, 1) << "refused at once";
    EXPECT_EQ(after.result, -EIO);

    // The device answers after all: nothing ends twice, nothing leaks.
    ramscsi::ReleaseHeld();
    ASSERT_EQ(sim::RunUntilQuiet(), sim::RunResult::kDone);
    for (auto& o : outs) EXPECT_EQ(o->ends, 1);
    EXPECT_EQ(sim::blockdev::Close(fd), 0);
    Unload();
    ExpectNoLeaks();

    // A halt ends what is still in flight, once.
    sim::Halt();
    sim::Boot(config_);
    Outcome gone;
    gone.buf.assign(512, 0);
    ramscsi::Reset(OneDisk());
    ASSERT_EQ(sim::LoadModule("ramscsi"), 0);
    const int fd2 = sim::blockdev::Open("sda", O_RDWR);
    ASSERT_GE(fd2, 0);
    ramscsi::state().hang_left = 1;
    Submit(fd2, false, &gone, 0);
    ASSERT_EQ(sim::RunFor(sim::kMilli), sim::RunResult::kDone);
    EXPECT_EQ(gone.ends, 0);
    sim::Halt();
    EXPECT_EQ(gone.ends, 1);
    EXPECT_EQ(gone.result, -EIO);
    sim::Boot(config_);  // for the fixture's tear-down
}

// ---- the seeded soak ---------------------------------------------------------------------

class SubmitSoak : public ScsiTest, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(SubmitSoak, BatchesInFlightMatchTheShadowThroughBusyAnswersRecoveriesAndShortMemory) {
    const uint64_t seed = GetParam();
    Rng rng{seed * 104729 + 5};
    const uint64_t kSectors = 1 << 14;
    ramscsi::Config c;
    c.targets[0] = DiskTarget(kSectors);
    c.targets[0].tagged = rng.Chance(70);
    const unsigned short max_sectors[] = {8, 16, 64, 256};
    c.max_sectors = max_sectors[rng.Below(4)];
    c.sg_tablesize = static_cast<unsigned short>(1 + rng.Below(32));
    c.clustering = rng.Chance(70);
    c.can_queue = 1 + static_cast<int>(rng.Below(8));
    c.tagged_depth = 1 + static_cast<int>(rng.Below(8));
    SCOPED_TRACE(::testing::Message() << "seed " << seed << " max_sectors " << c.max_sectors << " sg " << c.sg_tablesize);
    Load(c);
    const int fd = sim::blockdev::Open("sda", O_RDWR);
    ASSERT_GE(fd, 0);
    Rng fail_rng{seed ^ 0x5eed};
    // Memory is short now and then where nothing may sleep: the midlayer defers, a transfer
    // waits and is tried again.
    sim::SetAllocFailHook([&fail_rng](sim::Allocator, const sim::AllocSite& site, size_t) {
        const std::string f = site.func ? site.func : "";
        const bool atomic_start = (f == "BlockDataAlloc" || f == "blk_get_request") && in_softirq();
        return (f == "scsi_get_command" || atomic_start) && fail_rng.Chance(4);
    });

    std::map<uint64_t, std::array<uint8_t, 512>> shadow;
    struct Op {
        bool write;
        bool lent;  // through lent pages
        uint64_t lba;
        size_t sectors;
        Outcome out;
    };
    int failures = 0;
    for (int batch = 0; batch < 12 && failures == 0; ++batch) {
        ramscsi::State& s = ramscsi::state();
        if (rng.Chance(30)) s.busy_left = 1 + static_cast<int>(rng.Below(3));
        s.busy_code = rng.Chance(50) ? SCSI_MLQUEUE_HOST_BUSY : SCSI_MLQUEUE_DEVICE_BUSY;
        s.completion = static_cast<ramscsi::Completion>(rng.Below(3));
        s.delay_jiffies = 1 + static_cast<unsigned>(rng.Below(3));
        if (rng.Chance(15)) s.hang_left = 1;  // recovered by an abort after the time-out
        sim::scsi::SetDataPagesHighmem(rng.Chance(50));
        // Up to 32 at once; a write never overlaps anything else of its batch (their order
        // on the device is free).
        std::vector<std::unique_ptr<Op>> ops;
        const int n = 1 + static_cast<int>(rng.Below(32));
        for (int i = 0; i < n; ++i) {
            auto op = std::make_unique<Op>();
            op->write = rng.Chance(50);
            op->lent = rng.Chance(50);
            op->sectors = 1 + rng.Below(rng.Chance(20) ? 300 : 16);
            op->lba = rng.Chance(70) ? rng.Below(512) : rng.Below(kSectors - op->sectors);
            bool clash = false;
            for (const auto& o : ops)
                if ((o->write || op->write) && op->lba < o->lba + o->sectors && o->lba < op->lba + op->sectors) clash = true;
            if (clash) continue;
            op->out.buf.resize(op->sectors * 512);
            for (auto& b : op->out.buf) b = op->write ? static_cast<uint8_t>(rng.Next()) : 0xEE;
            ops.push_back(std::move(op));
        }
        for (auto& op : ops) (op->lent ? SubmitLent : Submit)(fd, op->write, &op->out, op->lba * 512);
        ASSERT_EQ(sim::RunUntil(
                      [&] {
                          return std::all_of(ops.begin(), ops.end(), [](const auto& o) { return o->out.ends > 0; });
                      },
                      24 * 3600 * sim::kSecond),
                  sim::RunResult::kDone)
            << sim::PanicMessage();
        for (auto& op : ops) TakeLent(&op->out);
        ASSERT_EQ(sim::RunUntilQuiet(), sim::RunResult::kDone);
        EXPECT_EQ(sim::blockdev::Room().held_bytes, 0u) << "batch " << batch << ": pages not given back";
        for (auto& op : ops) {
            if (op->out.ends != 1 || op->out.result != static_cast<long>(op->out.buf.size())) {
                ++failures;
                ADD_FAILURE() << "batch " << batch << (op->lent ? " lent" : "") << (op->write ? " write " : " read ")
                              << op->sectors << "@" << op->lba
                              << " ended " << op->out.ends << "x with " << op->out.result;
                continue;
            }
            for (size_t i = 0; i < op->sectors; ++i) {
                uint8_t* sector = op->out.buf.data() + i * 512;
                if (op->write) {
                    std::memcpy(shadow[op->lba + i].data(), sector, 512);
                    continue;
                }
                auto it = shadow.find(op->lba + i);
                const std::array<uint8_t, 512> want = it == shadow.end() ? std::array<uint8_t, 512>{} : it->second;
                if (std::memcmp(want.data(), sector, 512) != 0) {
                    ++failures;
                    ADD_FAILURE() << "batch " << batch << " sector " << op->lba + i << " differs";
                    break;
                }
            }
        }
    }
    sim::SetAllocFailHook(nullptr);
    uint64_t moved = 0;  // transfers that had to wait for memory
    for (auto& site : sim::AllocSites())
        if (site.func == "BlockDataAlloc" || site.func == "blk_get_request") moved += site.failures;
    EXPECT_GT(moved, 0u) << "memory was never short for a transfer";
    auto& disk = ramscsi::state().data[{0, 0}];
    EXPECT_EQ(disk.size(), shadow.size());
    for (auto& [lba, sector] : shadow) {
        auto it = disk.find(lba);
        ASSERT_TRUE(it != disk.end() && it->second == sector) << "sector " << lba;
    }
    EXPECT_TRUE(ramscsi::state().held.empty());
    EXPECT_EQ(sim::blockdev::Close(fd), 0);
    Unload();
    ExpectNoLeaks();
}

INSTANTIATE_TEST_SUITE_P(Seeds, SubmitSoak, ::testing::ValuesIn(SoakSeeds("ZD_SUBMIT_SOAK_SEEDS")),
                         [](const ::testing::TestParamInfo<uint64_t>& info) { return "seed" + std::to_string(info.param); });

}  // namespace
}  // namespace simtest
