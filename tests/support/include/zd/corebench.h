// A deterministic host for core-level tests: plays the host driver's side of the
// mailbox.
//
// The bench finds the core's mailbox by scanning the program image for its signature
// words (as the host driver does), sends host messages in blocks taken from low memory,
// delivers timer ticks on virtual time and serves the core's messages 1000-1009: prints
// are captured with their levels and formatted by argument kind, completions and events
// collected, address mappings answered, delays advance virtual time, memory operations
// are done at once (copy, clear) or later with message 11 (list operations).
//
// Every boot runs in a child process (RunBoot): the core keeps its state in globals with
// load-time values, so a boot needs a fresh process; a crash ends the process, and the
// next boot starts on the same files.  By default the boot runs on the kernel stand-in:
// the body is a kernel process context of a freshly booted simulated machine, host memory
// comes from its physical memory, virtual time is the machine's clock and the host's busy
// waits let the device models progress.  Without the machine (on_machine = false) the
// body runs on a low stack with a virtual clock of the bench's own.
//
// Later tests extend it per message code (SetHandler) and watch every message (OnReceive).
#ifndef ZD_COREBENCH_H
#define ZD_COREBENCH_H

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "qm_sth_mailbox.h"
#include "qm_types.h"
#include "zd/fork_boot.h"

namespace zd::test {

using BenchNanos = uint64_t;
constexpr BenchNanos kBenchMicro = 1000;
constexpr BenchNanos kBenchMilli = 1000 * kBenchMicro;

// Virtual time of a boot without the machine.  It moves only when the bench advances it:
// timer ticks, delays the core asks for, and explicit waits of the test.
class VirtualClock {
public:
    BenchNanos Now() const { return now_; }
    void Advance(BenchNanos d) { now_ += d; }
    void AdvanceTo(BenchNanos t) {
        if (t > now_) now_ = t;
    }

private:
    BenchNanos now_ = 0;
};

// Finds the mailbox by its four signature words, scanning forward from the bench's
// marker over mapped memory of the program image, at most `maxWords` words.
// Returns nullptr when the words are not found.
QM_OurInterface* FindCoreMailbox(uint32_t maxWords = 0x96000);
// Address the scan starts from (the marker, rounded down to a multiple of 4).
uintptr_t MailboxScanStart();

// One print of the core (message 1001), formatted as the host would.
struct BenchPrint {
    uint32_t level;
    std::string text;
};

// One memory operation the core handed to the host (message 1009).
struct BenchMemOp {
    uint32_t opcode;
    uint64_t context;
    uint32_t status;
};

struct BenchOptions {
    // Run the boot on the kernel stand-in (a simulated machine booted in the child).
    bool on_machine = true;
    uint64_t seed = 1;
    uint64_t machine_memory_bytes = 512ull << 20;
    // Host messages the core sent that the bench does not serve are recorded; with this
    // set they also fail the test.
    bool fail_on_unknown_message = true;
    // List operations (1009 opcodes 1-3): the host answers them with message 11 after the
    // host call that started them has returned (as the host's worker and tasklet do).
    // Off: they wait until DeliverMemOps().
    bool auto_complete_mem_ops = true;
    // Exclusive-or and compare lists are served (the real host driver refuses them with
    // status 0: set false to behave like it).
    bool serve_xor_and_compare = true;
};

class CoreBench {
public:
    using Handler = std::function<void(uint32_t* block)>;

    explicit CoreBench(const BenchOptions& options = {});
    ~CoreBench();
    CoreBench(const CoreBench&) = delete;
    CoreBench& operator=(const CoreBench&) = delete;

    static CoreBench* Current();

    QM_OurInterface* Mailbox() const { return mailbox_; }
    BenchOptions& Options() { return options_; }
    bool OnMachine() const { return options_.on_machine; }

    // ---- time and memory of the host ------------------------------------------------------
    BenchNanos Now() const;
    // Moves virtual time on to t (a busy wait of the host: no tick is delivered).
    void AdvanceTo(BenchNanos t);
    // Zeroed host memory (kernel memory of the machine, else the low arena); freed with
    // the bench.  Its physical address is what the host would hand to a device.
    void* HostAlloc(size_t bytes);
    // Zeroed host memory contiguous only virtually (vmalloc on the machine), as the host's
    // large areas are; freed with the bench.
    void* HostVirtualAlloc(size_t bytes) { return AreaAlloc(bytes); }
    uint64_t PhysicalAddressOf(const void* p) const;

    // ---- host to core ---------------------------------------------------------------
    // A zeroed message block in low memory with its code set (owned by the bench).
    uint32_t* NewBlock(uint32_t code);
    // Calls the core's entry with the block; returns the block with the core's answers.
    // Afterwards pending list-operation completions are delivered (auto mode).
    uint32_t* Send(uint32_t* block);
    uint32_t* Send(uint32_t code, std::initializer_list<std::pair<uint32_t, uint32_t>> words = {});

