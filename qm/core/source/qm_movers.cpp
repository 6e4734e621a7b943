// Scatter-list movers, copies and delays of the core.
#include "qm_movers.h"

#include "qm_cache.h"
#include "qm_heap.h"
#include "qm_init.h"
#include "qm_ioc.h"

namespace {

constexpr uint32_t kSectorBytes = 512;

// Points the block's command pointer at its own record and returns the record.
QM_MidCommands* OwnCommand(QM_CoreIoc* block) {
    // The record is part of the block, so it lives as long as the block does, but a new command
    // overwrites the one before it.
    block->pMiddleCommand = &block->MiddleCommand;
    return &block->MiddleCommand;
}

// Only the pointers to the lists are stored, so both lists must stay in place until the platform
// has done the move. Elements and offsets give the start position within each list.
void FillMove(QM_CoreIoc* block, QM_AddrList* pDstList, uint32_t DstElement, uint32_t DstOffset,
              QM_AddrList* pSrcList, uint32_t SrcElement, uint32_t SrcOffset,
              uint32_t SectorCount) {
    QM_MemMoveListCommand& c = OwnCommand(block)->QM_MemMoveList;
    c.pDstList = pDstList;
    c.DstElement = DstElement;
    c.DstOffset = DstOffset;
    c.pSrcList = pSrcList;
    c.SrcElement = SrcElement;
    c.SrcOffset = SrcOffset;
    c.SectorCount = SectorCount;
    QM_PrepareForExternalCall(block);
}

uint32_t Min(uint32_t a, uint32_t b) { return a < b ? a : b; }

// Wraps one flat buffer in a list with a single element, so the ordinary list move can copy
// between it and the start of the block's own list. Returns 0 when the block has no addresses or
// the buffer is null.
uint32_t MoveFlat(uint16_t MemoryId, void* pAddress, QM_CoreIoc* block, uint32_t bytes,
                  bool intoList) {
    if (block->AddrList.MemAddrCount == 0 || pAddress == nullptr) return 0;
    // Lives only for the call: the platform moves this memory id at once.
    QM_AddrList flat{};
    flat.MemAddrCount = 1;
    flat.MemoryId = MemoryId;
    flat.pAddr[0].PhysicalAddr = QM_PtrToU32(pAddress);
    flat.pAddr[0].Size = bytes;
    const uint32_t savedFlags = block->Flags;
    // The move runs with no flags set, and the caller's flags are put back afterwards.
    block->Flags = 0;
    // The move counts in whole sectors, so bytes should be a multiple of 512: 1300 bytes give 2
    // sectors, which is 1024 bytes.
    const uint32_t result =
        intoList ? QM_MemMoveList(block, &block->AddrList, 0, 0, &flat, 0, 0, bytes / kSectorBytes)
                 : QM_MemMoveList(block, &flat, 0, 0, &block->AddrList, 0, 0, bytes / kSectorBytes);
    block->Flags = savedFlags;
    return result;
}

// Writes zeros or the sector-number pattern over every used element of the block's lists,
// one 16 KB work buffer at a time.
uint32_t FillBuffers(QM_Ioc* block, bool pattern) {
    auto* work = static_cast<uint64_t*>(QM_InternalMalloc(QM_DATA_BUFFER_SIZE));
    if (work == nullptr) return 0;
    QM_Init* init = QM_pInitStruct;
    // Zeros are the same for every element, so the work buffer is cleared once, while the pattern
    // is rebuilt for each element.
    if (!pattern) init->pMidMemClear(QM_PtrToU32(work), QM_CpuMemoryId, QM_DATA_BUFFER_SIZE);
    uint64_t sector = block->SectorStart;
    QM_ForEachUsedElement(&block->AddrList, [&](QM_AddrList* list, uint32_t e) {
        const uint64_t address = list->pAddr[e].PhysicalAddr;
        const uint32_t bytes = Min(list->pAddr[e].Size, QM_DATA_BUFFER_SIZE);
        // This leaves only the current element out; the walk goes on and the sector number does
        // not advance.
        if (address == 0 || bytes == 0) return;
        if (pattern) {
            // A sector holds 64 words of 8 bytes, and each word carries its sector's number. From
            // sector 100 on, words 0 to 63 hold 100 and words 64 to 127 hold 101.
            constexpr uint32_t kWordsPerSector = kSectorBytes / sizeof(uint64_t);
            for (uint32_t w = 0; w < QM_DATA_BUFFER_SIZE / sizeof(uint64_t); w++)
                work[w] = sector + w / kWordsPerSector;
        }
        init->pMidMemCopy(address, QM_PtrToU32(work), list->MemoryId, QM_CpuMemoryId, bytes);
        // A partly filled sector counts as a whole one, so the next element starts with a fresh
        // number: 700 bytes advance it by 2, 4096 bytes by 8.
        sector += (bytes + kSectorBytes - 1) / kSectorBytes;
    });
    QM_InternalFree(work);
    return 1;
}

}  // namespace

