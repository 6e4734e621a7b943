// A machine with controllers and drives for the hardware-layer tests, inside one boot of
// the core bench: the controllers sit on the PCI bus of the simulated machine, their drives
// over image files in a scratch folder that outlives the boot, and each controller gets its
// memory and discovery record as the platform would build them.
#ifndef TESTS_HW_BRINGUP_RIG_H
#define TESTS_HW_BRINGUP_RIG_H

#include <array>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <sim/hw/controller.h>

#include "qm_hw_common.h"
#include "qm_kv.h"
#include "zd/corebench.h"
#include "zd/scratch_dir.h"

namespace hwb {

// A scratch folder for image files, removed with the object (create it in the test, not in
// the boot, so that several boots share it).
struct ScratchDir : zd::test::ScratchDir {
    ScratchDir() : zd::test::ScratchDir("hw_bringup") {}
};

struct RigController {
    sim::hw::Controller* model = nullptr;
    int slot = 0;
    QM_HW_Adapter_Info* record = nullptr;  // the discovery record the platform builds
    QM_HW_CommonCtrlInfo* info = nullptr;  // start of the controller memory
    QM_KV_AdapterHandle* Handle() const { return QM_KV_Handle(info->AdapterArea); }
};

class Rig {
public:
    Rig(zd::test::CoreBench& bench, std::string dir) : bench_(bench), dir_(std::move(dir)) {}

    // Puts a controller on the bus (slots from 1 in bus order) with its EEPROM and flash files.
    RigController& AddController(sim::hw::ControllerConfig cfg);
    // Connects a drive over image "<dir>/<slot>-<port>.img" (created on first use).
    sim::hw::Drive* Plug(RigController& c, int port, sim::hw::DriveConfig cfg);

    // Discovery steps up to the chip's first start, for a controller alone: the record
    // entered in the controller table, the adapter area assigned, the chip started.
    void StartChip(RigController& c);
    // The second start of final initialisation and the drive inquiry.
    void RestartChipAndInquire(RigController& c);

    std::deque<RigController>& controllers() { return controllers_; }

private:
    zd::test::CoreBench& bench_;
    std::string dir_;
    std::vector<std::unique_ptr<sim::hw::Controller>> models_;
    std::deque<RigController> controllers_;  // references stay valid as controllers are added
};

// The commands a port saw, as "EC", "EF/03:45" (SET FEATURES subcommand and count) or
// "B0/D8" (SMART subcommand).
std::vector<std::string> CommandTrace(const sim::hw::Controller& c, int port);
// The commands bring-up and drive set-up send for a drive with these IDENTIFY words.
std::vector<std::string> ExpectedSetup(const std::array<uint16_t, 256>& id);
// Trimmed ATA text of IDENTIFY words.
std::string AtaText(const char* swappedBytes, size_t bytes);

}  // namespace hwb

#endif
