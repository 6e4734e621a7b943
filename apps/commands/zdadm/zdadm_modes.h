// What the modes that change a core share: device-name lists for the management library,
// the names of table rows, and the reading of numbers and values from the command line.
#ifndef ZDADM_MODES_H
#define ZDADM_MODES_H

#include <cstdint>
#include <vector>

#include "zdadm.h"
#include "zdadm_config.h"

// Device names as the management library takes them: 80-byte slots, one name each.
class DeviceNames {
public:
    void Add(const char* name);
    // The first slot, or null for an empty list (the library's "no list").
    char* Data() { return slots_.empty() ? nullptr : slots_.data(); }
    uint32_t Count() const { return static_cast<uint32_t>(slots_.size() / QM_DEVICE_LIST_SLOT_SIZE); }

private:
    std::vector<char> slots_;
};

// One array's or one disk's name in a slot of its own, for the calls that take one name.
struct DeviceName {
    explicit DeviceName(const char* name);
    char text[QM_DEVICE_LIST_SLOT_SIZE];
};

// Drive 0 of the array at table index `index`.
inline LogicalDrive& DriveZero(QM_Config& qm, int index) { return qm.LA[index].LD[0]; }

// Row of the disk whose id is `id` (the core's row excluded), or -1.
int DiskRowById(const QM_Config& qm, uint64_t id);

// Drive 0's task type, for the "%s task" messages.
const char* TaskTypeOf(QM_Config& qm, int array);

// Number of arrays the table holds.
int ArrayCountOf(const QM_Config& qm);

// A word that converts as "%llu", with the conversion's value.
bool ConvertsAsSize(const char* word, uint64_t* value);

// Limits a size in megabytes to max_cap, saying so when it cuts.
void AdjustSize(uint64_t* size);

// The process's one table of the core being served, read afresh: each mode reads it at its
// start.  A table that cannot be read has said so; the modes' checks refuse what is missing.
QM_Config& ReadModeTable();

#endif
