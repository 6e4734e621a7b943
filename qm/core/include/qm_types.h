// Core types shared by the core, the platform interface and the hardware layer:
// device handles, scatter lists, the control block and its core and host forms.
//
// Every structure here keeps its i686 layout: pointers are 32-bit words (ptr32 /
// fptr32) and 64-bit fields sit on 4-byte boundaries (pack 4).  Never take the
// address of a 64-bit member of these structures: copy it to a local instead.
#ifndef QM_TYPES_H
#define QM_TYPES_H

#include <cstddef>
#include <cstdint>

#include "qm_deviceid.h"
#include "qm_globalstatuscodes.h"
#include "qm_ptr32.h"

struct QM_Ioc;
struct QM_CoreIoc;
struct QM_CacheTag;
struct QM_Stream;
struct QM_CoreLogicalDevice;
struct zd_srb_s;

// Completion or next step of a control block.
using QM_IocCallback = void (*)(QM_Ioc*);
using QM_IocCallbackPtr = fptr32<void(QM_Ioc*)>;

// ---- control-block constants ----------------------------------------------------
constexpr uint32_t QM_IOC_COOKIE = 0x7c2f3478;
constexpr uint32_t QM_CORE_IOC_TYPE = 0x2773e694;
constexpr uint32_t QM_CORE_IOC_END_MARKER = 0xce2d42fa;
constexpr uint16_t QM_CONFIG_DEVICE_HANDLE = 0xFFFF;

// QM_Ioc.Flags
constexpr uint32_t QM_IOC_READ = 0x1;
constexpr uint32_t QM_IOC_WRITE = 0x2;
constexpr uint32_t QM_IOC_VERIFY = 0x4;
constexpr uint32_t QM_IOC_INVALIDATE = 0x8;
constexpr uint32_t QM_IOC_FORCE_BUFFERED = 0x10;
constexpr uint32_t QM_IOC_LAST_PARTIAL = 0x20;
constexpr uint32_t QM_IOC_FORCE_BBR = 0x40;
constexpr uint32_t QM_IOC_SEQUENTIAL = 0x80;
constexpr uint32_t QM_IOC_SHUTDOWN = 0x100;
constexpr uint32_t QM_IOC_FLUSH_CACHE = 0x200;
constexpr uint32_t QM_IOC_RESTART = 0x400;
constexpr uint32_t QM_IOC_STOP = 0x800;
constexpr uint32_t QM_IOC_MEDIA_ERROR_READ = 0x1000;
constexpr uint32_t QM_IOC_CONFIG_IO = 0x2000;
constexpr uint32_t QM_IOC_BYPASS_BLOCKED = 0x20000;
constexpr uint32_t QM_IOC_STREAM_READ = 0x40000;
constexpr uint32_t QM_IOC_PRE_IO_ERROR = 0x80000;
constexpr uint32_t QM_IOC_IO_IN_DEST = 0x100000;
constexpr uint32_t QM_IOC_HIGH_PRIORITY = 0x200000;
constexpr uint32_t QM_IOC_HOST_PROCESSOR_BUFFER = 0x1000000;

// QM_CoreIoc.CoreFlags
constexpr uint32_t QM_COREFLAG_INDEX_MASK = 0xFF;             // element or copy index for the map functions
constexpr uint32_t QM_COREFLAG_FREE_BUFFERS = 0x200;          // free the block's buffers at the end
constexpr uint32_t QM_COREFLAG_TRANSFORM_LOG_AREA = 0x10000;
constexpr uint32_t QM_COREFLAG_NOT_DRAIN_COUNTED = 0x40000;
constexpr uint32_t QM_COREFLAG_DATA_LOG_AREA = 0x80000;
constexpr uint32_t QM_COREFLAG_BITMAP_AREA = 0x200000;
constexpr uint32_t QM_COREFLAG_FREE_EXTRA_LISTS = 0x8000000;  // pExtraAddrLists must be freed
constexpr uint32_t QM_COREFLAG_SYNC_COMMAND = 0x40000000;     // client waits for the command
constexpr uint32_t QM_COREFLAG_POST_MSG_1037 = 0x80000000;    // post message 1037 after the update

