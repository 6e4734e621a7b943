// Boots in child processes: boot, talk, crash, boot again on the same files.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "fixture.h"
#include "sim/child_boot.h"
#include "sim/durable_file.h"

#include <linux/delay.h>
#include <linux/sched.h>

namespace {

// Runs simulated machines in child processes, drives them with text commands, and checks which
// writes to a durable file survive a kill. The parent sends one command, the child carries it out
// in kernel context and sends one reply, so a received reply means the command has finished. Two
// boots in the first test share only the image path, which is how flushed data is told from
// unflushed data. The last test makes the same distinction without a child, by discarding
// unflushed writes and reopening the file.
std::string TempPath(const char* name) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/" + name + "-" + std::to_string(::getpid());
}

// The child boots a machine whose "device" keeps its data in a durable file, and obeys
// commands: "write <offset> <text>", "flush", "read <offset> <length>".
int ServeImage(sim::Channel& ch, const std::string& path) {
    sim::Boot();
    sim::DurableFile image(path, 1 << 20);
    ch.Send("booted");
    for (;;) {
        std::optional<std::string> msg = ch.Receive();
        // No message means the parent has closed its end of the channel. The child then returns 0,
        // which the parent checks through Wait().
        if (!msg) return 0;
        char cmd[16] = {};
        unsigned long off = 0, len = 0;
        int used = 0;
        // %n stores how many characters were consumed, including the blank after the number. For
        // "write 100 durable" that is 10, so the text starts at index 10. "flush" has no number,
        // so used stays 0. The width 15 leaves room for the terminator in cmd.
        sscanf(msg->c_str(), "%15s %lu %n", cmd, &off, &used);
        std::string reply = "ok";
        sim::RunResult r = sim::CallInKernel([&] {
            msleep(10);  // the machine does the work in virtual time
            if (!std::strcmp(cmd, "write")) {
                std::string text = msg->substr(static_cast<size_t>(used));
                image.Write(off, text.data(), text.size());
            } else if (!std::strcmp(cmd, "flush")) {
                image.Flush();
            } else if (!std::strcmp(cmd, "read")) {
                // For "read 200 8" used is 9, so this second scan starts at the "8".
                sscanf(msg->c_str() + used, "%lu", &len);
                // The reply gets its full length before Read() fills it, so unwritten data comes
                // back as len zero bytes and not as an empty string.
                reply.assign(len, '\0');
                image.Read(off, reply.data(), len);
            }
        });
        if (r != sim::RunResult::kDone) return 2;
        ch.Send(reply);
    }
}

TEST(ChildBoots, ACrashedBootLeavesItsFilesAndTheNextBootSeesWhatWasFlushed) {
    std::string path = TempPath("zd-childboot-image");
    // A file left under the same name would bring old data into the first boot.
    std::remove(path.c_str());
    {
        sim::ChildBoot boot = sim::ChildBoot::Start([&](sim::Channel& ch) { return ServeImage(ch, path); });
        ASSERT_EQ(boot.channel().Receive(), "booted");
        boot.channel().Send("write 100 durable");
        EXPECT_EQ(boot.channel().Receive(), "ok");
        boot.channel().Send("flush");
        EXPECT_EQ(boot.channel().Receive(), "ok");
        boot.channel().Send("write 200 volatile");
        // This reply proves the write had completed before the kill, so its later absence is due
        // only to the missing flush.
        EXPECT_EQ(boot.channel().Receive(), "ok");
        boot.channel().Send("read 200 8");
        EXPECT_EQ(boot.channel().Receive(), "volatile");  // the running boot sees its own writes
        boot.Kill();
        EXPECT_EQ(boot.Wait(), -SIGKILL);
    }
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(std::filesystem::file_size(path), 1u << 20);
    {
        sim::ChildBoot boot = sim::ChildBoot::Start([&](sim::Channel& ch) { return ServeImage(ch, path); });
        ASSERT_EQ(boot.channel().Receive(), "booted");
        boot.channel().Send("read 100 7");
        EXPECT_EQ(boot.channel().Receive(), "durable");
        boot.channel().Send("read 200 8");
        // The explicit length matters: a plain literal of zero bytes would end at its first one.
        EXPECT_EQ(boot.channel().Receive(), std::string(8, '\0'));
        boot.channel().Close();  // the child sees end of file and exits
        EXPECT_EQ(boot.Wait(), 0);
    }
    std::remove(path.c_str());
}

TEST(ChildBoots, APanicInTheChildIsReportedThroughItsExitCode) {
    sim::ChildBoot boot = sim::ChildBoot::Start([](sim::Channel& ch) {
        sim::Boot();
        sim::RunResult r = sim::CallInKernel([] { panic("child machine panics"); });
        // The parent waits for this text first, then for the exit code, which is 7 only if the
        // call ended in a panic.
        ch.Send(sim::PanicMessage());
        sim::Halt();
        return r == sim::RunResult::kPanicked ? 7 : 1;
    });
    EXPECT_EQ(boot.channel().Receive(), "child machine panics");
    EXPECT_EQ(boot.Wait(), 7);
}

TEST(DurableFiles, UnflushedWritesAreLostAndFlushedOnesKept) {
    std::string path = TempPath("zd-durable");
    std::remove(path.c_str());
    {
        sim::DurableFile f(path, 10000);
        EXPECT_EQ(f.size(), 10000u);
        // Bytes 4093 to 4098 lie three on each side of 4096, so both blocks become dirty.
        ASSERT_TRUE(f.Write(4093, "across", 6));  // spans two blocks
        EXPECT_EQ(f.DirtyBlocks(), 2u);
        char buf[7] = {};
        ASSERT_TRUE(f.Read(4093, buf, 6));
        EXPECT_STREQ(buf, "across");
        ASSERT_TRUE(f.Flush());
        // 9998 + 2 is exactly the size, 10000, and is accepted. One byte further on, the write
        // would end at 10001 and is refused as a whole.
        ASSERT_TRUE(f.Write(9998, "xy", 2));
        EXPECT_FALSE(f.Write(9999, "xy", 2));
        EXPECT_FALSE(f.Read(10000, buf, 1));
        f.DiscardUnflushed();
        ASSERT_TRUE(f.Read(9998, buf, 2));
        EXPECT_EQ(buf[0], 0);
    }
    sim::DurableFile again(path, 10000);
    char buf[7] = {};
    ASSERT_TRUE(again.Read(4093, buf, 6));
    EXPECT_STREQ(buf, "across");
    std::remove(path.c_str());
}

}  // namespace
