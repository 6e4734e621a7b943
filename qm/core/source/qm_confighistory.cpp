// The configuration history of a member disk's ring and the management reads and writes that
// look at the configuration.
#include "qm_confighistory.h"

#include <cstring>

#include "qm_configcommit.h"
#include "qm_configread.h"
#include "qm_heap.h"
#include "qm_identity.h"
#include "qm_init.h"
#include "qm_ioc.h"
#include "qm_movers.h"
#include "qm_packet.h"
#include "qm_performio.h"
#include "qm_simpleio.h"

namespace {

// Finds older configuration packets in a disk's ring and serves management requests that read,
// accept or restore a configuration. Each management entry point uses WithChild to save the
// request's state and get one child block; the child carries the answer buffer or ring image
// through the callbacks, and the last step frees it and resumes the request. A ring image is
// obtained with QM_GetRingImage, filled by QM_ReadRingInto and returned with QM_ReleaseRingImage.
// WalkRing follows the packets backwards for both the index and the search by generation.
// Accepting and restoring also hold the configuration write lock until ReleaseLockedChild.
constexpr uint32_t kSector = 512;
constexpr uint32_t kRingBytes = QM_CONFIG_RING_SECTORS * kSector;
// Lists needed beyond the one inside the block, rounded up. If a list held 8 entries and an image
// needed 20 buffers, 19 / 8 would give 2 extra lists, with room for 24 in all.
constexpr uint32_t kExtraLists =
    (QM_RING_IMAGE_BUFFERS - QM_ADDR_LIST_ELEMENTS + QM_ADDR_LIST_ELEMENTS - 1) / QM_ADDR_LIST_ELEMENTS;
constexpr uint32_t kCommandTransformInfo = 4108;
constexpr uint32_t kCommandCreateInfo = 4109;
constexpr uint32_t kFlagGetTransformInfo = 0x100000;  // in the staged transform request's Flags
constexpr uint32_t kFlagGetCreateInfo = 0x2000;       // in the staged create request's Flags
constexpr uint32_t kTransformFlagsAt = 28;            // Flags inside each request
constexpr uint32_t kCreateFlagsAt = 16;
constexpr uint32_t kTransformCountAt = 24;            // DeviceCount inside the staged payload
constexpr uint32_t kCreateCountAt = 8;
constexpr uint32_t kWritePayload = 32;                // payload of a configuration write block
constexpr uint32_t kStagedFixed = 172;                // staged payload without its device list
// Works out to 820 / 16 = 51 devices. With 51, the payload takes 172 + 816 = 988 bytes and ends at
// 1020 of the first 1024 bytes of the answer.
constexpr uint32_t kStagedMaxDevices = (1024 - kWritePayload - kStagedFixed) / 16;

// Whole units stay as they are: 512 gives 512, 513 gives 1024 and 0 gives 0. The sum before the
// division must fit in 32 bits.
uint32_t RoundUp(uint32_t bytes, uint32_t unit) { return (bytes + unit - 1) / unit * unit; }

void ClearList(QM_AddrList* list) {
    QM_ForEachUsedElement(list, [](QM_AddrList* l, uint32_t e) {
        const uint64_t address = l->pAddr[e].PhysicalAddr;  // packed: passed by copy
        // The buffers are given by physical address, so they are cleared through the init
        // structure's function instead of memset.
        QM_pInitStruct->pMidMemClear(address, l->MemoryId, l->pAddr[e].Size);
    });
}

// Moves `bytes` (whole sectors) from the block's own list to the request's list; the block
// continues at `next` (at once when there is nothing to move).
void MoveToRequest(QM_CoreIoc* block, QM_CoreIoc* request, uint32_t bytes, QM_IocCallback next) {
    block->pCallback = next;
    block->ReturnStatus = QM_STS_SUCCESS;
    // Anything shorter than a sector counts as nothing to move. The status was set to success
    // above, so the next step does not see an old one.
    if (bytes < kSector) {
        next(block);
        return;
    }
    QM_MemMoveList(block, request->pAddrList, request->AddrElement, request->AddrOffset, &block->AddrList, 0, 0,
                   bytes / kSector);
}

// ---- walking a ring --------------------------------------------------------------------------------

// Visits the packets of an image from ring offset `at`, newest first, while fn returns true:
// only whole packets inside the image that pass the packet check, with generations falling.
template <typename Fn>
void WalkRing(QM_CoreIoc* image, uint32_t at, uint32_t max, Fn fn) {
    // Without memory for the header no packet is visited, which looks to the caller like an empty
    // ring.
    QM_HeapScratch scratch(sizeof(QM_ConfigPacketHeader));
    if (!scratch) return;
    QM_ConfigPacketHeader& header = *scratch.As<QM_ConfigPacketHeader>();
    // Starts at the largest value, so that the first packet has something to fall below.
    uint64_t previousGeneration = ~0ull;
    for (uint32_t count = 0; count < max && at < QM_CONFIG_RING_SECTORS; count++) {
        if (!QM_ReadRingImage(image, at * kSector, &header, sizeof(header))) return;
        const uint64_t key = header.HeaderKey;
        const uint32_t size = header.PacketSize;
        // The size comes from the disk and is limited to the ring before it is rounded and added,
        // so the sum cannot overflow. A packet may not run past the end of the ring: 1100 bytes
        // take 3 sectors and are refused 2 sectors before the end.
        if (key != QM_CONFIG_PACKET_HEADER_KEY || size < sizeof(header) || size > kRingBytes ||
            at + RoundUp(size, kSector) / kSector > QM_CONFIG_RING_SECTORS)
            return;
        void* packet = QM_InternalMalloc(size);
        if (packet == nullptr) return;
        const bool intact = QM_ReadRingImage(image, at * kSector, packet, size) &&
                            QM_CheckConfigPacket(static_cast<const QM_ConfigPacketHeader*>(packet), size) == 1;
        // Only the index entry goes to the visitor, so the packet is freed before any of the exits
        // below.
        QM_InternalFree(packet);
        const uint64_t generation = header.GenerationNumber;
        // Strictly falling generations also end the walk when a back link leads to a packet
        // already visited or to a newer one.
        if (!intact || generation >= previousGeneration) return;
        const QM_ConfigIndex entry{at, size, generation, header.ModifierSerialNumber, header.Checksum};
        if (!fn(entry)) return;
        previousGeneration = generation;
        const uint32_t before = header.PreviousConfigPacketOffset;
        // The link is a sector on the disk, not in the ring. A value before the ring start or a
        // link to the packet itself marks the end of the history.
        if (before < QM_CONFIG_RING_START || before - QM_CONFIG_RING_START == at) return;
        at = before - QM_CONFIG_RING_START;
    }
}

// ---- answers built in a heap buffer ----------------------------------------------------------------

// Answers are built into a cleared heap buffer rounded up to 16 KB and delivered into the
// request (at most its length); a request shorter than the answer gets 26.
void AnswerDelivered(QM_Ioc* b) {
    auto* block = static_cast<QM_CoreIoc*>(b);
    QM_CoreIoc* request = QM_ParentOf(block);
    // Only a failed move replaces the request's status, so a "too small" set earlier survives a
    // successful partial copy.
    if (block->ReturnStatus != QM_STS_SUCCESS) request->ReturnStatus = block->ReturnStatus;
    QM_FreeMemory(block);
    QM_FreeIoc(block);
    QM_ResumeCaller(request);
}

// `whole`: the whole staged buffer is the answer (a packet sized to it), else its first
// `length` bytes in whole sectors.
void Answer(QM_CoreIoc* request, QM_CoreIoc* block, uint32_t length, bool whole, const char* tooLarge,
            void (*build)(uint8_t*, uint32_t)) {
    block->pParentIoc = request;
    // The stage is rounded up to whole units, and their number is checked before anything is
    // allocated.
    const uint32_t staged = RoundUp(length, QM_ANSWER_STAGE_BYTES);
    uint8_t* buffer = staged / QM_ANSWER_STAGE_BYTES > QM_ANSWER_MAX_BUFFERS
                          ? nullptr
                          : static_cast<uint8_t*>(QM_InternalMalloc(staged));
    if (buffer == nullptr) {
        // The two causes get different statuses: too many stage buffers is a plain failure, a
        // refused allocation is lack of memory.
        if (staged / QM_ANSWER_STAGE_BYTES > QM_ANSWER_MAX_BUFFERS) {
            QM_CorePrintf(tooLarge);
            request->ReturnStatus = QM_STS_FAILURE;
        } else {
            request->ReturnStatus = QM_STS_NO_MEMORY_AVAILABLE;
        }
        AnswerDelivered(block);
        return;
    }
    std::memset(buffer, 0, staged);
    build(buffer, staged);
    // From here the buffer hangs on the block, and AnswerDelivered frees it together with the
    // block's memory.
    QM_PointIocBuffer(block, buffer, staged, true);
    const uint32_t room = request->SectorCount * kSector;
    const uint32_t answer = whole ? staged : RoundUp(length, kSector);
    // The status compares with the exact length, while the copy uses whole sectors. For a length
    // of 1300, a request of 1024 bytes gets 1024 and "too small"; one of 2048 bytes gets 1536 and
    // success.
    request->ReturnStatus = room < length ? QM_STS_BUFFER_TOO_SMALL : QM_STS_SUCCESS;
    MoveToRequest(block, request, room < answer ? room : answer, AnswerDelivered);
}

void ConfigInfoGotBlock(QM_Ioc* r) {
    auto* request = static_cast<QM_CoreIoc*>(r);
    Answer(request, request->pGetReturnedIoc, QM_CalculateConfigPacketSize(0), true,
           "QM_GetConfigInfo: IoSize too large, not supported yet!\n", [](uint8_t* buffer, uint32_t staged) {
               QM_BuildConfigMetadataFromMemory(QM_PtrToU32(buffer), staged, 0,
                                                QM_BUILD_CONFIG_HEADER | QM_BUILD_CONFIG_RAW_DEVICE |
                                                    QM_BUILD_CONFIG_LEGACY_DEVICE);
           });
}

// Equals 272 bytes plus 256 per changed disk, rounded up to sectors, since 783 is 272 + 511. No
// disk gives 512, one or two give 1024 and three give 1536. The builder is a plain function
// pointer and cannot capture the length, so it calls this again.
uint32_t ChangeLength() { return (QM_FindConfigChangePhysicalDevice() * 256 + 783) / kSector * kSector; }

void ConfigChangeGotBlock(QM_Ioc* r) {
    auto* request = static_cast<QM_CoreIoc*>(r);
    Answer(request, request->pGetReturnedIoc, ChangeLength(), false,
           "QM_GetConfigChange: IoSize too large, not supported yet!\n", [](uint8_t* buffer, uint32_t) {
               QM_BuildChangePhysicalDeviceList(reinterpret_cast<QM_GetConfigChanges*>(buffer), ChangeLength());
           });
}

// ---- earlier configurations -------------------------------------------------------------------------

void PreviousReadDone(QM_Ioc* y);

// Y has its ring image: read the reference disk's ring into it.
void PreviousGotImage(QM_Ioc* yi) {
    auto* y = static_cast<QM_CoreIoc*>(yi);
    // Without an image there is nothing to read; PreviousReadDone tests for this again and takes
    // its not-found path.
    if (y->pExtraAddrLists == nullptr) {
        PreviousReadDone(y);
        return;
    }
    QM_ReadRingInto(y, PreviousReadDone);
}

// Common end for a copied packet, a packet not found and a missing image. The caller's status is
// left as the earlier steps set it.
void PreviousCopied(QM_Ioc* yi) {
    auto* y = static_cast<QM_CoreIoc*>(yi);
    QM_CoreIoc* caller = QM_ParentOf(y);
    QM_ReleaseRingImage(y);
    QM_FreeIoc(y);
    QM_ResumeCaller(caller);
}

void PreviousReadDone(QM_Ioc* yi) {
    auto* y = static_cast<QM_CoreIoc*>(yi);
    QM_CoreIoc* caller = QM_ParentOf(y);
    const auto* wanted = static_cast<const QM_PreviousConfigRequest*>(caller->pCommandData.get());
    // Looked up again after the read, as the disk may have gone in the meantime.
    const QM_CorePhysicalDevice* disk = QM_SearchCorePhysicalDevice(wanted->ReferenceDisk.DeviceHandle);
    uint32_t offset = 0, size = 0;
    if (y->pExtraAddrLists != nullptr && y->ReturnStatus == QM_STS_SUCCESS && disk != nullptr)
        QM_FindConfigPacketInfo(y, disk->ConfigPacketOffset, wanted->GenerationNumber, &offset, &size);
    QM_AddrListInfo at{};
    const uint32_t room = caller->SectorCount * kSector;
    // For a packet of 1300 bytes and room for 4096, three sectors are moved; with less room only
    // the start of the packet arrives.
    const uint32_t bytes = RoundUp(size < room ? size : room, kSector);
    // Size 0 stands for every way of not finding the packet. The caller's buffer and status then
    // stay untouched, so a caller has to clear its buffer beforehand to notice.
    if (size == 0 || !QM_FindOffsetInAddressList(&y->AddrList, offset * kSector, 0, 0, &at)) {
        PreviousCopied(y);
        return;
    }
    caller->ReturnStatus = QM_STS_SUCCESS;
    y->pCallback = PreviousCopied;
    QM_MemMoveList(y, caller->pAddrList, caller->AddrElement, caller->AddrOffset, at.pList, at.Element, at.Offset,
                   (bytes < room ? bytes : room) / kSector);
}

void PreviousGotBlock(QM_Ioc* ci) {
    auto* caller = static_cast<QM_CoreIoc*>(ci);
    QM_CoreIoc* y = caller->pGetReturnedIoc;
    y->pParentIoc = caller;
    const auto* wanted = static_cast<const QM_PreviousConfigRequest*>(caller->pCommandData.get());
    // Set on the child, whose own address list becomes the ring image. The caller's list stays
    // free as the target of the copy.
    y->DevHandle = wanted->ReferenceDisk.DeviceHandle;
    y->pCallback = PreviousGotImage;
    QM_GetRingImage(y);
}

// ---- the information runs ----------------------------------------------------------------------------

void InformationDone(QM_Ioc* hi) {
    auto* h = static_cast<QM_CoreIoc*>(hi);
    QM_CoreIoc* request = QM_ParentOf(h);
    // A request too short for the answer keeps saying so.
    if (request->ReturnStatus != QM_STS_BUFFER_TOO_SMALL) request->ReturnStatus = h->ReturnStatus;
    const uint32_t room = request->SectorCount * kSector;
    // Holds the answer's length in bytes here, despite its name; ConfigReadGotBlock put it there.
    const uint32_t length = h->SavedSectorCount;
    const uint32_t bytes = RoundUp(length, kSector);
    MoveToRequest(h, request, room < bytes ? room : bytes, AnswerDelivered);
}

void ConfigReadGotBlock(QM_Ioc* r) {
    auto* request = static_cast<QM_CoreIoc*>(r);
    QM_CoreIoc* h = request->pGetReturnedIoc;
    h->pParentIoc = request;
    const auto* staged = static_cast<const uint8_t*>(request->pCommandData.get());
    uint32_t command = 0, count = 0;
    if (staged != nullptr) std::memcpy(&command, staged, sizeof(command));
    const bool transform = command == kCommandTransformInfo, create = command == kCommandCreateInfo;
    if (staged != nullptr && (transform || create))
        std::memcpy(&count, staged + (transform ? kTransformCountAt : kCreateCountAt), sizeof(count));
    // The limit is checked before the count is multiplied or used to copy, so the staged data
    // stays inside the first 1024 bytes. Other commands leave the count at 0 and pass.
    if (staged == nullptr || count > kStagedMaxDevices) {
        request->ReturnStatus = QM_STS_BAD_FUNCTION;
        AnswerDelivered(h);
        return;
    }
    // With 2 devices 204 staged bytes are expected. A transform request passes on 140 + 32 = 172
    // of them and a create request 168 + 32 = 200; the answer is 1024 + 32 = 1056 bytes long.
    const uint32_t copied = transform || create ? kStagedFixed + 16 * count : 188;
    const uint32_t parameters = transform ? 140 + 16 * count : create ? 168 + 16 * count : copied - 4;
    const uint32_t length = transform || create ? 1024 + 16 * count : 1040;
    auto* answer = static_cast<uint8_t*>(QM_InternalMalloc(QM_ANSWER_STAGE_BYTES));
    if (answer == nullptr) {
        request->ReturnStatus = QM_STS_NO_MEMORY_AVAILABLE;
        AnswerDelivered(h);
        return;
    }
    // Cleared in full, so whatever the handlers do not fill reaches the request as zeros.
    std::memset(answer, 0, QM_ANSWER_STAGE_BYTES);
    const uint32_t one = 1;
    std::memcpy(answer, &one, sizeof(one));
    // The request without its command word, where the handlers read a write's payload.
    std::memcpy(answer + kWritePayload, staged + 4, parameters < copied - 4 ? parameters : copied - 4);
    if (transform || create) {
        // The flags lie at byte 60 of the answer for a transform request (32 + 28) and at byte 48
        // for a create request (32 + 16).
        uint8_t* flags = answer + kWritePayload + (transform ? kTransformFlagsAt : kCreateFlagsAt);
        uint32_t word;
        std::memcpy(&word, flags, sizeof(word));
        // Added to the flags the request brought, which must stay in force.
        word |= transform ? kFlagGetTransformInfo : kFlagGetCreateInfo;
        std::memcpy(flags, &word, sizeof(word));
    }
    // One buffer serves as input and output: the handler finds the parameters in it, and
    // InformationDone sends the same buffer back.
    QM_PointIocBuffer(h, answer, QM_ANSWER_STAGE_BYTES, true);
    h->SavedSectorCount = length;
    h->ReturnStatus = QM_STS_SUCCESS;
    // Decided before the handler runs; InformationDone lets this status stand over the handler's
    // own.
    request->ReturnStatus = request->SectorCount * kSector < length ? QM_STS_BUFFER_TOO_SMALL : QM_STS_SUCCESS;
    h->pCallback = InformationDone;
    if (transform)
        QM_TransformDevice(h);
    else if (create)
        QM_CreateDevice(h);
    else
        InformationDone(h);
}

// ---- accepting and restoring -------------------------------------------------------------------------

void ReleaseLockedChild(QM_CoreIoc* c) {
    // Shared end of accepting and restoring. The block must hold the write lock, so steps may come
    // here only after the lock was granted. The request's status must already be set, as it is not
    // touched here.
    QM_CoreIoc* request = QM_ParentOf(c);
    QM_ReleaseConfigWriteLock(c);
    QM_InternalFree(c->pCommandData.get());
    c->pCommandData = nullptr;
    if (c->pExtraAddrLists != nullptr) QM_ReleaseRingImage(c);
    QM_FreeIoc(c);
    QM_ResumeCaller(request);
}

void AcceptCommitted(QM_Ioc* c) { ReleaseLockedChild(static_cast<QM_CoreIoc*>(c)); }

void AcceptLocked(QM_Ioc* ci) {
    auto* c = static_cast<QM_CoreIoc*>(ci);
    // Changed only once the lock is held, and before the update starts.
    QM_BlockUpdateConfig = 0;
    c->pCallback = AcceptCommitted;
    QM_UpdateConfig(c);
}

void AcceptGotBlock(QM_Ioc* r) {
    auto* request = static_cast<QM_CoreIoc*>(r);
    QM_CoreIoc* c = request->pGetReturnedIoc;
    c->pParentIoc = request;
    c->pCallback = AcceptLocked;
    QM_GetConfigWriteLock(c, 0);
}

void RestoreCommitted(QM_Ioc* c) { ReleaseLockedChild(static_cast<QM_CoreIoc*>(c)); }

void RestoreRead(QM_Ioc* ci) {
    auto* c = static_cast<QM_CoreIoc*>(ci);
    QM_CoreIoc* request = QM_ParentOf(c);
    QM_HeapScratch scratch(sizeof(QM_ConfigPacketHeader));
    const auto* header = scratch.As<QM_ConfigPacketHeader>();
    // QM_ReadPreviousConfig leaves the buffer untouched when it finds nothing, so success shows
    // only in the buffer: a packet header at its start with the right key and a size.
    const bool found = scratch && QM_ReadRingImage(c, 0, scratch.As<void>(), sizeof(*header)) &&
                       header->HeaderKey == QM_CONFIG_PACKET_HEADER_KEY && header->PacketSize != 0;
    if (!found) {
        // Nothing of that generation is left to restore.
        request->ReturnStatus = QM_STS_FAILURE;
        ReleaseLockedChild(c);
        return;
    }
    c->pCallback = RestoreCommitted;
    QM_UpdatePreviousConfig(c);
}

void RestoreGotImage(QM_Ioc* ci) {
    auto* c = static_cast<QM_CoreIoc*>(ci);
    if (c->pExtraAddrLists == nullptr) {
        QM_ParentOf(c)->ReturnStatus = QM_STS_NO_MEMORY_AVAILABLE;
        ReleaseLockedChild(c);
        return;
    }
    // Old memory contents could hold a valid header and pass for the wanted packet in RestoreRead.
    ClearList(&c->AddrList);
    // Tells PreviousReadDone how much room the image offers for the packet.
    c->SectorCount = QM_CONFIG_RING_SECTORS;
    c->pCallback = RestoreRead;
    QM_ReadPreviousConfig(c);
}

void RestoreLocked(QM_Ioc* ci) {
    auto* c = static_cast<QM_CoreIoc*>(ci);
    QM_CoreIoc* request = QM_ParentOf(c);
    auto* wanted = static_cast<QM_PreviousConfigRequest*>(c->pCommandData.get());
    // Tested here and not in RestoreGotBlock because ReleaseLockedChild gives the lock back, so it
    // must first be held. Generation 0 also stands for a request that could not be read.
    if (wanted == nullptr || wanted->GenerationNumber == 0) {
        request->ReturnStatus = wanted == nullptr ? QM_STS_NO_MEMORY_AVAILABLE : QM_STS_FAILURE;
        ReleaseLockedChild(c);
        return;
    }
    c->pCallback = RestoreGotImage;
    QM_GetRingImage(c);
}

// The wanted generation and the reference disk, as QM_ReadPreviousConfig takes them.
QM_PreviousConfigRequest* NewRequest(uint32_t generation) {
    auto* wanted = static_cast<QM_PreviousConfigRequest*>(QM_InternalMalloc(sizeof(QM_PreviousConfigRequest)));
    if (wanted == nullptr) return nullptr;
    wanted->GenerationNumber = generation;
    // The reference disk is fixed when the request is made; a later change of the global does not
    // affect it.
    wanted->ReferenceDisk = QM_ReferenceConfig_ID;
    return wanted;
}

void RestoreGotBlock(QM_Ioc* r) {
    auto* request = static_cast<QM_CoreIoc*>(r);
    QM_CoreIoc* c = request->pGetReturnedIoc;
    c->pParentIoc = request;
    QM_PreviousConfigRequest* wanted = NewRequest(0);
    if (wanted != nullptr &&
        QM_ExtractMemoryFromList(request->pAddrList, &wanted->GenerationNumber, kWritePayload,
                                 sizeof(wanted->GenerationNumber), request->AddrElement, request->AddrOffset) != 1)
        wanted->GenerationNumber = 0;
    // The child owns the request from here, even when it is null; RestoreLocked turns null into
    // the no-memory status.
    c->pCommandData = wanted;
    c->pCallback = RestoreLocked;
    QM_GetConfigWriteLock(c, 0);
}

void EarlierDelivered(QM_Ioc* c) {
    auto* x = static_cast<QM_CoreIoc*>(c);
    QM_CoreIoc* request = QM_ParentOf(x);
    // The request's status was set to success in WithChild or to an error on the way, so only a
    // failed move needs to be passed on.
    if (x->ReturnStatus != QM_STS_SUCCESS) request->ReturnStatus = x->ReturnStatus;
    QM_InternalFree(x->pCommandData.get());
    x->pCommandData = nullptr;
    QM_ReleaseRingImage(x);
    QM_FreeIoc(x);
    QM_ResumeCaller(request);
}

void EarlierRead(QM_Ioc* c) {
    auto* x = static_cast<QM_CoreIoc*>(c);
    QM_CoreIoc* request = QM_ParentOf(x);
    const uint32_t room = request->SectorCount * kSector;
    // Moves the whole image and not just the packet, since the cleared rest belongs to the answer.
    // A shorter request gets only the beginning.
    MoveToRequest(x, request, room < kRingBytes ? room : kRingBytes, EarlierDelivered);
}

void EarlierGotImage(QM_Ioc* c) {
    auto* x = static_cast<QM_CoreIoc*>(c);
    QM_CoreIoc* request = QM_ParentOf(x);
    // Covers both allocations at once: the image and the request made in EarlierGotBlock.
    if (x->pExtraAddrLists == nullptr || x->pCommandData == nullptr) {
        request->ReturnStatus = QM_STS_NO_MEMORY_AVAILABLE;
        EarlierDelivered(x);
        return;
    }
    // The answer beyond the packet, and the whole answer when it is gone, is zero.
    ClearList(&x->AddrList);
    x->SectorCount = QM_CONFIG_RING_SECTORS;
    x->pCallback = EarlierRead;
    QM_ReadPreviousConfig(x);
}

void EarlierGotBlock(QM_Ioc* r) {
    auto* request = static_cast<QM_CoreIoc*>(r);
    QM_CoreIoc* x = request->pGetReturnedIoc;
    x->pParentIoc = request;
    uint32_t generation = 0;
    if (const auto* staged = static_cast<const uint8_t*>(request->pCommandData.get()))
        std::memcpy(&generation, staged + 4, sizeof(generation));
    // Generation 0 is never searched for, and it also stands for missing staged data. Nothing but
    // the block has been taken yet, so freeing it is enough.
    if (generation == 0) {
        request->ReturnStatus = QM_STS_FAILURE;
        QM_FreeIoc(x);
        QM_ResumeCaller(request);
        return;
    }
    x->pCommandData = NewRequest(generation);
    x->pCallback = EarlierGotImage;
    QM_GetRingImage(x);
}

// Starts an operation on one child block of the request.
void WithChild(QM_CoreIoc* request, QM_IocCallback gotBlock) {
    // The state is saved first because pCallback is replaced below. Success is the default status,
    // which later steps overwrite only on failure.
    QM_SaveCallerState(request);
    request->ReturnStatus = QM_STS_SUCCESS;
    request->pCallback = gotBlock;
    QM_GetIocBlocking(request, &request->pGetReturnedIoc, 1);
}

}  // namespace

