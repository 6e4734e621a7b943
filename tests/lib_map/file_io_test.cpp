// Plain files: open modes, transfers through asynchronous I/O completed by the waits (in
// parts, interrupted, failed), buffers that must come from the tracked allocator, the queue
// cleanup of the fatal stop, and a seeded soak against a shadow copy of the file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "qmtl.h"
#include "zd/lib_fixture.h"

namespace {

using Step = zd::ScriptedCore::AioStep;

// The starting values differ from those of a finished transfer: no calls, and a status that is not
// success.
struct Completion {
    int calls = 0;
    QMTL_Status status = QMTL_STS_EOF;
    uintptr_t userData = 0;
    uint32_t bytes = 0;
};

// The user data is the address of a Completion, so that record must outlive the transfer. Counting
// the calls exposes a routine that runs twice.
void Completed(QMTL_Status status, uintptr_t userData, uint32_t bytes) {
    auto* c = reinterpret_cast<Completion*>(userData);
    ++c->calls;
    c->status = status;
    c->userData = userData;
    c->bytes = bytes;
}

// Keeps every descriptor and buffer a test obtains through OpenFile and Block, so tests can return
// early from a failed ASSERT without cleaning up.
class FileIo : public zd::LibTest {
protected:
    void SetUp() override {
        LibTest::SetUp();
        m_path = core.Directory() + "/file";
    }
    void TearDown() override {
        // Descriptors are closed before the buffers are freed, and the base fixture goes last, the
        // reverse of the set-up.
        for (int fd : m_open) LXD_Close(fd);
        unlink(m_path.c_str());
        for (void* block : m_blocks) QMTL_Free(block);
        LibTest::TearDown();
    }
    // A failed open is returned as it is and not recorded, so TearDown closes valid descriptors
    // only. One path serves all opens of a test.
    int OpenFile(QMTL_FileOpenMode mode = QMTL_FOM_OPEN_ALWAYS, QM_CacheMode cache = QMTL_CM_WRITE_BACK) {
        const QMTL_HANDLE fd = QMTL_Open(m_path.c_str(), mode, cache);
        if (fd > 0) m_open.push_back(fd);
        return fd;
    }
    // Transfers refuse memory that is not from QMTL_Alloc, so test data must come from here. The
    // fixture owns the block; callers must not free it.
    uint8_t* Block(size_t size, uint8_t fill) {
        auto* block = static_cast<uint8_t*>(QMTL_Alloc(size));
        memset(block, fill, size);
        m_blocks.push_back(block);
        return block;
    }
    // Reads the file with the standard library and not with the code under test. A missing file
    // gives an empty vector, just as an empty one does.
    std::vector<uint8_t> Contents() {
        std::ifstream file(m_path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), {});
    }

    void Soak(int fd, uint32_t seed);

    std::string m_path;
    std::vector<int> m_open;
    std::vector<void*> m_blocks;
};

TEST_F(FileIo, AWriteTheSystemDoesInTwoHalvesCompletesOnceWithTheWholeCount) {
    const int fd = OpenFile();
    ASSERT_GT(fd, 0);
    uint8_t* data = Block(4096, 0);
    for (int i = 0; i < 4096; ++i) data[i] = static_cast<uint8_t>(i * 7);
    // One step is used per submission: the first moves 2048 of the 4096 bytes, so the library must
    // submit the rest itself, from offset 2048.
    core.aioScript = {Step{2048}};
    // Without a routine the call waits for the whole transfer and returns its final status.
    EXPECT_EQ(QMTL_ReadWrite(false, fd, data, 0, 4096, 0, nullptr), QMTL_STS_SUCCESS);
    ASSERT_EQ(core.aioSubmissions.size(), 2u);
    EXPECT_EQ(core.aioSubmissions[0].offset, 0);
    EXPECT_EQ(core.aioSubmissions[0].bytes, 4096u);
    EXPECT_EQ(core.aioSubmissions[1].offset, 2048);
    EXPECT_EQ(core.aioSubmissions[1].bytes, 2048u);
    EXPECT_EQ(Contents(), std::vector<uint8_t>(data, data + 4096));

    // The same with a routine: it runs once, from a wait, with the 4096 bytes asked for.
    Completion done;
    // The first half ends short, and the second stays in progress for three checks, so the
    // completion has to survive several waits.
    core.aioScript = {Step{2048}, Step{-1, 0, 3}};
    // Starting at 8192 leaves a hole behind the first 4096 bytes; the file must then end at 8192 +
    // 4096 = 12288.
    EXPECT_EQ(QMTL_ReadWrite(false, fd, data, 8192, 4096, reinterpret_cast<uintptr_t>(&done), Completed),
              QMTL_STS_SUCCESS);
    EXPECT_EQ(done.calls, 0) << "completions run only from a wait";
    // The wait returns true once a routine has run and false when its time is up, hence the loop.
    while (!QMTL_WaitForCallback(1)) {
    }
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.status, QMTL_STS_SUCCESS);
    EXPECT_EQ(done.bytes, 4096u);
    EXPECT_FALSE(QMTL_WaitForCallback(5)) << "nothing more to complete";
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(Contents().size(), 12288u);
}

