// Shared pieces of the SCSI and block-layer tests: a booted machine with the "ramscsi" host
// driver and the "tupper" upper driver at hand, and helpers that act as a user process.
#ifndef TESTS_SIM_KERNEL_SCSI_FIXTURE_H
#define TESTS_SIM_KERNEL_SCSI_FIXTURE_H

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fixture.h"
#include "ramscsi.h"
#include "sim/blockdev.h"
#include "sim/scsi_control.h"
#include "tupper.h"

#include <scsi/sg.h>

namespace simtest {

// Seeded random numbers (splitmix64) for soaks and mutation tests.
struct Rng {
    uint64_t s;
    uint64_t Next() {
        uint64_t z = (s += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    uint64_t Below(uint64_t n) { return n ? Next() % n : 0; }
    bool Chance(unsigned percent) { return Below(100) < percent; }
};

// The seeds of a soak: 1, 2, 3, and as many more as the environment variable `more` asks.
inline std::vector<uint64_t> SoakSeeds(const char* more) {
    std::vector<uint64_t> v = {1, 2, 3};
    if (const char* n = std::getenv(more))
        for (uint64_t i = 0, count = std::strtoull(n, nullptr, 10); i < count; ++i) v.push_back(4 + i);
    return v;
}

// A disk target of `blocks` device blocks (512 bytes unless its sector_size says otherwise).
inline ramscsi::Target DiskTarget(uint64_t blocks = 1 << 16) {
    ramscsi::Target t;
    t.present = true;
    t.type = 0;
    t.sectors = blocks;
    return t;
}

// The processor target the "tupper" driver binds to.
inline ramscsi::Target ProcessorTarget() {
    ramscsi::Target t;
    t.present = true;
    t.type = 3;
    t.sectors = 4096;
    t.vendor = "RAMPROC ";
    t.model = "CONFIG DEVICE   ";
    return t;
}

class ScsiTest : public MachineTest {
protected:
    void SetUp() override {
        ramscsi::Reset();
        tupper::Reset();
        MachineTest::SetUp();
    }
    void TearDown() override {
        sim::ClearLog();
        MachineTest::TearDown();
    }

    void Load(const ramscsi::Config& config) {
        ramscsi::Reset(config);
        int r = sim::LoadModule("ramscsi");
        ASSERT_EQ(r, 0) << sim::PanicMessage();
    }
    void Unload() { ASSERT_EQ(sim::UnloadModule("ramscsi"), 0) << sim::PanicMessage(); }

    static std::string ProcScsi() {
        std::string text;
        sim::ProcRead("/proc/scsi/scsi", &text);
        return text;
    }
    static int WriteProcScsi(const std::string& text) { return sim::ProcWrite("/proc/scsi/scsi", text); }

    static std::vector<uint8_t> Pattern(size_t bytes, uint32_t seed) {
        std::vector<uint8_t> v(bytes);
        uint32_t x = seed * 2654435761u + 1;
        for (auto& b : v) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            b = static_cast<uint8_t>(x);
        }
        return v;
    }

    // Checks the leak counters once everything is unloaded.
    static void ExpectNoLeaks() {
        sim::RunUntilQuiet();
        sim::LeakCounters l = sim::Leaks();
        EXPECT_TRUE(l.Zero()) << l.Describe() << "\n" << sim::DescribeLiveAllocations();
    }
};

// One SG_IO request as a user process sends it.
struct SgRequest {
    std::vector<uint8_t> cdb;
    int direction = SG_DXFER_NONE;
    std::vector<uint8_t> data;  // what goes out, or room for what comes in
    unsigned mx_sb_len = 32;
    unsigned timeout_ms = 0;
};
struct SgAnswer {
    int ret;
    sg_io_hdr_t hdr;
    std::vector<uint8_t> data;
    std::vector<uint8_t> sense;
};
inline SgAnswer SendSg(int fd, SgRequest req) {
    SgAnswer a{};
    a.sense.assign(req.mx_sb_len, 0xEE);
    a.data = req.data;
    std::memset(&a.hdr, 0, sizeof(a.hdr));
    a.hdr.interface_id = 'S';
    a.hdr.dxfer_direction = req.direction;
    a.hdr.cmd_len = static_cast<unsigned char>(req.cdb.size());
    a.hdr.cmdp = req.cdb.data();
    a.hdr.mx_sb_len = static_cast<unsigned char>(req.mx_sb_len);
    a.hdr.sbp = a.sense.empty() ? nullptr : a.sense.data();
    a.hdr.dxfer_len = static_cast<unsigned>(a.data.size());
    a.hdr.dxferp = a.data.empty() ? nullptr : a.data.data();
    a.hdr.timeout = req.timeout_ms;
    a.ret = sim::blockdev::Ioctl(fd, SG_IO, reinterpret_cast<unsigned long>(&a.hdr));
    return a;
}

}  // namespace simtest

#endif