// ---- ring images --------------------------------------------------------------------------------------

void QM_GetRingImage(QM_CoreIoc* block) {
    auto* lists = static_cast<QM_AddrList*>(QM_InternalMalloc(kExtraLists * sizeof(QM_AddrList)));
    if (lists == nullptr) {
        // The callback comes in either case, and a null list pointer is the only sign of failure,
        // so each callback must test it before using the image.
        block->pExtraAddrLists = nullptr;
        QM_ScheduleCallback(block);
        return;
    }
    std::memset(static_cast<void*>(lists), 0, kExtraLists * sizeof(QM_AddrList));
    block->AddrList = QM_AddrList{};
    block->AddrList.pMoreAddr = &lists[0];
    // The block's own list leads to the first extra list and each of those to the next. The last
    // one keeps the null link from the clearing above, which ends the chain.
    for (uint32_t i = 0; i + 1 < kExtraLists; i++) lists[i].pMoreAddr = &lists[i + 1];
    block->pExtraAddrLists = lists;
    block->CoreFlags |= QM_COREFLAG_FREE_EXTRA_LISTS;
    block->pAddrList = &block->AddrList;
    block->AddrElement = 0;
    block->AddrOffset = 0;
    QM_GetDataMemoryBlocking(block, &block->AddrList, QM_RING_IMAGE_BUFFERS, 0, nullptr);
}