TEST_F(FileIo, BuffersNotFromTheTrackedAllocatorAreRefusedAndTheFileUntouched) {
    const int fd = OpenFile();
    uint8_t* block = Block(4096, 0x5A);
    uint8_t local[4096] = {};
    EXPECT_EQ(QMTL_ReadWrite(false, fd, local, 0, 4096, 0, nullptr), QMTL_STS_INVALID_BUFFER);
    // One byte too far: 4096 bytes from block + 1 would end one byte behind the block.
    EXPECT_EQ(QMTL_ReadWrite(false, fd, block + 1, 0, 4096, 0, nullptr), QMTL_STS_INVALID_BUFFER) << "ends outside";
    // Success is not expected even though the buffer is accepted: zero bytes read counts as a
    // failure.
    EXPECT_EQ(QMTL_ReadWrite(true, fd, block + 4095, 0, 1, 0, nullptr), QMTL_STS_FAILURE)
        << "the last byte of a block is inside it (submitted); reading an empty file ends without data";
    EXPECT_EQ(QMTL_ReadWrite(false, fd, block, UINT64_MAX - 10, 4096, 0, nullptr), QMTL_STS_FAILURE)
        << "an offset the system cannot address";
    EXPECT_TRUE(Contents().empty());
    // The refused calls must leave no submission behind, which shows that they were turned down
    // before any I/O.
    EXPECT_EQ(core.aioSubmissions.size(), 1u) << "only the in-block read was submitted";
}

TEST_F(FileIo, HowTransfersEnd) {
    struct Case {
        const char* what;
        // Step fields in order: bytes moved, with -1 for all that was asked; an error number; how
        // many checks it stays in progress; and whether the submission itself is refused.
        // Submissions beyond the script complete whole.
        std::vector<Step> script;
        QMTL_Status status;
        size_t submissions;
    } cases[] = {
        {"whole", {}, QMTL_STS_SUCCESS, 1},
        {"interrupted, then again unchanged", {Step{-1, EINTR}}, QMTL_STS_SUCCESS, 2},
        {"in progress for a while", {Step{-1, 0, 5}}, QMTL_STS_SUCCESS, 1},
        {"in three parts", {Step{100}, Step{1000}}, QMTL_STS_SUCCESS, 3},
        {"an I/O error", {Step{-1, EIO}}, QMTL_STS_FAILURE, 1},
        {"no progress at all", {Step{0}}, QMTL_STS_FAILURE, 1},
        {"refused at submission", {Step{-1, 0, 0, true}}, QMTL_STS_FAILURE, 1},
    };
    const int fd = OpenFile();
    uint8_t* data = Block(2048, 0xC3);
    for (const Case& c : cases) {
        core.aioSubmissions.clear();
        core.aioScript = c.script;
        // The submission counts show what is repeated. Three parts are 100 + 1000 + 948 = 2048
        // bytes, and EINTR is tried again, but a result of 0 bytes ends the transfer, since
        // repeating it might go on forever.
        EXPECT_EQ(QMTL_ReadWrite(false, fd, data, 512, 2048, 0, nullptr), c.status) << c.what;
        EXPECT_EQ(core.aioSubmissions.size(), c.submissions) << c.what;
        EXPECT_EQ(core.aioSubmissions.at(0).offset, 512) << c.what;
        // A finished transfer must leave the queue, a failed one too.
        EXPECT_EQ(lioHead, nullptr) << c.what;
    }
    uint8_t* back = Block(2048, 0);
    EXPECT_EQ(QMTL_ReadWrite(true, fd, back, 512, 2048, 0, nullptr), QMTL_STS_SUCCESS);
    EXPECT_EQ(memcmp(back, data, 2048), 0);
}

