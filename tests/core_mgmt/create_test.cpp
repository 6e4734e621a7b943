// Array creation on the in-memory model: sizes and records of every layout, the information run,
// refusals that leave the table and the heap as they were.
#include <vector>

#include "config_fixture.h"
#include "qm_configcommit.h"
#include "qm_drivertable.h"
#include "qm_mgmt_create.h"
#include "qm_mgmt_space.h"
#include "zd/create_request.h"

namespace zd::test::config {
namespace {

// These tests build create requests for RAID, stripe and volume layouts over six equal in-memory
// disks, pass them to QM_CreateRaidArray and compare the return code, the array table, the heap
// and the posted messages with worked-out numbers. SetUp installs the hooks and the disks, Request
// builds and remembers each request, and TearDown frees what is left. The table, the heap, the
// print log and g_messages are shared by all steps of a test, so loops that create arrays remove
// each one before the next case. Sizes in requests are megabytes of 2048 sectors, while sizes in
// array records are sectors.
constexpr uint64_t kCap = 4194304;

std::vector<uint32_t> g_messages;  // ids posted, first parameter after each
// The hook is a plain function without access to the fixture, which is why the list it fills sits
// at file level. Each message adds exactly two entries, so after a clear the first message is at
// index 0 and its parameter at index 1.
void CaptureMessage(uint32_t id, uint32_t p1, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
    g_messages.push_back(id);
    g_messages.push_back(p1);
}

// In this model an address is a host pointer held in 64 bits, so the clear is a memset that has
// finished when the call returns.
uint32_t ClearMemory(uint64_t address, uint16_t, uint32_t bytes) {
    std::memset(reinterpret_cast<void*>(static_cast<uintptr_t>(address)), 0, bytes);
    return 1;
}

class MgmtCreate : public ConfigTest {
protected:
    // The base SetUp runs first because the hooks are stored in the init_ it provides. The message
    // list is emptied here since it outlives the fixture of each test.
    void SetUp() override {
        ConfigTest::SetUp();
        g_messages.clear();
        init_->pUserMessage = CaptureMessage;
        init_->pMidMemClear = ClearMemory;  // new arrays' bitmaps are cleared through it
        QM_NullDriverInit();
        // Handle h goes with id 0xD0 + h, a pairing Request and the element checks rely on. The
        // disk added last ends up at the head of the device list, which the refusal test uses to
        // reach handles 6 and 5.
        for (uint16_t h = 1; h <= 6; h++) AddDisk(0xD0 + h, h, kCap);
    }

