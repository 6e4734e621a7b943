// The core's start-up on the platform side: messages 2, 3 and 4 and the end of start-up.
#include "qm_sth_startup.h"

#include <cstring>

#include "qm_hw_os.h"
#include "qm_ioc.h"
#include "qm_memops.h"
#include "qm_sth_print.h"
#include "qm_sth_srb.h"
#include "qm_sth_timer.h"
#include "qm_usermsg.h"

// Brings the core up in steps driven by host messages. Message 2 stores the host's limits and
// answers with the sizes it must provide; message 3 comes with a controller, records it and
// answers with the memory needed so far; message 4 divides the areas the host allocated and starts
// the controllers and the core. Each step leaves its results in the globals below for the next, so
// the order matters: message 2 resets the controller count that message 3 raises. QM_Initialize is
// given QM_STH_FinalDriverInit, which marks start-up as complete.
uint32_t QM_STH_MaxTotalMemory;
uint32_t QM_STH_MaxCacheMemory;
uint32_t QM_STH_MaxVirtualMemory;
uint32_t QM_STH_Random_Seed;
uint64_t QM_STH_Maximum_Array_Size_in_Megabytes;
uint32_t QM_STH_Tune_Parameters[QM_STH_TUNE_WORDS];
uint32_t QM_STH_MaxSplitVirtualMemory;
uint32_t QM_STH_MaxSplitCacheMemory;
uint64_t QM_MasterControllerSerialNumber;

// Four parallel tables with one slot per registered controller; QM_ControllerRegionCount is both
// the number in use and the next free slot.
void* QM_pControllerRegionStart[QM_HW_MAX_CONTROLLERS];
uint32_t QM_ControllerRegionSizeInBytes[QM_HW_MAX_CONTROLLERS];
void* QM_pControllerRegionEnd[QM_HW_MAX_CONTROLLERS];
uint16_t QM_ControllerRegionMemoryId[QM_HW_MAX_CONTROLLERS];
uint32_t QM_ControllerRegionCount;

QM_STH_Region QM_STH_CpuRegion;
QM_STH_Region QM_STH_CommonRegion;
QM_STH_Region QM_STH_DataRegion;
QM_STH_Region QM_STH_StackRegion;
QM_STH_Region QM_STH_GlobalRegion;
QM_STH_Region QM_STH_ConstantRegion;

// One record reused for each controller: QM_STH_DiscoverAdapter clears and refills it, so it
// describes the latest one.
QM_HW_Adapter_Info QM_STH_AdapterInfo;
QM_STH_MidInfoTable QM_STH_MidInfo;
QM_Init QM_InitStructure;
uint32_t QM_STH_InitComplete;