TEST_F(FileIo, OpenModesCreateTruncateOrRequireTheFile) {
    struct Case {
        QMTL_FileOpenMode mode;
        bool exists;
        bool opens;
        bool keeps;
        // A 0 here means that the permissions are not checked, as in the rows where the file
        // exists beforehand.
        mode_t permissions;  // of a created file, before the umask
    } cases[] = {
        {QMTL_FOM_CREATE_IF_NO_FILE, false, true, false, 0600},
        {QMTL_FOM_CREATE_IF_NO_FILE_SHARE, false, true, false, 0666},
        {QMTL_FOM_CREATE_IF_NO_FILE, true, false, true, 0},
        {QMTL_FOM_CREATE_ALWAYS, true, true, false, 0},
        {QMTL_FOM_CREATE_ALWAYS_SHARE, false, true, false, 0666},
        {QMTL_FOM_OPEN_EXISTING, false, false, false, 0},
        {QMTL_FOM_OPEN_EXISTING_SHARE, true, true, true, 0},
        {QMTL_FOM_OPEN_ALWAYS, false, true, false, 0600},
        {QMTL_FOM_OPEN_ALWAYS_SHARE, true, true, true, 0},
    };
    // The umask can be read only by setting it, so it is set to 0 and put back at once.
    const mode_t mask = umask(0);
    umask(mask);
    for (const Case& c : cases) {
        unlink(m_path.c_str());
        // The temporary stream closes at the end of the statement, so the four bytes are in the
        // file before the open.
        if (c.exists) std::ofstream(m_path) << "kept";
        const int fd = OpenFile(c.mode);
        EXPECT_EQ(fd > 0, c.opens) << c.mode;
        if (c.opens) {
            EXPECT_EQ(Contents().size(), c.keeps ? 4u : 0u) << c.mode;
        }
        struct stat status {};
        if (c.permissions && stat(m_path.c_str(), &status) == 0) {
            // With a umask of 022, for example, 0666 becomes 0644.
            EXPECT_EQ(status.st_mode & 0777, c.permissions & ~mask) << c.mode;
        }
    }
    // Write-through is passed on to the system as O_SYNC; with QMTL_CM_NONE the flag must be
    // absent.
    const int through = OpenFile(QMTL_FOM_OPEN_ALWAYS, QMTL_CM_WRITE_THROUGH);
    EXPECT_TRUE(fcntl(through, F_GETFL) & O_SYNC);
    EXPECT_FALSE(fcntl(OpenFile(QMTL_FOM_OPEN_ALWAYS, QMTL_CM_NONE), F_GETFL) & O_SYNC);
}

// In a process of its own: the set-up happens once per process.
bool FirstOpenSetsUpAsynchronousIo() {
    zd::ScriptedCore core;
    core.Bind();
    const std::string path = core.Directory() + "/file";
    const int first = LXD_Open(path.c_str(), QMTL_FOM_OPEN_ALWAYS, QMTL_CM_NONE);
    const int second = LXD_Open(path.c_str(), QMTL_FOM_OPEN_ALWAYS, QMTL_CM_NONE);
    LXD_Close(first);
    LXD_Close(second);
    unlink(path.c_str());
    // Two opens, one initialisation. The size is checked first because the next line reads element
    // 0.
    if (core.aioInits.size() != 1) return false;
    const aioinit& settings = core.aioInits[0];
    return settings.aio_threads == 999 && settings.aio_num == 999 && settings.aio_locks == 0 &&
           settings.aio_usedba == 0 && settings.aio_debug == 0 && settings.aio_numusers == 1 &&
           settings.aio_idle_time == 1800;
}

TEST(FileIoDeathTest, AsynchronousIoIsSetUpByTheFirstOpenOfAProcess) {
    // The threadsafe style starts the test program anew for the child, so no open of an earlier
    // test has used up the one-time set-up.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit(FirstOpenSetsUpAsynchronousIo() ? 0 : 1), testing::ExitedWithCode(0), "");
}

