// Operations of the core on scatter lists: handing moves, exclusive-ors, compares and
// delays of a control block to the platform, the ordered move of one host request's
// chunks, copies between scatter lists and flat buffers, and the helpers that lay out,
// search and measure address-list chains.
#ifndef QM_MOVERS_H
#define QM_MOVERS_H

#include <cstdint>

#include "qm_types.h"

// 1 while the core handles a stop or restart: delays are not started then.
extern uint32_t QM_StopDelay;

// ---- a position in a scatter chain ----------------------------------------------------
// (list, element, byte offset).  After element 16 of a list comes element 0 of the list
// its pMoreAddr points at.  An offset beyond its element carries over into the following
// elements, and empty elements are stepped over, so every walker sees a plain byte stream.
struct QM_AddrCursor {
    QM_AddrList* pList;
    uint32_t Element;
    uint32_t Offset;

    QM_AddrCursor() = default;
    QM_AddrCursor(QM_AddrList* list, uint32_t element, uint32_t offset)
        : pList(list), Element(element), Offset(offset) {}

    // Moves onto an element with bytes left; false when the chain has ended.
    bool Settle() {
        while (pList != nullptr) {
            if (Element >= QM_ADDR_LIST_ELEMENTS) {
                pList = pList->pMoreAddr.get();
                Element -= QM_ADDR_LIST_ELEMENTS;
                continue;
            }
            const uint32_t size = pList->pAddr[Element].Size;
            if (Offset < size) return true;
            Offset -= size;
            Element += 1;
        }
        return false;
    }
    // Bytes left in the current element; call after a successful Settle.
    uint32_t Span() const { return pList->pAddr[Element].Size - Offset; }
    uint64_t Address() const { return pList->pAddr[Element].PhysicalAddr + Offset; }
    uint16_t MemoryId() const { return pList->MemoryId; }
    void Advance(uint32_t bytes) { Offset += bytes; }
};

// Calls fn(list, element) for every used element (MemAddrCount of each list) of a chain.
template <typename Fn>
void QM_ForEachUsedElement(QM_AddrList* list, Fn fn) {
    for (; list != nullptr; list = list->pMoreAddr.get()) {
        const uint32_t used = list->MemAddrCount < QM_ADDR_LIST_ELEMENTS ? list->MemAddrCount
                                                                         : QM_ADDR_LIST_ELEMENTS;
        for (uint32_t e = 0; e < used; e++) fn(list, e);
    }
}

// Result of an offset search.
struct QM_AddrListInfo {
    QM_AddrList* pList;
    uint32_t Element;
    uint32_t Offset;  // bytes from the start of the element
};

// ---- platform commands of a control block ---------------------------------------------
// Each fills the block's command record, parks its continuation and hands the block to the
// platform; the continuation runs through the ready queue when the platform is done.
uint32_t QM_MemMoveList(QM_CoreIoc* block, QM_AddrList* pDstList, uint32_t DstElement,
                        uint32_t DstOffset, QM_AddrList* pSrcList, uint32_t SrcElement,
                        uint32_t SrcOffset, uint32_t SectorCount);
// As QM_MemMoveList; in external mode the moves of one host request go to the platform in
// the order of its 128-sector chunks, whatever order their blocks arrive in.
uint32_t QM_MemMoveListOrdered(QM_CoreIoc* block, QM_AddrList* pDstList, uint32_t DstElement,
                               uint32_t DstOffset, QM_AddrList* pSrcList, uint32_t SrcElement,
                               uint32_t SrcOffset, uint32_t SectorCount);
// A chunk of an ordered request whose disk I/O failed: it takes its turn among the
// request's moves without moving data (so the chunks behind it go on), and its continuation
// then runs with the status it holds.
uint32_t QM_MemMoveListOrderedSkip(QM_CoreIoc* block);
// Flags: QM_XOR_SET_DESTINATION, QM_XOR_CHECK_ZERO.
uint32_t QM_MemXorList(QM_CoreIoc* block, QM_AddrList* pDstList, uint32_t OffsetStart,
                       ptr32<QM_AddrList>* pSrcListArray, uint32_t SourceArrayCount,
                       uint32_t SectorCount, uint32_t Flags);
