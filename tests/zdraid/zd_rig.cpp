/*
 * Builds the simulated machine for the tests and reads back what it shows. Slot numbers tie the
 * rig together: a controller's place in the list plus one is its PCI slot and also names its
 * memory files and drive images. The boot helper brackets the test body between boot and halt
 * inside a forked child.
 */
#include "zd_rig.h"

#include <gtest/gtest.h>

namespace zd::test {

ZdMachine::~ZdMachine() { controllers_.clear(); }

sim::hw::ControllerConfig ZdMachine::ConfigAt(sim::hw::ControllerConfig cfg, int slot) const {
    // A path the caller has set is kept; slot 2 otherwise gets "<dir>/slot2.eeprom".
    if (cfg.eeprom_file.empty() && cfg.chip == sim::hw::Chip::kZa0241)
        cfg.eeprom_file = dir_ + "/slot" + std::to_string(slot) + ".eeprom";
    if (cfg.flash_file.empty() && cfg.chip == sim::hw::Chip::kZa0241)
        cfg.flash_file = dir_ + "/slot" + std::to_string(slot) + ".flash";
    return cfg;
}

sim::hw::Controller& ZdMachine::AddController(sim::hw::ControllerConfig cfg, int irq) {
    // Counted before the push, so the first controller gets slot 1. The list holds pointers, so
    // returned references survive its growth.
    const int slot = static_cast<int>(controllers_.size()) + 1;
    controllers_.push_back(std::make_unique<sim::hw::Controller>(ConfigAt(std::move(cfg), slot)));
    controllers_.back()->Attach(slot, irq);
    return *controllers_.back();
}

std::string ZdMachine::ImagePath(const sim::hw::Controller& c, int port) const {
    // Matched by address, not by content: port 3 of the second controller gives "2-3.img".
    for (size_t i = 0; i < controllers_.size(); i++)
        if (controllers_[i].get() == &c) return dir_ + "/" + std::to_string(i + 1) + "-" + std::to_string(port) + ".img";
    return dir_ + "/unknown-" + std::to_string(port) + ".img";
}

sim::hw::Drive* ZdMachine::Plug(sim::hw::Controller& c, int port, uint64_t sectors) {
    sim::hw::DriveConfig cfg;
    cfg.image = ImagePath(c, port);
    cfg.sectors = sectors;
    return c.Plug(port, std::make_unique<sim::hw::Drive>(cfg));
}

BootResult ZdBoot(const std::function<void()>& body, uint64_t seed, uint64_t memory) {
    return ForkBoot([&] {
        sim::MachineConfig config;
        config.seed = seed;
        config.memory_bytes = memory;
        sim::Boot(config);
        body();
        sim::Halt();
    });
}

void ExpectCleanBoot(const BootResult& r) { EXPECT_TRUE(r.Clean()) << "exit " << r.exit_code << " signal " << r.signal; }

std::string LogText() {
    std::string out;
    for (const sim::LogLine& l : sim::Log()) out += "<" + std::to_string(l.level) + ">" + l.text + "\n";
    return out;
}

size_t LogLines(const std::string& text) { return sim::LogCount(text); }

std::string ReadProc(const std::string& path) {
    std::string out;
    // A negative result discards whatever was already read.
    return sim::ProcRead(path, &out) >= 0 ? out : std::string();
}

uint32_t PortRegister(sim::hw::Controller& c, int port, uint32_t offset) {
    return c.MmioRead(sim::hw::pci::kRegisterBar, static_cast<uint32_t>(port) * sim::hw::kPortStride + offset, 4);
}

}  // namespace zd::test