namespace {
constexpr uint32_t KB = 1024;
constexpr uint32_t MB = 1024 * KB;

// Message 2 words.
enum RegisterWord : uint32_t {
    kMaxTotalMemory = 1,
    kMaxCacheMemory = 2,
    kMaxVirtualMemory = 3,
    kMaxSgEntries = 5,
    kMaxPrintSeverity = 6,
    kControllerMemorySize = 7,
    kSrbPrivateSize = 8,
    kTimerIntervalMs = 9,
    kRandomSeed = 10,
    kMaxArraySectors = 11,  // words 11-12
    kTuneWords = 13,        // words 13-45
};

// PCI configuration space offsets of the ids and the base address registers.
constexpr uint32_t kPciVendor = 0;
constexpr uint32_t kPciDevice = 2;
constexpr uint32_t kPciFirstBar = 16;
constexpr uint32_t kPciSubVendor = 44;
constexpr uint32_t kPciSubDevice = 46;
constexpr uint32_t kPciHeaderBytes = 64;
constexpr uint32_t kBarCount = 6;
// A memory BAR (bit 0 clear) whose type bits say 64 bits.
constexpr uint32_t kBarIoSpace = 0x1;
constexpr uint32_t kBar64Bit = 0x4;

// Addresses of the core's own memory and their memory ids.
constexpr uint32_t kStackBelow = 256 * KB - 16;
constexpr uint32_t kStackBytes = 512 * KB;
// Starts 512 KB below QM_STH_InitComplete and runs 31.5 MB past it.
constexpr uint32_t kGlobalBelow = 512 * KB;
constexpr uint32_t kGlobalBytes = 32 * MB;
constexpr uint32_t kConstantBytes = 1 * MB;
// A constant the constant region is centred on.
const uint32_t kConstantAnchor = 0x10ca;

// The battery's answer: always good.
constexpr uint32_t kBatteryMinutesLeft = 4320;
// The reported 4320 minutes stay above this threshold.
constexpr uint32_t kBatteryThreshold = 1440;
constexpr uint32_t kBatteryVendorWords = 20;

constexpr uint32_t kProductNameCut = 6;  // "ZD76XX_N" is sold as "ZD76XX"

// The first registered controller stands in as master when none claims it.
uint64_t g_firstSerialNumber;
uint32_t g_firstProductIndex;
uint32_t g_masterClaimed;
// The device I/O of the hardware layer is set up once.
uint32_t g_deviceIoInitialized;

// PCI configuration space is little-endian: bytes 34 12 give 0x1234.
uint16_t Read16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// The upper half is widened to unsigned before the shift, because a 16-bit value would otherwise
// be shifted as a signed int.
uint32_t Read32(const uint8_t* p) { return Read16(p) | static_cast<uint32_t>(Read16(p + 2)) << 16; }

// Stops at zero, since an unsigned difference below zero would turn into a huge budget.
uint32_t SubtractOrZero(uint32_t a, uint32_t b) { return a > b ? a - b : 0; }

constexpr uint64_t kMaxBytes = 0xFFFFFFFFu;

// pEnd is the first address past the region, so a region of zero bytes has equal start and end.
void SetRegion(QM_STH_Region* region, uint32_t start, uint32_t bytes, uint16_t memoryId) {
    region->pStart = QM_U32ToPtr(start);
    region->pEnd = QM_U32ToPtr(start + bytes);
    region->SizeInBytes = bytes;
    region->MemoryId = memoryId;
}

QM_MemoryDescriptor Descriptor(const QM_STH_Region& region) {
    QM_MemoryDescriptor d{};
    d.MemoryId = region.MemoryId;
    d.pStart = region.pStart;
    d.SizeInBytes = region.SizeInBytes;
    return d;
}

// The product name of a row, cut at an underscore in its seventh character.
void CopyProductName(char (&dst)[QM_PRODUCT_NAME_SIZE], uint32_t productIndex) {
    std::memset(dst, 0, sizeof(dst));
    // An unknown product leaves the name empty, as the field is already zeroed.
    if (productIndex >= QM_PD_PRODUCT_DESC_COUNT) return;
    const char* name = QM_ProductDescText[QM_ProductDescTable[productIndex].ProductNameIndex];
    if (name == nullptr) return;
    // The field is read as a string: it always keeps its terminator.
    for (uint32_t i = 0; i + 1 < QM_PRODUCT_NAME_SIZE && name[i] != '\0'; i++) {
        // An underscore in any other position is copied like the rest of the name.
        if (i == kProductNameCut && name[i] == '_') break;
        dst[i] = name[i];
    }
}

// Controllers the memory plan is for: never fewer than those already registered, so the
// answers of message 3 and the recomputation at message 4 agree with the shares that
// final initialisation places in the common region.
uint32_t PlannedAdapters() {
    // With a scan count of 1 and 3 controllers registered the plan is for 3.
    const uint32_t registered = QM_HW_CMN_GetControllerCount();
    return QM_AdapterScan > registered ? QM_AdapterScan : registered;
}
}  // namespace

// ---- message 2 ------------------------------------------------------------------------------------

