// The operating-system layer: core paths to nodes, shared opens under one lock, INQUIRY,
// READ(10)/WRITE(10) through SG_IO, completion classes, interrupted calls and descriptors.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "qm_core.h"
#include "qmtl.h"
#include "zd/lib_fixture.h"

namespace {

using zd::Hex;

// Drives the layer from a core path down to SG_IO requests against a scripted core whose node is
// backed by a file. core.events keeps the order of opens, locks, unlocks and closes, and
// core.requests the commands sent. A test may set core.intercept to complete a request itself by
// returning true; false leaves it to the scripted core. Opens of one node share a descriptor and
// its lock, so each handle has to be closed before the lock is free again.
constexpr char kCore1[] = "//./Core1/Route0/Device0";

class DeviceLayer : public zd::LibTest {
protected:
    void SetUp() override {
        LibTest::SetUp();
        core.AddCore(1).image = zd::ExampleImage().Bytes();
    }
    // True when another open of the node could take its lock now.
    bool NodeLockFree(uint32_t number) {
        // A flock belongs to the open file description, so this separate open conflicts with the
        // layer's lock even within one process. Closing it drops the trial lock again.
        const int fd = open(core.BackingFile(core.At(number).path).c_str(), O_RDWR);
        const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
        close(fd);
        return free;
    }
};

TEST_F(DeviceLayer, OnlyCorePathsOfRouteZeroDeviceZeroOpenANode) {
    core.AddCore(2);
    struct Case {
        const char* path;
        const char* node;  // nullptr: nothing is opened
    } cases[] = {
        {"//./Core1/Route0/Device0", "/dev/zdcfg0"},  {"//./Core2/Route0/Device0", "/dev/zdcfg1"},
        {"//./Core1/Route1/Device0", nullptr},        {"//./Core2/Route1/Device0", nullptr},
        {"//./Core1/Route0/Device2", nullptr},        {"//host/Core1/Route0/Device0", nullptr},
        {"//./Core0/Route0/Device0", nullptr},        {"//./Corex/Route0/Device0", nullptr},
        {"//./Core3/Route0/Device0", nullptr},  // no such node
        {"//", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        core.events.clear();
        const QMTL_HANDLE h = QMTL_Open(c.path, QMTL_FOM_OPEN_ALWAYS_SHARE, QMTL_CM_NONE);
        if (!c.node) {
            EXPECT_EQ(h, 0);
            // Core3 has a well-formed path, so the layer may try its node before failing. The
            // other refused paths must be turned down from their text alone, without an event.
            if (strcmp(c.path, "//./Core3/Route0/Device0") != 0) {
                EXPECT_TRUE(core.events.empty());
            }
            continue;
        }
        ASSERT_GT(h, 0);
        EXPECT_EQ(core.events, (std::vector<std::string>{std::string("open ") + c.node, std::string("lock ") + c.node}));
        EXPECT_EQ(QMTL_Close(h), 1);
    }
}

TEST_F(DeviceLayer, OpensOfOneNodeShareOneDescriptorAndOneLock) {
    const QMTL_HANDLE a = QMTL_Open(kCore1, QMTL_FOM_OPEN_ALWAYS_SHARE, QMTL_CM_NONE);
    // A different open mode and caching flag must not lead to a second descriptor.
    const QMTL_HANDLE b = QMTL_Open(kCore1, QMTL_FOM_OPEN_ALWAYS, QMTL_CM_WRITE_THROUGH);
    ASSERT_GT(a, 0);
    EXPECT_EQ(a, b);
    EXPECT_EQ(core.Requests(0x12).size(), 1u) << "identified once";
    EXPECT_FALSE(NodeLockFree(1));
    EXPECT_EQ(QMTL_Close(a), 1);
    EXPECT_FALSE(NodeLockFree(1)) << "one open remains";
    EXPECT_EQ(QMTL_Close(b), 1);
    EXPECT_TRUE(NodeLockFree(1));
    // The exact list proves that only the first open and the last close reach the node.
    // NodeLockFree uses the system's open directly and leaves no event.
    EXPECT_EQ(core.events, (std::vector<std::string>{"open /dev/zdcfg0", "lock /dev/zdcfg0", "unlock /dev/zdcfg0",
                                                     "close /dev/zdcfg0"}));
}

TEST_F(DeviceLayer, OnlyOurConfigurationDeviceIsAccepted) {
    // Each row breaks one condition of an accepted device, which is type 3, vendor QUILLMAR and an
    // answer long enough. QUILLMAX differs only in the last letter, so all eight characters have
    // to count.
    struct Case {
        const char* name;
        std::vector<uint8_t> inquiry;
    } cases[] = {
        {"our vendor, disk type (an array)", zd::ScriptedCore::Inquiry(0, "QUILLMAR", "Array 1")},
        {"another vendor", zd::ScriptedCore::Inquiry(3, "QUILLMAX", "Config")},
        {"vendor cut short", zd::ScriptedCore::Inquiry(3, "QUILL", "Config")},
        {"answer of 12 bytes", [] {
             // The vendor field of an INQUIRY answer fills bytes 8 to 15, so 12 bytes hold only
             // half of it.
             std::vector<uint8_t> answer = zd::ScriptedCore::Inquiry(3, "QUILLMAR", "x");
             answer.resize(12);
             return answer;
         }()},
        {"no answer", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        core.At(1).inquiry = c.inquiry;
        core.events.clear();
        QM_Core handle(".", "Core1", 0);
        EXPECT_EQ(handle.Handle, 0);
        EXPECT_EQ(handle.ConfigStatus, QMTL_STS_INVALID_CORE_HANDLE);
        // A device that is turned down must not keep its node open or locked, or the next row
        // would find it taken.
        EXPECT_EQ(core.events.back(), "close /dev/zdcfg0");
        EXPECT_TRUE(NodeLockFree(1));
    }
    // Only the INQUIRY is refused here, with sense key 5 (illegal request), although the planted
    // answer would be accepted.
    core.intercept = [](const std::string&, sg_io_hdr_t& h) {
        if (h.cmdp[0] != 0x12) return false;
        zd::ScriptedCore::CheckCondition(h, 0x5, 0x24);
        return true;
    };
    core.At(1).inquiry = zd::ScriptedCore::Inquiry(3, "QUILLMAR", "Config");
    QM_Core refused(".", "Core1", 0);
    EXPECT_EQ(refused.Handle, 0);

    core.intercept = nullptr;
    char product[SG_PRODUCT_TEXT_SIZE];
    core.At(1).inquiry = zd::ScriptedCore::Inquiry(0, "QUILLMAR", "Array 12");
    const int raw = SG_Open("/dev/zdcfg0");  // bound core: the scripted node
    EXPECT_EQ(SG_Inquiry(raw, product), SG_INQUIRY_OTHER_DEVICE);
    // Even for another device the product text is filled in, padded with blanks to its 16
    // characters.
    EXPECT_EQ(std::string(product), "Array 12        ");
    EXPECT_EQ(SG_Close(raw), 0);
}

TEST_F(DeviceLayer, ReadsAndWritesBecomeReadTenAndWriteTen) {
    const QMTL_HANDLE h = QMTL_Open(kCore1, QMTL_FOM_OPEN_ALWAYS_SHARE, QMTL_CM_NONE);
    std::vector<sg_io_hdr_t> headers;
    // Installed only after the open, because an INQUIRY completed without data would make the open
    // fail. Headers are copied so they can be checked after the calls return.
    core.intercept = [&](const std::string&, sg_io_hdr_t& header) {
        headers.push_back(header);
        return true;  // completed clean, nothing answered
    };
    std::vector<uint8_t> buffer(65536);
    // Byte offset and length become blocks of 512: 16 * 512 is block 0x10, and 65536 bytes are
    // 0x80 blocks.
    EXPECT_EQ(QMTL_ReadWrite(true, h, buffer.data(), 16 * 512, 65536, 0, nullptr), QMTL_STS_SUCCESS);
    // The offset works out at 0x12345678 whole blocks and 288 bytes; the remainder is dropped. The
    // value also shows that all four address bytes are sent high byte first.
    EXPECT_EQ(QMTL_ReadWrite(false, h, buffer.data(), 0x123456789ull * 512 / 0x10, 8192, 0, nullptr),
              QMTL_STS_SUCCESS);
    ASSERT_EQ(headers.size(), 2u);
    const auto reads = core.Requests(0x28);
    EXPECT_EQ(reads.back().cdb, Hex("28 00 00000010 00 0080 00"));
    const auto writes = core.Requests(0x2A);
    EXPECT_EQ(writes.back().cdb, Hex("2A 00 12345678 00 0010 00"));
    EXPECT_EQ(headers[0].interface_id, 'S');
    EXPECT_EQ(headers[0].dxfer_direction, SG_DXFER_FROM_DEV);
    EXPECT_EQ(headers[1].dxfer_direction, SG_DXFER_TO_DEV);
    EXPECT_EQ(headers[0].cmd_len, 10);
    EXPECT_EQ(headers[0].mx_sb_len, 32);
    EXPECT_EQ(headers[0].dxfer_len, 65536u);
    EXPECT_EQ(headers[0].timeout, 60000u);
    // The request's pack_id carries the block number.
    EXPECT_EQ(headers[0].pack_id, 16);
    EXPECT_EQ(headers[1].pack_id, 0x12345678);
    EXPECT_EQ(headers[0].flags, unsigned(SG_FLAG_DIRECT_IO));

    const size_t before = core.requests.size();
    std::vector<uint8_t> big(0x10000 * 512);
    // READ(10) has a 16-bit block count, so 0x10000 blocks do not fit, while 0xFFFF further down
    // is the largest that does.
    EXPECT_EQ(QMTL_ReadWrite(true, h, big.data(), 0, 0x10000 * 512, 0, nullptr), QMTL_STS_FAILURE);
    // 0x200000000000 / 512 is 2 to the power of 36, beyond the 32-bit block address of the
    // command.
    EXPECT_EQ(QMTL_ReadWrite(true, h, big.data(), 0x200000000000ull, 512, 0, nullptr), QMTL_STS_FAILURE)
        << "a block number past 32 bits";
    EXPECT_EQ(core.requests.size(), before) << "refused before any request";
    EXPECT_EQ(QMTL_ReadWrite(true, h, big.data(), 0, 0xFFFF * 512, 0, nullptr), QMTL_STS_SUCCESS);
    EXPECT_EQ(QMTL_Close(h), 1);
}

// Holds one result as the sg driver reports it, with the class it must get. Each row is checked by
// the classifier alone and again through a whole transfer.
struct Completion {
    const char* name;
    uint8_t status;
    uint16_t host, driver;
    std::vector<uint8_t> sense;
    SG_CompletionClass expected;
};

// Fixed-format sense (0x70) has its key in byte 2 and its code in byte 12; descriptor format
// (0x72) has the key in byte 1. A five-byte unit attention ends before its code, so it stays plain
// sense instead of being taken for a reset or medium change.
const Completion kCompletions[] = {
    {"clean", 0, 0, 0, {}, SG_COMPLETION_CLEAN},
    {"vendor bit of the status only", 0x01, 0, 0, {}, SG_COMPLETION_CLEAN},
    {"recovered error", 0x02, 0, 0x08, Hex("70 00 01 000000000A 00000000 00 00"), SG_COMPLETION_RECOVERED},
    {"recovered error, descriptor format", 0x02, 0, 0x08, Hex("72 01 00 00 00 00 00 00"), SG_COMPLETION_RECOVERED},
    {"aborted command 0x44 (a core's refusal)", 0x02, 0, 0x08, Hex("70 00 04 000000000A 00000000 44 00"),
     SG_COMPLETION_SENSE},
    {"unit attention 0x29 (reset)", 0x02, 0, 0x08, Hex("70 00 06 000000000A 00000000 29 00"), SG_COMPLETION_RESET},
    {"unit attention 0x28 (medium changed)", 0x02, 0, 0x08, Hex("70 00 06 000000000A 00000000 28 00"),
     SG_COMPLETION_MEDIA_CHANGED},
    {"unit attention without its code", 0x02, 0, 0x08, Hex("70 00 06 00 00"), SG_COMPLETION_SENSE},
    {"two sense bytes", 0x02, 0, 0x08, Hex("70 00"), SG_COMPLETION_SENSE},
    {"command terminated", 0x22, 0, 0, Hex("70 00 01 000000000A 00000000 00 00"), SG_COMPLETION_RECOVERED},
    {"driver sense without status", 0, 0, 0x08, Hex("70 00 04 000000000A 00000000 44 00"), SG_COMPLETION_SENSE},
    {"bad target (host 4)", 0, 4, 0, {}, SG_COMPLETION_OTHER},
    {"host time-out (3)", 0, 3, 0, {}, SG_COMPLETION_TIMEOUT},
    {"no connect (1)", 0, 1, 0, {}, SG_COMPLETION_TIMEOUT},
    {"driver time-out (6)", 0, 0, 6, {}, SG_COMPLETION_TIMEOUT},
    {"busy", 0x08, 0, 0, {}, SG_COMPLETION_OTHER},
};

TEST_F(DeviceLayer, CompletionClassesAndTheStatusOfATransfer) {
    const QMTL_HANDLE h = QMTL_Open(kCore1, QMTL_FOM_OPEN_ALWAYS_SHARE, QMTL_CM_NONE);
    uint8_t buffer[512];
    for (const Completion& c : kCompletions) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SG_ClassifyCompletion(c.status, c.host, c.driver, c.sense.data(),
                                        static_cast<uint32_t>(c.sense.size())),
                  c.expected);
        core.intercept = [&](const std::string&, sg_io_hdr_t& header) {
            header.status = c.status;
            header.host_status = c.host;
            header.driver_status = c.driver;
            // The data pointer of an empty vector may be null, which memcpy must not be given.
            if (!c.sense.empty()) memcpy(header.sbp, c.sense.data(), c.sense.size());
            header.sb_len_wr = static_cast<unsigned char>(c.sense.size());
            return true;
        };
        // A recovered error still delivered its data, so it counts as success just like a clean
        // completion.
        const bool success = c.expected == SG_COMPLETION_CLEAN || c.expected == SG_COMPLETION_RECOVERED;
        // Cleared before each transfer so that a value left by the row before cannot satisfy the
        // check; failed transfers must set it too.
        lxd_cfg_maybe_changed = false;
        EXPECT_EQ(QMTL_ReadWrite(true, h, buffer, 512, 512, 0, nullptr), success ? QMTL_STS_SUCCESS : QMTL_STS_FAILURE);
        EXPECT_TRUE(lxd_cfg_maybe_changed) << "set after every transfer";
    }
    core.intercept = nullptr;
    EXPECT_EQ(QMTL_Close(h), 1);
}

TEST_F(DeviceLayer, DeviceCountsOutsideTheRequestAreNotBelieved) {
    const QMTL_HANDLE h = QMTL_Open(kCore1, QMTL_FOM_OPEN_ALWAYS_SHARE, QMTL_CM_NONE);
    std::vector<uint8_t> buffer(1024, 0xEE);
    int resid = 0;
    core.intercept = [&](const std::string&, sg_io_hdr_t& header) {
        // resid is the number of bytes not delivered. For a value outside the request the whole
        // buffer is filled, so the callback itself never writes past it.
        const bool inside = resid >= 0 && static_cast<unsigned>(resid) <= header.dxfer_len;
        memset(header.dxferp, 0x11, inside ? header.dxfer_len - resid : header.dxfer_len);
        header.resid = resid;
        return true;
    };
    // One more than the 1024 requested, and then -1, are the nearest impossible values on either
    // side; both must fail the transfer.
    resid = 1024 + 1;
    EXPECT_EQ(QMTL_ReadWrite(true, h, buffer.data(), 512, 1024, 0, nullptr), QMTL_STS_FAILURE);
    resid = -1;
    EXPECT_EQ(QMTL_ReadWrite(true, h, buffer.data(), 512, 1024, 0, nullptr), QMTL_STS_FAILURE);
    resid = 1000;  // 24 bytes delivered: the rest is cleared, not left from before
    // Filled again so that any byte neither delivered nor cleared shows up as 0xEE. Of the 1024
    // bytes, 0 to 23 come from the device and 24 to 1023 must be zero.
    std::fill(buffer.begin(), buffer.end(), 0xEE);
    EXPECT_EQ(QMTL_ReadWrite(true, h, buffer.data(), 512, 1024, 0, nullptr), QMTL_STS_SUCCESS);
    EXPECT_EQ(buffer[23], 0x11);
    EXPECT_EQ(buffer[24], 0);
    EXPECT_EQ(buffer[1023], 0);

    // The length claims 255 bytes although the sense buffer has 32. Success shows that the
    // recovered error in it was still recognised.
    core.intercept = [](const std::string&, sg_io_hdr_t& header) {  // more sense than the buffer holds
        zd::ScriptedCore::CheckCondition(header, 0x1, 0);
        header.sb_len_wr = 255;
        return true;
    };
    EXPECT_EQ(QMTL_ReadWrite(true, h, buffer.data(), 512, 512, 0, nullptr), QMTL_STS_SUCCESS);
    core.intercept = nullptr;
    EXPECT_EQ(QMTL_Close(h), 1);
}

TEST_F(DeviceLayer, InterruptedCallsAreRepeatedAndRefusedRequestsFail) {
    // Both interrupted lock attempts are repeated, which leaves the counter at 0, and the open
    // fails only at the INQUIRY that follows.
    core.interruptLocks = 2;
    core.interruptOpcode = 0x12;
    core.interruptIoctls = 1;  // an INQUIRY is issued once: interrupted, it fails
    QM_Core once(".", "Core1", 0);
    EXPECT_EQ(once.Handle, 0);
    EXPECT_EQ(core.interruptLocks, 0);

    core.interruptOpcode = 0x28;
    core.interruptIoctls = 2;  // reads and writes are issued again until served
    const size_t before = core.requests.size();
    QM_Core handle(".", "Core1", 0);
    EXPECT_NE(handle.Handle, 0);
    EXPECT_EQ(handle.ConfigStatus, QMTL_STS_SUCCESS);
    EXPECT_EQ(core.interruptIoctls, 0);
    // The two interrupted ioctls are not among the four requests counted while the handle is set
    // up.
    EXPECT_EQ(core.requests.size(), before + 4) << "each request served once";

    struct Case {
        int error;
        bool printed;
    } cases[] = {{EIO, true}, {ENOMEM, false}};
    for (const Case& c : cases) {
        // A static local can be used inside the lambda without being captured.
        static int s_error;
        s_error = c.error;
        // Copying the current operations leaves everything but Ioctl working as before.
        QMTL_SystemOps failing = QMTL_Sys();
        failing.Ioctl = [](int, unsigned long, void*) {
            errno = s_error;
            return -1;
        };
        testing::internal::CaptureStderr();
        const QMTL_SystemOps* bound = QMTL_SetSystemOps(&failing);
        uint32_t block[256] = {};
        EXPECT_EQ(handle.QM_ConfigWrite(block, 1024, QM_CMD_RESCAN), QMTL_STS_FAILURE);
        // The previous operations go back before failing leaves scope, since the layer was given
        // its address and the handle is still in use.
        QMTL_SetSystemOps(bound);
        const std::string printed = testing::internal::GetCapturedStderr();
        // Both errors fail the write, but only EIO is reported on stderr; ENOMEM stays silent.
        EXPECT_EQ(printed.find("writing (SG_IO) on sg device, error: ") != std::string::npos, c.printed) << printed;
    }
}

// QMTL_Open returns 0 for failure, so a node that lands on descriptor 0 could not be told from a
// failed open and has to be opened on another.
TEST_F(DeviceLayer, ANodeOpenedOnDescriptorZeroIsNeverHandedOut) {
    core.openOnDescriptorZero = true;
    {
        QM_Core handle(".", "Core1", 0);
        EXPECT_GT(handle.Handle, 0);
        EXPECT_EQ(handle.ConfigStatus, QMTL_STS_SUCCESS);
        EXPECT_EQ(core.events.front(), "open /dev/zdcfg0");
        EXPECT_EQ(core.events[2], "close /dev/zdcfg0") << "descriptor 0 given up before locking";
        EXPECT_FALSE(NodeLockFree(1));
    }
    EXPECT_TRUE(NodeLockFree(1));
}

TEST_F(DeviceLayer, TheNodeIsClosedAndUnlockedEvenWhenTheUnlockFails) {
    const QMTL_HANDLE h = QMTL_Open(kCore1, QMTL_FOM_OPEN_ALWAYS_SHARE, QMTL_CM_NONE);
    core.unlockErrno = EIO;
    EXPECT_EQ(QMTL_Close(h), 0) << "the failed release is reported";
    // Despite the reported failure the entry must leave the open list, or a later open would share
    // a descriptor that is already closed.
    EXPECT_EQ(QM_Head_Element, nullptr);
    EXPECT_TRUE(NodeLockFree(1)) << "closing dropped the lock";
    core.unlockErrno = 0;

    // Unlike an interrupted lock, this error is not retried.
    core.lockErrno = ENOLCK;  // a lock that cannot be had: the node is closed, nothing opened
    EXPECT_EQ(QMTL_Open(kCore1, QMTL_FOM_OPEN_ALWAYS_SHARE, QMTL_CM_NONE), 0);
    EXPECT_EQ(core.events.back(), "close /dev/zdcfg0");
    core.lockErrno = 0;
}

TEST_F(DeviceLayer, AnotherProcessWaitsForTheNodeUntilTheHandleIsDestroyed) {
    int toParent[2];
    ASSERT_EQ(pipe(toParent), 0);
    // The lock is taken before the fork, so the child is certain to find it held.
    auto first = std::make_unique<QM_Core>(".", "Core1", 0);
    ASSERT_NE(first->Handle, 0);
    const pid_t child = fork();
    // The child inherits the open list, and with the parent's entry still in it the child would
    // share that handle instead of waiting for a lock of its own.
    if (child == 0) {
        // A new process: its own open-file list and channel.
        QM_Head_Element = nullptr;
        QM_AppChannelID = 0;
        // Called when the lock has to wait; it tells the parent that the child has reached that
        // point.
        core.onLockWait = [&](const std::string&) { (void)!write(toParent[1], "W", 1); };
        QM_Core second(".", "Core1", 0);
        (void)!write(toParent[1], second.ConfigStatus == QMTL_STS_SUCCESS ? "O" : "F", 1);
        // Leaves without running destructors or test teardown on the objects inherited from the
        // parent.
        _exit(0);
    }
    // Gives the child's next letter, 'T' after 20 seconds of silence or 'E' when the pipe cannot
    // be read.
    auto next = [&] {
        pollfd p{toParent[0], POLLIN, 0};
        if (poll(&p, 1, 20000) != 1) return 'T';  // safety net only: never reached when locking works
        char c = 0;
        return read(toParent[0], &c, 1) == 1 ? c : 'E';
    };
    EXPECT_EQ(next(), 'W') << "the second process waits for the lock";
    // The child still holds an inherited copy of the descriptor, and a flock survives until every
    // copy is closed, so it is the explicit unlock that frees the node here. The 'W' has to be
    // read first, or the child might find the lock free and never wait.
    first.reset();
    EXPECT_EQ(next(), 'O') << "and proceeds once the handle is gone";
    int status = 0;
    waitpid(child, &status, 0);
    close(toParent[0]);
    close(toParent[1]);
}

// Handle 77 was never returned by QMTL_Open, so the transfer must not succeed and no SG_IO request
// may reach the core.
TEST_F(DeviceLayer, TransfersOnHandlesThatAreNoNodeStayOffTheSgPath) {
    const size_t before = core.requests.size();
    uint8_t local[512];
    EXPECT_NE(QMTL_ReadWrite(true, 77, local, 0, 512, 0, nullptr), QMTL_STS_SUCCESS);
    EXPECT_EQ(core.requests.size(), before);
}

}  // namespace
