// Test bench for the controller models: a booted machine with controllers on its PCI bus,
// image files in a scratch directory, and the register sequences a driver uses (task-file
// commands, resets, command rings), run from kernel context through an ioremap window.
#ifndef TESTS_SIM_HW_BENCH_H
#define TESTS_SIM_HW_BENCH_H

#include "kernel_side.h"

#include <sim/hw/controller.h>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace hwt {

using namespace sim::hw;

// The register window of the controller at `slot`, mapped for the scope.
struct Mapped {
    Window w;
    explicit Mapped(int slot = 1) : w(MapRegisters(slot)) {}
    ~Mapped() { Unmap(w); }
    Mapped(const Mapped&) = delete;
    Mapped& operator=(const Mapped&) = delete;
};

// DMA-coherent memory for the scope.
struct DmaBuf {
    DmaMem m;
    explicit DmaBuf(size_t bytes) : m(DmaAlloc(bytes)) {}
    ~DmaBuf() { DmaFree(m); }
    DmaBuf(const DmaBuf&) = delete;
    DmaBuf& operator=(const DmaBuf&) = delete;
    uint8_t* cpu() const { return m.cpu; }
    uint64_t bus() const { return m.bus; }
};

// Registers a drive leaves in the task file at the end of a command.
struct TaskFileRegs {
    uint8_t status = 0;
    uint8_t error = 0;
    uint16_t count = 0;
    uint64_t lba = 0;  // 48 bits, HOB bytes included
};

// Task-file access to one port, with the polling a driver does.
class AtaPort {
public:
    AtaPort(const Window& w, int port) : w_(w), base_(uint32_t(port) * kPortStride) {}

    uint32_t R(uint32_t reg) const { return w_.R32(base_ + reg); }
    void W(uint32_t reg, uint32_t v) const { w_.W32(base_ + reg, v); }
    uint8_t Status() const { return w_.R8(base_ + port::kAltStatus); }
    bool LinkUp() const { return (R(port::kSStatus) & kSStatusMask) == kSStatusUp; }

    // Polls the alternate status until (status & mask) == want; `step_us` between polls.
    bool WaitStatus(uint8_t mask, uint8_t want, uint64_t limit_us, unsigned step_us = 1) const;
    // COMRESET through SControl, then waits for the link and for the drive to be ready.
    bool HardReset(uint64_t ready_limit_us = 5000000) const;
    // Engine reset (QCR 9, reset-done in QSR), then SRST through device control.
    bool SoftReset() const;

    // Loads the task file (48-bit values through the HOB bytes when `ext`) and the command.
    void Issue(uint8_t cmd, uint16_t features, uint16_t count, uint64_t lba, bool ext) const;
    TaskFileRegs Result() const;
    // A non-data command, waited for (at most `limit_us`).
    TaskFileRegs NonData(uint8_t cmd, uint16_t features = 0, uint16_t count = 0, uint64_t lba = 0,
                         bool ext = false, uint64_t limit_us = 1000000) const;
    // PIO data-in / data-out of `blocks` sectors; false when the drive stops early with an
    // error.  `end` gets the final registers.
    bool PioIn(uint8_t cmd, uint16_t features, uint16_t count, uint64_t lba, bool ext, uint8_t* buf,
               uint32_t blocks, TaskFileRegs* end = nullptr) const;
    bool PioOut(uint8_t cmd, uint16_t count, uint64_t lba, bool ext, const uint8_t* buf, uint32_t blocks,
                TaskFileRegs* end = nullptr) const;
    std::array<uint16_t, 256> Identify() const;
    TaskFileRegs SetFeature(uint8_t sub, uint8_t count = 0) const {
        return NonData(ata::kSetFeatures, sub, count);
    }
    TaskFileRegs Smart(uint8_t sub, uint8_t count = 0, uint8_t lba_low = 0) const {
        return NonData(ata::kSmart, sub, count, SmartLba(lba_low));
    }
    static uint64_t SmartLba(uint8_t low) {
        return uint64_t(ata::kSmartKeyHigh) << 16 | uint64_t(ata::kSmartKeyMid) << 8 | low;
    }

private:
    Window w_;
    uint32_t base_;
};

// Bytes of an image file as stored on disk, from sector `lba`.
std::vector<uint8_t> ReadImageFile(const std::string& path, uint64_t lba, size_t bytes);
// A recognisable pattern for sector data.
void FillPattern(uint8_t* p, size_t bytes, uint32_t seed);

// Trimmed ATA string from IDENTIFY words.
std::string AtaString(const std::array<uint16_t, 256>& id, int first, int words);
uint64_t Capacity48(const std::array<uint16_t, 256>& id);

// One port's command ring in DMA memory, programmed the way the hardware layer does it.
class Ring {
public:
    struct Piece {
        uint64_t bus;
        uint32_t bytes;  // 65536 is stored as 0
    };

    explicit Ring(const AtaPort& port);
    ~Ring();
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;

    // Stop, clear status, unmask (qmr), ring address, depth 31, producer 0, run.
    void Init(uint32_t qmr = kQmrAll);
    // Writes the descriptor at the producer slot (format of both chips without queuing)
    // with a format-1 PRD table of `prd`; does not advance the producer index.
    uint8_t* Fill(uint8_t cmd, uint64_t lba, uint16_t count, bool to_host, const std::vector<Piece>& prd);
    // Fill() and advance QPI.
    void Post(uint8_t cmd, uint64_t lba, uint16_t count, bool to_host, const std::vector<Piece>& prd);
    // Advances QPI by one slot after a descriptor was written by hand.
    void Advance();
    uint32_t qpi() const { return qpi_; }
    uint8_t* descriptor(uint32_t slot) const { return ring_.cpu + slot * kDescriptorBytes; }
    uint8_t* prd_table(uint32_t slot) const { return prds_.cpu + slot * 512; }
    uint64_t prd_bus(uint32_t slot) const { return prds_.bus + slot * 512; }
    uint64_t ring_bus() const { return ring_.bus; }
    // Waits until QCI reaches `qci` or QSR shows an error; false on time-out.
    bool WaitQci(uint32_t qci, uint64_t limit_us = 1000000) const;

private:
    const AtaPort& port_;
    DmaMem ring_;
    DmaMem prds_;
    uint32_t qpi_ = 0;
};

// A machine booted for one test, with controllers and a scratch directory for images.
class HwTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    Controller& AddController(ControllerConfig cfg, int slot = 1, int irq = 11);
    // Files of a ZA0241 board kept in the scratch directory under `name`.
    ControllerConfig Za(const std::string& name = "za", int ports = 8) const;
    ControllerConfig Vr() const;
    DriveConfig DriveCfg(const std::string& name, uint64_t sectors = 1 << 20) const;
    std::unique_ptr<Drive> MakeDrive(const std::string& name, uint64_t sectors = 1 << 20) const {
        return std::make_unique<Drive>(DriveCfg(name, sectors));
    }
    // Runs `fn` in a kernel process context; fails the test unless it returns.
    void InKernel(const std::function<void()>& fn);
    // Lets virtual time pass from the test's own thread.
    void Run(sim::Nanos d);
    // Destroys the controllers (end of a boot).
    void DropControllers() { controllers_.clear(); }

private:
    std::filesystem::path dir_;
    std::vector<std::unique_ptr<Controller>> controllers_;
};

}  // namespace hwt

#endif