void QM_STH_Register(uint32_t* block) {
    qm_chk_movntq();
    qm_chk_vector();

    QM_STH_MaxPrintSeverity = block[kMaxPrintSeverity];
    QM_STH_MaxTotalMemory = block[kMaxTotalMemory];
    QM_STH_MaxCacheMemory = block[kMaxCacheMemory];
    QM_STH_MaxVirtualMemory = block[kMaxVirtualMemory];
    QM_STH_Random_Seed = block[kRandomSeed];
    // The low word comes first. 2048 sectors of 512 bytes make a megabyte, hence the shift by 11:
    // 0x200000 sectors become 1024 MB.
    const uint64_t sectors = block[kMaxArraySectors] | static_cast<uint64_t>(block[kMaxArraySectors + 1]) << 32;
    QM_STH_Maximum_Array_Size_in_Megabytes = sectors >> 11;
    for (uint32_t i = 0; i < QM_STH_TUNE_WORDS; i++) QM_STH_Tune_Parameters[i] = block[kTuneWords + i];

    // Has to run before the next line, which answers with the sizes it determines.
    QM_HW_OS_GetRegistrationInfo();
    block[kControllerMemorySize] = QM_HW_OS_ControllerMemorySize + QM_HW_OS_MaxCPUMemory;
    QM_STH_MaxSgEntries = block[kMaxSgEntries];
    // The request holds its first address list itself, so the division may round down: if lists
    // held 8 entries, 20 entries would need three lists, two of them extra, and 20 / 8 is 2.
    // QM_STH_SRB_LIST_ENTRIES must therefore not exceed QM_ADDR_LIST_ELEMENTS.
    block[kSrbPrivateSize] = (block[kMaxSgEntries] / QM_STH_SRB_LIST_ENTRIES) * QM_STH_SRB_LIST_SIZE + QM_STH_SRB_BASE_SIZE;
    block[kTimerIntervalMs] = QM_STH_TIMER_INTERVAL_MS;
    // Registering again frees all the controller slots.
    QM_ControllerRegionCount = 0;
}

// ---- message 3 ------------------------------------------------------------------------------------

void QM_STH_DiscoverAdapter(const zd_init_controller_s* controller) {
    const uint8_t* pci = controller->pci_config;
    // Without its configuration bytes or its memory a controller cannot be identified or
    // given a record.
    if (pci == nullptr || controller->pci_config_size < kPciHeaderBytes || !controller->controller_memory) return;
    const uint32_t product = QM_HW_CMN_FindProductIndex(Read16(pci + kPciVendor), Read16(pci + kPciDevice),
                                                         Read16(pci + kPciSubVendor), Read16(pci + kPciSubDevice));
    // An index at or past the table's end means that the ids match no known product; the
    // controller is passed over without a message.
    if (product >= QM_PD_PRODUCT_DESC_COUNT) return;
    // The layer's tables hold no more controllers than this.
    if (QM_ControllerRegionCount >= QM_HW_MAX_CONTROLLERS) return;

    auto* memory = static_cast<uint8_t*>(controller->controller_memory.get());
    // The slot is taken after the checks, so a rejected controller leaves no gap in the tables.
    const uint32_t n = QM_ControllerRegionCount++;
    QM_pControllerRegionStart[n] = memory;
    // The same sum that message 2 asked the host to allocate: the CPU part first, the mappable
    // part behind it.
    QM_ControllerRegionSizeInBytes[n] = QM_HW_OS_MaxCPUMemory + QM_HW_OS_ControllerMemorySize;
    QM_pControllerRegionEnd[n] = memory + QM_ControllerRegionSizeInBytes[n];
    QM_ControllerRegionMemoryId[n] = controller->memory_id;

    QM_HW_Adapter_Info& r = QM_STH_AdapterInfo;
    std::memset(&r, 0, sizeof(r));
    // The controller's control information lies at the very start of its memory.
    r.pCtrlInfo = reinterpret_cast<QM_HW_CommonCtrlInfo*>(memory);
    r.pMappableMemory = memory + QM_HW_OS_MaxCPUMemory;
    r.MemoryId = controller->memory_id;
    r.MemoryId2 = controller->memory_id;
    r.ChipType = QM_ProductDescTable[product].ChipType;
    r.pOsAdapter = controller->adapter;
    r.ProductIndex = product;
    // Clears the CPU part, including the control information, before discovery uses it. The
    // mappable part is left as it came.
    std::memset(memory, 0, QM_HW_OS_MaxCPUMemory);

    for (uint32_t i = 0; i < kBarCount; i++) {
        // A mapped memory address takes precedence; the port is used when there is none, and is
        // flagged so that the two kinds can be told apart.
        if (controller->bar_address[i]) {
            r.pBar[i] = controller->bar_address[i].raw();
        } else if (controller->io_port[i] != 0) {
            r.pBar[i] = controller->io_port[i];
            r.BarFlags[i] = QM_HW_BAR_FLAG_IO;
        }
    }
    // A 64-bit memory register takes two slots; the second is not a register of its own.
    // The last slot has no partner.
    for (uint32_t i = 0; i + 1 < kBarCount; i++) {
        // The registers are 4 bytes apart, so register 2 is read from offset 24.
        const uint32_t bar = Read32(pci + kPciFirstBar + 4 * i);
        if ((bar & kBarIoSpace) == 0 && (bar & kBar64Bit) != 0) {
            r.BarFlags[i] |= QM_HW_BAR_FLAG_64BIT_HALF;
            r.BarFlags[i + 1] |= QM_HW_BAR_FLAG_64BIT_HALF;
            // Steps over the upper half: it holds address bits, which could otherwise be mistaken
            // for the type bits of another register.
            i++;
        }
    }

    // Discovery gets the record alone, so the header has to be in it before the call.
    std::memcpy(r.PciHeader, pci, kPciHeaderBytes);
    QM_HW_CMN_DiscoverAdapter(&r);

    // Zero also stands for "none yet" in g_firstSerialNumber, so a controller without a serial
    // number cannot be a candidate for master.
    if (r.SerialNumber == 0) return;
    if (QM_AdapterScan > QM_HW_MAX_CONTROLLERS) QM_AdapterScan = r.AdapterCount;
    // If several controllers claim to be master, the last one discovered is kept.
    if (r.Flags & QM_HW_ADAPTER_FLAG_MASTER) {
        QM_MasterControllerSerialNumber = r.SerialNumber;
        QM_HW_OS_ProductIndex = r.ProductIndex;
        g_masterClaimed = 1;
    } else if (g_firstSerialNumber == 0) {
        g_firstSerialNumber = r.SerialNumber;
        g_firstProductIndex = r.ProductIndex;
    }
}

