// Configuration boots for core-level tests: a core started through the bench's host start-up,
// with the image-backed lower bus in place of the hardware layer, the disks listed as the bus
// scan lists them, and the start-up configuration steps (metadata, boot records, the
// configuration read, spares and features, drivers, the commit) run to their end.  Each boot
// runs in a child process (RunBoot); a fixture kept in the parent gives every boot the same
// images.
#ifndef ZD_CONFIGBOOT_H
#define ZD_CONFIGBOOT_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qm_coremodel.h"
#include "qm_types.h"
#include "zd/config_builders.h"
#include "zd/corebench.h"
#include "zd/lowerbus_fixture.h"

namespace zd::test {

constexpr uint64_t kOwnSerial = 0x5152535455565758ull;
constexpr uint32_t kBootDiskSectors = 400000;
constexpr uint32_t kLowerChannel = 16;  // the bus's channel, as the first scan would have it

// A disk on the bus: its handle and where it sits (the digits of its controller and channel).
struct BusDisk {
    uint16_t handle;
    uint8_t controller = 0;
    uint8_t channel = 0;
};

// Image-backed disks 1..count of kBootDiskSectors, the scenario named after the running test
// (the folder ZD_KEEP_IMAGES keeps them in).
std::unique_ptr<LowerBusFixture> ScenarioBus(uint16_t count);
// One boot in a child process, without the simulated machine (nothing here needs its devices).
BootResult ConfigBoot(const std::function<void(CoreBench&)>& body);
// A boot that ran to its end without a failed expectation.
void ExpectCleanBoot(const BootResult& r);

// Starts the core with the bench's host start-up (one controller without a chip driver), then
// puts `bus` in place of lower bus 1, with the writer's serial number, array support and the
// change-severity limit.
void StartConfigCore(CoreBench& bench, LowerBusFixture& bus, uint64_t serial = kOwnSerial,
                     uint32_t severityLimit = 5);
// The configuration tables back to their load-time state (before a core is started).
void ResetConfigState();
// The writer's serial number, array support and the change-severity limit of a started core.
void PrepareConfigCore(uint64_t serial = kOwnSerial, uint32_t severityLimit = 5);
// The disks as the bus scan lists them, in this list order (route 1, online, selected).
void ListDisks(const LowerBusFixture& bus, const std::vector<BusDisk>& disks);
// The same for disks of any lower bus, each of `sectors(handle)` sectors.
void ListDisks(const std::vector<BusDisk>& disks, const std::function<uint64_t(uint16_t)>& sectors);

// Drives a boot's operations until done() holds: on the image-backed bus its held requests are
// completed; a boot on the simulated machine sets a pump that runs its virtual time instead.
using OperationPump = std::function<void(const std::function<bool()>& done)>;
void SetOperationPump(OperationPump pump);
// The disk record with that handle, or none.
QM_CorePhysicalDevice* DiskAt(uint16_t handle);

// Runs a control-block operation on a fresh block until it calls back; false when it stalls
// (a crashed bus).  prepare() fills the block first.
bool RunOperation(void (*op)(QM_CoreIoc*), const std::function<void(QM_CoreIoc*)>& prepare = {},
                  uint32_t* status = nullptr);
// Start-up's configuration steps, then the flags of a finished start-up; false when stalled.
bool RunStartup();
// Makes the disks members (boot record and metadata).
bool MakeMembers(const std::vector<uint16_t>& handles);
// One commit of the current configuration; false when it stalled.
bool Commit(uint32_t coreFlags = 0);
// Commits until the last committed generation reaches `generation`.
bool CommitUntil(uint64_t generation);

// An extent whose user data is a whole number of chunks (621 behind the 20480-sector header):
// a parity or stripe set over such elements ends its last row inside them.  The default
// extent of ArrayOn (79520 sectors of data) leaves a parity set's last 32 sectors outside.
constexpr uint64_t kWholeChunkExtent = 20480 + 621 * 128;

// An array over the listed disks (elements in handle order, extent `start`/`size` on each),
// selected for writing, in slot `slot`, with id `id`.
QM_CoreLogicalDevice* ArrayOn(uint32_t slot, uint64_t id, uint32_t type, uint32_t sets, uint32_t per,
                              const std::vector<uint16_t>& handles, uint64_t start = 40960,
                              uint64_t size = 100000, uint64_t capacity = 0);

// How often a print contains the text.
size_t CountPrinted(const CoreBench& bench, const std::string& text, uint32_t maxLevel = UINT32_MAX);

// The commit record of a disk image, as stored.
struct StoredCommit {
    uint32_t PacketLba;
    uint32_t PacketSize;
    uint64_t CommittedChecksum;
    uint64_t Generation;
    uint64_t Modifier;
    uint64_t Owner;
    uint64_t Sequence;
    bool Valid;
};
StoredCommit ReadCommit(const LowerBusFixture& bus, uint16_t handle, bool media = true);

}  // namespace zd::test

#endif