void QM_ReleaseRingImage(QM_CoreIoc* block) {
    // Makes a second release, or one without an image, harmless, which the shared end steps rely
    // on.
    if (block->pExtraAddrLists == nullptr) return;
    QM_FreeDataMemory(&block->AddrList);
    // The data buffers were freed first because the extra lists hold their addresses. The own list
    // is reset because its link leads into those lists, which are freed next.
    block->AddrList = QM_AddrList{};
    QM_InternalFree(block->pExtraAddrLists.get());
    block->pExtraAddrLists = nullptr;
    block->CoreFlags &= ~QM_COREFLAG_FREE_EXTRA_LISTS;
}

// The caller must have set DevHandle and obtained the image. The result arrives in ReturnStatus
// when `done` runs.
void QM_ReadRingInto(QM_CoreIoc* image, QM_IocCallback done) {
    image->Flags = QM_IOC_READ | QM_IOC_CONFIG_IO;
    image->SectorStart = QM_CONFIG_RING_START;
    image->SectorCount = QM_CONFIG_RING_SECTORS;
    image->ReturnStatus = QM_STS_SUCCESS;
    image->pCallback = done;
    QM_StartSimpleIO(image);
}

bool QM_ReadRingImage(QM_CoreIoc* image, uint32_t byteOffset, void* destination, uint32_t bytes) {
    // Tests the remaining space instead of a sum, which could wrap round: offset 512 with a length
    // of 0xFFFFFFFF is refused.
    if (byteOffset > kRingBytes || bytes > kRingBytes - byteOffset) return false;
    return QM_ExtractMemoryFromList(image->pAddrList, destination, byteOffset, bytes, image->AddrElement,
                                    image->AddrOffset) == 1;
}