// The core area is a fixed part plus a share per adapter, the common area is half of that, and the
// controllers' area grows with the adapter count. Messages 3 and 4 both call this, so what the
// host was told to allocate matches how it is later divided.
uint32_t QM_STH_GetSizesForCoreAndCommon(uint32_t* core, uint32_t* common, uint32_t* controllers) {
    const uint64_t adapters = PlannedAdapters();
    const uint64_t coreBytes = adapters * QM_STH_CORE_BYTES_PER_ADAPTER + QM_STH_CORE_FIXED_BYTES;
    const uint64_t controllerBytes =
        adapters * (static_cast<uint64_t>(QM_HW_OS_ControllerMemorySize) + QM_STH_COMMON_SLACK_PER_ADAPTER);
    // Sizes that wrapped would hand the host areas far smaller than what is laid out in them.
    if (coreBytes > kMaxBytes || coreBytes / 2 + controllerBytes > kMaxBytes) {
        *core = *common = *controllers = 0;
        // The sums are made in 64 bits so that an overflow shows. The second test covers common
        // plus controllers because message 3 asks for them as one area. On failure all three sizes
        // are zero.
        return QM_STS_NO_MEMORY_AVAILABLE;
    }
    *core = static_cast<uint32_t>(coreBytes);
    *common = *core / 2;
    *controllers = static_cast<uint32_t>(controllerBytes);
    return QM_STS_SUCCESS;
}

// Input and answers share one block: the controller description starts at word 1, and the answers
// are written into the block afterwards.
void QM_STH_InitController(uint32_t* block) {
    zd_init_controller_s controller;
    // A local copy, so that writing the answers cannot disturb the description.
    std::memcpy(&controller, &block[1], sizeof(controller));
    // Comes before the sizing, because a newly registered controller can raise the planned adapter
    // count.
    QM_STH_DiscoverAdapter(&controller);

    // The size calculation needs this value, so it is fetched here if it is still unset.
    if (QM_HW_OS_ControllerMemorySize == 0) QM_HW_OS_GetRegistrationInfo();
    uint32_t core = 0, common = 0, controllers = 0;
    if (QM_STH_GetSizesForCoreAndCommon(&core, &common, &controllers) != QM_STS_SUCCESS)
        QM_STH_Printf("ERROR: memory sizes for %u adapters do not fit in 32 bits\n", PlannedAdapters());
    // The host is asked for two areas: the core's cache area, and one virtual area that message 4
    // divides into CPU and common memory.
    block[QM_STH_ANSWER_CACHE_AREA] = core;
    block[QM_STH_ANSWER_VIRTUAL_AREA] = common + controllers;

    // Budgets that do not even cover the controllers leave nothing to split.
    const uint32_t total = SubtractOrZero(QM_STH_MaxTotalMemory, controllers);
    // The controllers' memory comes out of the same budget: with 100 MB allowed and 30 MB for
    // controllers, 70 MB remain for the core.
    const uint32_t cpu = SubtractOrZero(QM_STH_MaxVirtualMemory, controllers);
    const uint32_t data = total < QM_STH_MaxCacheMemory ? total : QM_STH_MaxCacheMemory;
    // The same choice as in QM_STH_DeviceIOInitialize, so the recommendation counts on the request
    // size that the core is later given.
    const uint32_t privateSize = QM_HW_OS_IocAllocSize > QM_MIN_IOC_PRIVATE_SIZE ? QM_HW_OS_IocAllocSize
                                                                                  : QM_MIN_IOC_PRIVATE_SIZE;
    QM_RecommendCoreMemorySizes(total, cpu, data, privateSize, QM_STH_Printf, &QM_STH_MaxSplitVirtualMemory,
                                &QM_STH_MaxSplitCacheMemory);
    block[QM_STH_ANSWER_RECOMMENDED_DATA] = QM_STH_MaxSplitCacheMemory;
    // The controllers' share was taken off before the split and is added back, because the host
    // allocates both together.
    block[QM_STH_ANSWER_RECOMMENDED_CPU] = controllers + QM_STH_MaxSplitVirtualMemory;
}