uint32_t QM_MemCompareList(QM_CoreIoc* block, uint32_t OffsetStart,
                           ptr32<QM_AddrList>* pMemListArray, uint32_t ArrayCount,
                           uint32_t SectorCount);
// While QM_StopDelay is set: returns it and schedules nothing.  Else the platform's delay
// service's result.
uint32_t QM_Delay(QM_CoreIoc* block, uint32_t milliseconds);
// 1 when the delay was started, 0 when delays are stopped.
uint32_t QM_Delay1(QM_CoreIoc* block, uint32_t milliseconds);
// The platform's delay service even while delays are stopped: for a waiter that must not go on
// until they are allowed again.
uint32_t QM_DelayWhileStopped(QM_CoreIoc* block, uint32_t milliseconds);

// ---- flat buffers ----------------------------------------------------------------------
// Moves bytes / 512 sectors between a flat buffer and the block's embedded list.  The
// buffer's memory id must be one the platform moves at once.
uint32_t QM_MoveDataToIocAddrList(uint16_t MemoryId, void* pAddress, QM_CoreIoc* block,
                                  uint32_t bytes);
uint32_t QM_MoveDataFromIocAddrList(uint16_t MemoryId, void* pAddress, QM_CoreIoc* block,
                                    uint32_t bytes);
// Copies from the block's scatter position into a flat buffer (bytes 0: the block's
// sectors); 1 when done, 0 when an empty element stops it first.
uint32_t QM_CopyIocData(QM_Ioc* block, void* pBuffer, uint32_t bytes, uint16_t MemoryId);
// Copies bytes [StartByte, StartByte + bytes) of a chain, counted from the start position,
// into a flat buffer of processor memory; 1 when done, 0 when the range leaves the chain.
uint32_t QM_ExtractMemoryFromList(QM_AddrList* list, void* pBuffer, uint32_t StartByte,
                                  uint32_t bytes, uint32_t StartElement, uint32_t StartOffset);

// ---- chain layout and measures ---------------------------------------------------------
// Moves a scatter position (list, element, byte offset) on by `bytes`; past the end of a list it
// continues in the chained one.
void QM_AdvanceScatterPosition(QM_AddrList** list, uint32_t* element, uint32_t* offset, uint64_t bytes);
// 1 when the chain from a scatter position holds at least `bytes` bytes (element sizes, empty
// elements stepped over), else 0.
uint32_t QM_ScatterHolds(QM_AddrList* list, uint32_t element, uint32_t offset, uint64_t bytes);
// Position of a byte offset counted from a start position; 1 and the position when the
// chain's used elements reach it, else 0.
uint32_t QM_FindOffsetInAddressList(QM_AddrList* list, uint32_t ByteOffset, uint32_t StartElement,
                                    uint32_t StartOffset, QM_AddrListInfo* pInfo);
// Clears bytesToClear at pLists, then gives the block's embedded list up to 17 elements and
// chains the lists of pLists (at most ListCount) behind it for the rest.
void QM_BuildAddressList(QM_CoreIoc* block, QM_AddrList* pLists, uint32_t ListCount,
                         uint32_t bytesToClear, uint32_t ElementCount);
// Zeros / the sector-number test pattern over every buffer of the block's lists; 0 when no
// work buffer could be taken from the heap.
uint32_t QM_ClearBufferData(QM_Ioc* block);
uint32_t QM_InitBufferData(QM_Ioc* block);
uint64_t QM_GetMinAddress(QM_AddrList* list);
uint64_t QM_GetMaxAddress(QM_AddrList* list);
// 1 when every non-empty element lies in [MinAddr, MaxAddr); else prints the offender, 0.
uint32_t QM_CheckAddressRange(QM_AddrList* list, uint64_t MinAddr, uint64_t MaxAddr);
void QM_CopyIocAddressList(QM_Ioc* source, QM_Ioc* destination);

// ---- debug dumps -------------------------------------------------------------------------
void QM_DumpIoc(QM_Ioc* block);
// A cache tag: its line, each buffer's masks and address, the first and last word of every valid sector.
void QM_DumpTag(const QM_CacheTag* tag);
// The merge lists: one line per destination and source element.
void QM_DumpMergeList();
void QM_DumpTouchedRegionMap();
void QM_PrintAddressList(QM_AddrList* list);
void QM_PrintIocAddressList(QM_Ioc* block);

#endif
