// The driver's link to a core that answers as the test directs: start-up failures, the core
// lock, the core's lines, delays, unknown messages, and address translation.
#include <sim/blockdev.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "scripted_fixture.h"

namespace zd::test {
namespace {

// Loading still returns 0 when the core cannot be found, so the failure shows only in the log, the
// absent host and the absent worker. The mailbox has to be hidden before LoadModule, since the
// driver looks for the core during the load.
TEST_F(ScriptedTest, WithoutAMailboxNoCoreStartsAndNoHostAppears) {
    Boot([](ScriptedCore& core) {
        core.HideMailbox();
        ASSERT_EQ(sim::LoadModule("zdraid"), 0);
        EXPECT_TRUE(LogHas(3, "zd_msg_init: could not find init structure")) << LogText();
        EXPECT_FALSE(driver::Host(0).present);
        EXPECT_EQ(core.Received(ZD_MSG_TEST), 0u);
        EXPECT_EQ(sim::PidOf("zdraid/0"), -1) << "no worker without a core";
        UnloadClean();
    });
}

// The whole wait happens inside LoadModule and in simulated time, so the five minutes are measured
// by reading sim::Now() on both sides of the call.
TEST_F(ScriptedTest, ACoreThatNeverReportsItsStartIsGivenUpAfterFiveMinutes) {
    Boot([](ScriptedCore& core) {
        core.finish_start = false;
        const sim::Nanos start = sim::Now();
        ASSERT_EQ(sim::LoadModule("zdraid"), 0);
        // The two bounds put the limit in the window from 300 up to 301 seconds. An early give-up
        // fails the first check, and an extra wait of a second or more fails the other.
        EXPECT_GE(sim::Now() - start, 300 * sim::kSecond);
        EXPECT_LT(sim::Now() - start, 301 * sim::kSecond);
        EXPECT_TRUE(LogHas(3, "zd_msg_init: core did not complete initialization")) << LogText();
        EXPECT_FALSE(driver::Host(0).present);
        // The mask 0xE takes bits 1 to 3 of the flags; bit 0 is left out of the check.
        EXPECT_EQ(driver::Flags() & 0xE, 0u);
        // The tick stopped with the failed start: no more timer messages.
        const uint64_t ticks = core.Received(ZD_MSG_TIMER);
        // Ticks may have reached the core during the long wait, so the test compares the count
        // before and after another second rather than expecting zero.
        ASSERT_EQ(sim::RunFor(sim::kSecond), sim::RunResult::kDone);
        EXPECT_EQ(core.Received(ZD_MSG_TIMER), ticks);
        EXPECT_EQ(sim::PidOf("zdraid/0"), -1) << "the worker was stopped";
        EXPECT_EQ(sim::PidOf("zdraid/event_thread"), -1);
        UnloadClean();
        // Checked after the unload, because the unload is the step that could still send such a
        // request.
        EXPECT_EQ(core.Received(ZD_MSG_START_SRB), 0u) << "no flush or shut-down for a core that never ran";
    });
}

// Memory the start-up cannot get: the step's line, no host, and everything started before it
// (worker, event thread, tick) is stopped again; unload leaves nothing behind.
TEST_F(ScriptedTest, AStartUpWithoutItsMemoryUndoesWhatItStarted) {
    // Each row fails one allocation, picked by allocator and calling function. The last two rows
    // name the same function: skip 0 fails its first vmalloc, the virtual area, while skip 1 lets
    // that one through and fails the next, the cache area.
    const struct {
        const char* what;
        sim::Allocator kind;
        const char* func;
        uint64_t skip;
        const char* line;
    } cases[] = {
        {"controller memory", sim::Allocator::kDmaCoherent, "zd_msg_init", 0,
         "zd_msg_init: can not alloc per controller memory"},
        {"virtual area", sim::Allocator::kVmalloc, "zd_alloc_area", 0, "zd_msg_init: can't allocate virtual memory"},
        {"cache area", sim::Allocator::kVmalloc, "zd_alloc_area", 1, "zd_msg_init: can't allocate cache memory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every row gets its own boot, so no log line, flag or thread of one failed start can
        // satisfy or spoil the checks of the next.
        Boot([&](ScriptedCore& core) {
            sim::AllocFailRule rule;
            rule.kind = c.kind;
            rule.func = c.func;
            rule.skip = c.skip;
            sim::AddAllocFailure(rule);
            ASSERT_EQ(sim::LoadModule("zdraid"), 0);
            // The rule is needed only during the load. With it gone, the checks and the unload run
            // with allocations working again.
            sim::ClearAllocFailures();
            EXPECT_TRUE(LogHas(3, c.line)) << LogText();
            EXPECT_EQ(core.Received(ZD_MSG_FINAL_INIT), 0u) << "the core was never started";
            EXPECT_FALSE(driver::Host(0).present);
            EXPECT_EQ(driver::Flags() & 0xE, 0u);
            EXPECT_EQ(sim::PidOf("zdraid/0"), -1) << "the worker was stopped";
            EXPECT_EQ(sim::PidOf("zdraid/event_thread"), -1);
            const uint64_t ticks = core.Received(ZD_MSG_TIMER);
            ASSERT_EQ(sim::RunFor(sim::kSecond), sim::RunResult::kDone);
            EXPECT_EQ(core.Received(ZD_MSG_TIMER), ticks);
            UnloadClean();
            EXPECT_EQ(core.Received(ZD_MSG_START_SRB), 0u) << "no flush or shut-down for a core that never ran";
        });
    }
}

// An interrupt that comes while the core is linked but not yet fed (inside its final
// initialisation) waits, and reaches the core once, once the core is fed, even with nothing
// else to wake the request path: no start-up sweep (its event cannot be allocated) and no
// host scan (the host cannot be allocated).
TEST_F(ScriptedTest, AnInterruptBeforeTheCoreIsFedReachesItOnce) {
    Boot([](ScriptedCore& core) {
        for (const char* func : {"zd_event", "scsi_host_alloc"}) {
            sim::AllocFailRule rule;
            rule.kind = sim::Allocator::kKmalloc;
            rule.func = func;
            sim::AddAllocFailure(rule);
        }
        // The starting value is one the counter will not reach. If the hook below never ran, the
        // check for 0 would fail instead of passing by accident.
        uint64_t before = ~0ull;
        // The hook runs while the core handles its final initialisation. It raises the interrupt
        // and reads the count at once, so a direct delivery would show as 1 in `before`.
        core.OnMessage(ZD_MSG_FINAL_INIT, [&](uint32_t*) {
            driver::Interrupt();
            before = core.Received(ZD_MSG_INTERRUPT);
        });
        ASSERT_EQ(sim::LoadModule("zdraid"), 0);
        EXPECT_EQ(before, 0u);
        // Gives the waiting interrupt simulated time to be delivered. The count must then be
        // exactly 1: 0 would mean it was lost, 2 that it was delivered again.
        ASSERT_EQ(sim::RunFor(100 * sim::kMilli), sim::RunResult::kDone);
        EXPECT_EQ(core.Received(ZD_MSG_INTERRUPT), 1u);
        EXPECT_TRUE(LogHas(4, "zd_event: config change not processed")) << LogText();
        EXPECT_FALSE(driver::Host(0).present);
        EXPECT_EQ(core.Received(ZD_MSG_START_SRB), 0u) << "nothing queued";
        sim::ClearAllocFailures();
        // The hook holds a reference to the local `before`, so it is taken off before this
        // function returns.
        core.OnMessage(ZD_MSG_FINAL_INIT, nullptr);
        UnloadClean();
    });
}

TEST_F(ScriptedTest, EnteringTheCoreWhileItIsEnteredStopsTheSystem) {
    Boot([](ScriptedCore& core) {
        ASSERT_EQ(sim::LoadModule("zdraid"), 0);
        bool returned = false;
        // The callback runs inside the core's timer call, when the driver already holds the core
        // lock. Calling Tick from there takes the same path again and meets its own lock.
        core.AtNextTick([&] {
            driver::Tick();  // a second entry, as if the timer fired again inside this call
            returned = true;
        });
        // The run must end in a panic, and `returned` must stay false: the inner Tick neither
        // waits for the lock nor comes back. There is no unload at the end, since the system has
        // stopped by then.
        EXPECT_EQ(sim::RunFor(sim::kSecond), sim::RunResult::kPanicked);
        EXPECT_FALSE(returned);
        EXPECT_NE(sim::PanicMessage().find("osic_lock already held"), std::string::npos) << sim::PanicMessage();
        EXPECT_TRUE(LogHas(4, "zd_msg_timer: osic already locked by zd_msg_timer")) << LogText();
    });
}

TEST_F(ScriptedTest, CoreLinesUnknownMessagesAndDelays) {
    Boot([](ScriptedCore& core) {
        // At this setting a core line of level 6 is logged and one of level 9 is not; the lines
        // printed below rely on both.
        ASSERT_EQ(sim::LoadModule("zdraid", "debug=2"), 0);
        static const char kText[] = "disk";
        static const char kFirst[] = "part one %d ";
        static const char kSecond[] = "part two %llx %s\n";
        static const char kDeep[] = "too deep\n";
        // Core formats run past a hundred characters; each still ends its own line.  The
        // formats live in static storage, as the core's do, within 32-bit reach.
        static char kLong[256], kHuge[700];
        // The doubled percent sign leaves a %d in the text for the driver to format. The result is
        // 17 + 180 + 8 = 205 characters, which fits the 256-byte buffer with its terminator.
        std::snprintf(kLong, sizeof kLong, "a long core line %s end %%d\n", std::string(180, 'x').c_str());
        std::snprintf(kHuge, sizeof kHuge, "a huge core line %s end\n", std::string(600, 'y').c_str());
        static const char kAfter[] = "the next line\n";
        uint64_t spent_short = 0, spent_long = 0;
        InCore([&] {
            // The first number of each pair is the argument. The second goes with its conversion
            // in the format: 1 with %d, 2 with the 64-bit %llx, 3 with the string pointer for %s.
            core.Print(4, kLong, {{5, 1}});
            core.Print(4, kHuge);
            // A line sent straight after the huge one. It must start a log line of its own, which
            // shows that the huge line was properly ended.
            core.Print(4, kAfter);
            // This format has no newline, so the driver must hold the line open until the next
            // print completes it. The two together give the single line "part one 7 part two
            // 123456789 disk".
            core.Print(6, kFirst, {{7, 1}});
            core.Print(6, kSecond, {{0x123456789ull, 2}, {reinterpret_cast<uintptr_t>(kText), 3}});
            core.Print(9, kDeep);
            core.Print(4, nullptr);
            // 3001 is 0xbb9, the form in which the log names it.
            core.Send(3001);
            core.Send(0x4242);
            sim::Nanos t = sim::Now();
            // Word 2 is the delay in microseconds. The time is read on both sides of the message,
            // so it counts only if it passes before Send returns.
            core.Send(ZD_MSG_DELAY, {{2, 700}});
            spent_short = sim::Now() - t;
            t = sim::Now();
            core.Send(ZD_MSG_DELAY, {{2, 2500}});
            spent_long = sim::Now() - t;
        });
        EXPECT_TRUE(LogHas(6, "zdraid: part one 7 part two 123456789 disk")) << LogText();
        EXPECT_TRUE(LogHas(4, "zdraid: a long core line " + std::string(180, 'x') + " end 5")) << LogText();
        EXPECT_TRUE(LogHas(4, "a huge core line " + std::string(600, 'y') + " end")) << LogText();
        EXPECT_TRUE(LogHas(4, "zdraid: the next line")) << LogText();
        EXPECT_EQ(LogLines("too deep"), 0u) << "above the level";
        EXPECT_TRUE(LogHas(4, "zd_msg_print: NULL fmt"));
        EXPECT_TRUE(LogHas(4, "zd_receive_msg: unknown msg type 0xbb9"));
        EXPECT_TRUE(LogHas(4, "zd_receive_msg: unknown msg type 0x4242"));
        // Inside a call into the core nothing sleeps: the delay is spent in place.
        EXPECT_GE(spent_short, 700 * sim::kMicro);
        EXPECT_GE(spent_long, 2500 * sim::kMicro);
        // The longer delay may overshoot by less than one millisecond.
        EXPECT_LT(spent_long, 3500 * sim::kMicro);
        // The link goes on working.
        const uint64_t ticks = core.Received(ZD_MSG_TIMER);
        ASSERT_EQ(sim::RunFor(100 * sim::kMilli), sim::RunResult::kDone);
        EXPECT_GT(core.Received(ZD_MSG_TIMER), ticks);
        UnloadClean();
    });
}

// Message 1006 words: 10-11 address, 6 length, 8 adapter, 12 memory id; out 2-3 bus
// address, 6-7 length.
struct Mapped {
    // Both values come back as two 32-bit words, low word first. A length of 0 means that nothing
    // was mapped.
    uint64_t bus, length;
};
// Has to run inside a call into the core, as its callers do with InCore. The address is split in
// two: 0x123456789 goes out as 0x23456789 in word 10 and 1 in word 11.
Mapped Map(ScriptedCore& core, uint64_t address, uint32_t length, uint32_t memory_id) {
    uint32_t* b = core.Send(ZD_MSG_MAP_MEM, {{10, static_cast<uint32_t>(address)},
                                             {11, static_cast<uint32_t>(address >> 32)},
                                             {6, length},
                                             {8, core.adapter()},
                                             {12, memory_id}});
    // The reply is read from the buffer that Send returns. The high words are widened before the
    // shift, because shifting a 32-bit value by 32 is undefined.
    return {b[2] | (uint64_t(b[3]) << 32), b[6] | (uint64_t(b[7]) << 32)};
}

TEST_F(ScriptedTest, TranslationOfControllerMemoryVmallocPhysicalAndUnknownAddresses) {
    Boot([](ScriptedCore& core) {
        ASSERT_EQ(sim::LoadModule("zdraid"), 0);
        void* area = nullptr;
        void* low = nullptr;  // a low page, reached through the direct map
        InKernel([&] {
            // Three pages leave room for the request that starts 100 bytes before the end of the
            // first page and asks for 4096, so only the page boundary can shorten it.
            area = driver::VirtualAlloc(3 * 4096);
            low = driver::AllocPage(false);
        });
        uint32_t direct = 0;
        InKernel([&] { direct = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(driver::PageAddress(low))); });
        const uint32_t mem = core.controller_memory_address();
        const uint32_t size = core.controller_memory;
        const uint32_t varea = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(area));
        std::vector<Mapped> got;
        uint64_t unmap_ok = 0, unmap_bad = 0;
        InCore([&] {
            // The order of these requests matters, as the checks below find each result by its
            // index.
            got.push_back(Map(core, mem, 64, 0x1000));
            // This range ends exactly at the end of controller memory; the next request has the
            // same start and is one byte longer.
            got.push_back(Map(core, mem + size - 16, 16, 0x1000));
            got.push_back(Map(core, mem + size - 16, 17, 0x1000));
            got.push_back(Map(core, varea + 4096 - 100, 4096, 0x1000));
            got.push_back(Map(core, 0x12345678ull, 8192, 0x2200));
            got.push_back(Map(core, varea, 512, 0x7000));
            // From offset 100, 9000 bytes reach into a third page. The length must still come back
            // whole, unlike the vmalloc request, which is cut at its page.
            got.push_back(Map(core, direct + 100, 9000, 0x1000));
            const uint64_t bus_start = got[0].bus;
            // In the unmap message word 4 is the bus address and word 8 the length. The answer
            // comes back in words 8 and 9, over the length that was sent.
            uint32_t* b = core.Send(ZD_MSG_UNMAP_MEM, {{2, core.adapter()}, {4, static_cast<uint32_t>(bus_start)}, {8, 512}});
            unmap_ok = b[8] | (uint64_t(b[9]) << 32);
            // The same edge as for mapping: 17 bytes starting 16 before the end must be answered
            // with 0.
            b = core.Send(ZD_MSG_UNMAP_MEM,
                          {{2, core.adapter()}, {4, static_cast<uint32_t>(bus_start + size - 16)}, {8, 17}});
            unmap_bad = b[8] | (uint64_t(b[9]) << 32);
        });
        ASSERT_EQ(got.size(), 7u);
        EXPECT_EQ(got[0].length, 64u);
        EXPECT_NE(got[0].bus, 0u);
        EXPECT_EQ(got[1].length, 16u) << "the last 16 bytes map";
        EXPECT_EQ(got[1].bus, got[0].bus + size - 16);
        EXPECT_EQ(got[2].length, 0u) << "17 bytes pass the end";
        // Exactly one line: only the 17-byte request breaks the range check, and the unknown
        // memory type is reported with a line of its own.
        EXPECT_EQ(LogLines("zd_msg_map_mem: invalid address range"), 1u);
        // A vmalloc address: its page's frame, cut to the end of the page.
        uint64_t expected = 0;
        // Asked from the driver's own translation while the area is still allocated, so the test
        // assumes no particular frame.
        InKernel([&] { expected = driver::VirtualPhysical(static_cast<char*>(area) + 4096 - 100); });
        EXPECT_EQ(got[3].length, 100u);
        EXPECT_EQ(got[3].bus, expected);
        EXPECT_NE(expected, 0u);
        EXPECT_EQ(got[4].bus, 0x12345678u) << "physical addresses are bus addresses";
        EXPECT_EQ(got[4].length, 8192u);
        EXPECT_EQ(got[5].length, 0u) << "an unknown memory type maps nothing";
        EXPECT_TRUE(LogHas(3, "zd_msg_map_mem: invalid memory type 7000")) << LogText();
        // Directly mapped memory: its physical address, the length as asked.
        uint64_t low_physical = 0;
        InKernel([&] { low_physical = driver::PagePhysical(low); });
        EXPECT_EQ(got[6].bus, low_physical + 100);
        EXPECT_EQ(got[6].length, 9000u);
        EXPECT_EQ(unmap_ok, 512u);
        EXPECT_EQ(unmap_bad, 0u);
        EXPECT_EQ(LogLines("zd_msg_unmap_mem: invalid address range"), 1u);
        InKernel([&] {
            driver::VirtualFree(area);
            driver::FreePage(low);
        });
        UnloadClean();
    });
}

}  // namespace
}  // namespace zd::test
