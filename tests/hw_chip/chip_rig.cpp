/*
 * Builds the surroundings in which single chip functions can be called: core services, a simulated
 * controller with its drives, and requests to send to them. The tests create a CoreShim first,
 * which gives the core its init structure, heap and message ring, and then a Rig, which attaches
 * the model, maps its registers and initialises the device handle. A port is made usable by
 * PlugReady and then StartEngine. Post takes command entries from the port's free stack, and
 * Reclaim returns them once their completions are recorded. Waiting means moving the bench clock
 * forward in small steps between register reads.
 */
#include "chip_rig.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "chip_kernel.h"
#include "qm_flash.h"
#include "qm_heap.h"
#include "qm_hw_io.h"
#include "qm_init.h"
#include "qm_kv_chip.h"
#include "qm_kvsb1.h"
#include "qm_memops.h"
#include "qm_usermsg.h"

namespace hwchip {

using sim::hw::Chip;
using sim::hw::Controller;
using sim::hw::Drive;

// ---- scratch directory ---------------------------------------------------------------------------

ScratchDir::ScratchDir() {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the X characters in place, so it needs
    // this writable string, and the final name is known only after the call.
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/hw_chip_XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    dir_ = templ;
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(dir_, ec);
}

// ---- core services ----------------------------------------------------------------------------------

namespace {

constexpr uint16_t kCpuMemoryId = QM_MEMID_CORE_GLOBAL;
constexpr uint32_t kMessageRingBytes = 64 * 1024;

// Keeps the message id and the first two parameters and drops the other six. As a plain function
// pointer it has no object to write to, hence the static lists.
void Sink(uint32_t id, uint32_t p1, uint32_t p2, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
    CoreShim::Messages().push_back({id, p1, p2});
}

}  // namespace

std::vector<UserMessage>& CoreShim::Messages() {
    static std::vector<UserMessage> v;
    return v;
}

std::vector<Completion>& CoreShim::Completions() {
    static std::vector<Completion> v;
    return v;
}

CoreShim::CoreShim(zd::test::CoreBench& bench, uint32_t heapBytes) {
    // The lists live as long as the process, so each new shim empties them; otherwise a test would
    // see the messages and completions of an earlier one.
    Messages().clear();
    Completions().clear();
    auto* init = static_cast<QM_Init*>(bench.HostAlloc(sizeof(QM_Init)));
    init->pMidMemCopy = QM_STH_CoreGenMidMemCopy;
    init->pUserMessage = Sink;
    init->CoreState = QM_CORE_STATE_RUNNING;
    QM_pInitStruct = init;
    QM_CpuMemoryId = kCpuMemoryId;
    QM_MemInit(bench.HostAlloc(heapBytes), heapBytes);
    QM_MemoryConsumer ring{};
    ring.Kind = QM_MEMORY_CPU;
    ring.Size = kMessageRingBytes;
    ring.pAddress = bench.HostAlloc(kMessageRingBytes);
    ring.MemoryId = kCpuMemoryId;
    QM_InitUserMessageMemory(&ring);
}

// ---- the rig ----------------------------------------------------------------------------------------

Rig::Rig(zd::test::CoreBench& bench, const sim::hw::ControllerConfig& config, const RigOptions& options)
    : bench_(bench), model_(std::make_unique<Controller>(config)) {
    // The model must be attached before the window is mapped, because the mapping finds the device
    // by its slot on the PCI bus.
    model_->Attach(options.slot, options.irq);
    uint8_t pci[64] = {};
    window_ = MapRegisterWindow(options.slot, pci);
    EXPECT_NE(window_, 0u);
    // The size is the header plus the chip's device-dependent bytes, since the handle lives in the
    // adapter area behind the header.
    k_ = static_cast<QM_HW_CommonCtrlInfo*>(bench.HostAlloc(QM_HW_CTRL_INFO_HEADER_BYTES + QM_KV_DEVICE_DEPENDENT_BYTES));
    record_ = static_cast<QM_HW_Adapter_Info*>(bench.HostAlloc(sizeof(QM_HW_Adapter_Info)));
    if (options.mappable) {
        mappable_ = VirtualAlloc(QM_KV_MAPPABLE_BYTES + 1024);
        record_->pMappableMemory = mappable_;
    }
    record_->MemoryId = record_->MemoryId2 = QM_MEMID_KERNEL_VIRTUAL;
    record_->ChipType = config.chip == Chip::kVr6600 ? QM_CHIP_TYPE_KVSB1 : QM_CHIP_TYPE_KV241;
    record_->pBar[QM_KV_MMIO_BAR_INDEX] = window_;
    std::memcpy(record_->PciHeader, pci, sizeof pci);
    record_->pCtrlInfo = k_;
    record_->pOsAdapter = bench.HostAlloc(64);
    record_->pAdapterArea = QM_HW_GetCommonHandle(k_->AdapterArea);
    h_ = QM_KV_Handle(k_->AdapterArea);
    EXPECT_EQ(QM_KV_InitDevHandle(record_), 1u);
    // Copied only after the initialisation, so that the controller's copy also holds whatever that
    // call stored in the record.
    std::memcpy(&k_->AdapterInfo, record_, sizeof *record_);
}

Rig::~Rig() {
    // The mapping and the mappable memory go first and the model last, so no mapping outlives the
    // device behind it.
    UnmapRegisterWindow(window_);
    if (mappable_ != nullptr) VirtualFree(mappable_);
    model_.reset();
}

void Rig::Register(uint64_t serial) {
    // The chip's own register function has to run first: the flash functions copied below come
    // from RegInfo, and the flash identification at the end calls them.
    if (model_->chip() == Chip::kVr6600)
        QM_HW_KVSB1_Register(&k_->RegInfo);
    else
        QM_HW_KV241_Register(&k_->RegInfo);
    // The index is taken before the count is raised, so it equals the controller's slot in the
    // table.
    k_->Index = QM_CommonCtrlInfoCount;
    QM_AllControllerInfo[QM_CommonCtrlInfoCount++] = k_;
    k_->SerialNumber = k_->AdapterInfo.SerialNumber = serial;
    k_->FlashFunctions.ReadByte = k_->RegInfo.FlashReadByte;
    k_->FlashFunctions.WriteByte = k_->RegInfo.FlashWriteByte;
    k_->FlashChipIndex = QM_FindFlashChipType(&k_->FlashFunctions, area());
}

Drive* Rig::PlugReady(uint32_t port, const sim::hw::DriveConfig& drive, bool lba48) {
    Drive* d = model_->Plug(static_cast<int>(port), std::make_unique<Drive>(drive));
    MarkReady(port, lba48);
    return d;
}

void Rig::MarkReady(uint32_t port, bool lba48) {
    // Waits at most 10000 steps of 100 microseconds, one second of bench time, for the link and
    // the drive.
    for (int i = 0; i < 10000; i++) {
        const bool link = (Reg(port, QM_KV_REG_SSTATUS) & QM_KV_SSTATUS_MASK) == QM_KV_SSTATUS_UP;
        const uint8_t status = QM_HW_ReadReg8(window_ + port * QM_KV_PORT_STRIDE + QM_KV_REG_ALT_STATUS);
        // The mask keeps the busy, ready and data-request bits, and only ready may be set. Status
        // 0x50 gives 0x40 and passes; 0x58 gives 0x48 and keeps waiting.
        if (link && (status & 0xC8) == QM_ATA_STS_DRDY) break;
        bench_.AdvanceTo(bench_.Now() + 100 * zd::test::kBenchMicro);
    }
    // The plug's PHY change is not an event of the test.
    QM_HW_WriteReg32(window_ + port * QM_KV_PORT_STRIDE + QM_KV_REG_QSR, QM_KV_QSR_CLEAR_ALL);
    // The port state is set by hand, without asking the drive, so the caller decides whether it
    // counts as a 48-bit drive.
    h_->PortState[port] = QM_DEVICE_READY;
    h_->PortRecords[port].IoFlags = lba48 ? QM_KV_IO_48BIT : 0;
    h_->Ports[port].PortFlags |= QM_KV_PF_DEVICE_PRESENT;
}

void Rig::StartEngine(uint32_t port) {
    // The mapped memory is shared by all ports of the handle, so only the first engine started
    // sets it up.
    if (!h_->MappedMemoryReady) {
        EXPECT_EQ(QM_KV_InitMappedMemory(h_), 1u);
    }
    QM_KV_InitRegister(h_, port);
    const uint32_t base = window_ + port * QM_KV_PORT_STRIDE;
    QM_HW_WriteReg32(base + QM_KV_REG_QMR, 0);
    QM_HW_WriteReg32(base + QM_KV_REG_QCR, QM_KV_QCR_RUN);
}

bool Rig::Post(uint32_t port, QM_Ioc* block, uint32_t direction, uint64_t sector, uint16_t count) {
    QM_KV_CommandArea& a = h_->Commands[port];
    if (a.FreeCount == 0) return false;
    _QM_COMMAND_QUEUE_* e = a.FreeStack[--a.FreeCount];
    // Undoes the pop when the request cannot be started, so a failed Post leaves the stack as it
    // was: a count of 5 drops to 4, and the entry goes back into slot 4. The marker is a raw
    // value, not an address to follow.
    auto release = [&] {
        e->Flags &= static_cast<uint8_t>(~QM_KV_ENTRY_IN_USE);
        e->pIoc = ptr32<QM_Ioc>::FromRaw(QM_KV_FREE_ENTRY_MARKER);
        a.FreeStack[a.FreeCount++] = e;
    };
    e->Flags |= QM_KV_ENTRY_IN_USE;
    e->pIoc = block;
    // The order matters: the PRD table must describe the buffers before the command is started,
    // and if building it fails nothing is started.
    if (!QM_BuildPRDTable(QM_KV_OsAdapter(h_), block, e, QM_KV_PRD_MAX_ENTRIES) ||
        !h_->Ops.StartDMAIO(h_, e, port, direction, sector, count)) {
        release();
        return false;
    }
    return true;
}

void Rig::Reclaim(uint32_t port) {
    QM_KV_CommandArea& a = h_->Commands[port];
    for (_QM_COMMAND_QUEUE_& e : a.Entries) {
        if (!(e.Flags & QM_KV_ENTRY_IN_USE)) continue;
        bool done = false;
        // Entries are matched by request address and the list is not consumed, so a block posted
        // again would count as done at once; use a fresh block for each post.
        for (const Completion& c : CoreShim::Completions()) done = done || c.block == e.pIoc.get();
        if (!done) continue;
        e.Flags &= static_cast<uint8_t>(~QM_KV_ENTRY_IN_USE);
        e.pIoc = ptr32<QM_Ioc>::FromRaw(QM_KV_FREE_ENTRY_MARKER);
        if (a.FreeCount < QM_KV_FREE_STACK_SLOTS) a.FreeStack[a.FreeCount++] = &e;
    }
}

bool Rig::WaitQci(uint32_t port, uint32_t qci, uint64_t limitUs) {
    // The register is read before time moves, so a limit of 0 still gives one check and a value
    // already reached costs no bench time.
    for (uint64_t t = 0; t <= limitUs; t += 10) {
        if (Reg(port, QM_KV_REG_QCI) == qci) return true;
        bench_.AdvanceTo(bench_.Now() + 10 * zd::test::kBenchMicro);
    }
    return false;
}

bool Rig::WaitQsr(uint32_t port, uint32_t bits, uint64_t limitUs) {
    for (uint64_t t = 0; t <= limitUs; t += 10) {
        // One of the requested bits is enough. Nothing is written to QSR, so the bits found are
        // left for the caller to clear.
        if (Reg(port, QM_KV_REG_QSR) & bits) return true;
        bench_.AdvanceTo(bench_.Now() + 10 * zd::test::kBenchMicro);
    }
    return false;
}

uint32_t Rig::Reg(uint32_t port, uint32_t reg) const {
    return QM_HW_ReadReg32(window_ + port * QM_KV_PORT_STRIDE + reg);
}

// ---- requests and buffers ----------------------------------------------------------------------

QM_Ioc* MakeRequest(zd::test::CoreBench& bench, uint32_t flags, uint64_t sector, uint32_t sectors,
                    const std::vector<std::pair<uint32_t, uint32_t>>& pieces, uint16_t memoryId) {
    auto* block = static_cast<QM_Ioc*>(bench.HostAlloc(sizeof(QM_Ioc)));
    block->Flags = flags;
    block->SectorStart = sector;
    block->SectorCount = sectors;
    block->pAddrList = &block->AddrList;
    QM_AddrList* list = &block->AddrList;
    list->MemoryId = memoryId;
    uint32_t element = 0;
    for (const auto& [address, bytes] : pieces) {
        // A further list is chained only when another piece arrives, so pieces that fill a list
        // exactly leave no empty one behind it.
        if (element == QM_ADDR_LIST_ELEMENTS) {
            auto* more = static_cast<QM_AddrList*>(bench.HostAlloc(sizeof(QM_AddrList)));
            more->MemoryId = memoryId;
            list->pMoreAddr = more;
            list = more;
            element = 0;
        }
        list->pAddr[element].PhysicalAddr = address;
        list->pAddr[element].Size = bytes;
        // Updated with every piece, so each list in the chain carries its own count.
        list->MemAddrCount = static_cast<uint8_t>(++element);
    }
    return block;
}

uint8_t* ScatteredBuffer(size_t bytes) { return static_cast<uint8_t*>(VirtualAlloc(bytes)); }
void FreeScattered(uint8_t* p) { VirtualFree(p); }

void FillPattern(uint8_t* p, size_t bytes, uint32_t seed) {
    // The same seed and length always give the same bytes, so a test can rebuild the pattern to
    // compare. Adding 1 gives seed 0 a start of 1, whose first byte is 0xC6. Bits 16 to 23 are
    // used because the low bits of such a generator repeat quickly.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < bytes; i++) {
        x = x * 1103515245u + 12345u;
        p[i] = static_cast<uint8_t>(x >> 16);
    }
}

}  // namespace hwchip