uint32_t QM_MemMoveList(QM_CoreIoc* block, QM_AddrList* pDstList, uint32_t DstElement,
                        uint32_t DstOffset, QM_AddrList* pSrcList, uint32_t SrcElement,
                        uint32_t SrcOffset, uint32_t SectorCount) {
    FillMove(block, pDstList, DstElement, DstOffset, pSrcList, SrcElement, SrcOffset, SectorCount);
    return QM_pInitStruct->pMidMemMoveList(block);
}

namespace {

// Gives the head of a request's ordered list its turn: its move goes to the platform, or a
// chunk with nothing to move (no command out) continues as a move done at once would.
uint32_t TakeTurn(QM_Ioc* block) {
    if (!block->pMiddleCommand) {
        QM_DoCallback(block);
        return 1;
    }
    return QM_pInitStruct->pMidMemMoveList(block);
}

// Joins the block to its request's waiting list and issues every move whose turn has come.
uint32_t Order(QM_CoreIoc* block, QM_Ioc* request) {
    // Join the request's waiting list, ascending by chunk number.
    QM_Ioc* head = request->pNextOrderedIoc;
    // Only a lower number goes in front of the head. A block with the same number lines up behind
    // it.
    if (head == nullptr || head->PartialRequestNumber > block->PartialRequestNumber) {
        block->pNextOrderedIoc = head;
        request->pNextOrderedIoc = block;
    } else {
        QM_Ioc* after = head;
        // Steps past every block with a lower or equal number, so the list stays ascending.
        while (after->pNextOrderedIoc != nullptr &&
               after->pNextOrderedIoc->PartialRequestNumber <= block->PartialRequestNumber)
            after = after->pNextOrderedIoc;
        block->pNextOrderedIoc = after->pNextOrderedIoc;
        after->pNextOrderedIoc = block;
        return 0;  // a block behind the head cannot be next
    }

    uint32_t result = 0;
    // Releases a run of consecutive chunks. If the count is 3 and chunks 4 and 5 wait, the arrival
    // of 3 issues 3, 4 and 5 and leaves the count at 6. If 6 arrives while 5 is still missing,
    // nothing is issued.
    while ((head = request->pNextOrderedIoc) != nullptr &&
           head->PartialRequestNumber == request->NextOrderedCount) {
        // The last chunk stays on the list and the count is not advanced. The loop ends at once,
        // so the request is not read again after this move.
        if (head->Flags & QM_IOC_LAST_PARTIAL) {
            result = TakeTurn(head);
            break;
        }
        // Off the list before the move: a move done at once may bring the next chunk here.
        request->NextOrderedCount += 1;
        // The next block is read from the head before the head gets its turn, because its callback
        // may already run during the move.
        request->pNextOrderedIoc = head->pNextOrderedIoc;
        result = TakeTurn(head);
    }
    // This is the result of the last move issued, or 0 when the block has to wait.
    return result;
}

}  // namespace

