// printk and formatting, /proc, SysRq, user-mode helper, random bytes, CPUID, FPU sections.
#include <cpuid.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "fixture.h"

#include <linux/delay.h>
#include <linux/interrupt.h>
#include <linux/kernel.h>
#include <linux/kmod.h>
#include <linux/proc_fs.h>
#include <linux/random.h>
#include <linux/sched.h>
#include <linux/sysrq.h>
#include <asm/i387.h>
#include <asm/processor.h>
#include <asm/uaccess.h>

namespace {

using simtest::InKernel;
using simtest::MachineTest;

// The tests call kernel services as a driver would and compare return codes, text and counters
// with fixed values. Work that belongs in kernel context is wrapped in InKernel, while sim:: calls
// play the outside world: a user process, a key press, a log reader. Callbacks report back through
// globals such as g_level, g_key_calls and g_scsi_writes, so a test that uses one resets it first.
// Entries and keys registered by a test are removed before it ends, and several tests confirm this
// through sim::Leaks.
class Printk : public MachineTest {};

TEST_F(Printk, LinesKeepTheirPriorityAndContinuationsJoinTheLine) {
    printk(KERN_ERR "first %d\n", 1);
    printk("no level\n");
    // Without a newline the line stays open, so the next call adds to it and the level stays 7
    // from this prefix.
    printk(KERN_DEBUG "part one, ");
    printk(KERN_INFO "part two\n");  // not at a line start: the prefix stays text
    // One call can give several lines. "a" gets 5, "b" gets 2, and "c" has no prefix, so it falls
    // back to the default 4 instead of keeping the 2 before it.
    printk("<5>a\n<2>b\nc\n");
    std::vector<sim::LogLine> log = sim::Log();
    // Six lines come from five calls: two whole lines, one joined from two calls, and three from
    // the last call. The assertion stops the test before the indexes below could pass the end.
    ASSERT_EQ(log.size(), 6u);
    EXPECT_EQ(log[0].level, 3);
    EXPECT_EQ(log[0].text, "first 1");
    EXPECT_EQ(log[1].level, 4);
    EXPECT_EQ(log[2].level, 7);
    EXPECT_EQ(log[2].text, "part one, <6>part two");
    EXPECT_EQ(log[3].level, 5);
    EXPECT_EQ(log[4].level, 2);
    EXPECT_EQ(log[4].text, "b");
    EXPECT_EQ(log[5].level, 4);
    sim::ClearLog();
    EXPECT_TRUE(sim::Log().empty());
}

TEST(PrintkLog, InteractiveMachinesWriteEveryLineToTheLog) {
    // The process id keeps test processes that run at the same time from writing to one file.
    std::string path = std::string("/tmp/zd-sim-klog-") + std::to_string(::getpid());
    // A file left behind under the same name could satisfy the searches below by itself.
    std::remove(path.c_str());
    sim::MachineConfig cfg;
    cfg.mode = sim::TimeMode::kInteractive;
    cfg.log_path = path;
    sim::Boot(cfg);
    printk(KERN_NOTICE "zdraid card %d: %s %s\n", 0, "Zendrel", "ZD7000");
    // This line is still open when the machine halts. The search for "<6>unfinished" with a
    // newline checks that halting does not lose it and that the line gets closed in the file.
    printk(KERN_INFO "unfinished");
    sim::Halt();
    FILE* f = std::fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char line[256];
    std::string all;
    while (std::fgets(line, sizeof(line), f)) all += line;
    std::fclose(f);
    EXPECT_NE(all.find("<5>zdraid card 0: Zendrel ZD7000\n"), std::string::npos);
    EXPECT_NE(all.find("<6>unfinished\n"), std::string::npos);
    std::remove(path.c_str());
}

// A callback is needed because the argument types differ from case to case. It passes on the
// formatter's return value, so the loop can check both text and length.
struct FormatCase {
    std::string expect;
    std::function<int(char*, size_t)> run;
};

// Several cases pin output that differs from the usual C library: %p prints eight hex digits with
// no 0x, a null pointer prints as 00000000, and a null string prints as <NULL>.
TEST(Format, KernelConversionsMatchTheKernel) {
    const std::vector<FormatCase> cases = {
        {"[   42|42   |00042|+42]", [](char* b, size_t n) { return snprintf(b, n, "[%5d|%-5d|%05d|%+d]", 42, 42, 42, 42); }},
        {"-7 4294967289 fffffff9 FFFFFFF9 37777777771",
         [](char* b, size_t n) { return snprintf(b, n, "%d %u %x %X %o", -7, -7, -7, -7, -7); }},
        {"0x1f 017 0X1F", [](char* b, size_t n) { return snprintf(b, n, "%#x %#o %#X", 31, 15, 31); }},
        {"18446744073709551615 -9223372036854775808",
         [](char* b, size_t n) { return snprintf(b, n, "%llu %lld", ~0ULL, (long long)(1ULL << 63)); }},
        {"0804abcd", [](char* b, size_t n) { return snprintf(b, n, "%p", (void*)0x804abcd); }},
        {"0x0804abcd 00000000", [](char* b, size_t n) { return snprintf(b, n, "0x%p %p", (void*)0x804abcd, nullptr); }},
        {"<NULL>|ab|  abc|abc  |", [](char* b, size_t n) {
             static const char* volatile none = nullptr;  // hidden from the format checker
             return snprintf(b, n, "%s|%.2s|%5s|%-5s|", none, "abc", "abc", "abc");
         }},
        {"c|  x|%|9", [](char* b, size_t n) { return snprintf(b, n, "%c|%3c|%%|%zu", 'c', 'x', (size_t)9); }},
        {"  -3|-3  |255", [](char* b, size_t n) { return snprintf(b, n, "%4hd|%-4hhd|%hhu", (short)-3, -3, 255); }},
    };
    for (const FormatCase& c : cases) {
        char buf[128];
        int n = c.run(buf, sizeof(buf));
        EXPECT_EQ(std::string(buf), c.expect);
        // The count leaves out the terminating zero, so it equals the text length as long as the
        // text fits, as every case here does in 128 bytes.
        EXPECT_EQ(n, static_cast<int>(c.expect.size()));
    }
    // Six bytes hold five characters and the terminator.
    char small[6];
    EXPECT_EQ(snprintf(small, sizeof(small), "%s", "truncated"), 9);  // the would-be length
    EXPECT_STREQ(small, "trunc");
    // scnprintf returns the characters stored, 5, not the 9 that were wanted, so a caller can add
    // the result to an offset without running past the buffer.
    EXPECT_EQ(scnprintf(small, sizeof(small), "%s", "truncated"), 5);
}

TEST(Format, I386ArgumentWordsTakeOneWordPerConversionAndTwoFor64Bits) {
    static const char text[] = "disk";
    // The words are laid out as i386 passes arguments: 7 for %d, then the low and high halves of
    // 0x0123456789abcdef for %llx, the low 32 bits of the text's address for %s, 0xfffffffe for
    // -2, and 65 for 'A'.
    u32 words[] = {7, 0x89abcdef, 0x01234567, static_cast<u32>(reinterpret_cast<uintptr_t>(text)), 0xfffffffe, 65};
    char buf[128];
    // The last argument counts words, not conversions: five conversions use six words because %llx
    // takes two.
    int n = vsnprintf_words(buf, sizeof(buf), "%d %llx %s %d %c", words, 6);
    EXPECT_STREQ(buf, "7 123456789abcdef disk -2 A");
    EXPECT_EQ(n, static_cast<int>(std::strlen(buf)));
    // Missing words read as zero rather than past the array.
    vsnprintf_words(buf, sizeof(buf), "%d %d %d", words, 1);
    EXPECT_STREQ(buf, "7 0 0");
}

// converted is the expected return value. value is what the variable must hold afterwards, which
// is the preset 99 when nothing converts.
struct ScanCase {
    const char* text;
    int converted;
    int value;
};

TEST(Format, SscanfIntegerConversionsFollowTheirBase) {
    // %i takes its base from the prefix: "0x1F" is 31 and "017" is octal 15. "08" is octal too, so
    // it stops before the 8 and still counts as one conversion with value 0. Empty text gives 0
    // here, where the C library would return EOF.
    const ScanCase cases[] = {
        {"2", 1, 2}, {"-7", 1, -7}, {"0x1", 1, 1}, {"0x1F", 1, 31}, {"017", 1, 15}, {"0", 1, 0},
        {"  12abc", 1, 12}, {"abc", 0, 99}, {"", 0, 99}, {"+5\n", 1, 5}, {"08", 1, 0},
    };
    for (const ScanCase& c : cases) {
        // No case converts to 99, so finding it afterwards proves that the variable was left
        // alone.
        int v = 99;
        EXPECT_EQ(sscanf(c.text, "%i", &v), c.converted) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
    int a = 0, b = 0;
    // %7s below leaves the eighth byte for the terminator.
    char word[8] = {};
    EXPECT_EQ(sscanf("10 ff name", "%d %x %7s", &a, &b, word), 3);
    EXPECT_EQ(a, 10);
    EXPECT_EQ(b, 255);
    EXPECT_STREQ(word, "name");
    unsigned long ul = 0;
    char* end = nullptr;
    // Base 0 also follows the prefix, so 0x10 is 16, and end stops at the first character that is
    // not a hex digit.
    ul = simple_strtoul("0x10zz", &end, 0);
    EXPECT_EQ(ul, 16u);
    EXPECT_STREQ(end, "zz");
}

// ---- /proc ---------------------------------------------------------------------------------------

class Proc : public MachineTest {};

// The level is kept with an offset of 6: the proc file shows g_level - 6, so stored values 0 to 12
// appear as -6 to 6.
int g_level = 6;
int ReadDebug(char* page, char** start, off_t off, int, int* eof, void*) {
    // The whole text goes out at offset 0, so a read further on gets 0 bytes, which means end of
    // file.
    if (off > 0) return 0;
    int n = sprintf(page, "%d %d %d\n", g_level - 6, -6, 6);
    *eof = 1;
    *start = page;
    return n;
}
int WriteDebug(struct file*, const char __user* buffer, unsigned long count, void*) {
    char buf[10];
    // Nine bytes at most leave room in buf for the terminator. The ten digits written by the test
    // are refused before anything is copied.
    if (count > 9) return -EOVERFLOW;
    // copy_from_user returns the number of bytes it could not copy, so nonzero is a failure.
    if (copy_from_user(buf, buffer, count)) return -EFAULT;
    // The written bytes carry no terminator, and sscanf needs one.
    buf[count] = 0;
    // Starting from the current level means that text which does not parse changes nothing.
    int v = g_level - 6;
    sscanf(buf, "%i", &v);
    // A value out of range is dropped without an error. Writing "7" gives 13, above 12, so the
    // level stays as it was and the write still returns its full count.
    if (v + 6 >= 0 && v + 6 <= 12) g_level = v + 6;
    return static_cast<int>(count);
}
// Writes the whole text from offset 0 every time (no start pointer).
int ReadLong(char* page, char**, off_t, int, int* eof, void*) {
    int n = 0;
    // Nine bytes a line make 2700 in total, which fits a 4096-byte page. Nothing here checks that
    // bound, so keep it in mind when adding lines.
    for (int i = 0; i < 300; ++i) n += sprintf(page + n, "line %03d\n", i);
    *eof = 1;
    return n;
}

TEST_F(Proc, EntriesAreReadAndWrittenAsAUserProcessWould) {
    g_level = 6;
    InKernel([] {
        struct proc_dir_entry* scsi = proc_mkdir("scsi", nullptr);
        struct proc_dir_entry* dir = proc_mkdir("zdraid", scsi);
        struct proc_dir_entry* e = create_proc_entry("debug", S_IFREG | 0644, dir);
        ASSERT_NE(e, nullptr);
        e->read_proc = ReadDebug;
        e->write_proc = WriteDebug;
        EXPECT_EQ(e->mode & 0777, 0644u);
        // Mode 0 asks for the default, which the next check expects to be read-only for everyone.
        // No handlers are set, and the -EIO check below depends on that.
        struct proc_dir_entry* s = create_proc_entry("stats", 0, dir);
        EXPECT_EQ(s->mode & 0777, static_cast<mode_t>(S_IRUGO));
        create_proc_read_entry("long", 0, nullptr, ReadLong, nullptr);
    });
    std::string text;
    EXPECT_EQ(sim::ProcRead("/proc/scsi/zdraid/debug", &text), 7);
    EXPECT_EQ(text, "0 -6 6\n");
    EXPECT_EQ(sim::ProcWrite("/proc/scsi/zdraid/debug", "2"), 1);
    EXPECT_EQ(g_level, 8);
    sim::ProcRead("/proc/scsi/zdraid/debug", &text);
    EXPECT_EQ(text, "2 -6 6\n");
    EXPECT_EQ(sim::ProcWrite("/proc/scsi/zdraid/debug", "7"), 1);
    EXPECT_EQ(g_level, 8);
    // The handler parses with %i, so "0x1" is 1 and the stored level becomes 7. The return value
    // counts bytes written, hence 3.
    EXPECT_EQ(sim::ProcWrite("/proc/scsi/zdraid/debug", "0x1"), 3);
    EXPECT_EQ(g_level, 7);
    EXPECT_EQ(sim::ProcWrite("/proc/scsi/zdraid/debug", "0123456789"), -EOVERFLOW);
    // This makes copy_from_user fail inside WriteDebug. It is switched off again at once so that
    // the later accesses work normally.
    sim::SetUserAccessFault(true);
    EXPECT_EQ(sim::ProcWrite("/proc/scsi/zdraid/debug", "1"), -EFAULT);
    sim::SetUserAccessFault(false);
    EXPECT_EQ(sim::ProcWrite("/proc/scsi/zdraid/stats", "x"), -EIO);  // no write handler
    EXPECT_EQ(sim::ProcRead("/proc/scsi/zdraid", &text), -EISDIR);
    EXPECT_EQ(sim::ProcRead("/proc/scsi/nothing", &text), -ENOENT);
    EXPECT_EQ(sim::ProcRead("/proc/long", &text), 300 * 9);  // longer than one read's block
    EXPECT_EQ(text.substr(text.size() - 9), "line 299\n");
    // The counter must see the live entries here, or the zero at the end of the test would prove
    // nothing.
    EXPECT_GT(sim::Leaks().proc_entries, 0);
    InKernel([] {
        remove_proc_entry("debug", nullptr);  // not there: nothing happens
        // The pointer from the first InKernel block was local to it, so the directory is found
        // again by walking the children of the proc root.
        struct proc_dir_entry* scsi = nullptr;
        for (struct proc_dir_entry* e = proc_root.subdir; e; e = e->next)
            if (!strcmp(e->name, "scsi")) scsi = e;
        // Names may be paths relative to the given parent. Children are removed before the
        // directory that holds them.
        remove_proc_entry("zdraid/debug", scsi);
        remove_proc_entry("zdraid/stats", scsi);
        remove_proc_entry("zdraid", scsi);
        remove_proc_entry("scsi", nullptr);
        remove_proc_entry("long", nullptr);
    });
    EXPECT_FALSE(sim::ProcExists("/proc/scsi"));
    // The test did not create this directory, so its own cleanup must leave it in place, and the
    // leak count must not include it.
    EXPECT_TRUE(sim::ProcExists("/proc/driver"));
    EXPECT_EQ(sim::Leaks().proc_entries, 0);
}

// ---- SysRq ------------------------------------------------------------------------------------------

class SysRq : public MachineTest {};

int g_key_calls;
void KeyHandler(int key, struct pt_regs* regs, struct tty_struct*) {
    EXPECT_EQ(key, 'f');
    EXPECT_NE(regs, nullptr);
    EXPECT_TRUE(in_irq());
    ++g_key_calls;
}
// The first string is listed in the HELP line when an unknown key is pressed. The second is logged
// after "SysRq : " when the key runs.
struct sysrq_key_op g_op_f = {KeyHandler, "zdraid-Force-interrupt", "forcing zdraid interrupt", 0};
struct sysrq_key_op g_op_other = {KeyHandler, "other", "other", 0};

TEST_F(SysRq, PressedKeyRunsItsHandlerInInterruptContext) {
    g_key_calls = 0;
    InKernel([] {
        EXPECT_EQ(register_sysrq_key('f', &g_op_f), 0);
        // A key that is taken is refused with -1 and keeps its first owner, as the logged message
        // shows later.
        EXPECT_EQ(register_sysrq_key('f', &g_op_other), -1);
    });
    sim::PressSysRq('f');
    EXPECT_EQ(g_key_calls, 0);  // delivered when the machine runs
    EXPECT_EQ(sim::RunUntilQuiet(), sim::RunResult::kDone);
    EXPECT_EQ(g_key_calls, 1);
    EXPECT_TRUE(sim::LogContains("SysRq : forcing zdraid interrupt"));
    // Nothing is registered for 'q', so the press logs the help text and the handler count stays
    // at 1.
    sim::PressSysRq('q');
    sim::RunUntilQuiet();
    EXPECT_EQ(g_key_calls, 1);
    EXPECT_TRUE(sim::LogContains("HELP : zdraid-Force-interrupt"));
    InKernel([] {
        // Unregistering needs the same operation that was registered. The wrong one gets -1 and
        // leaves the key in place for the next call.
        EXPECT_EQ(unregister_sysrq_key('f', &g_op_other), -1);
        EXPECT_EQ(unregister_sysrq_key('f', &g_op_f), 0);
    });
    EXPECT_EQ(sim::Leaks().sysrq_keys, 0);
}

// ---- user-mode helper ---------------------------------------------------------------------------------

class UserModeHelper : public MachineTest {};

// Holds finished writes in order, with the newline that echo adds. Its size tells a test whether a
// helper program has run yet.
std::vector<std::string> g_scsi_writes;
int ScsiWrite(struct file*, const char __user* buffer, unsigned long count, void*) {
    char buf[128];
    if (count >= sizeof(buf)) return -EINVAL;
    if (copy_from_user(buf, buffer, count)) return -EFAULT;
    buf[count] = 0;
    msleep(30);  // the midlayer scans the device, which takes time
    // Recording after the sleep makes an entry mean that the write has finished, not just begun.
    g_scsi_writes.push_back(buf);
    return static_cast<int>(count);
}

// Runs text through a shell command line, with argument and environment lists that end in a null
// pointer. With wait set to 1 the result is a wait status, which holds the exit code in its second
// byte. With 0 it only tells that the start was accepted.
int RunShell(const char* text, int wait) {
    char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>(text), nullptr};
    char* envp[] = {const_cast<char*>("HOME=/"), const_cast<char*>("PATH=/sbin:/bin:/usr/sbin:/usr/bin"), nullptr};
    return call_usermodehelper_keys(const_cast<char*>("/bin/sh"), argv, envp, nullptr, wait);
}

TEST_F(UserModeHelper, EchoToProcScsiIsHandedToTheProcFileAndTheCallerWaits) {
    g_scsi_writes.clear();
    InKernel([] {
        struct proc_dir_entry* scsi = proc_mkdir("scsi", nullptr);
        struct proc_dir_entry* e = create_proc_entry("scsi", S_IFREG | S_IRUGO | S_IWUSR, scsi);
        e->write_proc = ScsiWrite;
        sim::Nanos t0 = sim::Now();
        int r = RunShell("echo scsi add-single-device 0 0 2 0 > /proc/scsi/scsi", 1);
        EXPECT_EQ(r, 0);
        ASSERT_EQ(g_scsi_writes.size(), 1u);  // applied before the caller woke
        EXPECT_EQ(g_scsi_writes[0], "scsi add-single-device 0 0 2 0\n");
        // The handler sleeps 30 ms of simulated time, so the clock must have moved by that much if
        // the caller really waited.
        EXPECT_GE(sim::Now(), t0 + 30 * sim::kMilli);
        EXPECT_EQ(RunShell("echo scsi remove-single-device 0 0 2 0 > /proc/scsi/scsi", 1), 0);
        // The redirection fails with exit code 1, giving a status of 256.
        EXPECT_EQ(RunShell("echo x > /proc/scsi/missing", 1), 1 << 8);
        // 127 is the code a shell gives for a command it cannot find.
        EXPECT_EQ(RunShell("reboot", 1), 127 << 8);
        // Without waiting the caller goes on at once; the program runs later.
        EXPECT_EQ(RunShell("echo scsi add-single-device 0 0 3 0 > /proc/scsi/scsi", 0), 0);
        // Only the first add and the remove have been recorded. The two failed commands wrote
        // nothing, and the last one has not finished.
        EXPECT_EQ(g_scsi_writes.size(), 2u);
        // This outlasts the handler's 30 ms, so the write is over before its proc entry is
        // removed.
        msleep(100);
        EXPECT_EQ(g_scsi_writes.size(), 3u);
        remove_proc_entry("scsi/scsi", nullptr);
        remove_proc_entry("scsi", nullptr);
    });
    std::vector<sim::UserModeHelperCall> calls = sim::UserModeHelperCalls();
    // Failed commands are recorded as well: index 2 is the missing file and index 4 is the call
    // that did not wait.
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[0].path, "/bin/sh");
    EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"/bin/sh", "-c",
                                                        "echo scsi add-single-device 0 0 2 0 > /proc/scsi/scsi"}));
    EXPECT_EQ(calls[0].envp, (std::vector<std::string>{"HOME=/", "PATH=/sbin:/bin:/usr/sbin:/usr/bin"}));
    EXPECT_EQ(calls[0].wait, 1);
    EXPECT_EQ(calls[2].result, 256);
    EXPECT_EQ(calls[4].wait, 0);
    EXPECT_EQ(g_scsi_writes[1], "scsi remove-single-device 0 0 2 0\n");
}

