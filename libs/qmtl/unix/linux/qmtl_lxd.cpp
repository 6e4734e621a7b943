// Plain files: opening with the layer's modes, transfers through the system's asynchronous
// I/O with a queue that the waits poll, and the waits themselves.  Completion routines run
// only from a wait, on the caller's thread.
#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

#include "qmtl.h"
#include "qmtl_sysops.h"

// Runs plain file transfers through a singly linked queue that starts at lioHead and ends at the
// link lioTail addresses. A transfer is checked, appended and submitted, and then makes progress
// only when an alertable wait polls the queue. The poll resubmits what was cut short, unlinks what
// has ended and calls its done function, which deletes the context before it runs the caller's
// routine. A call without a routine waits for its own transfer in the same way. The queue has no
// lock, so its users must take turns.
LXD_IoContext* lioHead = nullptr;
LXD_IoContext** lioTail = &lioHead;

namespace {

bool g_aioInitialised = false;
// The length of one waiting round, not a delay: a round ends early as soon as any transfer does.
constexpr uint32_t kCompletionPollMs = 1000;

// Synchronous callers wait on this record; it is the transfer's user data.
struct LXD_SyncWait {
    QMTL_Status s_ret;
    volatile bool s_done;
};

void SyncCompletion(QMTL_Status status, uintptr_t userData, uint32_t) {
    auto* wait = reinterpret_cast<LXD_SyncWait*>(userData);
    // The status goes in before the flag, because the waiter reads it once the flag is true.
    wait->s_ret = status;
    wait->s_done = true;
}

// The chain from the head must end exactly at the link field the tail addresses.
bool QueueIntact() {
    // An empty queue passes too, since its tail addresses lioHead itself.
    LXD_IoContext** link = &lioHead;
    while (*link) link = &(*link)->d_link;
    return link == lioTail;
}

void CheckQueue() {
    if (!QueueIntact()) QMTL_BREAK();
}

// Removing the last entry moves the tail back to the link that led to it. The caller still owns
// the context, and the link now addresses the next entry, so a scan must not advance after this.
void Unlink(LXD_IoContext** link) {
    LXD_IoContext* context = *link;
    *link = context->d_link;
    if (lioTail == &context->d_link) lioTail = link;
    context->d_link = nullptr;
}

// The control block describes what remains of the transfer.
void FillControlBlock(LXD_IoContext* context) {
    memset(&context->d_aio, 0, sizeof(context->d_aio));
    context->d_aio.aio_fildes = context->d_handle;
    context->d_aio.aio_offset = static_cast<off_t>(context->d_offset);
    context->d_aio.aio_buf = context->d_buffer;
    context->d_aio.aio_nbytes = context->d_bytes_req;
    context->d_aio.aio_reqprio = 0;
    // No signal or thread reports the end of a transfer, which is why the waits have to poll.
    context->d_aio.aio_sigevent.sigev_notify = SIGEV_NONE;
}

int Submit(LXD_IoContext* context) {
    const QMTL_SystemOps& sys = QMTL_Sys();
    const int result = context->d_IsRead ? sys.AioRead(&context->d_aio) : sys.AioWrite(&context->d_aio);
    // A failure that left errno at 0 becomes EIO, so it cannot pass for success.
    return result == 0 ? 0 : (errno ? errno : EIO);
}

void SleepMilliseconds(uint32_t milliseconds) {
    // 1500 ms becomes 1 s and 500000000 ns, as the nanosecond field must stay below one second.
    timespec request{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    // The time left is written back into the request, so an interrupted sleep continues instead of
    // starting over.
    while (QMTL_Sys().Nanosleep(&request, &request) != 0 && errno == EINTR) {
    }
}

uint64_t NowMilliseconds() {
    timespec now{};
    QMTL_Sys().ClockGettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000 + uint64_t(now.tv_nsec) / 1000000;
}

}  // namespace

// ---- opening and closing ---------------------------------------------------------------------

int LXD_Open(const char* path, QMTL_FileOpenMode openMode, QM_CacheMode cacheMode) {
    if (openMode < QMTL_FOM_CREATE_IF_NO_FILE || openMode > QMTL_FOM_OPEN_ALWAYS_SHARE ||
        cacheMode < QMTL_CM_WRITE_BACK || cacheMode > QMTL_CM_NONE) {
        QMTL_BREAK();
    }
    const QMTL_SystemOps& sys = QMTL_Sys();
    // The settings only count before the process makes its first asynchronous request, so they are
    // handed over once, at the first open.
    if (!g_aioInitialised) {
        aioinit settings{};
        settings.aio_threads = 999;
        settings.aio_num = 999;
        settings.aio_locks = 0;
        settings.aio_usedba = 0;
        settings.aio_debug = 0;
        settings.aio_numusers = 1;
        settings.aio_idle_time = 1800;
        sys.AioInit(&settings);
        g_aioInitialised = true;
    }
    int flags = O_RDWR | O_NOCTTY;
    // O_EXCL makes the open fail on an existing file, O_TRUNC empties it, and O_CREAT alone keeps
    // its contents.
    switch (openMode) {
    case QMTL_FOM_CREATE_IF_NO_FILE:
    case QMTL_FOM_CREATE_IF_NO_FILE_SHARE: flags |= O_CREAT | O_EXCL; break;
    case QMTL_FOM_CREATE_ALWAYS:
    case QMTL_FOM_CREATE_ALWAYS_SHARE: flags |= O_CREAT | O_TRUNC; break;
    case QMTL_FOM_OPEN_ALWAYS:
    case QMTL_FOM_OPEN_ALWAYS_SHARE: flags |= O_CREAT; break;
    default: break;  // open an existing file
    }
    if (cacheMode == QMTL_CM_WRITE_THROUGH) flags |= O_SYNC;
    // These permissions matter only when the open creates the file, and the umask still narrows
    // them.
    const mode_t permissions = (openMode % 2) ? 0600 : 0666;  // the share modes are the even ones
    return sys.Open(path, flags, permissions);
}

int LXD_Close(int fd) { return QMTL_Sys().Close(fd); }

// ---- transfers ----------------------------------------------------------------------------------

int LXD_ReadWrite(LXD_IoContext* context) {
    CheckQueue();
    FillControlBlock(context);
    context->d_link = nullptr;
    // The old tail link is kept so that a refused submission can be undone. The context then still
    // belongs to the caller, and its done function is not run.
    LXD_IoContext** link = lioTail;
    *link = context;
    lioTail = &context->d_link;
    const int failure = Submit(context);
    if (failure) {
        *link = nullptr;
        lioTail = link;
    }
    return failure;
}

QMTL_Status QMTL_FileReadWrite(bool isRead, QMTL_HANDLE handle, void* buffer, uint64_t byteOffset,
                               uint32_t byteCount, uintptr_t userData, QMTL_COMPLETION_ROUTINE routine) {
    // Only memory from QMTL_Alloc is accepted; a stack buffer is refused here.
    if (!QMTL_BufferInAllocation(buffer, byteCount)) return QMTL_STATUS(QMTL_STS_INVALID_BUFFER);
    // Offsets the system cannot address would make it refuse the request at completion.
    if (byteOffset > uint64_t(INT64_MAX) - byteCount) return QMTL_STS_FAILURE;
    auto* context = new (std::nothrow) LXD_IoContext{};
    if (!context) QMTL_BREAK();
    context->d_offset = byteOffset;
    context->d_buffer = static_cast<char*>(buffer);
    context->d_bytes_req = byteCount;
    // d_bytes_req shrinks as parts complete, while this keeps the full count for the routine.
    context->d_bytes_total = byteCount;
    context->d_Userdata = userData;
    context->d_pCallback = routine;
    context->d_handle = handle;
    context->d_IsRead = isRead;
    context->d_done_func = QMTL_LXD_Completion;
    // The record may live on the stack because this function does not return before the transfer
    // has set it.
    LXD_SyncWait wait{QMTL_STS_FAILURE, false};
    if (!routine) {
        context->d_Userdata = reinterpret_cast<uintptr_t>(&wait);
        context->d_pCallback = SyncCompletion;
    }
    if (LXD_ReadWrite(context) != 0) {
        delete context;
        return QMTL_STS_FAILURE;
    }
    // With a routine, success only means accepted; the real outcome reaches the routine during a
    // later wait. Until then the buffer must stay allocated.
    if (routine) return QMTL_STS_SUCCESS;
    // Routines of other transfers can run on this thread during the wait.
    LXD_WaitForCompletion(&wait.s_done);
    return wait.s_ret;
}

// True means at least one transfer ended; a resubmitted one does not count.
bool LXD_ProcessAsyncDone() {
    CheckQueue();
    const QMTL_SystemOps& sys = QMTL_Sys();
    bool ended = false;
    LXD_IoContext** link = &lioHead;
    while (*link) {
        LXD_IoContext* context = *link;
        int error = sys.AioError(&context->d_aio);
        if (error == EINPROGRESS) {
            link = &context->d_link;
            continue;
        }
        // The result must be collected exactly once per finished request, and before the control
        // block is submitted again.
        const ssize_t done = sys.AioReturn(&context->d_aio);
        if (error == EINTR) {
            if (Submit(context)) QMTL_BREAK();
            link = &context->d_link;
            continue;
        }
        if (error == 0 && done > 0 && uint64_t(done) < context->d_bytes_req) {
            // The system did part of it: the rest goes again from where it stopped.
            context->d_offset += uint64_t(done);
            // If 1024 of 4096 bytes at offset 8192 are done, the next request asks for 3072 bytes
            // at 9216.
            context->d_buffer += done;
            context->d_bytes_req -= static_cast<uint32_t>(done);
            FillControlBlock(context);
            if (Submit(context)) QMTL_BREAK();
            link = &context->d_link;
            continue;
        }
        // No progress with bytes still due means the end of the file, and resubmitting would never
        // finish. Reading 1500 bytes of a 1000-byte file therefore moves 1000, then 0, and fails.
        // An empty request stays a success.
        if (error == 0 && done == 0 && context->d_bytes_req > 0) error = ESPIPE;
        if (error == 0 && done < 0) error = EIO;
        if (error == EINVAL || error == ENOSYS) QMTL_BREAK();
        // Unlinking comes first because the done function deletes the context.
        Unlink(link);
        context->d_error = error;
        context->d_done_func(context);
        ended = true;
    }
    return ended;
}

void QMTL_LXD_Completion(LXD_IoContext* context) {
    const QMTL_Status status = context->d_error == 0 ? QMTL_STS_SUCCESS : QMTL_STS_FAILURE;
    // Everything the routine needs is copied out before the delete. The byte count is the one
    // requested, even after a failure.
    const QMTL_COMPLETION_ROUTINE routine = context->d_pCallback;
    const uintptr_t userData = context->d_Userdata;
    const uint32_t bytes = context->d_bytes_total;
    delete context;
    if (routine) routine(status, userData, bytes);
}

// ---- waits -----------------------------------------------------------------------------------------

bool LXD_WaitForCallback(uint32_t milliseconds, bool alertable) {
    // Without alertable this is a plain sleep: the queue is not polled and no routine runs.
    if (!alertable) {
        SleepMilliseconds(milliseconds);
        return false;
    }
    const uint64_t deadline = NowMilliseconds() + milliseconds;
    for (uint64_t now = NowMilliseconds(); now <= deadline; now = NowMilliseconds()) {
        // Any finished transfer ends the wait, not necessarily the one the caller has in mind.
        if (LXD_ProcessAsyncDone()) return true;
        SleepMilliseconds(1);
    }
    return false;
}

bool SleepEx(uint32_t milliseconds, bool alertable) { return LXD_WaitForCallback(milliseconds, alertable); }

bool QMTL_WaitForCallback(uint32_t milliseconds) { return LXD_WaitForCallback(milliseconds, true); }

// There is no time limit, so the flag must belong to a queued transfer whose routine sets it.
void LXD_WaitForCompletion(const volatile bool* done) {
    while (!*done) LXD_WaitForCallback(kCompletionPollMs, true);
}

void LXD_CleanupAllPendingIO() {
    // CheckQueue is not used here, since its break would lead back to this function.
    if (!QueueIntact()) {
        // The fatal stop of a broken queue: its entries cannot be trusted, so they are only
        // forgotten.
        lioHead = nullptr;
        lioTail = &lioHead;
        return;
    }
    const QMTL_SystemOps& sys = QMTL_Sys();
    while (lioHead) {
        LXD_IoContext** link = &lioHead;
        while (*link) {
            LXD_IoContext* context = *link;
            // A transfer in progress still uses its control block and buffer, so its context is
            // kept until the system is done.
            if (sys.AioError(&context->d_aio) == EINPROGRESS) {
                link = &context->d_link;
                continue;
            }
            Unlink(link);
            // The context goes without its done function, so no routine hears of transfers that
            // end here.
            delete context;
        }
        if (lioHead) SleepMilliseconds(1);
    }
}