// Bit of QM_Handle.Internal marking a RAID5 child (parity line)
constexpr uint16_t QM_HANDLE_RAID5_PARITY = 0x8000;

// ---- memory ids -------------------------------------------------------------------
// Every address travels with a 16-bit memory id; bits 8-15 tell who may touch it.
constexpr uint16_t QM_MEMID_KERNEL_VIRTUAL = 0x1000;  // host driver's areas, virtual scatter maps
constexpr uint16_t QM_MEMID_PHYSICAL_PAGE = 0x2200;   // physical page addresses
constexpr uint16_t QM_MEMID_CORE_STACK = 0x10c8;
constexpr uint16_t QM_MEMID_CORE_GLOBAL = 0x10c9;
constexpr uint16_t QM_MEMID_CORE_CONSTANT = 0x10ca;
// An operation goes to the host when either id's high byte has one of these bits.
constexpr uint16_t QM_MEMID_HOST_COPY_BITS = 0x2800;     // copy and clear
constexpr uint16_t QM_MEMID_HOST_MOVE_BITS = 0x2200;     // move list
constexpr uint16_t QM_MEMID_HOST_XOR_BITS = 0x2100;      // exclusive-or
constexpr uint16_t QM_MEMID_HOST_COMPARE_BITS = 0x2400;  // compare

constexpr uint32_t QM_DATA_BUFFER_SIZE = 0x4000;     // one 16 KB data buffer
constexpr uint32_t QM_SECTORS_PER_DATA_BUFFER = 32;
constexpr uint32_t QM_ADDR_LIST_ELEMENTS = 17;
constexpr uint8_t QM_ADDR_LIST_POOL_DATA = 2;        // QM_AddrList.PoolId of data-buffer lists
constexpr uint32_t QM_CHILD_TABLE_SIZE = 17;

#pragma pack(push, 4)

struct QM_AddrElement {
    uint64_t PhysicalAddr;
    uint32_t Size;  // bytes
};
static_assert(sizeof(QM_AddrElement) == 12);

struct QM_AddrList {
    ptr32<void> pExternalPrivate1;
    ptr32<void> pExternalPrivate2;
    uint8_t MemAddrCount;  // elements used, at most 17
    uint8_t PoolId;        // QM_ADDR_LIST_POOL_DATA when filled with data buffers
    uint16_t MemoryId;
    ptr32<QM_AddrList> pMoreAddr;
    QM_AddrElement pAddr[QM_ADDR_LIST_ELEMENTS];
};
static_assert(sizeof(QM_AddrList) == 220);
static_assert(offsetof(QM_AddrList, MemAddrCount) == 8);
static_assert(offsetof(QM_AddrList, pMoreAddr) == 12);
static_assert(offsetof(QM_AddrList, pAddr) == 16);

// Command records of the platform's memory and delay services.
struct QM_MemXorListCommand {
    ptr32<QM_AddrList> pDstList;
    uint32_t filler1;
    uint32_t OffsetStart;  // bytes
    ptr32<ptr32<QM_AddrList>> pSrcListArray;
    uint32_t filler2;
    uint32_t filler3;
    uint32_t SourceArrayCount;
    uint32_t SectorCount;
    uint32_t Flags;  // bit 0: destination = xor of sources, else xor into it; bit 1: check zero
};
struct QM_MemMoveListCommand {
    ptr32<QM_AddrList> pDstList;
    uint32_t DstElement;
    uint32_t DstOffset;
    ptr32<QM_AddrList> pSrcList;
    uint32_t SrcElement;
    uint32_t SrcOffset;
    uint32_t filler1;
    uint32_t SectorCount;
    uint32_t filler2;
};
struct QM_MemCompareListCommand {
    uint32_t filler1;
    uint32_t filler2;
    uint32_t OffsetStart;
    ptr32<ptr32<QM_AddrList>> pMemListArray;
    uint32_t filler3;
    uint32_t filler4;
    uint32_t ArrayCount;
    uint32_t SectorCount;
    uint32_t filler5;
};
constexpr uint32_t QM_XOR_SET_DESTINATION = 0x1;
constexpr uint32_t QM_XOR_CHECK_ZERO = 0x2;