    // A request of `type` over disks 1..n (handles as listed), room for n members.
    QM_CoreCreateLogicalDevice* Request(uint32_t type, uint32_t first, uint32_t second, uint64_t mb, uint32_t flags = 0,
                                        std::vector<uint16_t> disks = {}) {
        // An empty list stands for disks 1 to first * second. A product of 0 would leave it empty,
        // so the case with zero sets passes a disk itself. A large layout names handles that have
        // no disk, such as 7 to 17 for a set of 17, which suits only requests refused for their
        // geometry.
        if (disks.empty())
            for (uint16_t h = 1; h <= first * second; h++) disks.push_back(h);
        std::vector<QM_CoreDeviceIdentifier> ids;
        for (uint16_t h : disks) ids.push_back(Ident(0xD0 + h, h));
        auto* r = zd::test::NewCreateRequest(type, first, second, mb, flags, ids);
        requests_.push_back(r);
        return r;
    }
    // Requests go back to the core's heap before the base class takes the fixture down.
    void TearDown() override {
        for (auto* r : requests_) QM_InternalFree(r);
        ConfigTest::TearDown();
    }
    // Owns each request until TearDown. A test that frees them earlier must also clear the list,
    // or they would be freed twice.
    std::vector<QM_CoreCreateLogicalDevice*> requests_;
};

// Here mb is the size asked for, capacity is that of the whole array, and allocation and dataSize
// are per element, all three in sectors. The allocation is the data plus 20480 sectors, and plus
// the spare share where there is one.
struct LayoutCase {
    const char* name;
    uint32_t type, first, second, flags;
    uint64_t mb;
    uint64_t capacity, allocation, dataSize;
    uint32_t transformType, attribute, spare;
    bool message;  // complete at once: 1027
};

// Every case starts from an empty table, so each array must get number 1 and each element must
// start at the first usable sector of its disk.
TEST_F(MgmtCreate, LayoutsGetTheirSizesAndRecords) {
    // For RAID5 1x3, 1000 MB over two data elements is 500 MB or 1024000 sectors each, and 20480
    // more give 1044480. With the automatic spare on 1x4, 1000 / 3 rounds up to 334 MB, so the
    // capacity grows to 1002 MB or 2052096 sectors. Each element then takes 334 MB of data, 10 MB
    // of reserve and 167 MB of spare, together 511 MB or 1046528 sectors.
    const LayoutCase cases[] = {
        {"raid5 1x3", QM_RAID50, 1, 3, 0, 1000, 2048000, 1044480, 1024000, QM_TRANSFORM_CREATE_REDUNDANCY, 0x101, 0, false},
        {"raid1", QM_RAID10N, 1, 2, 0, 1000, 2048000, 2068480, 2048000, QM_TRANSFORM_CREATE_REDUNDANCY, 0x1, 0, false},
        {"raid10 2x2", QM_RAID10N, 2, 2, 0, 1000, 2048000, 1044480, 1024000, QM_TRANSFORM_CREATE_REDUNDANCY, 0x1, 0, false},
        {"raid50 2x3", QM_RAID50, 2, 3, 0, 1000, 2048000, 532480, 512000, QM_TRANSFORM_CREATE_REDUNDANCY, 0x101, 0, false},
        {"raid5 1x4 auto", QM_RAID50, 1, 4, QM_CMD_FLAG_AUTO_PROTECT, 1000, 2052096, 1046528, 684032,
         QM_TRANSFORM_CREATE_REDUNDANCY, 0x101, 1, false},
        {"stripe 2x1", QM_RAID10N, 2, 1, 0, 1000, 2048000, 1044480, 1024000, 0, 0, 0, true},
        {"volume", QM_VOLUME, 3, 1, 0, 1000, 2048000, 2068480, 2048000, 0, 0, 0, true},
        {"raid5 instantly", QM_RAID50, 1, 3, QM_CREATE_INSTANTLY, 1000, 2048000, 1044480, 1024000, 0, 0x11, 0, true},
        {"raid5 zero", QM_RAID50, 1, 3, QM_CREATE_ZERO, 1000, 2048000, 1044480, 1024000, QM_TRANSFORM_CREATE_ZERO,
         0x201, 0, false},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        g_messages.clear();
        QM_CoreCreateLogicalDevice* r = Request(c.type, c.first, c.second, c.mb, c.flags);
        uint16_t number = 0;
        ASSERT_EQ(QM_CreateRaidArray(r, &number, nullptr), 1u);
        ASSERT_EQ(number, 1);
        const QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[1];
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->DeviceType, c.type);
        EXPECT_EQ(+a->Capacity, c.capacity);
        EXPECT_EQ(a->TransformType, c.transformType);
        EXPECT_EQ(a->Attribute, c.attribute);
        EXPECT_EQ(a->DistributedSpare, c.spare);
        // A task works in regions of 16 rows of its layout (2048 sectors per data element), a
        // zeroing task in 204800 sectors per data element at most; no task, no region.
        const uint32_t drives = QM_SecondElementCount(c.type, c.second) * c.first;
        // With two data elements the zeroing region is 409600 sectors, below the capacity of
        // 2048000. The minimum matters for arrays smaller than one region.
        const uint64_t zeroRegion = std::min<uint64_t>(uint64_t{204800} * drives, c.capacity);
        const uint32_t regions =
            c.transformType == QM_TRANSFORM_CREATE_ZERO ? static_cast<uint32_t>(zeroRegion) : 2048 * drives;
        EXPECT_EQ(a->TransformProtectSize, c.transformType != 0 ? regions : 0u);
        EXPECT_EQ(a->State, +QM_LOGICAL_STATE_NORMAL);
        EXPECT_EQ(a->ID.DeviceHandle.Internal, 1);
        EXPECT_EQ(a->ParentCount, 1u);
        EXPECT_EQ(a->pParentIdList[0].DeviceHandle.Internal, QM_CONFIG_DEVICE_HANDLE);
        EXPECT_EQ(a->TaskPriority, 30u);
        EXPECT_EQ(a->UpdateSelectFlags & QM_CORE_LOGICAL_UPDATE_SELECT, QM_CORE_LOGICAL_UPDATE_SELECT);
        if (c.type == QM_VOLUME) {
            // One member holds the whole volume; the others take nothing and are dropped.
            EXPECT_EQ(a->FirstCount, 1u);
            EXPECT_EQ(r->DeviceCount, 1u);
        } else {
            EXPECT_EQ(a->FirstCount, c.first);
            EXPECT_EQ(a->SecondCount, c.second);
        }
        for (uint32_t s = 0; s < a->FirstCount; s++)
            for (uint32_t e = 0; e < a->SecondCount; e++) {
                const QM_CoreLogicalElement* el = a->Element(s, e);
                // Members fill one set after the other: in the 2x3 layout, set 1 element 2 is 1 +
                // 3 + 2 = 6, the disk with id 0xD6.
                EXPECT_EQ(+el->ID.DeviceID, 0xD0u + 1 + s * c.second + e);
                EXPECT_EQ(+el->AllocatedSpace.SectorOffset, 40960u);
                EXPECT_EQ(+el->AllocatedSpace.Size, c.allocation);
                // The data begins 20480 sectors into the allocation, 40960 + 20480 = 61440.
                EXPECT_EQ(+el->UserDataSpace.SectorOffset, 61440u);
                EXPECT_EQ(+el->UserDataSpace.Size, c.type == QM_VOLUME ? c.allocation - 20480 : c.dataSize);
            }
        // The comparison works both ways: layouts without a task must post 1027 for array 1 first,
        // and those with a task must not.
        EXPECT_EQ(!g_messages.empty() && g_messages[0] == 1027 && g_messages[1] == 1, c.message);
        EXPECT_EQ(a->IsArrayRedundant(), (a->Attribute & QM_CORE_LOGICAL_ATTRIBUTE_USE_BITMAP) != 0);
        // The bitmap is released through the record, so it goes before the record does. Clearing
        // the slot then gives number 1 and the disk space back to the next case.
        QM_FreeLogicalBitmap(QM_CoreLogicalDeviceArray[1], 1);
        QM_FreeLogicalDevice(QM_CoreLogicalDeviceArray[1], 1);
        QM_CoreLogicalDeviceArray[1] = nullptr;
    }
}

// Each empty disk offers 2008 MB of data per element: 2048 MB less 20 before the first usable
// sector, 10 of reserve in the element and 10 more left free. RAID5 1x3 thus gives 2 x 2008 =
// 4016. With the automatic spare an element gives up 670 MB, a third rounded up, and 3 x 1338 =
// 4014.
TEST_F(MgmtCreate, InformationRunGivesTheLargestSize) {
    struct Case {
        const char* name;
        uint32_t type, first, second, flags, mb;
    } cases[] = {
        {"raid5 1x3", QM_RAID50, 1, 3, 0, 4016},
        {"raid5 1x4", QM_RAID50, 1, 4, 0, 6024},
        {"raid5 1x4 auto", QM_RAID50, 1, 4, QM_CMD_FLAG_AUTO_PROTECT, 4014},
        {"raid1", QM_RAID10N, 1, 2, 0, 2008},
        {"raid10 2x2", QM_RAID10N, 2, 2, 0, 4016},
        {"stripe 2x1", QM_RAID10N, 2, 1, 0, 4016},
        {"volume of 3", QM_VOLUME, 3, 1, 0, 6024},
    };
    const uint32_t heap = QM_CheckAvailableMemory();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The 12345 MB asked for matches no expected answer, so a reply that merely echoed the
        // request would fail.
        QM_CoreCreateLogicalDevice* r = Request(c.type, c.first, c.second, 12345, c.flags | QM_CREATE_GET_INFO);
        QM_WpGetCreateInfo reply{};
        ASSERT_EQ(QM_CreateRaidArray(r, nullptr, &reply), 1u);
        EXPECT_EQ(+reply.SizeInMegabytes, c.mb);
        EXPECT_EQ(reply.RaidType, c.type);
        EXPECT_EQ(reply.FirstCount, c.first);
        EXPECT_EQ(reply.SecondCount, c.second);
        for (uint32_t i = 1; i < QM_MAX_LOGICAL_DEVICES; i++) ASSERT_EQ(QM_CoreLogicalDeviceArray[i], nullptr);
    }
    // The requests were allocated after the first heap reading, so they must be gone before the
    // two readings can be compared.
    for (auto* r : requests_) QM_InternalFree(r);
    requests_.clear();
    EXPECT_EQ(QM_CheckAvailableMemory(), heap);
    // Disks with no room past the header: nothing to offer.
    QM_CoreLogicalDevice* full = MakeArray(1, QM_VOLUME, 1, 1, {{0xD1, 1, 40960, kCap - 40960}});
    // Only disk 1 is full. One member without room is enough to bring the size of a mirror down to
    // nothing.
    QM_CoreCreateLogicalDevice* r = Request(QM_RAID10N, 1, 2, 0, QM_CREATE_GET_INFO);
    QM_WpGetCreateInfo reply{};
    // The preset 99 shows that the refused run writes a 0 rather than leaving the field alone.
    reply.SizeInMegabytes = 99;
    g_printed.clear();
    EXPECT_EQ(QM_CreateRaidArray(r, nullptr, &reply), 7u);
    EXPECT_EQ(+reply.SizeInMegabytes, 0u);
    EXPECT_TRUE(Printed("QM_CreateRaidArray: Error - segment size less than 1 M"));
    (void)full;
}