// ---- message 4 ------------------------------------------------------------------------------------

uint32_t QM_STH_FinalInit(zd_final_init_s* finalInit) {
    // A repeated message 4 must not lay the controllers out again under a running core:
    // it only reaches the refusal of QM_STH_InitCore.
    if (g_deviceIoInitialized) return QM_STH_InitCore();

    uint32_t core = 0, common = 0, controllers = 0;
    const bool sized = QM_STH_GetSizesForCoreAndCommon(&core, &common, &controllers) == QM_STS_SUCCESS;
    // The core works with 32-bit addresses, so the regions are computed from the raw value of the
    // host pointer.
    const uint32_t virtualStart = finalInit->virtual_area.raw();
    // An area too small for the controllers leaves the core no CPU memory (start-up then
    // reports it) rather than a region that overlaps theirs; without sizes there is no
    // region at all.
    const uint32_t cpuBytes = sized ? SubtractOrZero(finalInit->virtual_area_size, controllers) : 0;
    // With a 64 MB area and 10 MB for controllers, 54 MB go to the CPU region and 10 MB to the
    // common one. With an area of 8 MB the CPU region is empty and the common region takes all 8
    // MB.
    const uint32_t commonBytes = sized ? finalInit->virtual_area_size - cpuBytes : 0;
    SetRegion(&QM_STH_CpuRegion, virtualStart, cpuBytes, finalInit->virtual_memory_id);
    SetRegion(&QM_STH_CommonRegion, virtualStart + cpuBytes, commonBytes, finalInit->virtual_memory_id);
    // The hardware layer takes the controllers' shares from this region, so these three must be
    // set before QM_HW_CMN_FinalInitialization.
    QM_HW_OS_ControllerMemoryStart = QM_STH_CommonRegion.pStart;
    QM_HW_OS_ControllerMemoryBytes = QM_STH_CommonRegion.SizeInBytes;
    QM_HW_OS_ControllerMemoryId = finalInit->virtual_memory_id;

    SetRegion(&QM_STH_DataRegion, finalInit->cache_area.raw(), finalInit->cache_area_size,
              finalInit->cache_memory_id);

    // Addresses in the core's own stack, data and constants get memory ids; nothing is
    // allocated there.
    uint32_t stackProbe = 0;
    // The address of a local variable shows where the current stack lies.
    SetRegion(&QM_STH_StackRegion, QM_PtrToU32(&stackProbe) - kStackBelow, kStackBytes, QM_MEMID_CORE_STACK);
    SetRegion(&QM_STH_GlobalRegion, QM_PtrToU32(&QM_STH_InitComplete) - kGlobalBelow, kGlobalBytes,
              QM_MEMID_CORE_GLOBAL);
    SetRegion(&QM_STH_ConstantRegion, QM_PtrToU32(&kConstantAnchor) - kConstantBytes / 2, kConstantBytes,
              QM_MEMID_CORE_CONSTANT);

    const uint32_t started = QM_HW_CMN_FinalInitialization();
    // Controllers that did not start are reported, and start-up goes on with the others.
    if (started < QM_HW_CMN_GetControllerCount())
        QM_STH_Printf("ERROR: %u of %u controllers not started: controller memory too small\n",
                      QM_HW_CMN_GetControllerCount() - started, QM_HW_CMN_GetControllerCount());
    QM_STH_InitConfigDevice();
    return QM_STH_InitCore();
}