uint32_t QM_MemMoveListOrdered(QM_CoreIoc* block, QM_AddrList* pDstList, uint32_t DstElement,
                               uint32_t DstOffset, QM_AddrList* pSrcList, uint32_t SrcElement,
                               uint32_t SrcOffset, uint32_t SectorCount) {
    QM_Ioc* request = block->pExternalIoc;
    // Order matters only for a block that serves an external request in external mode. Any other
    // move goes to the platform directly.
    if (QM_pInitStruct->UseExternalMode == 0 || request == nullptr)
        return QM_MemMoveList(block, pDstList, DstElement, DstOffset, pSrcList, SrcElement,
                              SrcOffset, SectorCount);
    // The command must be complete before the block joins the list, because the move may be issued
    // later, from the call that brings a missing earlier chunk.
    FillMove(block, pDstList, DstElement, DstOffset, pSrcList, SrcElement, SrcOffset, SectorCount);
    return Order(block, request);
}

// A chunk without data still has to take its place in the order. Left out, its number would never
// come up and every later chunk of the request would wait.
uint32_t QM_MemMoveListOrderedSkip(QM_CoreIoc* block) {
    QM_PrepareForExternalCall(block);
    block->pMiddleCommand = nullptr;  // nothing to move
    QM_Ioc* request = block->pExternalIoc;
    if (QM_pInitStruct->UseExternalMode == 0 || request == nullptr) return TakeTurn(block);
    return Order(block, request);
}

// The source array and the lists it points to are passed by pointer, not copied, so they must
// outlast the operation.
uint32_t QM_MemXorList(QM_CoreIoc* block, QM_AddrList* pDstList, uint32_t OffsetStart,
                       ptr32<QM_AddrList>* pSrcListArray, uint32_t SourceArrayCount,
                       uint32_t SectorCount, uint32_t Flags) {
    QM_MemXorListCommand& c = OwnCommand(block)->QM_MemXorList;
    c.pDstList = pDstList;
    c.OffsetStart = OffsetStart;
    c.pSrcListArray = pSrcListArray;
    c.SourceArrayCount = SourceArrayCount;
    c.SectorCount = SectorCount;
    c.Flags = Flags;
    QM_PrepareForExternalCall(block);
    return QM_pInitStruct->pMidMemXorList(block);
}

// Works like QM_MemXorList but has no destination: the lists in the array are compared with each
// other from the same start offset.
uint32_t QM_MemCompareList(QM_CoreIoc* block, uint32_t OffsetStart,
                           ptr32<QM_AddrList>* pMemListArray, uint32_t ArrayCount,
                           uint32_t SectorCount) {
    QM_MemCompareListCommand& c = OwnCommand(block)->QM_MemCompareList;
    c.OffsetStart = OffsetStart;
    c.pMemListArray = pMemListArray;
    c.ArrayCount = ArrayCount;
    c.SectorCount = SectorCount;
    QM_PrepareForExternalCall(block);
    return QM_pInitStruct->pMidMemCompareList(block);
}

// Hands the delay to the platform without looking at QM_StopDelay, which makes it the way to wait
// while ordinary delays are switched off.
uint32_t QM_DelayWhileStopped(QM_CoreIoc* block, uint32_t milliseconds) {
    OwnCommand(block)->milliseconds = milliseconds;
    QM_PrepareForExternalCall(block);
    return QM_pInitStruct->pMidDelay(block);
}

uint32_t QM_Delay(QM_CoreIoc* block, uint32_t milliseconds) {
    // While delays are stopped, the nonzero stop value goes back at once and no delay is started
    // for the block.
    if (QM_StopDelay != 0) return QM_StopDelay;
    return QM_DelayWhileStopped(block, milliseconds);
}

// Returns 1 when a delay was asked for and 0 when delays are stopped, so a caller that gets 0 has
// to go on by itself.
uint32_t QM_Delay1(QM_CoreIoc* block, uint32_t milliseconds) {
    if (QM_StopDelay != 0) return 0;
    QM_Delay(block, milliseconds);
    return 1;
}

// The flat buffer is the source here and the destination in QM_MoveDataFromIocAddrList; the limits
// of MoveFlat hold for both.
uint32_t QM_MoveDataToIocAddrList(uint16_t MemoryId, void* pAddress, QM_CoreIoc* block,
                                  uint32_t bytes) {
    return MoveFlat(MemoryId, pAddress, block, bytes, true);
}