// An empty disk list means disks 1 to first * second, and a null print means that no text is
// checked.
struct RefusalCase {
    const char* name;
    uint32_t type, first, second, flags;
    uint64_t mb;
    std::vector<uint16_t> disks;
    uint32_t status;
    const char* print;
};

TEST_F(MgmtCreate, RefusalsLeaveTableAndHeapAlone) {
    // Only the two cases that name handles 6 and 5 depend on these states. The other cases that
    // get as far as the disks use handles 1 to 4.
    QM_CoreDeviceListHead->DeviceState = QM_DEV_STATE_OFFLINE;      // handle 6
    QM_CoreDeviceListHead->pNext->DeviceType = QM_DEV_NOT_INITIALIZE;  // handle 5
    const RefusalCase cases[] = {
        {"same disk twice", QM_RAID50, 1, 3, 0, 1000, {1, 2, 1}, 44, "QM_CreateRaidArray: Error - Duplicate devices"},
        {"raid5 of 2", QM_RAID50, 1, 2, 0, 1000, {}, 7,
         "QM_CreateRaidArray: Error, second_count = 2, less than raid5 minimum element 3"},
        {"raid5 of 17", QM_RAID50, 1, 17, 0, 1000, {}, 7, "QM_CreateRaidArray: Error, raid5 set greater than 16"},
        {"raid1 1x1", QM_RAID10N, 1, 1, 0, 1000, {}, 7, "QM_CreateRaidArray: Error, raid0 set with only 1 element"},
        {"zero instantly", QM_RAID50, 1, 3, QM_CREATE_ZERO | QM_CREATE_INSTANTLY, 1000, {}, 7, nullptr},
        {"too large", QM_RAID50, 1, 3, 0, 1000000, {}, 45, nullptr},
        {"volume too large", QM_VOLUME, 3, 1, 0, 1000000, {}, 45, "QM_CreateRaidArray: not enough free space"},
        {"offline disk", QM_RAID50, 1, 3, 0, 1000, {1, 2, 6}, 42, "QM_CreateRaidArray: Error - Invalid or missing device"},
        {"no metadata", QM_RAID50, 1, 3, 0, 1000, {1, 2, 5}, 55, "QM_CreateRaidArray: Error - Device not initialized"},
        {"raw", QM_RAW_DEVICE, 1, 1, 0, 1000, {1}, 7, nullptr},
        {"legacy", QM_LEGACY_DEVICE, 1, 1, 0, 1000, {1}, 7, nullptr},
        {"fewer members than positions", QM_RAID50, 1, 3, 0, 1000, {1, 2}, 7, nullptr},
        {"zero size", QM_RAID10N, 1, 2, 0, 0, {}, 7, "QM_CreateRaidArray: Error - segment size less than 1 M"},
        {"zero sets", QM_RAID10N, 0, 2, 0, 100, {1}, 7, "QM_CreateRaidArray: Error, first_count = 0, second_count = 2"},
        {"protect level 9", QM_RAID50, 1, 4, 0, 100, {}, 7, "QM_CreateRaidArray: Error, invalid protect level 8"},
        {"65 per set", QM_RAID10N, 1, 65, 0, 100, {1}, 7, nullptr},
        {"257 sets", QM_VOLUME, 257, 1, 0, 100, {1}, 7, nullptr},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        QM_CoreCreateLogicalDevice* r = Request(c.type, c.first, c.second, c.mb, c.flags, c.disks);
        // Set after building because Request has no argument for it. The expected text shows 8,
        // one less than the value stored here.
        if (std::string(c.name) == "protect level 9") r->DistributedSpare = 9;
        // A count covering every position: only the geometry is wrong (refused before the
        // list is read).
        if (std::string(c.name) == "65 per set" || std::string(c.name) == "257 sets") r->DeviceCount = c.first * c.second;
        // Read after the request is built, so that only what the create call itself takes and
        // fails to return would show up.
        const uint32_t heap = QM_CheckAvailableMemory();
        g_printed.clear();
        g_messages.clear();
        // A marker that shows whether a refused call writes the number.
        uint16_t number = 0xBEEF;
        EXPECT_EQ(QM_CreateRaidArray(r, &number, nullptr), c.status);
        EXPECT_EQ(number, 0xBEEF);
        if (c.print != nullptr) {
            EXPECT_TRUE(Printed(c.print)) << (g_printed.empty() ? "" : g_printed.back());
        }
        for (uint32_t i = 1; i < QM_MAX_LOGICAL_DEVICES; i++) ASSERT_EQ(QM_CoreLogicalDeviceArray[i], nullptr);
        EXPECT_EQ(QM_CheckAvailableMemory(), heap);
        EXPECT_TRUE(g_messages.empty());
    }
    // The request checks made before any disk is read agree.
    QM_WpGetCreateInfo p{};
    p.RaidType = QM_RAW_DEVICE;
    p.FirstCount = 1;
    p.SecondCount = 1;
    p.DeviceCount = 1;
    EXPECT_EQ(QM_CheckCreateRequest(p), 7u);
    p.RaidType = QM_RAID50;
    // Three positions with a DeviceCount still at 1 are refused, and raising the count to 3 makes
    // the same request pass.
    p.SecondCount = 3;
    EXPECT_EQ(QM_CheckCreateRequest(p), 7u);
    p.DeviceCount = 3;
    EXPECT_EQ(QM_CheckCreateRequest(p), 1u);
    p.FirstCount = 0x10000;
    p.SecondCount = 0x10000;  // product wraps in 32 bits
    // 0x10000 * 0x10000 is 0 in 32 bits and would equal this count, so a check on the wrapped
    // product would let the request through.
    p.DeviceCount = 0;
    EXPECT_EQ(QM_CheckCreateRequest(p), 7u);
}

