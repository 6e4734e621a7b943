// Argument conversions shared by the forwarding exports.
#include <cstring>

#include "qm_config.h"
#include "qm_globalstatuscodes.h"
#include "zdvb_internal.h"

// Turns text arguments and codes into the forms the management library takes, refusing names and
// serial numbers that do not fit. Names are copied into entries zeroed beforehand, and those zeros
// are what terminates them. One blank ends a name, so "d0  d1" with a count of 3 gives "d0", an
// empty name and "d1".
uint32_t BuildNameArray(const char* pDeviceList, uint32_t DeviceCount, ZdvbNameArray& names) {
    std::memset(names, 0, sizeof names);
    // Zero names succeed even with a null list, so this test has to come before the one for null.
    if (DeviceCount == 0) return QM_STS_SUCCESS;
    if (DeviceCount > ZDVB_MAX_NAMES || pDeviceList == nullptr) return QM_STS_INVALID_DEVICE_LIST;
    const char* at = pDeviceList;
    for (uint32_t i = 0; i < DeviceCount; ++i) {
        // A name may be empty between two blanks, but the text must not run out first.
        if (*at == 0) break;
        const size_t length = std::strcspn(at, " ");
        if (length >= ZDVB_NAME_SIZE) break;
        std::memcpy(names[i], at, length);
        at += length;
        if (*at == ' ') ++at;
        // Text after the last wanted name is ignored.
        if (i + 1 == DeviceCount) return QM_STS_SUCCESS;
    }
    std::memset(names, 0, sizeof names);
    return QM_STS_INVALID_DEVICE_LIST;
}

uint32_t BuildOneName(const char* pName, char (&entry)[ZDVB_NAME_SIZE]) {
    std::memset(entry, 0, sizeof entry);
    if (pName == nullptr) return QM_STS_INVALID_DEVICE_LIST;
    const size_t length = ::strnlen(pName, ZDVB_NAME_SIZE);
    if (length >= ZDVB_NAME_SIZE) return QM_STS_INVALID_DEVICE_LIST;
    std::memcpy(entry, pName, length);
    return QM_STS_SUCCESS;
}

uint32_t MapCacheCode(uint32_t CacheFlags) {
    switch (CacheFlags) {
        case 0: return 0;
        case 1: return QM_LD_CACHE_READ;
        case 2: return QM_LD_CACHE_READ | QM_LD_CACHE_WRITE;
        case 3: return QM_LD_CACHE_WRITE;
        // Codes above 3 pass through unchanged.
        default: return CacheFlags;
    }
}

bool ParseSerialNumber(const char* text, uint64_t* serial) {
    if (text == nullptr || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return false;
    uint64_t value = 0;
    unsigned digits = 0;
    for (const char* p = text + 2; *p != 0; ++p, ++digits) {
        const char c = *p;
        unsigned v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else return false;
        // Leading zeros count as digits, so a 17th digit is refused whatever its value, before the
        // shift could push the top four bits out.
        if (digits == 16) return false;
        value = (value << 4) | v;
    }
    if (digits == 0) return false;
    *serial = value;
    return true;
}
