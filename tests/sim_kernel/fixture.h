// Shared pieces of the kernel stand-in's tests: a booted machine per test and a small PCI
// device model with a register file and an interrupt line.
#ifndef TESTS_SIM_KERNEL_FIXTURE_H
#define TESTS_SIM_KERNEL_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/devices.h"
#include "sim/machine_control.h"

namespace simtest {

class MachineTest : public ::testing::Test {
protected:
    void SetUp() override { sim::Boot(config_); }
    void TearDown() override { sim::Halt(); }
    sim::MachineConfig config_;
};

// Registers of BAR 0 (4 KB): 0x00 scratch, 0x04 interrupt status (reads the pending count,
// writing any value acknowledges one), 0x08 raise an interrupt after the written number of
// microseconds, 0x10.. 0x1f byte-addressable scratch.  BAR 2 (1 MB) is a second window that
// echoes the offset of each read.
class TestDevice : public sim::PciDevice {
public:
    TestDevice(uint16_t vendor, uint16_t device, uint16_t ss_vendor = 0, uint16_t ss_device = 0) {
        sim::PciConfigPut16(*this, 0x00, vendor);
        sim::PciConfigPut16(*this, 0x02, device);
        sim::PciConfigPut16(*this, 0x2c, ss_vendor);
        sim::PciConfigPut16(*this, 0x2e, ss_device);
        config[0x0b] = 0x01;  // mass storage
    }
    uint32_t BarSize(int bar) const override {
        if (bar == 0) return 4096;
        if (bar == 2) return 1u << 20;
        return 0;
    }
    uint32_t MmioRead(int bar, uint32_t offset, int width) override {
        reads.push_back({bar, offset, width});
        if (bar == 2) return offset;
        if (offset == 0x00) return scratch;
        if (offset == 0x04) return pending;
        if (offset >= 0x10 && offset < 0x20) {
            uint32_t v = 0;
            for (int i = 0; i < width; ++i) v |= uint32_t(bytes[offset - 0x10 + static_cast<uint32_t>(i)]) << (8 * i);
            return v;
        }
        return 0xdeadbeef;
    }
    void MmioWrite(int bar, uint32_t offset, uint32_t value, int width) override {
        writes.push_back({bar, offset, width, value});
        if (bar != 0) return;
        if (offset == 0x00) scratch = value;
        if (offset == 0x04 && pending) {
            --pending;
            IrqChanged();
        }
        if (offset == 0x08) sim::ScheduleAfter(value * sim::kMicro, &TestDevice::RaiseEvent, this);
        if (offset >= 0x10 && offset < 0x20)
            for (int i = 0; i < width; ++i) bytes[offset - 0x10 + static_cast<uint32_t>(i)] = uint8_t(value >> (8 * i));
    }
    bool IrqAsserted() const override { return pending > 0; }
    void PowerOff() override { powered_off = true; }

    void Raise() {
        ++pending;
        ++raises;
        IrqChanged();
    }
    static void RaiseEvent(void* self) { static_cast<TestDevice*>(self)->Raise(); }

    struct Access {
        int bar;
        uint32_t offset;
        int width;
        uint32_t value = 0;
    };
    std::vector<Access> reads, writes;
    uint32_t scratch = 0;
    uint32_t pending = 0;
    uint32_t raises = 0;
    uint8_t bytes[16] = {};
    bool powered_off = false;
};

// Runs `fn` in a kernel process context and expects it to finish.
inline void InKernel(const std::function<void()>& fn) {
    sim::RunResult r = sim::CallInKernel(fn);
    ASSERT_EQ(r, sim::RunResult::kDone) << sim::RunResultName(r) << " " << sim::PanicMessage();
}

}  // namespace simtest

#endif