union QM_MidCommands {
    QM_MemXorListCommand QM_MemXorList;
    QM_MemMoveListCommand QM_MemMoveList;
    QM_MemCompareListCommand QM_MemCompareList;
    uint32_t milliseconds;
};
static_assert(sizeof(QM_MemXorListCommand) == 36);
static_assert(sizeof(QM_MemMoveListCommand) == 36);
static_assert(sizeof(QM_MemCompareListCommand) == 36);
static_assert(sizeof(QM_MidCommands) == 36);

// The lower layer's working copy of a transfer.
struct QM_LowerPrivate {
    uint32_t AddrElement;
    uint32_t AddrOffset;
    ptr32<QM_AddrList> pAddrList;
    uint64_t SectorStart;
    uint32_t RequestSectorCount;
    uint32_t TotalSectorCountLeft;
    uint32_t RequestNumber;
    ptr32<void> CoalesceIoBuffer;
    ptr32<void> IRP;
};
static_assert(sizeof(QM_LowerPrivate) == 40);
static_assert(offsetof(QM_LowerPrivate, SectorStart) == 12);

// Split state of a host request.
struct QM_Split {
    uint32_t IoOutstandingCount;
    uint32_t IoOutstandingSize;
    ptr32<QM_AddrList> pAddrList;
    uint32_t AddrElement;
    uint32_t AddrOffset;
    uint32_t ReturnStatus;
    uint64_t SectorStart;
    uint32_t SectorCount;
    ptr32<QM_Ioc> pExternalIoc;
    ptr32<QM_Ioc> pNextQueuedIoc;
};
static_assert(sizeof(QM_Split) == 44);
static_assert(offsetof(QM_Split, SectorStart) == 24);

// The head of every control block.
struct QM_Ioc {
    uint32_t IocCookie;
    QM_Handle DevHandle;
    uint32_t Flags;
    uint64_t SectorStart;
    uint32_t SectorCount;
    uint32_t ReturnStatus;
    QM_IocCallbackPtr pCallback;
    ptr32<QM_AddrList> pAddrList;
    uint32_t AddrElement;
    uint32_t AddrOffset;
    QM_AddrList AddrList;
    ptr32<QM_MidCommands> pMiddleCommand;
    ptr32<QM_Ioc> pExternalIoc;
    uint32_t PartialRequestNumber;
    ptr32<void> pDevicePrivate;
    uint32_t RetryCount;
    QM_LowerPrivate lp;
    uint32_t IocType;
    ptr32<QM_Ioc> pTrackUpLink;
    ptr32<QM_Ioc> pTrackDownLink;
    uint32_t TrackType;
    ptr32<QM_CoreIoc> pChildIoc;
    ptr32<QM_Ioc> pBlockedDownLink;
    ptr32<QM_CoreIoc> pGetReturnedIoc;
    ptr32<ptr32<QM_CoreIoc>> pGetReturnArray;
    uint32_t State;
    uint32_t SavedFlags;
    QM_IocCallbackPtr pSaveCallback;
    uint16_t GetCount;
    uint16_t NextOrderedCount;
    ptr32<QM_Ioc> pNextOrderedIoc;
    ptr32<QM_Ioc> pSerializerDownLink;
    int32_t TimeStamp;
    QM_Split Split;
    uint64_t NextRegionStart;
    uint32_t IocLineNumber;
    uint64_t DeviceID;
};
static_assert(sizeof(QM_Ioc) == 452);
static_assert(offsetof(QM_Ioc, DevHandle) == 4);
static_assert(offsetof(QM_Ioc, SectorStart) == 16);
static_assert(offsetof(QM_Ioc, ReturnStatus) == 28);
static_assert(offsetof(QM_Ioc, pCallback) == 32);
static_assert(offsetof(QM_Ioc, AddrList) == 48);
static_assert(offsetof(QM_Ioc, pMiddleCommand) == 268);
static_assert(offsetof(QM_Ioc, lp) == 288);
static_assert(offsetof(QM_Ioc, IocType) == 328);
static_assert(offsetof(QM_Ioc, pBlockedDownLink) == 348);
static_assert(offsetof(QM_Ioc, State) == 360);
static_assert(offsetof(QM_Ioc, GetCount) == 372);
static_assert(offsetof(QM_Ioc, TimeStamp) == 384);
static_assert(offsetof(QM_Ioc, Split) == 388);
static_assert(offsetof(QM_Ioc, NextRegionStart) == 432);
static_assert(offsetof(QM_Ioc, DeviceID) == 444);