TEST_F(UserModeHelper, ARegisteredHandlerReplacesTheDefault) {
    static std::vector<std::string> seen;
    seen.clear();
    // The handler's return value is taken as the exit code, so 3 reaches the caller as 3 << 8, or
    // 768. It may sleep, as the msleep shows.
    sim::SetUserModeHelperHandler([](const sim::UserModeHelperCall& c) {
        seen.push_back(c.argv.back());
        msleep(5);
        return 3;
    });
    InKernel([] { EXPECT_EQ(RunShell("anything", 1), 3 << 8); });
    EXPECT_EQ(seen, std::vector<std::string>{"anything"});
}

// ---- random bytes, CPUID, FPU ---------------------------------------------------------------------------

TEST(Random, BytesDependOnlyOnTheSeed) {
    // Each call boots a fresh machine, so the byte stream starts over from the seed. The odd
    // length of 13 and the byte kept from a second request check that the stream also repeats
    // across calls.
    auto bytes = [](uint64_t seed) {
        sim::MachineConfig cfg;
        cfg.seed = seed;
        sim::Boot(cfg);
        std::vector<unsigned char> out(13);
        get_random_bytes(out.data(), 13);
        u32 word;
        get_random_bytes(&word, 4);
        out.push_back(static_cast<unsigned char>(word));
        sim::Halt();
        return out;
    };
    EXPECT_EQ(bytes(5), bytes(5));
    EXPECT_NE(bytes(5), bytes(6));
}