TEST_F(FileIo, WaitsSleepOnTheLayersClock) {
    EXPECT_FALSE(SleepEx(1000, false));
    EXPECT_EQ(core.sleeps, std::vector<uint32_t>{1000});
    // Time is measured on the scripted clock: 50 ms are 50000000 ns, and the limit of 52000000
    // leaves room for two more passes.
    const uint64_t before = core.clockNs;
    EXPECT_FALSE(QMTL_WaitForCallback(50));
    EXPECT_GE(core.clockNs - before, 50000000u);
    EXPECT_LE(core.clockNs - before, 52000000u) << "one millisecond per pass";
}

TEST_F(FileIo, TheFatalStopDropsPendingTransfersWithoutCompletingThem) {
    const int fd = OpenFile();
    uint8_t* data = Block(1024, 1);
    Completion done;
    // Both transfers stay in progress for some checks, so they are still queued when the stop
    // comes.
    core.aioScript = {Step{-1, 0, 2}, Step{-1, 0, 4}};
    EXPECT_EQ(QMTL_ReadWrite(false, fd, data, 0, 512, reinterpret_cast<uintptr_t>(&done), Completed), QMTL_STS_SUCCESS);
    EXPECT_EQ(QMTL_ReadWrite(false, fd, data, 512, 512, reinterpret_cast<uintptr_t>(&done), Completed), QMTL_STS_SUCCESS);
    ASSERT_NE(lioHead, nullptr);
    QMTL_Exit();
    EXPECT_EQ(lioHead, nullptr);
    // An empty queue has its tail pointing at the head pointer itself; with a stale tail the next
    // transfer would be linked into a dropped entry.
    EXPECT_EQ(lioTail, &lioHead);
    EXPECT_EQ(done.calls, 0);
}

TEST_F(FileIo, ChecksOfTheLayerStopTheProcess) {
    // An exit status keeps 8 bits, so -7 is seen as 249. The mode 9 and the cache mode 0 are
    // outside their enumerations.
    EXPECT_EXIT(LXD_Open("/tmp/x", static_cast<QMTL_FileOpenMode>(9), QMTL_CM_NONE), testing::ExitedWithCode(-7 & 0xFF),
                ":ERROR");
    EXPECT_EXIT(LXD_Open("/tmp/x", QMTL_FOM_OPEN_ALWAYS, static_cast<QM_CacheMode>(0)),
                testing::ExitedWithCode(-7 & 0xFF), ":ERROR");
    const int fd = OpenFile();
    uint8_t* data = Block(512, 1);
    // EINVAL stops the process, whereas EIO above just fails the transfer.
    core.aioScript = {Step{-1, EINVAL}};
    EXPECT_EXIT(QMTL_ReadWrite(false, fd, data, 0, 512, 0, nullptr), testing::ExitedWithCode(-7 & 0xFF), ":ERROR");
    // The child used up its own copy of the script; the parent's still holds the step.
    core.aioScript.clear();
    // The queue is broken inside the child's statement, so the parent's lioHead stays intact.
    EXPECT_EXIT(
        {
            LXD_IoContext stray{};
            lioHead = &stray;  // the tail no longer ends the chain
            LXD_ProcessAsyncDone();
        },
        testing::ExitedWithCode(-7 & 0xFF), ":ERROR");
}