// The core's own control block: the head followed by the core's working fields.
// Words shared by paths that never run together are unions.
struct QM_CoreIoc : QM_Ioc {
    ptr32<QM_Ioc> pParentIoc;
    uint16_t ChildCount;
    uint16_t ChildDoneCount;
    uint32_t SavedSectorCount;
    QM_IocCallbackPtr pExternalCallback;
    ptr32<void> pBusWork;
    uint32_t SavedState;
    uint32_t CoreFlags;
    QM_Handle LogicalDevHandle;
    uint64_t LogicalSector;
    ptr32<QM_AddrList> SavedAddrList;
    uint32_t SavedAddrElement;
    uint32_t SavedAddrOffset;
    uint64_t SavedLogicalSector;
    uint32_t CacheStrategy;
    uint32_t LockToken;
    uint32_t ConfigLockLine;
    uint32_t InUse;
    uint8_t Reserved1[2];
    uint8_t MemoryErrorSeen;
    uint8_t RegionRetryCount;
    uint32_t AccountedSize;
    ptr32<QM_CoreIoc> pAccountedPrev;
    ptr32<QM_CoreIoc> pAccountedNext;
    uint8_t SetElementCount;
    uint8_t CopyCount;
    uint8_t Reserved2[2];
    ptr32<QM_AddrList> pHostAddrList;
    ptr32<QM_CoreIoc> pCacheNext;
    ptr32<QM_CoreIoc> pCachePrev;
    ptr32<QM_CacheTag> pCacheTag;
    ptr32<QM_Stream> pStream;
    ptr32<QM_CoreIoc> pWaitNext;
    ptr32<QM_CoreLogicalDevice> pLogicalDevice;
    ptr32<void> pIoLog;
    QM_IocCallbackPtr pBbrSaveCallback;
    QM_MidCommands MiddleCommand;
    union {
        ptr32<QM_AddrList> pDataMemoryList;
        QM_IocCallbackPtr pMergeSaveCallback;
        uint32_t CommitPacketLba;
    };
    union {
        struct {
            uint32_t DataMemoryCount;
            uint32_t DataMemoryKeep;
        };
        uint64_t CommitChecksum;
    };
    union {  // the callback takes the low word; the high word is used only as a generation
        QM_IocCallbackPtr pDataMemoryCallback;
        uint64_t CommitGenerationNumber;
    };
    uint8_t Reserved3[20];
    ptr32<QM_AddrList> pExtraAddrLists;
    uint32_t TaskRequestCode;
    ptr32<void> pChildList;
    ptr32<void> pCommandData;
    uint64_t MergeSectorStart;
    union {
        uint32_t MergeSectorCount;
        uint32_t BufferCount;
    };
    uint32_t WriteStepFlags;
    uint16_t FailedElementIndex;
    uint16_t StripeReadSpan;
    uint32_t ChildTableCount;
    ptr32<QM_CoreIoc> ChildTable[QM_CHILD_TABLE_SIZE];
};
static_assert(sizeof(QM_CoreIoc) == 772);

// The host form, built in the host driver's per-request area: extra scatter lists
// (one per 17 entries beyond the first 17) follow as far as the area allows.
struct QM_TopIoc : QM_Ioc {
    uint32_t SequenceNumber;
    uint32_t ZeroWord;
    uint32_t ExtraListCount;
    ptr32<zd_srb_s> pSrb;
    QM_AddrList ExtraAddrLists[1];
};
static_assert(sizeof(QM_TopIoc) == 452 + 16 + 220);