class Cpu : public MachineTest {};

TEST_F(Cpu, CpuidAnswersFromTheProcessorUnlessOverridden) {
    unsigned a, b, c, d;
    cpuid(0, &a, &b, &c, &d);
    char vendor[13] = {};
    // The processor gives the vendor name in the order EBX, EDX, ECX. The thirteenth byte stays
    // zero and ends the string.
    std::memcpy(vendor, &b, 4);
    std::memcpy(vendor + 4, &d, 4);
    std::memcpy(vendor + 8, &c, 4);
    EXPECT_GT(std::strlen(vendor), 0u);
    // Values are in the order EAX, EBX, ECX, EDX, with the lowest byte first in memory: 0x68747541
    // is "Auth", the last value is "enti" and the third is "cAMD".
    sim::SetCpuidOverride(0, {1, 0x68747541, 0x444d4163, 0x69746e65});  // "AuthenticAMD"
    // Bit 25 of EDX reports SSE. Zeroing the leaf gives an answer the real processor would not,
    // which proves that the override is used.
    sim::SetCpuidOverride(1, {0, 0, 0, 0});
    cpuid(0, &a, &b, &c, &d);
    std::memcpy(vendor, &b, 4);
    std::memcpy(vendor + 4, &d, 4);
    std::memcpy(vendor + 8, &c, 4);
    EXPECT_STREQ(vendor, "AuthenticAMD");
    EXPECT_EQ(cpuid_edx(1) & (1u << 25), 0u);
    sim::ClearCpuidOverrides();
    EXPECT_NE(cpuid_edx(1) & (1u << 25), 0u);  // every x86-64 processor has SSE
}