TEST_F(MgmtCreate, DuplicatesAreJudgedByTheDiskId) {
    QM_CoreCreateLogicalDevice* r = Request(QM_RAID50, 1, 3, 100);
    EXPECT_FALSE(QM_CheckDuplicateDevice(r));
    r->DeviceList[2] = Ident(0xD1, 7);  // disk 1 under another handle
    EXPECT_TRUE(QM_CheckDuplicateDevice(r));
    // Both entries now share the id 0, which would be a match if empty ids were compared.
    r->DeviceList[0].DeviceID = 0;
    r->DeviceList[2].DeviceID = 0;  // empty ids never count
    EXPECT_FALSE(QM_CheckDuplicateDevice(r));
}

TEST_F(MgmtCreate, VolumeSpreadsOverMembersWithRoom) {
    // Disk 1 has room for 60 MB of data: the first element takes its largest extent, the second
    // the rest and its header, the third nothing; the record is rebuilt with two members.
    const uint64_t used = kCap - 40960 - (60 * 2048 + 20480) - 20480 - 40960;
    // The occupant starts at sector 204800, leaving 163840 free sectors before it and 40960 behind
    // it. The largest extent is therefore the front gap less 20480, which is 143360 sectors or 60
    // MB of data and its header.
    MakeArray(2, QM_VOLUME, 1, 1, {{0xD1, 1, 40960 + 20480 + 60 * 2048 + 20480, used}});
    ASSERT_EQ(+QM_AllocateMaxSpace(Ident(0xD1, 1)).Size, 60u * 2048 + 20480);
    QM_CoreCreateLogicalDevice* r = Request(QM_VOLUME, 3, 1, 100);
    uint16_t number = 0;
    ASSERT_EQ(QM_CreateRaidArray(r, &number, nullptr), 1u);
    const QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[number];
    // The create call writes the number of members really used back into the request.
    EXPECT_EQ(r->DeviceCount, 2u);
    ASSERT_EQ(a->FirstCount, 2u);
    EXPECT_EQ(a->SecondCount, 1u);
    EXPECT_EQ(a->Devices, 2u);
    EXPECT_EQ(+a->Capacity, 100u * 2048);
    EXPECT_EQ(+a->Element(0, 0)->ID.DeviceID, 0xD1u);
    // 60 MB here and 40 MB on the second disk make up the 100 MB asked for, and each element
    // carries its own 20480 sectors on top.
    EXPECT_EQ(+a->Element(0, 0)->UserDataSpace.Size, 60u * 2048);
    EXPECT_EQ(+a->Element(1, 0)->ID.DeviceID, 0xD2u);
    EXPECT_EQ(+a->Element(1, 0)->UserDataSpace.Size, 40u * 2048);
    EXPECT_EQ(+a->Element(1, 0)->AllocatedSpace.Size, 40u * 2048 + 20480);
}

