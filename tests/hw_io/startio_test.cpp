// A port's StartIo, the completion of its ring commands and the emptying of its ring, on an
// adapter handle whose DMA start only records.
#include <gtest/gtest.h>

#include <vector>

#include "qm_globalstatuscodes.h"
#include "qm_hw_deviceio.h"
#include "qm_kv.h"
#include "unit_world.h"

namespace {

using hwunit::Boot;
using hwunit::NewBlock;
using hwunit::Posts;

constexpr uint32_t kPort = 2;

// The buffer is one piece of exactly count sectors of 512 bytes, which is why an issued request
// needs a single PRD entry.
QM_Ioc* Request(uint32_t flags, uint64_t sector, uint32_t count) {
    QM_Ioc* b = NewBlock(flags, sector, count);
    hwunit::GiveBuffer(b, count * 512);
    return b;
}

// The block's status tells what StartIo did with it: QM_STS_DEVICE_IS_BUSY means issued to the
// ring, QM_STS_SUCCESS means parked, and an error means the request has already ended.
uint32_t Start(QM_KV_AdapterHandle* h, QM_Ioc* b, uint32_t port = kPort) {
    QM_HW_KV_StartIo(h, &h->Ports[port], b);
    return b->ReturnStatus;
}

// A port keeps its waiting requests in three lists, so the sum is needed to see a parked one
// whichever list it went to.
uint32_t Parked(const QM_KV_AdapterHandle* h, uint32_t port = kPort) {
    const QM_QueueIOListStruct& q = h->Queues[port];
    return q.Count[0] + q.Count[1] + q.Count[2];
}

// These requests are refused before anything is posted or parked. The completion callback has run
// by the time StartIo returns, so Completed is filled without draining the FIFO.
TEST(StartIo, RequestsThePortCannotTakeEndAtOnce) {
    struct Case {
        const char* name;
        uint32_t portCount, state, retries, status;
    };
    // With a port count of 2 the valid indexes are 0 and 1, so port 2 is the first one out of
    // range. The last case stands for a request that comes back after its third issue: a
    // RetryCount of 3 means no further issue is allowed.
    const Case cases[] = {
        {"port beyond the adapter", 2, QM_DEVICE_READY, 0, QM_STS_DEVICE_NOT_FOUND},
        {"no drive", 8, QM_DEVICE_DISABLE, 0, QM_STS_IO_ERROR},
        {"a new drive not yet set up", 8, QM_DEVICE_NEW_DRIVE, 0, QM_STS_IO_ERROR},
        {"issued three times already", 8, QM_DEVICE_READY, 3, QM_STS_IO_ERROR},
    };
    for (const Case& c : cases) {
        Boot([&] {
            SCOPED_TRACE(c.name);
            QM_KV_AdapterHandle* h = hwunit::InstallAdapter(kPort);
            h->PortCount = c.portCount;
            h->PortState[kPort] = c.state;
            QM_Ioc* b = Request(QM_IOC_READ, 0, 8);
            b->RetryCount = c.retries;
            EXPECT_EQ(Start(h, b), c.status);
            ASSERT_EQ(hwunit::Completed().size(), 1u);
            EXPECT_TRUE(Posts().empty());
            EXPECT_EQ(Parked(h), 0u);
        });
    }
}

TEST(StartIo, TheCountFieldOfAFullSizedCommandIsZero) {
    struct Case {
        bool lba48;
        uint32_t sectors;
        uint16_t field;
    };
    // The 28-bit ATA commands have an 8-bit count in which 0 stands for 256 sectors, so 256 goes
    // out as 0 while 255 passes unchanged. The 48-bit commands have a 16-bit count, so 256 fits as
    // it is.
    const Case cases[] = {{false, 256, 0}, {false, 255, 255}, {true, 256, 256}, {true, 8, 8}};
    for (const Case& c : cases) {
        Boot([&] {
            QM_KV_AdapterHandle* h = hwunit::InstallAdapter(kPort, c.lba48);
            EXPECT_EQ(Start(h, Request(QM_IOC_WRITE, 0x1000, c.sectors)), QM_STS_DEVICE_IS_BUSY);
            ASSERT_EQ(Posts().size(), 1u);
            EXPECT_EQ(Posts()[0].count, c.field) << c.lba48 << " " << c.sectors;
        });
    }
}

// Follows the links made by one issue. The block points to its adapter and its command entry, and
// the entry points back to the block; completion and flush depend on these links and on the
// in-flight counters.
TEST(StartIo, AnIssuedRequestIsHeldByACommandEntry) {
    Boot([] {
        QM_KV_AdapterHandle* h = hwunit::InstallAdapter(kPort);
        QM_Ioc* b = Request(QM_IOC_WRITE, 0x12345, 128);
        EXPECT_EQ(Start(h, b), QM_STS_DEVICE_IS_BUSY);
        ASSERT_EQ(Posts().size(), 1u);
        EXPECT_EQ(Posts()[0].port, kPort);
        EXPECT_EQ(Posts()[0].direction, QM_IOC_WRITE);
        EXPECT_EQ(Posts()[0].sector, 0x12345u);
        EXPECT_EQ(Posts()[0].count, 128u);
        QM_HW_IocChipWords* chip = QM_HW_ChipWords(b);
        EXPECT_EQ(chip->pAdapter.get(), h);
        _QM_COMMAND_QUEUE_* entry = chip->pEntry;
        ASSERT_NE(entry, nullptr);
        // The index given to the post must be that of the entry holding the block, or a completion
        // would be matched to the wrong request.
        EXPECT_EQ(entry->Index, Posts()[0].entry);
        EXPECT_EQ(entry->pIoc.get(), b);
        EXPECT_TRUE(entry->Flags & QM_KV_ENTRY_IN_USE);
        EXPECT_EQ(entry->PrdCount, 1u);
        // One of the 31 entries on the free stack has been taken.
        EXPECT_EQ(h->Commands[kPort].FreeCount, 30u);
        // The count goes up at the issue, not at the failure, so a request on its first trip to
        // the drive already shows 1.
        EXPECT_EQ(b->RetryCount, 1u);
        EXPECT_EQ(h->InFlight, 1u);
        EXPECT_EQ(h->PortInFlight[kPort], 1u);
        EXPECT_EQ(h->Queues[kPort].pLastStarted.get(), b);
        EXPECT_EQ(h->Queues[kPort].StartCount, 1u);
        EXPECT_TRUE(hwunit::Completed().empty());
        // The first request ever unmasks its adapter's ports; later ones do not again.
        EXPECT_EQ(hwunit::EnableCalls(), 1u);
        Start(h, Request(QM_IOC_READ, 0, 8));
        EXPECT_EQ(hwunit::EnableCalls(), 1u);
    });
}

// Parking leaves the request waiting and not ended: it has no completion, no post and no charge
// against its retries.
TEST(StartIo, ABusyRingOrPortParksTheRequest) {
    struct Case {
        const char* name;
        uint32_t pi, ci, state, freeEntries;
        bool parked;
    };
    // The number in flight is pi minus ci, modulo the 32 slots. With pi 5 and ci 7 that is -2, or
    // 30; with 6 and 7 it is 31. The limit lies between 29, which is still issued, and 30, which
    // is parked although a slot is free.
    const Case cases[] = {
        {"29 in flight", 29, 0, QM_DEVICE_READY, 31, false},
        {"30 in flight, a slot still free", 30, 0, QM_DEVICE_READY, 31, true},
        {"31 in flight: the ring is full", 31, 0, QM_DEVICE_READY, 31, true},
        {"30 in flight across the wrap", 5, 7, QM_DEVICE_READY, 31, true},
        {"full across the wrap", 6, 7, QM_DEVICE_READY, 31, true},
        {"port being reset", 0, 0, QM_DEVICE_RESET_PENDING, 31, true},
        {"port paused for a polled command", 0, 0, QM_DEVICE_PAUSED, 31, true},
        {"no free command entry", 0, 0, QM_DEVICE_READY, 0, true},
    };
    for (const Case& c : cases) {
        Boot([&] {
            SCOPED_TRACE(c.name);
            QM_KV_AdapterHandle* h = hwunit::InstallAdapter(kPort);
            h->Ports[kPort].ActualQPI = c.pi;
            h->Ports[kPort].StartedQPI = c.ci;
            h->PortState[kPort] = c.state;
            // Only the counter is changed; a count of zero is enough to make the request wait.
            h->Commands[kPort].FreeCount = c.freeEntries;
            QM_Ioc* b = Request(QM_IOC_READ, 64, 8);
            EXPECT_EQ(Start(h, b), c.parked ? QM_STS_SUCCESS : QM_STS_DEVICE_IS_BUSY);
            EXPECT_EQ(Parked(h), c.parked ? 1u : 0u);
            EXPECT_EQ(Posts().size(), c.parked ? 0u : 1u);
            EXPECT_EQ(b->RetryCount, c.parked ? 0u : 1u);
            EXPECT_TRUE(hwunit::Completed().empty());
            EXPECT_EQ(h->Queues[kPort].StartCount, 1u) << "offered either way";
        });
    }
}

// The entry is taken before the buffer is mapped, so a failed mapping has to undo that: the free
// count returns to 31 and nothing stays in flight.
TEST(StartIo, AnUnmappableBufferEndsWith25AndGivesTheEntryBack) {
    Boot([] {
        QM_KV_AdapterHandle* h = hwunit::InstallAdapter(kPort);
        QM_Ioc* b = Request(QM_IOC_READ, 0, 8);
        // A physical address of zero is what makes the mapping fail.
        b->AddrList.pAddr[0].PhysicalAddr = 0;
        EXPECT_EQ(Start(h, b), QM_STS_IO_ERROR);
        EXPECT_EQ(hwunit::Completed().size(), 1u);
        EXPECT_EQ(h->Commands[kPort].FreeCount, 31u);
        for (const _QM_COMMAND_QUEUE_& e : h->Commands[kPort].Entries) {
            EXPECT_FALSE(e.Flags & QM_KV_ENTRY_IN_USE);
            // Compared as a raw value, because the marker in a free entry is not the address of a
            // block.
            EXPECT_EQ(e.pIoc.raw(), QM_KV_FREE_ENTRY_MARKER);
        }
        EXPECT_EQ(h->InFlight, 0u);
        EXPECT_TRUE(Posts().empty());
    });
}

// When the post is refused the request is not ended. Its entry stays in use and counted in flight,
// so that emptying the ring during recovery can still find it, and the port is marked for a reset.
TEST(StartIo, ARefusedPostLeavesTheCommandForThePortRecovery) {
    Boot([] {
        QM_KV_AdapterHandle* h = hwunit::InstallAdapter(kPort);
        hwunit::g_postResult = 0;
        QM_Ioc* b = Request(QM_IOC_READ, 0, 8);
        EXPECT_EQ(Start(h, b), QM_STS_DEVICE_IS_BUSY);
        EXPECT_EQ(h->PortState[kPort], QM_DEVICE_RESET_PENDING);
        EXPECT_TRUE(QM_HW_ChipWords(b)->pEntry->Flags & QM_KV_ENTRY_IN_USE);
        EXPECT_EQ(h->InFlight, 1u);
        EXPECT_TRUE(hwunit::Completed().empty());
    });
}

// ---- completion --------------------------------------------------------------------------------------

QM_KV_AdapterHandle* g_h;

// Uses g_h, so a test must install the adapter and store it there first. The expectation makes
// sure that the request is really on the ring before its completion is tried.
QM_Ioc* Issue(uint32_t flags, uint64_t sector) {
    QM_Ioc* b = Request(flags, sector, 8);
    EXPECT_EQ(Start(g_h, b), QM_STS_DEVICE_IS_BUSY);
    return b;
}

TEST(CommandComplete, ASuccessFreesTheEntryAndStartsTheNextParkedRequest) {
    Boot([] {
        g_h = hwunit::InstallAdapter(kPort);
        QM_Ioc* b = Issue(QM_IOC_READ, 100);
        // The pending reset makes StartIo park the second request. The port is set ready again
        // before the completion, so that the parked request can be taken off its list.
        g_h->PortState[kPort] = QM_DEVICE_RESET_PENDING;
        QM_Ioc* parked = Request(QM_IOC_READ, 200, 8);
        Start(g_h, parked);
        g_h->PortState[kPort] = QM_DEVICE_READY;

        EXPECT_EQ(QM_KV_CommandComplete(b, &g_h->Ports[kPort], 1), 1u);
        EXPECT_EQ(b->ReturnStatus, QM_STS_SUCCESS);
        // Zero although a parked request was just released: it goes back through the FIFO to the
        // entry callback and is not posted from within the completion.
        EXPECT_EQ(g_h->InFlight, 0u);
        EXPECT_EQ(g_h->PortInFlight[kPort], 0u);
        EXPECT_EQ(g_h->Commands[kPort].FreeCount, 31u);
        EXPECT_EQ(QM_HW_ChipWords(b)->pEntry->pIoc.raw(), QM_KV_FREE_ENTRY_MARKER);
        EXPECT_EQ(Parked(g_h), 0u);
        EXPECT_TRUE(hwunit::Completed().empty()) << "completions go through the FIFO";
        // The released request is queued ahead of the finished one, so its callback comes first.
        EXPECT_EQ(hwunit::DrainFifo(),
                  (std::vector<QM_IocCallback>{QM_HW_CMN_DeviceIOCallback, hwunit::RecordCompletion}));
    });
}

// Plays the port recovery by hand. Each failure marks the port for a reset and queues the block
// for the entry callback; the test then sets the port ready and starts the block again.
TEST(CommandComplete, FailuresAreRetriedAfterAPortResetUntilTheThirdIssue) {
    Boot([] {
        hwunit::InstallCore();
        g_h = hwunit::InstallAdapter(kPort);
        QM_Ioc* b = Issue(QM_IOC_READ, 100);
        for (uint32_t issue = 1; issue <= 2; issue++) {
            // The last argument is the outcome: 1 for success, 0 for failure.
            QM_KV_CommandComplete(b, &g_h->Ports[kPort], 0);
            EXPECT_EQ(g_h->PortState[kPort], QM_DEVICE_RESET_PENDING);
            EXPECT_EQ(QM_HW_IoRetries, issue);
            EXPECT_EQ(hwunit::DrainFifo(), std::vector<QM_IocCallback>{QM_HW_CMN_DeviceIOCallback});
            EXPECT_TRUE(hwunit::Messages().empty());
            g_h->PortState[kPort] = QM_DEVICE_READY;
            EXPECT_EQ(Start(g_h, b), QM_STS_DEVICE_IS_BUSY);
            // The count is 1 after the first issue, 2 after the first retry and 3 after the
            // second, so the next failure is final.
            EXPECT_EQ(b->RetryCount, issue + 1);
        }
        QM_KV_CommandComplete(b, &g_h->Ports[kPort], 0);
        EXPECT_EQ(b->ReturnStatus, QM_STS_MEDIA_ERROR);
        EXPECT_EQ(g_h->PortState[kPort], QM_DEVICE_RESET_PENDING) << "the stopped engine is recovered";
        // The block now goes to its own callback and no longer to the retry entry.
        EXPECT_EQ(hwunit::DrainFifo(), std::vector<QM_IocCallback>{hwunit::RecordCompletion});
        EXPECT_EQ(g_h->Commands[kPort].FreeCount, 31u);
    });
}

TEST(CommandComplete, TheFinalFailureOfAReadOrAWritePostsItsMessages) {
    struct Case {
        uint32_t flags, status;
        uint16_t message;
    };
    const Case cases[] = {{QM_IOC_READ, QM_STS_MEDIA_ERROR, QM_MSG_MEDIUM_ERROR},
                          {QM_IOC_WRITE, QM_STS_IO_ERROR, QM_MSG_DEVICE_ERROR}};
    for (const Case& c : cases) {
        Boot([&] {
            hwunit::InstallCore();
            g_h = hwunit::InstallAdapter(kPort);
            QM_Ioc* b = Request(c.flags, 0x123456789ull, 8);
            // Two issues are taken as spent. The start below makes it three, so a single failure
            // is final.
            b->RetryCount = 2;
            Start(g_h, b);
            QM_KV_CommandComplete(b, &g_h->Ports[kPort], 0);
            EXPECT_EQ(b->ReturnStatus, c.status);
            ASSERT_EQ(hwunit::Messages().size(), 2u);
            EXPECT_EQ(hwunit::Messages()[0].id, c.message);
            EXPECT_EQ(hwunit::Messages()[0].p2, kPort);
            EXPECT_EQ(hwunit::Messages()[1].id, QM_MSG_BLOCK_NUMBER);
            // The sector 0x123456789 needs more than 32 bits: the low half, 0x23456789, goes in p1
            // and the remaining 1 in p2.
            EXPECT_EQ(hwunit::Messages()[1].p1, 0x23456789u);
            EXPECT_EQ(hwunit::Messages()[1].p2, 0x1u);
        });
    }
}

// A return of 0 means that the slot held no request. An ended request returns 1, but its status,
// the counters and the FIFO stay as they were.
TEST(CommandComplete, EmptySlotsAndRequestsEndedEarlierAreLeftAlone) {
    Boot([] {
        g_h = hwunit::InstallAdapter(kPort);
        EXPECT_EQ(QM_KV_CommandComplete(nullptr, &g_h->Ports[kPort], 1), 0u);
        EXPECT_EQ(QM_KV_CommandComplete(reinterpret_cast<QM_Ioc*>(uintptr_t{QM_KV_FREE_ENTRY_MARKER}),
                                        &g_h->Ports[kPort], 1),
                  0u);
        QM_Ioc* b = Issue(QM_IOC_WRITE, 8);
        // A status other than QM_STS_DEVICE_IS_BUSY shows that the request is no longer waiting
        // for the drive.
        b->ReturnStatus = QM_STS_IO_ERROR;  // ended by a time-out or a flush
        EXPECT_EQ(QM_KV_CommandComplete(b, &g_h->Ports[kPort], 1), 1u);
        EXPECT_EQ(b->ReturnStatus, QM_STS_IO_ERROR);
        // Still 1, because this test changed the status by hand and a completion that is ignored
        // gives nothing back.
        EXPECT_EQ(g_h->InFlight, 1u);
        EXPECT_TRUE(hwunit::DrainFifo().empty());
    });
}

// ---- emptying a ring ----------------------------------------------------------------------------------

TEST(FlushCommandQueue, RetryModeSendsEveryCommandBackToTheEntry) {
    Boot([] {
        hwunit::InstallCore();
        g_h = hwunit::InstallAdapter(kPort);
        std::vector<QM_Ioc*> blocks = {Issue(QM_IOC_READ, 1), Issue(QM_IOC_WRITE, 2), Issue(QM_IOC_READ, 3)};
        // Any non-zero stamp will do; it shows that the flush clears the time, so the old start
        // time does not follow the block into its next issue.
        for (QM_Ioc* b : blocks) b->TimeStamp = 77;
        QM_FlushCommandQueue(g_h, kPort, QM_KV_FLUSH_RETRY, QM_KV_COMMAND_ENTRIES, QM_KV_PRD_MAX_ENTRIES);
        EXPECT_EQ(g_h->InFlight, 0u);
        EXPECT_EQ(g_h->PortInFlight[kPort], 0u);
        EXPECT_EQ(g_h->Commands[kPort].FreeCount, 31u);
        for (QM_Ioc* b : blocks) EXPECT_EQ(b->TimeStamp, 0);
        EXPECT_EQ(hwunit::DrainFifo(), std::vector<QM_IocCallback>(3, QM_HW_CMN_DeviceIOCallback));
        EXPECT_TRUE(hwunit::Messages().empty());
    });
}

// Commands sent back because another command failed get their interrupted issue back; the
// one that timed out keeps it, so only the culprit runs out of retries.
TEST(FlushCommandQueue, RetryModeChargesOnlyTheTimedOutCommand) {
    Boot([] {
        hwunit::InstallCore();
        g_h = hwunit::InstallAdapter(kPort);
        QM_Ioc* bystander = Issue(QM_IOC_READ, 1);
        QM_Ioc* culprit = Issue(QM_IOC_READ, 2);
        ASSERT_EQ(bystander->RetryCount, 1u);
        // The flag sits on the command entry and not on the block, so the entry has to be found
        // through its pIoc. The in-use test comes first because a free entry holds only the marker
        // there.
        for (_QM_COMMAND_QUEUE_& e : g_h->Commands[kPort].Entries)
            if ((e.Flags & QM_KV_ENTRY_IN_USE) && e.pIoc.get() == culprit) e.Flags |= QM_KV_ENTRY_TIMED_OUT;
        QM_FlushCommandQueue(g_h, kPort, QM_KV_FLUSH_RETRY, QM_KV_COMMAND_ENTRIES, QM_KV_PRD_MAX_ENTRIES);
        // Both had been charged at their issue. The bystander goes from 1 back to 0, while the
        // culprit keeps its 1.
        EXPECT_EQ(bystander->RetryCount, 0u);
        EXPECT_EQ(culprit->RetryCount, 1u);
        for (const _QM_COMMAND_QUEUE_& e : g_h->Commands[kPort].Entries)
            EXPECT_EQ(e.Flags & QM_KV_ENTRY_TIMED_OUT, 0) << "a freed entry forgets the time-out";
        hwunit::DrainFifo();
    });
}

TEST(FlushCommandQueue, FailModeEndsEveryCommandWith25And1041) {
    Boot([] {
        hwunit::InstallCore();
        g_h = hwunit::InstallAdapter(kPort);
        std::vector<QM_Ioc*> blocks = {Issue(QM_IOC_READ, 1), Issue(QM_IOC_WRITE, 2)};
        QM_FlushCommandQueue(g_h, kPort, QM_KV_FLUSH_FAIL, QM_KV_COMMAND_ENTRIES, QM_KV_PRD_MAX_ENTRIES);
        // The drain also runs the callbacks, and that is what fills Completed for the loop below.
        EXPECT_EQ(hwunit::DrainFifo(), std::vector<QM_IocCallback>(2, hwunit::RecordCompletion));
        for (const hwunit::Done& d : hwunit::Completed()) EXPECT_EQ(d.status, QM_STS_IO_ERROR);
        ASSERT_EQ(hwunit::Messages().size(), 2u);
        for (const hwunit::Message& m : hwunit::Messages()) {
            EXPECT_EQ(m.id, QM_MSG_DEVICE_ERROR);
            EXPECT_EQ(m.p2, kPort);
        }
        EXPECT_EQ(g_h->Commands[kPort].FreeCount, 31u);
        // A late completion of a flushed command changes nothing.
        EXPECT_EQ(QM_KV_CommandComplete(blocks[0], &g_h->Ports[kPort], 1), 1u);
        EXPECT_EQ(g_h->Commands[kPort].FreeCount, 31u);
    });
}

}  // namespace