// Random transfers, synchronous and not, with random partial, interrupted and slow
// completions, against a shadow of the file.
void FileIo::Soak(int fd, uint32_t seed) {
    // The seed fixes the whole run, so the seed in a failure message is enough to repeat it.
    std::mt19937 random(seed);
    constexpr uint32_t kFileSize = 64 * 1024;
    std::vector<uint8_t> shadow(kFileSize, 0);
    auto* buffers = static_cast<uint8_t*>(QMTL_Alloc(kFileSize));
    ASSERT_NE(buffers, nullptr);
    uint8_t* zero = static_cast<uint8_t*>(QMTL_Alloc(kFileSize));
    memset(zero, 0, kFileSize);
    // Writing zeros over the full size makes file and shadow equal at the start and keeps later
    // reads from meeting the end of the file.
    ASSERT_EQ(QMTL_ReadWrite(false, fd, zero, 0, kFileSize, 0, nullptr), QMTL_STS_SUCCESS);
    QMTL_Free(zero);
    struct Pending {
        Completion done;
        bool isRead;
        uint32_t offset, bytes, at;
    };
    // Held by pointer because the library keeps the address of done: when the vector grows, the
    // records must not move.
    std::vector<std::unique_ptr<Pending>> pending;
    for (int op = 0; op < 400; ++op) {
        // Disjoint buffer slices per outstanding transfer: 16 slots of 4 KB.
        const uint32_t slot = op % 16;
        const uint32_t bytes = 1 + random() % 4096;
        // bytes is at most 4096, so the divisor stays positive and the range ends inside the 65536
        // bytes.
        const uint32_t offset = random() % (kFileSize - bytes);
        const bool isRead = random() % 2;
        uint8_t* data = buffers + slot * 4096;
        if (!isRead) {
            for (uint32_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>(random());
        }
        // Up to two scripted steps: a part of 1 to 512 bytes, an interruption, or a delay of 0 to
        // 3 checks.
        for (int parts = random() % 3; parts > 0; --parts) {
            const int kind = random() % 3;
            core.aioScript.push_back(kind == 0 ? Step{long(1 + random() % 512)}
                                               : kind == 1 ? Step{-1, EINTR} : Step{-1, 0, int(random() % 4)});
        }
        // Writes go in order of submission only when synchronous; keep overlapping
        // asynchronous writes out by completing everything first.
        const bool async = random() % 2 && isRead;
        if (!async) {
            // Outstanding reads are compared with the shadow before a write can change it, so each
            // must have seen the contents from the time it was submitted.
            while (!pending.empty()) {
                QMTL_WaitForCallback(10);
                // One wait can complete several reads, so the whole list is scanned after each.
                for (auto it = pending.begin(); it != pending.end();) {
                    if ((*it)->done.calls) {
                        EXPECT_EQ((*it)->done.status, QMTL_STS_SUCCESS);
                        EXPECT_EQ(memcmp(buffers + (*it)->at, shadow.data() + (*it)->offset, (*it)->bytes), 0)
                            << "seed " << seed << " op " << op;
                        it = pending.erase(it);
                    } else {
                        ++it;
                    }
                }
            }
            ASSERT_EQ(QMTL_ReadWrite(isRead, fd, data, offset, bytes, 0, nullptr), QMTL_STS_SUCCESS) << "seed " << seed;
            if (isRead) {
                ASSERT_EQ(memcmp(data, shadow.data() + offset, bytes), 0) << "seed " << seed << " op " << op;
            } else {
                memcpy(shadow.data() + offset, data, bytes);
            }
        } else {
            // A slot still in use by an outstanding read is skipped.
            bool busy = false;
            for (auto& p : pending) busy = busy || p->at == slot * 4096;
            if (busy) {
                // continue skips the clearing at the end of the loop, and the unused steps would
                // disturb the next operation.
                core.aioScript.clear();
                continue;
            }
            auto p = std::make_unique<Pending>();
            p->isRead = true;
            p->offset = offset;
            p->bytes = bytes;
            p->at = slot * 4096;
            ASSERT_EQ(QMTL_ReadWrite(true, fd, data, offset, bytes, reinterpret_cast<uintptr_t>(&p->done), Completed),
                      QMTL_STS_SUCCESS);
            pending.push_back(std::move(p));
        }
        core.aioScript.clear();
    }
    // No write follows, so the shadow still matches the remaining reads. They must finish before
    // buffers is freed, as they read into it.
    while (!pending.empty()) {
        QMTL_WaitForCallback(10);
        for (auto it = pending.begin(); it != pending.end();) {
            if ((*it)->done.calls) {
                EXPECT_EQ((*it)->done.bytes, (*it)->bytes);
                EXPECT_EQ(memcmp(buffers + (*it)->at, shadow.data() + (*it)->offset, (*it)->bytes), 0);
                it = pending.erase(it);
            } else {
                ++it;
            }
        }
    }
    EXPECT_EQ(Contents(), shadow) << "seed " << seed;
    QMTL_Free(buffers);
}

TEST_F(FileIo, SeededSoakAgainstAShadowCopy) {
    const char* env = getenv("ZD_LIB_FILE_SOAK_SEEDS");
    // The variable sets the number of rounds. Text that is not a number gives 0, and then no round
    // runs.
    const int seeds = env ? atoi(env) : 3;
    const int fd = OpenFile();
    // All rounds share one file; each starts by overwriting it with zeros.
    for (int seed = 1; seed <= seeds; ++seed) Soak(fd, static_cast<uint32_t>(seed));
}

}  // namespace
