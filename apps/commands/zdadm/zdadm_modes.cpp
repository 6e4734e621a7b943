// Helpers shared by the modes that change a core.
#include "zdadm_modes.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

// Gives the modes their device names in library form and guarded access to the configuration
// table: row counts are clamped to the table's bounds before a loop or caller uses them.
void DeviceNames::Add(const char* name) {
    const size_t at = slots_.size();
    slots_.resize(at + QM_DEVICE_LIST_SLOT_SIZE, 0);
    std::snprintf(slots_.data() + at, QM_DEVICE_LIST_SLOT_SIZE, "%s", name);
}

DeviceName::DeviceName(const char* name) { std::snprintf(text, sizeof text, "%s", name); }

int DiskRowById(const QM_Config& qm, uint64_t id) {
    const int rows = std::clamp(qm.PD_Count, 0, QM_CONFIG_MAX_DISKS);
    for (int i = 0; i < rows; i++)
        if (!scmp(qm.PD[i].Type, "Core") && qm.PD[i].Id == id) return i;
    return -1;
}

const char* TaskTypeOf(QM_Config& qm, int array) {
    const int i = IsArrayValid(qm, array);
    return i < 0 ? "" : DriveZero(qm, i).TransformType;
}

int ArrayCountOf(const QM_Config& qm) { return std::clamp(qm.LD_Count, 0, QM_CONFIG_MAX_ARRAYS); }

bool ConvertsAsSize(const char* word, uint64_t* value) {
    unsigned long long v = 0;
    // Leading digits are enough: "64MB" converts to 64. On failure *value keeps its old content.
    if (word == nullptr || std::sscanf(word, "%llu", &v) != 1) return false;
    *value = v;
    return true;
}

QM_Config& ReadModeTable() {
    static QM_Config table;
    // The table is static, so references from earlier calls see it wiped and refilled here.
    std::memset(&table, 0, sizeof table);
    QM_GetCoreConfigString(table);
    return table;
}
