// The stretch the tests of a standing task write: the region its record in log memory names
// (where a restart moves first) and two regions of that size on each side, within the array.
#ifndef ZD_TESTS_CORE_XFORM_STAND_PLACE_H
#define ZD_TESTS_CORE_XFORM_STAND_PLACE_H

#include <algorithm>
#include <cstdint>

#include "qm_log.h"

namespace zd::test {

struct StandStretch {
    uint64_t from = 0, to = 0;
    uint64_t region = 0;  // the recorded region's size
};

// False when the array keeps no record naming a region.
inline bool AroundTheRecordedRegion(const QM_CoreLogicalDevice* a, uint64_t capacity, StandStretch* out) {
    QM_TaskLog r{};
    if (!a->pTaskLog || !QM_ReadLogEntry(a->pTaskLog.raw(), &r, sizeof(r)) || r.RegionSectorCount == 0) return false;
    const uint64_t n = r.RegionSectorCount;
    out->region = n;
    out->from = r.RegionSectorStart > 2 * n ? r.RegionSectorStart - 2 * n : 0;
    out->to = std::min<uint64_t>(capacity, r.RegionSectorStart + 3 * n);
    return true;
}

}  // namespace zd::test

#endif