uint32_t QM_MoveDataFromIocAddrList(uint16_t MemoryId, void* pAddress, QM_CoreIoc* block,
                                    uint32_t bytes) {
    return MoveFlat(MemoryId, pAddress, block, bytes, false);
}

uint32_t QM_CopyIocData(QM_Ioc* block, void* pBuffer, uint32_t bytes, uint16_t MemoryId) {
    // Zero bytes stands for the whole request: 8 sectors give 4096 bytes.
    if (bytes == 0) bytes = block->SectorCount * kSectorBytes;
    QM_AddrList* list = block->pAddrList;
    uint32_t e = block->AddrElement;
    uint32_t offset = block->AddrOffset;
    uint64_t dst = QM_PtrToU32(pBuffer);
    while (bytes > 0) {
        // The index has run past this list, so the copy goes on with the first element of the next
        // one. A chain that ends before all bytes are copied gives 0.
        if (e >= QM_ADDR_LIST_ELEMENTS) {
            list = list->pMoreAddr;
            e = 0;
        }
        if (list == nullptr) return 0;
        const QM_AddrElement& el = list->pAddr[e];
        // A missing address or an offset at or past the element's end stops the copy with 0.
        // Pieces copied before that stay in the buffer.
        if (el.PhysicalAddr == 0 || el.Size <= offset) return 0;
        const uint32_t n = Min(el.Size - offset, bytes);
        if (QM_pInitStruct->pMidMemCopy(dst, el.PhysicalAddr + offset, MemoryId, list->MemoryId, n) !=
            QM_STS_SUCCESS)
            return 0;
        dst += n;
        bytes -= n;
        e += 1;
        // The start offset applies to the first element only. For 4096 bytes from offset 1024 of a
        // 4096-byte element, 3072 come from it and 1024 from the start of the next.
        offset = 0;
    }
    return 1;
}

// Moves a position forward by a number of bytes and writes it back through the same three
// pointers. If the chain ends first, the list comes back null, which tells the caller that it was
// too short.
void QM_AdvanceScatterPosition(QM_AddrList** list, uint32_t* element, uint32_t* offset, uint64_t bytes) {
    QM_AddrList* l = *list;
    uint32_t e = *element;
    uint32_t o = *offset;
    while (bytes > 0 && l != nullptr) {
        if (e >= QM_ADDR_LIST_ELEMENTS) {
            l = l->pMoreAddr.get();
            e = 0;
            o = 0;
            continue;
        }
        const uint32_t size = l->pAddr[e].Size;
        // An offset past the element's end counts as nothing left, where a plain subtraction would
        // wrap.
        const uint32_t available = size > o ? size - o : 0;
        // An exact fit moves on to the next element. From offset 1024 in a 4096-byte element, 3072
        // bytes lead to the next element at offset 0, and 5000 bytes to offset 1928 there.
        if (bytes < available) {
            o += static_cast<uint32_t>(bytes);
            bytes = 0;
        } else {
            bytes -= available;
            e += 1;
            o = 0;
        }
    }
    // A position just behind the last element becomes the start of the next list if there is one.
    // At the end of the chain it stays one past the last element.
    if (l != nullptr && e >= QM_ADDR_LIST_ELEMENTS && l->pMoreAddr) {
        l = l->pMoreAddr.get();
        e = 0;
    }
    *list = l;
    *element = e;
    *offset = o;
}

uint32_t QM_ScatterHolds(QM_AddrList* list, uint32_t element, uint32_t offset, uint64_t bytes) {
    QM_AddrCursor at(list, element, offset);
    while (bytes > 0) {
        // Bytes are still wanted but the cursor finds no more memory, so the chain is too short. A
        // request for 0 bytes always fits.
        if (!at.Settle()) return 0;
        const uint64_t n = at.Span() < bytes ? at.Span() : bytes;
        at.Advance(static_cast<uint32_t>(n));
        bytes -= n;
    }
    return 1;
}