TEST_F(Cpu, FpuSectionRestoresTheInterruptedRegistersAfterEmms) {
    InKernel([] {
        unsigned short tag_before = 0, tag_after = 0;
        // The x87 environment takes 28 bytes in this form, with the tag word at offset 8.
        unsigned char env[28];
        __asm__ __volatile__("fnstenv %0" : "=m"(env));
        std::memcpy(&tag_before, env + 8, 2);
        kernel_fpu_begin();
        EXPECT_EQ(preempt_count(), 1);
        unsigned long long v = 0x0123456789abcdefULL, out = 0;
        // Writing an MMX register marks the x87 registers as in use. If that state outlived the
        // section, later x87 loads would fail, so the tag word is compared afterwards.
        __asm__ __volatile__("movq %1, %%mm0\n\tmovq %%mm0, %0" : "=m"(out) : "m"(v) : "mm0");
        EXPECT_EQ(out, v);
        kernel_fpu_end();
        EXPECT_EQ(preempt_count(), 0);
        __asm__ __volatile__("fnstenv %0" : "=m"(env));
        std::memcpy(&tag_after, env + 8, 2);
        EXPECT_EQ(tag_after, tag_before);  // x87 usable again: MMX state gone
        // Two tag bits per register, both set, mean empty, so 0xffff says that all eight are free.
        EXPECT_EQ(tag_after, 0xffff);
        double x = 1.5;
        EXPECT_EQ(x * 2, 3.0);
    });
}