// One LRU list of cache tags.
struct QM_Lru {
    ptr32<QM_CacheTag> pHead;
    ptr32<QM_CacheTag> pTail;
    ptr32<QM_CacheTag> pLastInserted;
    ptr32<QM_CacheTag> pNextVictim;
    uint32_t Entries;  // tags on the list
    uint32_t Buffers;  // sum of the BufferCount of its tags
};
static_assert(sizeof(QM_Lru) == 24);

#pragma pack(pop)

// Offsets inside the derived forms (GCC computes them exactly for these plain
// single-inheritance layouts; the warning only concerns the general case).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(QM_CoreIoc, pParentIoc) == 452);
static_assert(offsetof(QM_CoreIoc, LogicalDevHandle) == 480);
static_assert(offsetof(QM_CoreIoc, LogicalSector) == 488);
static_assert(offsetof(QM_CoreIoc, LockToken) == 520);
static_assert(offsetof(QM_CoreIoc, InUse) == 528);
static_assert(offsetof(QM_CoreIoc, pWaitNext) == 572);
static_assert(offsetof(QM_CoreIoc, MiddleCommand) == 588);
static_assert(offsetof(QM_CoreIoc, pDataMemoryList) == 624);
static_assert(offsetof(QM_CoreIoc, DataMemoryCount) == 628);
static_assert(offsetof(QM_CoreIoc, CommitChecksum) == 628);
static_assert(offsetof(QM_CoreIoc, DataMemoryKeep) == 632);
static_assert(offsetof(QM_CoreIoc, pDataMemoryCallback) == 636);
static_assert(offsetof(QM_CoreIoc, CommitGenerationNumber) == 636);
static_assert(offsetof(QM_CoreIoc, Reserved3) == 644);
static_assert(offsetof(QM_CoreIoc, pExtraAddrLists) == 664);
static_assert(offsetof(QM_CoreIoc, ChildTableCount) == 700);
static_assert(offsetof(QM_CoreIoc, ChildTable) == 704);
static_assert(offsetof(QM_TopIoc, SequenceNumber) == 452);
static_assert(offsetof(QM_TopIoc, pSrb) == 464);
static_assert(offsetof(QM_TopIoc, ExtraAddrLists) == 468);
#pragma GCC diagnostic pop

// The core's statistics record (in-memory form; the answer converts it to the
// little-endian wire record).  Counters are kept by the I/O engine.
struct QM_Stat {
    uint32_t BusIocActive, BusIocActiveMax, BusIocTotalRequests, BusIocTotalSectorsRead,
        BusIocTotalSectorsWrite;
    uint32_t CoreIocActive, CoreIocActiveMax, CoreIocTotalRequests, CoreTotalSectorsRead,
        CoreTotalSectorsWrite;
    uint32_t ExternalIocActive, ExternalIocActiveMax;
    uint32_t ReadCacheAccess, WriteCacheAccess, ReadGhostCacheHit, WriteGhostCacheHit,
        ReadCacheHit, WriteCacheHit;
    uint32_t ReadDataBlocked, WriteDataBlocked;  // data-buffer waits by direction
    uint32_t MemMoveActive, MemMoveActiveMax, MemXorActive, MemXorActiveMax;
    uint32_t MergeTotal, MergeBlocked;
    uint32_t StreamReadLookups, StreamHits, StreamPrefetches;
    uint32_t ParityReadAccess, ParityReadHit, OldDataReadAccess, OldDataReadHit;
    uint32_t StripeWrites, StripeWritesPartial, NonStripeWrites;
    uint32_t FlushAccessed, FlushResourcePoolAccessed, TouchedRegionMapWrites;
    uint32_t RMWCacheHits, RMWCacheAccesses, StreamDataHit;
    uint32_t WorstLatency, WorstLatencyLower, WorstSimpleIoLatency, WorstDirectIoLatency,
        WorstFileIoLatency;
    uint32_t BootDirtyBuffers, BootTimeLogEntryCount, ActiveCallback, ActiveCallbackMax;
    uint32_t DirectIoActive, SimpleIoActive;
    uint64_t HostSectorsTransfered;
    uint64_t DiskSectorsTransfered;
};

#endif
