// Bench for transform set-up on the in-memory model: six blank 2 GiB member disks (ids 0xD1..,
// handles 1..6), arrays made by the real creation, transform requests in core form.
#ifndef ZD_TESTS_CORE_XFORM_FIXTURE_H
#define ZD_TESTS_CORE_XFORM_FIXTURE_H

#include <vector>

#include "config_fixture.h"
#include "qm_configcommit.h"
#include "qm_drivertable.h"
#include "qm_mgmt_create.h"
#include "qm_mgmt_space.h"
#include "qm_xform.h"
#include "zd/create_request.h"

namespace zd::test::config {

constexpr uint64_t kDiskSectors = 4194304;

inline uint32_t ClearMemoryForXform(uint64_t address, uint16_t, uint32_t bytes) {
    std::memset(reinterpret_cast<void*>(static_cast<uintptr_t>(address)), 0, bytes);
    return 1;
}

class XformTest : public ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        init_->pMidMemClear = ClearMemoryForXform;  // new arrays' bitmaps are cleared through it
        QM_NullDriverInit();
        for (uint16_t h = 1; h <= 6; h++) AddDisk(Disk(h), h, kDiskSectors);
    }
    void TearDown() override {
        for (void* r : requests_) QM_InternalFree(r);
        ConfigTest::TearDown();
    }

    static uint64_t Disk(uint16_t h) { return 0xD0 + h; }

    // An array made by creation (without a task) over the disks with these handles; its slot.
    uint32_t Make(uint32_t type, uint32_t first, uint32_t second, uint64_t mb, std::vector<uint16_t> disks,
                  uint32_t flags = QM_CREATE_INSTANTLY) {
        std::vector<QM_CoreDeviceIdentifier> ids;
        for (uint16_t h : disks) ids.push_back(Ident(Disk(h), h));
        auto* r = zd::test::NewCreateRequest(type, first, second, mb, flags, ids);
        uint16_t number = 0;
        const uint32_t status = QM_CreateRaidArray(r, &number, nullptr);
        QM_InternalFree(r);
        EXPECT_EQ(status, 1u) << "creation";
        return number;
    }

    // A transform request of the array in `slot` onto the disks with these handles.
    QM_CoreTransformLogicalDevice* Request(uint32_t slot, uint32_t type, uint32_t first, uint32_t second, uint64_t mb,
                                           std::vector<uint16_t> disks, uint32_t flags = 0) {
        std::vector<QM_CoreDeviceIdentifier> ids;
        for (uint16_t h : disks) ids.push_back(Ident(Disk(h), h));
        auto* r = zd::test::NewTransformRequest(type, first, second, mb, flags, ids);
        if (const QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[slot]) r->LogicalDevice = a->ID;
        r->LogicalDevice.DeviceHandle.Internal = static_cast<uint16_t>(slot);
        requests_.push_back(r);
        return r;
    }

    // Every element flag of the array with any of `bits`.
    static uint32_t FlagsOr(const QM_CoreLogicalDevice* a) {
        uint32_t f = 0;
        for (uint32_t i = 0; i < a->FirstCount; i++)
            for (uint32_t j = 0; j < a->SecondCount; j++) f |= a->Element(i, j)->Flags;
        return f;
    }

    std::vector<void*> requests_;
};

}  // namespace zd::test::config

#endif