// Entry 0 is the newest packet. The table needs room for `capacity` entries, as the walk stops
// there. The count is 0 when no valid packet lies at the given offset.
uint32_t QM_BuildConfigRingIndex(QM_CoreIoc* image, uint32_t newest, QM_ConfigIndex* index, uint32_t capacity) {
    uint32_t count = 0;
    WalkRing(image, newest, capacity, [&](const QM_ConfigIndex& entry) {
        index[count++] = entry;
        return true;
    });
    return count;
}

void QM_FindConfigPacketInfo(QM_CoreIoc* image, uint32_t newestSector, uint64_t generation, uint32_t* offset,
                             uint32_t* size) {
    *offset = 0;
    *size = 0;
    const uint64_t last = QM_LastCommittedGenerationNumber;
    // Only generations before the last committed one can be found; the current one itself leaves
    // offset and size at 0.
    if (generation == 0 || generation >= last || newestSector < QM_CONFIG_RING_START) return;
    // Each step back lowers the generation by at least one, which limits the walk. With 50
    // committed last and 47 wanted, four packets are enough: 50, 49, 48 and 47.
    const uint64_t steps = last - generation + 1;
    WalkRing(image, newestSector - QM_CONFIG_RING_START,
             steps < QM_RING_INDEX_CAPACITY ? static_cast<uint32_t>(steps) : QM_RING_INDEX_CAPACITY,
             [&](const QM_ConfigIndex& entry) {
                 if (entry.GenerationNumber != generation) return true;
                 *offset = entry.RingOffset;
                 *size = entry.PacketSize;
                 return false;
             });
}