    void Test();                                    // message 1
    uint32_t* Register(uint32_t printLevel = 99, uint32_t maxSgEntries = 33);  // message 2
    // Message 3 for one controller; the block carries the core's size answers (words 21-24).
    uint32_t* InitController(const zd_init_controller_s& controller);
    uint32_t* FinalInit(uint32_t virtualBytes = 1 << 20, uint32_t cacheBytes = 1 << 20,
                        uint32_t timerIntervalMs = 10);  // message 4 with areas from low memory
    void Interrupt();                               // message 6
    uint32_t StartSrb(zd_srb_s* srb);               // message 7: the core's accepted word
    void MemOpDone(uint64_t context, uint32_t status);  // message 11
    // Timer messages: one tick now (virtual time moves by the interval).
    void Tick();
    void Ticks(uint32_t count);
    // Moves virtual time on by d, delivering the timer ticks that fall due on the way.
    void RunFor(BenchNanos d);
    uint32_t TimerIntervalMs() const { return timer_interval_ms_; }
    // The host's timer period (message 4 tells the core the same); the next tick is one
    // period from now.
    void SetTimerPeriod(uint32_t ms);

    // ---- core to host -----------------------------------------------------------------
    // Replaces the bench's service of one message code; DefaultService runs the bench's own.
    void SetHandler(uint32_t code, Handler handler);
    void DefaultService(uint32_t* block);
    // Called for every core message before it is served.
    void OnReceive(Handler observer);

    // Everything received, in order: the code of each message.
    const std::vector<uint32_t>& ReceivedCodes() const { return received_codes_; }
    size_t CountReceived(uint32_t code) const;

    const std::vector<BenchPrint>& Prints() const { return prints_; }
    // All print texts joined, and those at or below a level.
    std::string PrintedText() const;
    std::string PrintedText(uint32_t maxLevel) const;
    bool Printed(std::string_view needle) const;
    // The zdraid driver's default print level: prints at or below it reach the kernel log.
    static constexpr uint32_t kKernelLogLevel = 6;
    // Whether a print holding the needle reaches the kernel log at the driver's default level.
    bool Logged(std::string_view needle) const;
    void ClearPrints() { prints_.clear(); }

    const std::vector<uint32_t>& CompletedSrbs() const { return completed_srbs_; }  // 1002
    uint32_t InitDoneCount() const { return init_done_; }                           // 1003
    const std::vector<std::pair<uint32_t, uint32_t>>& Events() const { return events_; }  // 1005
    uint64_t DelayedMicroseconds() const { return delayed_us_; }                    // 1008
    const std::vector<BenchMemOp>& MemOps() const { return mem_ops_; }              // 1009
    size_t PendingMemOps() const { return pending_mem_ops_.size(); }
    // Does the pending list operations and answers each with message 11.
    void DeliverMemOps();

    // Called with the cache area message 4 hands over, before the core sees it (a test puts a
    // surviving data region's bytes there); the area itself stays readable afterwards.
    std::function<void(void* area, uint32_t bytes)> PrepareCacheArea;
    void* CacheArea() const { return cache_area_; }
    uint32_t CacheAreaBytes() const { return cache_area_bytes_; }

    // Address model of the host: a physical address names low memory directly unless a
    // test installs its own translation.
    std::function<void*(uint64_t physical)> PhysicalToVirtual;
    std::function<uint64_t(uint64_t virtualAddress)> VirtualToBus;

    // Formats a format string with 32-bit argument words as the host does: one word per
    // conversion, two for 64-bit ones ("ll", "L", "I64"), a 32-bit address for "%s".
    static std::string FormatWords(const char* format, const std::vector<uint32_t>& words);

private:
    static void Receive(uint32_t* block);
    void Serve(uint32_t* block);
    void ServePrint(uint32_t* block);
    void ServeMapMem(uint32_t* block);
    void ServeMemOp(uint32_t* block);
    void DoListOperation(uint32_t* record);
    void* Resolve(uint64_t address, uint16_t memoryId, uint32_t bytes);
    void* AreaAlloc(size_t bytes);

    BenchOptions options_;
    QM_OurInterface* mailbox_ = nullptr;
    VirtualClock clock_;
    uint32_t timer_interval_ms_ = 10;
    BenchNanos next_tick_at_ = 0;
    int depth_ = 0;       // host calls into the core under way
    bool in_receive_ = false;
    bool delivering_ = false;  // list-operation completions being delivered
    std::vector<void*> low_blocks_;     // low arena (no machine)
    std::vector<void*> kernel_blocks_;  // kmalloc of the machine
    std::vector<void*> virtual_areas_;  // vmalloc of the machine
    std::map<uint32_t, Handler> handlers_;
    std::vector<Handler> observers_;
    std::vector<uint32_t> received_codes_;
    std::vector<BenchPrint> prints_;
    std::vector<uint32_t> completed_srbs_;
    uint32_t init_done_ = 0;
    std::vector<std::pair<uint32_t, uint32_t>> events_;
    uint64_t delayed_us_ = 0;
    std::vector<BenchMemOp> mem_ops_;
    std::deque<uint32_t*> pending_mem_ops_;
    void* cache_area_ = nullptr;
    uint32_t cache_area_bytes_ = 0;
};

// Runs one boot: `body` in a fresh child process, as a kernel context of a freshly booted
// machine (or on a low stack), with a bench attached to the core.  Test failures inside
// the child are reported there and make exit_code 1.
BootResult RunBoot(const std::function<void(CoreBench&)>& body, const BenchOptions& options = {});
// Ends the current boot at once, as a power loss would (the process is killed).
[[noreturn]] void CrashBoot();

}  // namespace zd::test

#endif
