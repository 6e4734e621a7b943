/*
 * Starts the core over simulated controllers, sends it disk requests and records their completions
 * and the messages it posts. Controllers and drives are added first; Start then probes them, boots
 * the core and connects the interrupts, and requests can follow. A request goes down through
 * QM_DoBusIo and comes back through RequestDone, which fills in the fields that RunUntilDone
 * polls. The core calls back through plain functions, so the message list, the saved message sink
 * and the completion counter are globals shared by every rig in the process.
 */
#include "io_rig.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>

#include "qm_busio.h"
#include "qm_init.h"
#include "qm_sth_startup.h"
#include "sim/devices.h"
#include "zd/corebench_startup.h"

namespace hwio {

namespace {

std::vector<UserMessage> g_messages;
fptr32<QM_UserMessageFunc> g_platformSink;
uint32_t g_completions;

// Stands in for the platform's message function: it keeps the id and the first three parameters,
// then passes all eight on, so the bench still sees every message.
void RecordMessage(uint32_t id, uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4, uint32_t p5, uint32_t p6,
                   uint32_t p7, uint32_t p8) {
    g_messages.push_back({id, p1, p2, p3});
    if (g_platformSink) g_platformSink(id, p1, p2, p3, p4, p5, p6, p7, p8);
}

void RequestDone(QM_Ioc* block) {
    // The cast holds only while the control block is the first member of IoRequest.
    auto* r = reinterpret_cast<IoRequest*>(block);
    // Counts instead of setting a flag, so a request completed twice shows up as 2.
    r->done++;
    r->status = block->ReturnStatus;
    r->sequence = ++g_completions;
    r->completedAt = sim::Now();
}

}  // namespace

ScratchDir::ScratchDir() {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array.
    char pattern[] = "/tmp/hw_io.XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) std::abort();
    path_ = made;
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    // The error_code form does not throw for file system errors, which matters in a destructor; a
    // failed removal is ignored.
    std::filesystem::remove_all(path_, ec);
}

uint32_t Buffer::Bytes() const {
    uint32_t n = 0;
    for (const auto& [p, bytes] : pieces) n += bytes;
    return n;
}

// The generator's state runs on across pieces, so a seed gives the same byte stream however the
// buffer is cut. Seed 0 starts from x = 1, and its first byte is 0xC6.
void Buffer::Fill(uint32_t seed) {
    uint32_t x = seed * 2654435761u + 1;
    for (const auto& [p, bytes] : pieces)
        for (uint32_t i = 0; i < bytes; i++) {
            x = x * 1103515245u + 12345u;
            // The low bits of such a generator repeat after short periods, so the byte comes from
            // higher up.
            p[i] = static_cast<uint8_t>(x >> 16);
        }
}

std::vector<uint8_t> Buffer::Contents() const {
    std::vector<uint8_t> out;
    for (const auto& [p, bytes] : pieces) out.insert(out.end(), p, p + bytes);
    return out;
}

IoRig::IoRig(zd::test::CoreBench& bench, std::string dir) : bench_(bench), dir_(std::move(dir)) {
    g_messages.clear();
    g_completions = 0;
}

IoRig::~IoRig() { interrupts_.reset(); }

sim::hw::Controller& IoRig::AddController(sim::hw::ControllerConfig cfg, int irq) {
    const int slot = static_cast<int>(controllers_.size()) + 1;
    // Values set by the caller are kept. Otherwise the second controller, for example, gets
    // ctl2.eeprom, ctl2.flash and serial 0x0241000000000002, so no two share a file or a serial.
    if (cfg.chip == sim::hw::Chip::kZa0241) {
        if (cfg.eeprom_file.empty()) cfg.eeprom_file = dir_ + "/ctl" + std::to_string(slot) + ".eeprom";
        if (cfg.flash_file.empty()) cfg.flash_file = dir_ + "/ctl" + std::to_string(slot) + ".flash";
        if (cfg.serial == 0) cfg.serial = 0x0241000000000000ull + static_cast<uint64_t>(slot);
    }
    // Each model has its own allocation, so references handed out earlier stay valid when the
    // vector grows.
    controllers_.push_back({std::make_unique<sim::hw::Controller>(cfg), slot});
    controllers_.back().model->Attach(slot, irq);
    return *controllers_.back().model;
}

std::string IoRig::ImagePath(const sim::hw::Controller& c, int port) const {
    for (const Slot& s : controllers_)
        if (s.model.get() == &c) return dir_ + "/" + std::to_string(s.slot) + "-" + std::to_string(port) + ".img";
    return {};
}

sim::hw::Drive* IoRig::Plug(sim::hw::Controller& c, int port, sim::hw::DriveConfig cfg) {
    // Any image the caller set is replaced, so that ReadImage can find the file again from
    // controller and port.
    cfg.image = ImagePath(c, port);
    return c.Plug(port, std::make_unique<sim::hw::Drive>(cfg), 0);
}

void IoRig::Start(const zd::test::StartupOptions& options) {
    std::vector<zd::test::HostController> host;
    for (const Slot& s : controllers_) {
        zd::test::HostController c;
        ASSERT_TRUE(zd::test::ProbeHostController(s.slot, &c)) << s.slot;
        host.push_back(c);
    }
    // The interrupt lines are the host's from probe on: the core's start-up reads the drives.
    zd::test::StartupOptions startup = options;
    // The final init message is held back so that the interrupt lines can be attached between
    // StartCore and SendFinalInit.
    startup.sendFinalInit = false;
    zd::test::StartupRecord record = zd::test::StartCore(bench_, host, startup);
    interrupts_ = std::make_unique<zd::test::BenchInterrupts>(bench_);
    for (const Slot& s : controllers_) ASSERT_TRUE(interrupts_->Attach(s.slot)) << s.slot;
    zd::test::SendFinalInit(bench_, record, startup);
    if (during_startup_) during_startup_();
    ASSERT_TRUE(zd::test::WaitForInitDone(bench_)) << bench_.PrintedText();
    ASSERT_EQ(bench_.InitDoneCount(), 1u) << bench_.PrintedText();
    ASSERT_NE(QM_pInitStruct, nullptr);
    // What start-up asked of the drives (metadata, boot records, settings) is not the test's.
    for (const Slot& s : controllers_)
        for (int port = 0; port < s.model->port_count(); port++) s.model->ClearCommandLog(port);
    // The old sink has to be saved before it is replaced, or RecordMessage would have nothing to
    // forward to.
    g_platformSink = QM_pInitStruct->pUserMessage;
    QM_pInitStruct->pUserMessage = RecordMessage;
    g_messages.clear();
}

QM_HW_CommonCtrlInfo* IoRig::Controller(uint32_t index) const {
    return index < QM_CommonCtrlInfoCount ? QM_AllControllerInfo[index].get() : nullptr;
}

QM_KV_AdapterHandle* IoRig::Handle(uint32_t index) const { return QM_KV_Handle(Controller(index)->AdapterArea); }

uint16_t IoRig::DriveHandle(uint32_t controller, uint32_t port) const {
    const int32_t index = QM_HW_CMN_FindDriveIndex(controller, port);
    EXPECT_GE(index, 0) << "no drive record for controller " << controller << " port " << port;
    // Handles count from 1: drive record 0 has handle 1. A missing record fails the check above.
    return static_cast<uint16_t>(index + 1);
}

Buffer IoRig::NewBuffer(uint32_t bytes) { return NewBuffer(std::vector<uint32_t>{bytes}); }

Buffer IoRig::NewBuffer(const std::vector<uint32_t>& pieceBytes) {
    Buffer b;
    for (uint32_t bytes : pieceBytes) b.pieces.emplace_back(static_cast<uint8_t*>(bench_.HostAlloc(bytes)), bytes);
    return b;
}

Buffer IoRig::NewVirtualBuffer(uint32_t bytes, uint32_t pieceBytes) {
    Buffer b;
    auto* area = static_cast<uint8_t*>(bench_.HostVirtualAlloc(bytes));
    // 10000 bytes in pieces of 4096 give 4096, 4096 and 1808. pieceBytes must not be 0, or the
    // loop would not advance.
    for (uint32_t at = 0; at < bytes; at += pieceBytes) b.pieces.emplace_back(area + at, std::min(pieceBytes, bytes - at));
    return b;
}

IoRequest* IoRig::Submit(uint16_t handle, uint32_t flags, uint64_t sector, uint32_t sectors, const Buffer& buffer) {
    // The request is built in host memory and zeroed, so done starts at 0 and the address list
    // starts empty.
    auto* r = new (bench_.HostAlloc(sizeof(IoRequest))) IoRequest{};
    QM_CoreIoc& b = r->block;
    b.IocCookie = QM_IOC_COOKIE;
    b.DevHandle.Internal = handle;
    b.DevHandle.RoutingPath = 1;  // lower bus 1, nothing below
    b.Flags = flags;
    b.SectorStart = sector;
    b.SectorCount = sectors;
    b.pCallback = RequestDone;
    b.pDevicePrivate = r->lowerPrivate;
    // The block's own list first; further pieces go into lists chained behind it.
    QM_AddrList* list = &b.AddrList;
    list->MemoryId = QM_MEMID_KERNEL_VIRTUAL;
    for (const auto& [p, bytes] : buffer.pieces) {
        // Checked before a piece is added, so a list that is exactly full at the end gets no empty
        // list chained behind it.
        if (list->MemAddrCount == QM_ADDR_LIST_ELEMENTS) {
            auto* more = new (bench_.HostAlloc(sizeof(QM_AddrList))) QM_AddrList{};
            more->MemoryId = QM_MEMID_KERNEL_VIRTUAL;
            list->pMoreAddr = more;
            list = more;
        }
        list->pAddr[list->MemAddrCount].PhysicalAddr = QM_PtrToU32(p);
        list->pAddr[list->MemAddrCount].Size = bytes;
        list->MemAddrCount++;
    }
    b.pAddrList = &b.AddrList;
    QM_DoBusIo(&b);
    return r;
}

// Runs one timer interval at a time, so it can pass the limit by up to one interval. Completion is
// tested before the deadline, so a request that finishes in the last step still counts; an empty
// list returns true at once.
bool IoRig::RunUntilDone(const std::vector<IoRequest*>& requests, uint64_t limit) {
    const uint64_t end = bench_.Now() + limit;
    const uint64_t step = bench_.TimerIntervalMs() * zd::test::kBenchMilli;
    for (;;) {
        bool all = true;
        for (const IoRequest* r : requests) all = all && r->done != 0;
        if (all) return true;
        if (bench_.Now() >= end) return false;
        bench_.RunFor(step);
    }
}

const std::vector<UserMessage>& IoRig::Messages() const { return g_messages; }

std::vector<UserMessage> IoRig::MessagesWithId(uint32_t id) const {
    std::vector<UserMessage> out;
    for (const UserMessage& m : g_messages)
        if (m.id == id) out.push_back(m);
    return out;
}

void IoRig::ClearMessages() { g_messages.clear(); }

// Goes around the core and the drive model, so it shows only what has reached the file. If the
// file cannot be opened, the check fails and the result is all zeros.
std::vector<uint8_t> IoRig::ReadImage(const sim::hw::Controller& c, int port, uint64_t sector,
                                      uint32_t sectors) const {
    std::vector<uint8_t> out(static_cast<size_t>(sectors) * 512);
    const int fd = ::open(ImagePath(c, port).c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    if (fd < 0) return out;
    const ssize_t n = ::pread(fd, out.data(), out.size(), static_cast<off_t>(sector * 512));
    EXPECT_EQ(n, static_cast<ssize_t>(out.size()));
    ::close(fd);
    return out;
}

// Keeps only commands issued through the ring. Start clears the logs, so start-up's own commands
// are not among them.
std::vector<sim::hw::CommandRecord> RingCommands(const sim::hw::Controller& c, int port) {
    std::vector<sim::hw::CommandRecord> out;
    for (const sim::hw::CommandRecord& r : c.command_log(port).entries())
        if (r.path == sim::hw::CommandRecord::Path::kRing) out.push_back(r);
    return out;
}

}  // namespace hwio