// Code in a section may use any vector register the system enables: the section keeps the
// interrupted context's wide registers whole, upper halves included.
TEST_F(Cpu, FpuSectionRestoresTheWideRegisters) {
    unsigned int a, b, c, d;
    __cpuid_count(1, 0, a, b, c, d);
    // Bit 27 says the system has enabled xgetbv and bit 28 reports AVX. Both are checked first
    // because xgetbv faults where it is not enabled.
    if (!(c & (1u << 27)) || !(c & (1u << 28))) GTEST_SKIP() << "no AVX state on this processor";
    unsigned int lo, hi;
    __asm__ __volatile__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    // Bits 1 and 2 stand for the SSE and AVX register state, and both must be enabled before ymm
    // registers can be used.
    if ((lo & 0x6) != 0x6) GTEST_SKIP() << "the system does not save the AVX state";
    InKernel([] {
        alignas(32) unsigned char pattern[32], back[32];
        // All 32 bytes differ, starting 0x5a, 0x5d, so a lost or misplaced part cannot compare
        // equal.
        for (int i = 0; i < 32; i++) pattern[i] = static_cast<unsigned char>(0x5a ^ (i * 7));
        std::memset(back, 0, sizeof(back));
        // The pattern stays in ymm14 across separate asm statements, so nothing that uses this
        // register may be added between here and the read back.
        __asm__ __volatile__("vmovdqu %0, %%ymm14" : : "m"(pattern) : "xmm14");
        kernel_fpu_begin();
        // This clears all 256 bits. If only the lower 128 were saved, the upper half would still
        // be zero after the section and the comparison would fail.
        __asm__ __volatile__("vpxor %%ymm14, %%ymm14, %%ymm14" : : : "xmm14");  // what the section's code leaves
        kernel_fpu_end();
        // vzeroupper wipes the upper halves, so it has to follow the store.
        __asm__ __volatile__("vmovdqu %%ymm14, %0\n\tvzeroupper" : "=m"(back) : : "xmm14");
        EXPECT_EQ(std::memcmp(back, pattern, sizeof(back)), 0) << "upper half lost: the save must cover the AVX state";
    });
}

}  // namespace