// Returns 1 the first time and fills in both outputs. Later calls return 0 and leave the outputs
// as they were, which QM_STH_InitCore treats as a failure.
uint32_t QM_STH_DeviceIOInitialize(uint32_t* iocPrivateSize, QM_LowerStartIoFunc** deviceIo) {
    if (g_deviceIoInitialized) return 0;
    g_deviceIoInitialized = 1;
    QM_HW_CMN_ConfigInit();
    *iocPrivateSize = QM_HW_OS_IocAllocSize > QM_MIN_IOC_PRIVATE_SIZE ? QM_HW_OS_IocAllocSize
                                                                      : QM_MIN_IOC_PRIVATE_SIZE;
    *deviceIo = QM_HW_CMN_DeviceIO;
    return 1;
}

// Collects the memory regions and service routines that QM_STH_InitCore copies into the engine's
// structure. The CPU and data regions must have been set by then. Flash and static memory keep the
// zeros of the memset.
uint32_t QM_STH_MidInitialize() {
    QM_STH_MidInfoTable& m = QM_STH_MidInfo;
    std::memset(&m, 0, sizeof(m));
    m.CpuMemory = Descriptor(QM_STH_CpuRegion);
    m.DataMemory = Descriptor(QM_STH_DataRegion);
    m.DataMemoryIsNV = 0;
    m.StackMemoryId = QM_MEMID_CORE_STACK;
    m.GlobalMemoryId = QM_MEMID_CORE_GLOBAL;
    m.ConstantMemoryId = QM_MEMID_CORE_CONSTANT;
    m.pMemMoveList = QM_STH_MemMoveList;
    m.pMemXorList = QM_STH_MemXorList;
    m.pMemCompareList = QM_STH_MemCompareList;
    m.pMemCopy = QM_STH_CoreGenMidMemCopy;
    m.pMemClear = QM_STH_CoreGenMidMemClear;
    m.pDelay = QM_STH_MidDelay;
    m.pBattery = QM_STH_MidBattery;
    m.pAlarm = QM_STH_MidAlarm;
    m.MinIocPrivateSize = QM_MIN_IOC_PRIVATE_SIZE;
    return 1;
}