uint32_t QM_FindOffsetInAddressList(QM_AddrList* list, uint32_t ByteOffset, uint32_t StartElement,
                                    uint32_t StartOffset, QM_AddrListInfo* pInfo) {
    // The start must be a used element of the first list, and the start offset may at most equal
    // its size. This keeps the subtraction of skip below from wrapping.
    if (list == nullptr || StartElement >= list->MemAddrCount ||
        StartElement >= QM_ADDR_LIST_ELEMENTS || StartOffset > list->pAddr[StartElement].Size)
        return 0;
    // The sum is kept in 64 bits so that long chains cannot wrap it.
    uint64_t counted = 0;
    uint32_t skip = StartOffset;  // the first element counts without its start offset
    uint32_t e = StartElement;
    for (QM_AddrList* l = list; l != nullptr; l = l->pMoreAddr, e = 0) {
        const uint32_t used = Min(l->MemAddrCount, QM_ADDR_LIST_ELEMENTS);
        for (; e < used; e++) {
            const uint32_t available = l->pAddr[e].Size - skip;
            // An offset on a boundary belongs to the next element. With sizes 1024 and 2048, start
            // offset 512 and byte offset 600, the first element offers 512, so the result is the
            // second element at offset 88.
            if (counted + available > ByteOffset) {
                pInfo->pList = l;
                pInfo->Element = e;
                pInfo->Offset = skip + static_cast<uint32_t>(ByteOffset - counted);
                return 1;
            }
            counted += available;
            skip = 0;
        }
    }
    // The chain is shorter than the offset asked for; pInfo has not been written.
    return 0;
}

uint32_t QM_ExtractMemoryFromList(QM_AddrList* list, void* pBuffer, uint32_t StartByte,
                                  uint32_t bytes, uint32_t StartElement, uint32_t StartOffset) {
    uint32_t copied = 0;
    while (copied < bytes) {
        QM_AddrListInfo at;
        // Each piece is looked up again from the start position. A found offset lies inside its
        // element, so every round copies at least one byte and the loop ends.
        if (!QM_FindOffsetInAddressList(list, StartByte + copied, StartElement, StartOffset, &at))
            return 0;
        const QM_AddrElement& el = at.pList->pAddr[at.Element];
        const uint32_t n = Min(el.Size - at.Offset, bytes - copied);
        // A failed copy ends the call with 0, but the pieces before it are already in the buffer.
        if (QM_pInitStruct->pMidMemCopy(QM_PtrToU32(static_cast<uint8_t*>(pBuffer) + copied),
                                        el.PhysicalAddr + at.Offset, QM_CpuMemoryId,
                                        at.pList->MemoryId, n) != QM_STS_SUCCESS)
            return 0;
        copied += n;
    }
    return 1;
}

void QM_BuildAddressList(QM_CoreIoc* block, QM_AddrList* pLists, uint32_t ListCount,
                         uint32_t bytesToClear, uint32_t ElementCount) {
    // The extra lists are cleared first, even when no chain is built, and before the counts and
    // links are written, which the clearing would wipe out.
    QM_pInitStruct->pMidMemClear(QM_PtrToU32(pLists), QM_CpuMemoryId, bytesToClear);
    if (ElementCount == 0 || ListCount == 0) return;
    QM_AddrList* last = &block->AddrList;
    uint32_t left = ElementCount;
    // The block's own list is filled first and the extra lists take the rest. If a list holds N
    // elements, 2N+1 elements give N here, N in pLists[0] and 1 in pLists[1]. Addresses and sizes
    // are not set.
    last->MemAddrCount = static_cast<uint8_t>(Min(left, QM_ADDR_LIST_ELEMENTS));
    last->pMoreAddr = nullptr;
    left -= last->MemAddrCount;
    for (uint32_t i = 0; left > 0 && i < ListCount; i++) {
        QM_AddrList* next = &pLists[i];
        last->pMoreAddr = next;
        next->MemAddrCount = static_cast<uint8_t>(Min(left, QM_ADDR_LIST_ELEMENTS));
        next->pMoreAddr = nullptr;
        left -= next->MemAddrCount;
        last = next;
    }
}