// Expects the wanted request in pCommandData and a target list with SectorCount on the same block.
// If the request or the disk is missing, the block is resumed at once with nothing written.
void QM_ReadPreviousConfig(QM_CoreIoc* block) {
    QM_SaveCallerState(block);
    const auto* wanted = static_cast<const QM_PreviousConfigRequest*>(block->pCommandData.get());
    if (wanted == nullptr || QM_SearchCorePhysicalDevice(wanted->ReferenceDisk.DeviceHandle) == nullptr) {
        QM_ResumeCaller(block);
        return;
    }
    block->pCallback = PreviousGotBlock;
    QM_GetIocBlocking(block, &block->pGetReturnedIoc, 1);
}

void QM_ReadConfigRing(QM_CoreIoc* block) {
    QM_SaveCallerState(block);
    // The steps capture nothing; each finds what it needs through the block it is given.
    block->pCallback = [](QM_Ioc* b) {
        auto* caller = static_cast<QM_CoreIoc*>(b);
        QM_CoreIoc* y = caller->pGetReturnedIoc;
        y->pParentIoc = caller;
        y->DevHandle = caller->DevHandle;
        y->pCallback = [](QM_Ioc* yi) {
            auto* y = static_cast<QM_CoreIoc*>(yi);
            if (y->pExtraAddrLists == nullptr) {
                PreviousCopied(y);
                return;
            }
            QM_ReadRingInto(y, PreviousCopied);
        };
        QM_GetRingImage(y);
    };
    QM_GetIocBlocking(block, &block->pGetReturnedIoc, 1);
}

// ---- the management reads and writes -----------------------------------------------------------------

void QM_GetConfigInfo(QM_CoreIoc* block) { WithChild(block, ConfigInfoGotBlock); }
void QM_GetPreviousConfigInfo(QM_CoreIoc* block) { WithChild(block, EarlierGotBlock); }
void QM_GetConfigChange(QM_CoreIoc* block) { WithChild(block, ConfigChangeGotBlock); }
void QM_ConfigRead(QM_CoreIoc* block) { WithChild(block, ConfigReadGotBlock); }
void QM_AcceptConfigChange(QM_CoreIoc* block) { WithChild(block, AcceptGotBlock); }
// Takes the write lock before it reads the old packet and keeps it until the restored
// configuration is written, so no other holder of that lock can commit in between.
void QM_CommitPreviousConfigInfo(QM_CoreIoc* block) { WithChild(block, RestoreGotBlock); }
