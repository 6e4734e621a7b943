// The machine zdraid's tests boot: controllers on the PCI bus, drives over images in a
// scratch directory, zdraid loaded by the test (one boot per child process), and views of
// what the kernel shows (log, /proc, SCSI devices and disks).
#ifndef TESTS_ZDRAID_ZD_RIG_H
#define TESTS_ZDRAID_ZD_RIG_H

#include <sim/hw/controller.h>
#include <sim/hw/drive.h>
#include <sim/machine_control.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zd/fork_boot.h"

namespace zd::test {

constexpr uint64_t kRigMemory = 512ull << 20;
constexpr uint64_t kRigDriveSectors = 200000;

// Controllers and drives of one boot, made on the host thread after the machine booted.
class ZdMachine {
public:
    explicit ZdMachine(std::string dir) : dir_(std::move(dir)) {}
    ~ZdMachine();
    ZdMachine(const ZdMachine&) = delete;
    ZdMachine& operator=(const ZdMachine&) = delete;

    // A controller at the next PCI slot (from 1) on interrupt line `irq`.
    sim::hw::Controller& AddController(sim::hw::ControllerConfig cfg = {}, int irq = 11);
    // `cfg` as the controller at PCI slot `slot` gets it (a ZA0241 keeps its EEPROM and flash
    // in files of the directory, so a later boot finds the same controller).
    sim::hw::ControllerConfig ConfigAt(sim::hw::ControllerConfig cfg, int slot) const;
    // A drive over "<dir>/<slot>-<port>.img" (created at `sectors` when missing).
    sim::hw::Drive* Plug(sim::hw::Controller& c, int port, uint64_t sectors = kRigDriveSectors);
    std::string ImagePath(const sim::hw::Controller& c, int port) const;
    sim::hw::Controller& controller(size_t i) { return *controllers_.at(i); }

private:
    std::string dir_;
    std::vector<std::unique_ptr<sim::hw::Controller>> controllers_;
};

// Boots a fresh machine in a child process, runs `body` on the host thread, halts.
BootResult ZdBoot(const std::function<void()>& body, uint64_t seed = 1, uint64_t memory = kRigMemory);
void ExpectCleanBoot(const BootResult& r);

// The kernel log as one text, a line per entry ("<level>text\n").
std::string LogText();
// Count of log lines containing `text`.
size_t LogLines(const std::string& text);
// A /proc file's text ("" when it cannot be read).
std::string ReadProc(const std::string& path);
// A 32-bit register of a port's block in a controller's register window.
uint32_t PortRegister(sim::hw::Controller& c, int port, uint32_t offset);

}  // namespace zd::test

#endif