// Both fills return 1 when done and 0 when there was no memory for the work buffer, in which case
// nothing was written.
uint32_t QM_ClearBufferData(QM_Ioc* block) { return FillBuffers(block, false); }

uint32_t QM_InitBufferData(QM_Ioc* block) { return FillBuffers(block, true); }

uint64_t QM_GetMinAddress(QM_AddrList* list) {
    uint64_t lowest = ~uint64_t{0};
    QM_ForEachUsedElement(list, [&](QM_AddrList* l, uint32_t e) {
        const uint64_t a = l->pAddr[e].PhysicalAddr;
        if (a < lowest) lowest = a;
    });
    // The start value is still there when no element was used, and the caller gets 0 instead. An
    // element with address 0 gives 0 as well.
    return lowest == ~uint64_t{0} ? 0 : lowest;
}

uint64_t QM_GetMaxAddress(QM_AddrList* list) {
    uint64_t highest = 0;
    QM_ForEachUsedElement(list, [&](QM_AddrList* l, uint32_t e) {
        // The end is one past the last byte: address 0x1000 with size 0x200 gives 0x1200.
        const uint64_t end = l->pAddr[e].PhysicalAddr + l->pAddr[e].Size;
        if (end > highest) highest = end;
    });
    return highest;
}

uint32_t QM_CheckAddressRange(QM_AddrList* list, uint64_t MinAddr, uint64_t MaxAddr) {
    uint32_t ok = 1;
    QM_ForEachUsedElement(list, [&](QM_AddrList* l, uint32_t e) {
        const uint64_t a = l->pAddr[e].PhysicalAddr;
        const uint32_t size = l->pAddr[e].Size;
        // After the first element out of range the others are skipped, so one call prints one
        // error at most. Elements without an address or size are not checked.
        if (ok == 0 || a == 0 || size == 0) return;
        if (a < MinAddr) {
            QM_pInitStruct->pPrintf("QM_CheckAddressRange: ERROR, MinAddr = 0x%x, check address - 0x%x\n",
                                    static_cast<uint32_t>(MinAddr), static_cast<uint32_t>(a));
            ok = 0;
        } else if (a + size > MaxAddr) {
            QM_pInitStruct->pPrintf("QM_CheckAddressRange: ERROR, MaxAddr = 0x%x, check address - 0x%x\n",
                                    static_cast<uint32_t>(MaxAddr), static_cast<uint32_t>(a + size));
            ok = 0;
        }
    });
    return ok;
}

void QM_CopyIocAddressList(QM_Ioc* source, QM_Ioc* destination) {
    QM_AddrList* from = source->pAddrList;
    QM_AddrList* to = destination->pAddrList;
    to->pExternalPrivate1 = from->pExternalPrivate1;
    to->pExternalPrivate2 = from->pExternalPrivate2;
    to->MemAddrCount = from->MemAddrCount;
    to->PoolId = from->PoolId;
    to->MemoryId = from->MemoryId;
    // Only the first list is copied. The lists behind it are shared by both blocks, so a change in
    // one shows in the other.
    to->pMoreAddr = from->pMoreAddr;
    // Elements before the source's start element are not copied and keep their old contents, which
    // is why the destination takes over the same start element below.
    for (uint32_t e = source->AddrElement; e < QM_ADDR_LIST_ELEMENTS; e++) to->pAddr[e] = from->pAddr[e];
    destination->AddrElement = source->AddrElement;
}

void QM_DumpIoc(QM_Ioc* block) {
    auto print = QM_pInitStruct->pPrintf.get();
    const uint32_t sector = static_cast<uint32_t>(block->SectorStart);
    print("DUMP IOC 0x%08x\n", QM_PtrToU32(block));
    print(" dev:%d blk:%d 0x%08x element:%d offset:%d 0x%08x size:%d 0x%08x\n",
          static_cast<uint32_t>(block->DevHandle.Internal), sector, sector, block->AddrElement,
          block->AddrOffset, block->AddrOffset, block->SectorCount, block->SectorCount);
    QM_AddrList* list = block->pAddrList;
    // Only the block's first list is printed, so further lists in the chain do not appear in the
    // dump.
    if (list == nullptr) return;
    print(" MemAddrCount:%d\n", static_cast<uint32_t>(list->MemAddrCount));
    for (uint32_t e = 0; e < Min(list->MemAddrCount, QM_ADDR_LIST_ELEMENTS); e++) {
        const uint64_t address = list->pAddr[e].PhysicalAddr;
        print("  [%d] 0x%Lx size:%d\n", e, address, list->pAddr[e].Size);
    }
}

