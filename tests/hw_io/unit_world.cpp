/*
 * Builds the small world in which the driver's functions run without a simulated machine. Boot
 * runs a test body, and the Install functions lay out zeroed core, controller and adapter
 * structures whose hooks are recorders. NewBlock and GiveBuffer make requests, the code under test
 * is called on them, and the recorders append what reached each hook for the test to read. Nothing
 * here clears the records, while tests count from zero in each Boot, so they rely on every boot
 * starting with fresh globals. Queued completions run only when DrainFifo is called.
 */
#include "unit_world.h"

#include <gtest/gtest.h>

#include <cstring>

#include "qm_kv_chip.h"
#include "zd/corebench.h"
#include "zd/lowstack.h"

namespace hwunit {

namespace {

std::vector<Done> g_completed;
std::vector<std::string> g_prints;
std::vector<Message> g_messages;
std::vector<Offered> g_offered;
std::vector<Post> g_posts;

// Keeps the format string as passed; the arguments are not expanded.
int RecordPrint(const char* format, ...) {
    g_prints.push_back(format);
    return 0;
}

void RecordMessage(uint32_t id, uint32_t p1, uint32_t p2, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                   uint32_t) {
    g_messages.push_back({id, p1, p2});
}

// Takes the request and leaves the block untouched, so nothing completes unless the test does it.
uint32_t RecordStartIo(void* area, QM_KV_Port* port, QM_Ioc* block) {
    g_offered.push_back({area, port, block});
    return 1;
}

uint32_t RecordPost(QM_KV_AdapterHandle* h, _QM_COMMAND_QUEUE_* entry, uint32_t port, uint32_t direction,
                    uint64_t sector, uint16_t count) {
    g_posts.push_back({port, direction, entry->Index, sector, count});
    // Stands in for the DMA start: an accepted post moves the producer index on and wraps it at
    // the end of the ring. A refused post is recorded too but leaves the index alone.
    if (g_postResult == 1) h->Ports[port].ActualQPI = (h->Ports[port].ActualQPI + 1) % QM_KV_RING_SLOTS;
    return g_postResult;
}

uint32_t g_enables;
uint32_t RecordEnable(void*, uint32_t) {
    g_enables++;
    return 1;
}

}  // namespace

uint32_t g_postResult = 1;

void Boot(const std::function<void()>& body) {
    zd::test::BenchOptions options;
    options.on_machine = false;
    const zd::test::BootResult r = zd::test::RunBoot(
        [&](zd::test::CoreBench&) {
            QM_HW_CMN_IocLowerAllocSize = 8;
            body();
        },
        options);
    EXPECT_TRUE(r.Clean()) << r.exit_code << " signal " << r.signal;
}

// The block comes from low memory because the driver keeps its address in 32-bit fields. The
// zeroed 32 bytes behind the core part are the device's private area, and the callback records the
// completion.
QM_Ioc* NewBlock(uint32_t flags, uint64_t sector, uint32_t count, uint16_t handle) {
    constexpr size_t kBytes = sizeof(QM_CoreIoc) + 32;
    auto* b = static_cast<QM_Ioc*>(zd::test::LowAlloc(kBytes, 16));
    std::memset(static_cast<void*>(b), 0, kBytes);
    b->IocCookie = QM_IOC_COOKIE;
    b->DevHandle.Internal = handle;
    b->Flags = flags;
    b->SectorStart = sector;
    b->SectorCount = count;
    b->pCallback = RecordCompletion;
    b->pDevicePrivate = reinterpret_cast<uint8_t*>(b) + sizeof(QM_CoreIoc);
    return b;
}

std::vector<Done>& Completed() { return g_completed; }
void RecordCompletion(QM_Ioc* block) { g_completed.push_back({block, block->ReturnStatus}); }
std::vector<std::string>& Prints() { return g_prints; }
std::vector<Message>& Messages() { return g_messages; }
std::vector<Offered>& StartIoCalls() { return g_offered; }
std::vector<Post>& Posts() { return g_posts; }

// Needed by tests that expect user messages, which arrive through pUserMessage. Hooks not set here
// stay null.
void InstallCore() {
    auto* init = zd::test::LowNew<QM_Init>();
    std::memset(static_cast<void*>(init), 0, sizeof(QM_Init));
    init->pPrintf = RecordPrint;
    init->pUserMessage = RecordMessage;
    init->CoreState = QM_CORE_STATE_RUNNING;
    QM_pInitStruct = init;
}

// Sets up controller 0 with drive i on port i, so drive, port and table indexes agree. Its StartIo
// only records, which ends a request's path at StartIoCalls. The drive count must fit both the
// port array and the drive table.
QM_HW_CommonCtrlInfo* InstallController(uint32_t drives) {
    constexpr size_t kBytes = sizeof(QM_HW_CommonCtrlInfo) + 64;
    auto* k = static_cast<QM_HW_CommonCtrlInfo*>(zd::test::LowAlloc(kBytes, 16));
    std::memset(static_cast<void*>(k), 0, kBytes);
    k->Started = 1;
    k->RegInfo.StartIo = RecordStartIo;
    QM_AllControllerInfo[0] = k;
    QM_CommonCtrlInfoCount = 1;
    auto* ports = zd::test::LowNew<QM_KV_Port>(drives);
    for (uint32_t i = 0; i < drives; i++) {
        QM_HW_PortEntry& e = k->Ports[i];
        e.Port = i;
        e.Present = e.Valid = 1;
        e.DeviceState = QM_DEV_STATE_ONLINE;
        ports[i].PortIndex = i;
        e.pPort = &ports[i];
        QM_AllDriveInfoEntry& d = QM_AllDriveInfo[i];
        std::memset(static_cast<void*>(&d), 0, sizeof(d));
        d.ControllerIndex = 0;
        d.pPortEntry = &e;
    }
    QM_CommonDriveInfoCount = drives;
    return k;
}

// Only readyPort is made ready and, if asked, given the 48-bit flag; the other ports keep the zero
// state of the cleared structure.
QM_KV_AdapterHandle* InstallAdapter(uint32_t readyPort, bool lba48) {
    auto* h = static_cast<QM_KV_AdapterHandle*>(zd::test::LowAlloc(sizeof(QM_KV_AdapterHandle), 16));
    std::memset(static_cast<void*>(h), 0, sizeof(QM_KV_AdapterHandle));
    h->PortCount = QM_KV_MAX_PORTS;
    h->Ops.StartDMAIO = RecordPost;
    h->Ops.PortEnableInterrupts = RecordEnable;
    for (uint32_t port = 0; port < QM_KV_MAX_PORTS; port++) {
        h->Ports[port].PortIndex = port;
        // 0x0FFFFFFF is 2^28 - 1, the largest value of a 28-bit sector address; 2^40 can be
        // reached only with 48-bit commands.
        h->Ports[port].Capacity = lba48 ? 1ull << 40 : 0x0FFFFFFF;  // what IDENTIFY would report
        h->Ports[port].pRing = static_cast<uint8_t*>(zd::test::LowAlloc(QM_KV_RING_BYTES, 1024));
        QM_KV_CommandArea& area = h->Commands[port];
        for (uint32_t j = 0; j < QM_KV_COMMAND_ENTRIES; j++) {
            _QM_COMMAND_QUEUE_& e = area.Entries[j];
            e.pPrdTable = static_cast<uint8_t*>(zd::test::LowAlloc(QM_KV_COMMAND_BLOCK_BYTES, 1024));
            // The cookies share the entry's block and start right after its PRD table.
            e.pCookies = e.pPrdTable.get() + QM_KV_PRD_TABLE_BYTES;
            e.pIoc = ptr32<QM_Ioc>::FromRaw(QM_KV_FREE_ENTRY_MARKER);
            e.Index = j;
            e.PrdFormat = 1;
            // Entry 0 is left off the free stack, so an idle port with 32 entries shows a free
            // count of 31.
            if (j > 0) area.FreeStack[area.FreeCount++] = &e;
        }
    }
    h->PortState[readyPort] = QM_DEVICE_READY;
    if (lba48) h->PortRecords[readyPort].IoFlags |= QM_KV_IO_48BIT;
    return h;
}

void GiveBuffer(QM_Ioc* block, uint32_t bytes) {
    void* data = zd::test::LowAlloc(bytes, 4096);
    block->AddrList.MemoryId = QM_MEMID_KERNEL_VIRTUAL;
    block->AddrList.MemAddrCount = 1;
    // The low address of the buffer doubles as its physical address. The list is the one inside
    // the block, so a test can break the mapping by changing AddrList.
    block->AddrList.pAddr[0].PhysicalAddr = QM_PtrToU32(data);
    block->AddrList.pAddr[0].Size = bytes;
    block->pAddrList = &block->AddrList;
}

// Runs until the queue is empty, so blocks queued by a callback are handled in the same drain.
std::vector<QM_IocCallback> DrainFifo() {
    std::vector<QM_IocCallback> called;
    while (QM_Ioc* head = pHWCallbackReadyQueueHead) {
        // Read before the activation, which takes the block off the queue and runs its callback.
        called.push_back(QM_HW_CommonWords(head)->pHwCallback.get());
        QM_HWActivateCallback();
    }
    return called;
}

uint32_t EnableCalls() { return g_enables; }

}  // namespace hwunit