// Start-up proper: device I/O, then the platform table, then the engine. The first step succeeds
// once, so a second call ends there and does not clear QM_InitStructure under a running core.
uint32_t QM_STH_InitCore() {
    uint32_t iocPrivateSize = 0;
    QM_LowerStartIoFunc* deviceIo = nullptr;
    if (!QM_STH_DeviceIOInitialize(&iocPrivateSize, &deviceIo)) {
        QM_STH_Printf("ERROR: Could not initialize driver!\n");
        return QM_STH_INIT_FAILED;
    }
    QM_STH_Printf("STEP 1: After QM_STH_DeviceIOInitialize\n");

    if (!QM_STH_MidInitialize()) {
        QM_STH_Printf("ERROR: Could not allocate memory for core!\n");
        return QM_STH_INIT_FAILED;
    }
    QM_STH_Printf("STEP 2: After QM_STH_MidInitialize\n");

    QM_IosPerUnitLimit = 500000;

    // A machine on which no controller claims to be master is run by the first one found.
    if (!g_masterClaimed && g_firstSerialNumber != 0) {
        // Has to happen before the structure is filled, as the serial number and the product name
        // are both taken from these globals.
        QM_MasterControllerSerialNumber = g_firstSerialNumber;
        QM_HW_OS_ProductIndex = g_firstProductIndex;
    }

    const QM_STH_MidInfoTable& m = QM_STH_MidInfo;
    QM_Init& init = QM_InitStructure;
    std::memset(&init, 0, sizeof(init));
    init.LowerDriverCount = 1;
    init.pLowerStartIo[0] = deviceIo;
    // The larger of the two, so that the private area meets both the hardware layer's need and the
    // core's minimum.
    init.IocPrivateSize = iocPrivateSize > m.MinIocPrivateSize ? iocPrivateSize : m.MinIocPrivateSize;
    init.CpuMemory = m.CpuMemory;
    init.DataMemory = m.DataMemory;
    init.DataMemoryIsNV = m.DataMemoryIsNV;
    init.FlashMemory = m.FlashMemory;
    init.StaticMemory = m.StaticMemory;
    init.StackMemoryId = static_cast<uint16_t>(m.StackMemoryId);
    init.GlobalMemoryId = static_cast<uint16_t>(m.GlobalMemoryId);
    init.ConstantMemoryId = static_cast<uint16_t>(m.ConstantMemoryId);
    init.pMidMemMoveList = m.pMemMoveList;
    init.pMidMemXorList = m.pMemXorList;
    init.pMidMemCompareList = m.pMemCompareList;
    init.pMidMemCopy = m.pMemCopy;
    init.pMidMemClear = m.pMemClear;
    init.pMidDelay = m.pDelay;
    init.pMidBattery = m.pBattery;
    init.pMidAlarm = m.pAlarm;
    init.pPrintf = QM_STH_Printf;
    init.pUserMessage = QM_STH_UserMessage;
    init.MasterSerialNumber = QM_MasterControllerSerialNumber;
    CopyProductName(init.ProductName, QM_HW_OS_ProductIndex);
    init.RandomSeed = QM_STH_Random_Seed;
    init.pStartIo = nullptr;
    init.CoreState = QM_CORE_STATE_STOPPED;
    init.LogicalDeviceSupport = 1;
    init.BootConfigChangeSeverityLimit = 5;
    // Word 0 is the mask and the values follow from word 1. With a zero mask nothing is copied,
    // and the fields keep the zeros of the memset.
    if (QM_STH_Tune_Parameters[0] != 0) {
        init.TuneMask = QM_STH_Tune_Parameters[0];
        for (uint32_t i = 0; i < QM_TUNE_COUNT; i++) init.TuneValues[i] = QM_STH_Tune_Parameters[1 + i];
    }
    // Exactly one of the two modes is set, whatever nonzero value the switch holds.
    init.UseExternalMode = QM_STH_Use_External_Mode != 0 ? 1 : 0;
    init.UseInternalMode = QM_STH_Use_External_Mode != 0 ? 0 : 1;

    QM_Initialize(&init, QM_STH_FinalDriverInit);
    QM_STH_Printf("STEP 3: After QM_Initialize %u\n", init.CoreState);
    // Says that start-up is under way; its completion is reported through QM_STH_FinalDriverInit.
    return QM_STH_INIT_STARTED;
}

void QM_STH_FinalDriverInit(uint32_t status) {
    QM_STH_Printf("Final init completed!! status %u [%s]\n", status, QM_InitStatusName(status));
    // The logical arrays are set up before the flag goes up, so code that waits for
    // QM_STH_InitComplete finds them ready.
    QM_STH_InitLogicalArrays();
    QM_STH_InitComplete = 1;
    QM_STH_CoreInitComplete();
}

// ---- services ---------------------------------------------------------------------------------------

uint32_t QM_STH_MidBattery(uint32_t* flag1, uint32_t* flag2, uint32_t* /*flag3*/, uint32_t* minutesLeft,
                           uint32_t* threshold, uint32_t* vendor20) {
    *flag1 = 1;
    *flag2 = 0;
    *minutesLeft = kBatteryMinutesLeft;
    *threshold = kBatteryThreshold;
    // Fills 20 words counting down from 80 in steps of 2, ending at 42; the caller's array must
    // have room for all of them.
    for (uint32_t i = 0; i < kBatteryVendorWords; i++) vendor20[i] = 80 - 2 * i;
    return 1;
}

// A configuration change takes precedence: if both flags are set, the fatal message is not
// printed.
void QM_STH_MidAlarm(uint32_t flags, uint32_t /*coreState*/) {
    if (flags & QM_ALARM_CONFIG_CHANGE)
        QM_STH_NotifyConfigChange();
    else if (flags & QM_ALARM_FATAL)
        QM_HW_OS_LevelDebugPrintf(6, "FATAL Error in Quillmar stack!\n");
}

void QM_STH_NotifyConfigChange() {
    // The arrays are refreshed first, so a host that reacts to the event sees the new
    // configuration.
    QM_STH_InitLogicalArrays();
    QM_STH_Notification(ZD_EVENT_CONFIG_CHANGED, 0);
    QM_STH_Printf("QM_STH_NotifyConfig Change message sent \n");
}