void QM_DumpTag(const QM_CacheTag* tag) {
    auto print = QM_pInitStruct->pPrintf.get();
    print("DUMP TAG 0x%08x\n", QM_PtrToU32(tag));
    // The tag's address has been printed by now, and nothing below may read a null tag.
    if (tag == nullptr) {
        print(" null tag\n");
        return;
    }
    const uint64_t line = tag->MiniTag.Sector;
    const auto sector = static_cast<uint32_t>(line);
    print(" blk:%d 0x%08x hash_entry:%d\n", sector, sector, QM_CacheBucket(line));
    print("      Valid  Dirty    Address\n");
    for (uint32_t b = 0; b < QM_CACHE_BUFFERS_PER_LINE; b++) {
        const uint64_t valid = tag->ValidMask[b], dirty = tag->MiniTag.DirtyMask[b];
        // Each buffer covers 32 sectors, so the last column is the first sector of that buffer.
        print(" 0x%016Lx 0x%016Lx 0x%08x %9d\n", valid, dirty, tag->MiniTag.pBuffer[b], sector + 32 * b);
    }
    // The first and last word of every valid sector.
    for (uint32_t i = 0; i < QM_CACHE_LINE_SECTORS; i++) {
        // Sector 37 of the line is bit 5 of buffer 1, and its data starts 5 * 512 = 2560 bytes
        // into that buffer.
        const uint32_t b = i / 32, bit = 1u << (i % 32);
        // The data is read directly from memory below, so a sector without a valid bit or without
        // a buffer has to be skipped.
        if (!(tag->ValidMask[b] & bit) || tag->MiniTag.pBuffer[b] == 0) continue;
        const auto* words = reinterpret_cast<const uint32_t*>(static_cast<uintptr_t>(tag->MiniTag.pBuffer[b]) +
                                                              (i % 32) * kSectorBytes);
        print(" [%d] %9d d:%9d G:0x%08x 0x%08x\n", i, sector + i, (tag->MiniTag.DirtyMask[b] & bit) ? 1u : 0u, words[0],
              words[kSectorBytes / 4 - 1]);
    }
}

void QM_DumpMergeList() {
    auto print = QM_pInitStruct->pPrintf.get();
    uint32_t entries = 0;
    // The heading shows the total, so the destination chain is counted once before any row is
    // printed.
    for (const QM_AddrList* d = &QM_MergeListDst[0]; d != nullptr; d = d->pMoreAddr) entries += Min(d->MemAddrCount, QM_ADDR_LIST_ELEMENTS);
    print("MERGE LIST Size:%d\n", entries);
    print("               Dest       Source    DstSize SrcSize\n");
    const QM_AddrList* d = &QM_MergeListDst[0];
    const QM_AddrList* s = &QM_MergeListSrc[0];
    // Both chains are walked in step and the dump ends with the shorter one. The row count comes
    // from the destination list, and the source entry with the same index is printed beside it.
    for (; d != nullptr && s != nullptr; d = d->pMoreAddr, s = s->pMoreAddr) {
        for (uint32_t e = 0; e < Min(d->MemAddrCount, QM_ADDR_LIST_ELEMENTS); e++) {
            const uint64_t to = d->pAddr[e].PhysicalAddr, from = s->pAddr[e].PhysicalAddr;
            print(" %18Lx %10Lx %10d %7d\n", to, from, d->pAddr[e].Size, s->pAddr[e].Size);
        }
    }
}

void QM_DumpTouchedRegionMap() {}
void QM_PrintAddressList(QM_AddrList*) {}
void QM_PrintIocAddressList(QM_Ioc*) {}