TEST_F(MgmtCreate, RequestFieldsAreCheckedAndKept) {
    // Lends the second case an id that is already in use. It lies on disk 6, away from the members
    // and spares of the requests.
    QM_CoreLogicalDevice* other = MakeArray(1, QM_VOLUME, 1, 1, {{0xD6, 6, 40960, 100000}});
    // Priorities 0 and 100 both become 1 while 99 is kept. For a mirror of two, a preferred
    // element of 1 or 2 is kept and 3 falls back to 0.
    struct Case {
        uint32_t priority, prefer;
        uint64_t preferId;
        uint32_t wantPriority, wantPrefer;
        bool idKept;
    } cases[] = {
        {0, 3, 0x1234, 1, 0, true},
        {100, 2, other->ID.DeviceID, 1, 2, false},  // an id in use is replaced
        {99, 1, 0, 99, 1, false},
    };
    for (const Case& c : cases) {
        QM_CoreCreateLogicalDevice* r = Request(QM_RAID10N, 1, 2, 100);
        r->TaskPriority = c.priority;
        r->PreferReadElement = c.prefer;
        r->PreferDeviceID = c.preferId;
        r->CacheFlags = QM_LD_CACHE_READ;
        r->DevicePrivate[31] = 0x5A;
        r->SpareDeviceCount = 6;  // only four entries exist; duplicates of members are skipped
        r->SpareDeviceList[0] = Ident(0xD1, 1);
        r->SpareDeviceList[1] = Ident(0xD3, 3);
        r->SpareDeviceList[2] = Ident(0xD3, 3);
        r->SpareDeviceList[3] = Ident(0xD4, 4);
        uint16_t number = 0;
        ASSERT_EQ(QM_CreateRaidArray(r, &number, nullptr), 1u);
        const QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[number];
        EXPECT_EQ(a->TaskPriority, c.wantPriority);
        EXPECT_EQ(a->PreferReadElement, c.wantPrefer);
        EXPECT_EQ(+a->ID.DeviceID == c.preferId, c.idKept);
        // Where the wanted id is 0 or taken, the array must still get an id of its own.
        EXPECT_NE(+a->ID.DeviceID, 0u);
        EXPECT_EQ(a->Cache, QM_LD_CACHE_READ);
        EXPECT_EQ(a->DevicePrivate[31], 0x5A);
        // Of the four entries, the first is a member and the third repeats the second, which
        // leaves disks 3 and 4 in their listed order.
        ASSERT_EQ(a->SpareCount, 2u);
        EXPECT_EQ(+a->pSpareIdList[0].DeviceID, 0xD3u);
        EXPECT_EQ(+a->pSpareIdList[1].DeviceID, 0xD4u);
        // Removing the array frees its number and its space on disks 1 and 2, while the array on
        // disk 6 stays for all cases.
        QM_FreeLogicalBitmap(QM_CoreLogicalDeviceArray[number], 1);
        QM_FreeLogicalDevice(QM_CoreLogicalDeviceArray[number], 1);
        QM_CoreLogicalDeviceArray[number] = nullptr;
    }
}

// One record stands in every slot from 1 up, so no number is free. The request is also too small
// for RAID5, and the answer 46 instead of 7 shows which check comes first.
TEST_F(MgmtCreate, NoFreeNumberIsRefusedFirst) {
    QM_CoreLogicalDevice* filler = MakeArray(0, QM_VOLUME, 1, 1, {{0xD6, 6, 40960, 100000}});
    for (uint32_t i = 1; i < QM_MAX_LOGICAL_DEVICES; i++) QM_CoreLogicalDeviceArray[i] = filler;
    QM_CoreCreateLogicalDevice* r = Request(QM_RAID50, 1, 2, 1000);  // would be a 7 otherwise
    EXPECT_EQ(QM_CreateRaidArray(r, nullptr, nullptr), 46u);
    // All slots point to the same record, so they are emptied before it is freed once. Otherwise
    // the table would keep pointers to freed memory.
    for (uint32_t i = 1; i < QM_MAX_LOGICAL_DEVICES; i++) QM_CoreLogicalDeviceArray[i] = nullptr;
    QM_FreeLogicalDevice(filler, 1);
}

}  // namespace
}  // namespace zd::test::config
