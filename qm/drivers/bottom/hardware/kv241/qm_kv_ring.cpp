// Command rings, command entries and PRD tables of the KV chip family, the ZA0241's
// descriptor post, and programmed I/O through a port's task file.
#include <cstring>

#include "qm_hw_common.h"
#include "qm_hw_os.h"
#include "qm_kv.h"
#include "qm_kv_chip.h"
#include "qm_kv_io.h"

namespace {

// Lays out each port's command ring and command blocks in mapped memory, turns a request's scatter
// chain into PRD entries, posts DMA descriptors on the ring, and moves sectors by programmed I/O.
// QM_KV_InitMappedMemory has to run before the DMA paths. A long request keeps its cursor in
// request->lp: QM_KV_StartTransfer sets it, QM_KV_BuildCommandPrd reads it without moving it, and
// QM_KV_NextCommand advances it by lp.RequestSectorCount, which the caller fills in for each
// command. QM_StartPIO walks the scatter chain itself and hands each piece to a transfer function
// shaped like QM_HW_KV_StartPIO.
constexpr uint32_t kSectorBytes = 512;
constexpr uint32_t kSectorWords = 256;
constexpr uint32_t kPrdFormat1 = 1;
constexpr uint32_t kPrdFormat1Bytes = 8;
constexpr uint32_t kPrdWideBytes = 16;   // formats 2 and 3
constexpr uint32_t kCookieBytes = 8;
// The wide formats could count further, but BuildPrd cuts pieces to this size for them as well.
constexpr uint32_t kPrdMaxPiece = 65536;  // a format-1 count of 0 stands for this
constexpr uint16_t kPrdLast = 0x8000;
constexpr uint16_t kPrdHighMask = 0x7FFF;
constexpr uint32_t kWideCountMask = 0x3FFFFF;
constexpr uint32_t kRecordMemoryId = 4;    // discovery record offset of the memory id
constexpr uint32_t kPio48Limit = 65536;
// At most 128 sectors go in one 28-bit command, so the count fits the 8-bit count register without
// wrapping.
constexpr uint32_t kPio28Limit = 128;
constexpr uint32_t kPioBusySteps = 1000000;
// A status masked with this must equal DRDY alone: the drive is ready and not busy, faulted or
// waiting for data. ERR is not part of the test.
constexpr uint8_t kReadyMask = 0xE8;        // BSY, DRDY, DF, DRQ
constexpr uint8_t kDeviceLba = 0x40;

// memcpy makes these stores valid at any alignment. The bytes land in host order, and
// MarkLastPrdEntry reads them back low byte first, so the code relies on a little-endian host.
void Put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, sizeof v); }
void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }
void Put64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, sizeof v); }
// `to` must be a power of two. 0x1234 rounded to 0x400 gives 0x1400; a value already on a boundary
// stays as it is.
uint32_t RoundUp(uint32_t v, uint32_t to) { return (v + to - 1) & ~(to - 1); }

uint16_t DiscoveryMemoryId(const QM_KV_AdapterHandle* h) {
    const uint8_t* p = QM_KV_DiscoveryField(h, kRecordMemoryId);
    // The id is stored low byte first: bytes 0x34, 0x12 give 0x1234.
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// Maps `bytes` at `address` for the device; the bus address, or 0 when the range does not
// come back contiguous.
uint64_t MapBlock(void* osAdapter, uint32_t address, uint32_t bytes, uint16_t memoryId) {
    // Starting from 0 makes a call that leaves the length untouched count as a failed mapping. The
    // cookie is dropped, because these blocks are mapped once and nothing here unmaps them.
    uint32_t length = 0;
    uint64_t cookie = 0;
    const uint64_t bus = QM_HW_OS_GetPhysicalAddress(osAdapter, nullptr, address, &length, &cookie, bytes, memoryId);
    return length < bytes ? 0 : bus;
}

// Where a PRD walk writes: a table of the given format with (optionally) a cookie per entry.
struct PrdTable {
    uint8_t* entries;
    uint8_t* cookies;  // null: no cookies kept
    uint32_t format;
    // BuildPrd checks this bound before each write; PutPrdEntry does no check of its own.
    uint32_t maxEntries;
};

void PutPrdEntry(const PrdTable& t, uint32_t index, uint64_t bus, uint32_t bytes, bool last) {
    if (t.format == kPrdFormat1) {
        uint8_t* e = t.entries + index * kPrdFormat1Bytes;
        Put32(e, static_cast<uint32_t>(bus));
        Put16(e + 4, static_cast<uint16_t>(bytes));  // 65536 is stored as 0
        // The top bit of this word is the end mark, so the mask keeps address bits from setting it
        // by accident. That leaves 15 bits for the high part, enough for bus addresses below 2^47.
        Put16(e + 6, static_cast<uint16_t>(((bus >> 32) & kPrdHighMask) | (last ? kPrdLast : 0)));
    } else {
        uint8_t* e = t.entries + index * kPrdWideBytes;
        Put32(e, static_cast<uint32_t>(bus));
        Put32(e + 4, static_cast<uint32_t>(bus >> 32));
        Put32(e + 8, 0);
        // Bit 0 is forced on in the wide count: 512 bytes are stored as 513 and 65536 as 65537,
        // both well inside the 22-bit mask.
        Put32(e + 12, (bytes | 1) & kWideCountMask);
    }
}

// Marks an entry written earlier as the table's last (format 1 only: the wide formats
// carry no such bit).
void MarkLastPrdEntry(const PrdTable& t, uint32_t index) {
    if (t.format != kPrdFormat1) return;
    uint8_t* high = t.entries + index * kPrdFormat1Bytes + 6;
    // The word is read back and merged so that the address bits beside the mark survive: 0x0012
    // becomes 0x8012.
    Put16(high, static_cast<uint16_t>((high[0] | high[1] << 8) | kPrdLast));
}

// A position in a scatter chain: list, element, byte offset inside the element.
struct ScatterAt {
    QM_AddrList* list;
    uint32_t element;
    uint32_t offset;
};

// Steps over to the next list of the chain once the element index has run past a list;
// false when the chain has ended.
bool Settle(ScatterAt& at) {
    // The byte offset is left alone here; the walks that step past an element clear it themselves.
    while (at.list != nullptr && at.element >= QM_ADDR_LIST_ELEMENTS) {
        at.list = at.list->pMoreAddr;
        at.element = 0;
    }
    return at.list != nullptr;
}

ScatterAt TransferStart(const QM_Ioc* request) {
    // The cursor comes back by value, so a walk moves its own copy and QM_KV_BuildCommandPrd can
    // start twice from the same place.
    return ScatterAt{request->lp.pAddrList, request->lp.AddrElement, request->lp.AddrOffset};
}

struct PrdResult {
    // Also counts what was described before a failure, in step with *count.
    uint64_t bytes;  // described
    bool failed;     // a bad element, a failed mapping or a chain too short
};

// Describes up to `wanted` bytes of the request's memory from `at` as PRD entries, the
// last of them marked; stops early (not failed) when the table is full.  *count gets the
// entries written.
PrdResult BuildPrd(void* osAdapter, QM_Ioc* request, const PrdTable& t, ScatterAt at, uint64_t wanted,
                   uint16_t* count) {
    *count = 0;
    uint64_t done = 0;
    // With nothing wanted the loop is skipped, and the result is a success with zero entries.
    while (done < wanted) {
        if (!Settle(at)) return {done, true};
        const QM_AddrElement& el = at.list->pAddr[at.element];
        const uint32_t size = el.Size;
        const uint64_t start = el.PhysicalAddr;
        // An empty or null element is an error, not something to step over. The offset test
        // matters for the first element, since later ones start at offset 0.
        if (size == 0 || start == 0 || at.offset >= size) {
            QM_HW_OS_LevelDebugPrintf(2, "%s: bad scatter element %d (address 0x%x size %d)\n", __func__, at.element,
                                      static_cast<uint32_t>(start), size);
            return {done, true};
        }
        uint64_t address = start + at.offset;
        uint32_t rest = size - at.offset;
        while (rest > 0 && done < wanted) {
            // The room check comes before the mapping call, so no mapping is made that has no
            // entry to record it. Callers recognise a full table by bytes < wanted with failed
            // unset.
            if (*count >= t.maxEntries) return {done, false};
            uint32_t length = 0;
            uint64_t cookie = 0;
            // Each pass maps from the current address to the end of the element and uses the
            // contiguous run it gets back. A contiguous 100000-byte element takes two passes: a
            // piece of 65536 bytes, then one of 34464.
            const uint64_t bus = QM_HW_OS_GetPhysicalAddress(osAdapter, request, address, &length, &cookie, rest,
                                                             at.list->MemoryId);
            if (bus == 0 || length == 0) return {done, true};
            // A piece never exceeds what one entry can count, so no count wraps.
            uint32_t piece = length < rest ? length : rest;
            if (piece > wanted - done) piece = static_cast<uint32_t>(wanted - done);
            if (piece > kPrdMaxPiece) piece = kPrdMaxPiece;
            // A cookie shares the index of its entry, which keeps the two arrays parallel.
            if (t.cookies != nullptr) Put64(t.cookies + *count * kCookieBytes, cookie);
            // The total is raised before the entry is written, so that `done == wanted` is already
            // true for the closing piece and it gets the end mark.
            done += piece;
            PutPrdEntry(t, *count, bus, piece, done == wanted);
            ++*count;
            address += piece;
            rest -= piece;
        }
        at.element++;
        at.offset = 0;
    }
    return {done, false};
}

PrdTable EntryTable(_QM_COMMAND_QUEUE_* entry, uint32_t maxEntries) {
    // The format decides how many entries fit. The caller's limit is cut to that capacity because
    // the cookies start right behind the table in the same block, and a longer table would
    // overwrite them.
    const uint32_t entryBytes = entry->PrdFormat == kPrdFormat1 ? kPrdFormat1Bytes : kPrdWideBytes;
    const uint32_t capacity = QM_KV_PRD_TABLE_BYTES / entryBytes;
    return PrdTable{entry->pPrdTable, entry->pCookies, entry->PrdFormat, maxEntries < capacity ? maxEntries : capacity};
}

}  // namespace

// ---- ring and command-entry set-up --------------------------------------------------------------

uint32_t QM_KV_InitMappedMemory(QM_KV_AdapterHandle* h) {
    // A second call must not lay the memory out again: that would wipe rings and refill free
    // stacks that may be in use.
    if (h->MappedMemoryReady) return 1;
    // The ready flag stays clear here, so the call can be repeated once the memory exists.
    if (!h->pMappableMemory) return 0;
    void* os = QM_KV_OsAdapter(h);
    const uint16_t memoryId = DiscoveryMemoryId(h);
    const uint32_t start = h->pMappableMemory.raw();
    const uint32_t end = start + QM_KV_MAPPABLE_BYTES;

    // The rings come first. Only the first needs rounding, as each step is exactly one ring and
    // keeps the alignment.
    uint32_t next = RoundUp(start, QM_KV_RING_BYTES);
    for (uint32_t port = 0; port < QM_KV_MAX_PORTS; port++, next += QM_KV_RING_BYTES) {
        QM_KV_Port& p = h->Ports[port];
        p.pRing = QM_U32ToPtr<uint8_t>(next);
        std::memset(p.pRing, 0, QM_KV_RING_BYTES);
        const uint64_t bus = MapBlock(os, next, QM_KV_RING_BYTES, memoryId);
        p.RingBusLow = static_cast<uint32_t>(bus);
        p.RingBusHigh = static_cast<uint32_t>(bus >> 32);
        // A ring that will not map costs just its own port. Its bus address stays 0, and the loop
        // goes on with the other ports.
        if (bus == 0) h->PortState[port] = QM_DEVICE_DISABLE;
    }

    // The command blocks of a port follow its predecessor's: 32 KB on, or further when the
    // predecessor had to step over blocks that would not map.
    uint32_t portStart = next;
    for (uint32_t port = 0; port < QM_KV_MAX_PORTS; port++) {
        QM_KV_CommandArea& area = h->Commands[port];
        uint32_t block = portStart;
        area.FreeCount = 0;
        for (uint32_t j = 0; j < QM_KV_COMMAND_ENTRIES; j++) {
            _QM_COMMAND_QUEUE_& e = area.Entries[j];
            std::memset(&e, 0, sizeof e);
            // This raw marker stands for "no request" and must not be followed as a pointer.
            e.pIoc = ptr32<QM_Ioc>::FromRaw(QM_KV_FREE_ENTRY_MARKER);
            e.Index = j;
            e.PrdFormat = kPrdFormat1;
            uint64_t bus = 0;
            // Tries aligned blocks in turn until one maps, and blocks that fail are given up for
            // good. Once the end is reached, `block` stays there, so the remaining entries and the
            // later ports find no room either.
            for (block = RoundUp(block, QM_KV_COMMAND_BLOCK_BYTES); block + QM_KV_COMMAND_BLOCK_BYTES <= end;
                 block += QM_KV_COMMAND_BLOCK_BYTES) {
                bus = MapBlock(os, block, QM_KV_COMMAND_BLOCK_BYTES, memoryId);
                if (bus != 0) break;
            }
            // Such an entry keeps null table pointers and is not pushed on the free stack, so
            // FreeCount comes out lower.
            if (bus == 0) continue;  // no room left: the entry stays unused
            e.pPrdTable = QM_U32ToPtr<uint8_t>(block);
            e.pCookies = QM_U32ToPtr<uint8_t>(block + QM_KV_PRD_TABLE_BYTES);
            // Clears the PRD table and the cookies behind it in one go.
            std::memset(e.pPrdTable, 0, QM_KV_COMMAND_BLOCK_BYTES);
            e.PrdBusLow = static_cast<uint32_t>(bus);
            e.PrdBusHigh = static_cast<uint32_t>(bus >> 32);
            block += QM_KV_COMMAND_BLOCK_BYTES;
            // Entry 0 stays in reserve: stack position p holds entry p + 1, so entries 31
            // down to 1 are handed out.
            if (j > 0) area.FreeStack[area.FreeCount++] = &e;
        }
        portStart += QM_KV_PORT_BLOCKS_BYTES;
        if (portStart < block) portStart = block;
    }
    // Set even when some ports or entries got no memory: a return of 1 means the layout is done,
    // not that every port can be used.
    h->MappedMemoryReady = 1;
    return 1;
}

// ---- PRD tables -------------------------------------------------------------------------------------

uint32_t QM_BuildPRDTable(void* osAdapter, QM_Ioc* request, _QM_COMMAND_QUEUE_* entry, uint32_t maxEntries) {
    // The count is widened before multiplying, since 8388608 sectors of 512 bytes already overflow
    // 32 bits. This builder is all or nothing and starts from the request's own scatter position,
    // not from the lp cursor.
    const uint64_t wanted = static_cast<uint64_t>(request->SectorCount) * kSectorBytes;
    uint16_t count = 0;
    const PrdResult r =
        BuildPrd(osAdapter, request, EntryTable(entry, maxEntries),
                 ScatterAt{request->pAddrList, request->AddrElement, request->AddrOffset}, wanted, &count);
    // Stored on failure too, because the entries written so far hold mappings.
    entry->PrdCount = count;
    // A full table is not flagged as failed by BuildPrd, so the byte total has to be compared as
    // well.
    return !r.failed && r.bytes == wanted ? 1 : 0;
}

// Fills a bare format-1 table with no command entry behind it. No cookies are kept, the entry
// count is dropped, and maxEntries is not cut to a capacity, so it must fit the caller's table.
uint32_t QM_BuildSasPRDTable(void* osAdapter, QM_Ioc* request, uint8_t* table, uint32_t maxEntries) {
    const uint64_t wanted = static_cast<uint64_t>(request->SectorCount) * kSectorBytes;
    uint16_t count = 0;
    const PrdResult r = BuildPrd(osAdapter, request, PrdTable{table, nullptr, kPrdFormat1, maxEntries},
                                 ScatterAt{request->pAddrList, request->AddrElement, request->AddrOffset}, wanted,
                                 &count);
    return !r.failed && r.bytes == wanted ? 1 : 0;
}

// ---- requests longer than one command ---------------------------------------------------------------

void QM_KV_StartTransfer(QM_Ioc* request) {
    QM_LowerPrivate& lp = request->lp;
    lp.pAddrList = request->pAddrList;
    lp.AddrElement = request->AddrElement;
    lp.AddrOffset = request->AddrOffset;
    lp.SectorStart = request->SectorStart;
    lp.TotalSectorCountLeft = request->SectorCount;
    // Zero means no command has been built yet. It must hold the command's sector count before
    // QM_KV_NextCommand is called, which takes 0 as the end of the request.
    lp.RequestSectorCount = 0;
    lp.RequestNumber = 0;
}

// Describes as much of the next command as the table can hold and returns the sectors covered, or
// 0 on failure. The result may be less than maxSectors, and the caller must go by it. maxSectors
// is not checked against lp.TotalSectorCountLeft, so asking for more than is left would run past
// the request.
uint32_t QM_KV_BuildCommandPrd(void* osAdapter, QM_Ioc* request, _QM_COMMAND_QUEUE_* entry, uint32_t maxSectors) {
    const PrdTable table = EntryTable(entry, QM_KV_PRD_MAX_ENTRIES);
    uint16_t count = 0;
    PrdResult r = BuildPrd(osAdapter, request, table, TransferStart(request),
                           static_cast<uint64_t>(maxSectors) * kSectorBytes, &count);
    entry->PrdCount = count;
    if (r.failed || r.bytes == 0) return 0;
    if (r.bytes % kSectorBytes == 0) {
        // Cut where the table filled up: its last entry ends this command.
        if (r.bytes < static_cast<uint64_t>(maxSectors) * kSectorBytes) MarkLastPrdEntry(table, count - 1u);
    } else {
        // The table filled up inside a sector: describe the whole sectors again, alone.
        QM_HW_CMN_UnmapPhysicalAddress(osAdapter, request, entry, count);
        // If the table filled at 10000 bytes, 272 of them lie in an unfinished sector. The second
        // walk then covers 9728 bytes, and the method returns 19 sectors.
        const uint64_t whole = r.bytes - r.bytes % kSectorBytes;
        if (whole == 0) return 0;
        r = BuildPrd(osAdapter, request, table, TransferStart(request), whole, &count);
        entry->PrdCount = count;
        // The second walk maps the memory afresh, so its total is checked again instead of being
        // taken for granted.
        if (r.failed || r.bytes != whole) return 0;
    }
    return static_cast<uint32_t>(r.bytes / kSectorBytes);
}

bool QM_KV_NextCommand(QM_Ioc* request) {
    QM_LowerPrivate& lp = request->lp;
    const uint32_t done = lp.RequestSectorCount;
    // A command of zero sectors ends the request too; otherwise the same range would come up again
    // without end.
    if (done == 0 || done >= lp.TotalSectorCountLeft) {
        lp.TotalSectorCountLeft = 0;
        return false;
    }
    ScatterAt at = TransferStart(request);
    // Moves the cursor over the bytes just done. With elements of 4096 and 8192 bytes and 12
    // sectors done, 6144 bytes are skipped: the whole first element, then 2048 bytes into the
    // second.
    for (uint64_t skip = static_cast<uint64_t>(done) * kSectorBytes; skip > 0 && Settle(at);) {
        const uint32_t rest = at.list->pAddr[at.element].Size - at.offset;
        if (skip < rest) {
            at.offset += static_cast<uint32_t>(skip);
            break;
        }
        skip -= rest;
        at.element++;
        at.offset = 0;
    }
    // If the skip ended on a list's last element, the index now points past it, and this moves on
    // to the next list. Should the chain have ended, a null list is stored and the next BuildPrd
    // fails on it.
    Settle(at);
    lp.pAddrList = at.list;
    lp.AddrElement = at.element;
    lp.AddrOffset = at.offset;
    lp.SectorStart += done;
    lp.TotalSectorCountLeft -= done;
    lp.RequestSectorCount = 0;
    lp.RequestNumber++;
    return true;
}

// ---- ring descriptors -----------------------------------------------------------------------------

void QM_KV_PutDescriptorLba(uint8_t* d, uint64_t sector, bool lba48) {
    uint8_t* lba = d + QM_KV_DESC_LBA;
    // The address goes in low byte first. For sector 0x12345678 these bytes are 0x78, 0x56, 0x34;
    // the fourth is 0x12 with 48-bit addressing and 0x02 without.
    for (uint32_t i = 0; i < 3; i++) lba[i] = static_cast<uint8_t>(sector >> (8 * i));
    if (lba48) {
        for (uint32_t i = 3; i < 6; i++) lba[i] = static_cast<uint8_t>(sector >> (8 * i));
    } else {
        // A 28-bit address has just four bits left for this byte, and the last two are cleared so
        // that nothing stale remains in the slot.
        lba[3] = static_cast<uint8_t>((sector >> 24) & 0x0F);
        lba[4] = lba[5] = 0;
    }
}

// Fills the slot at ActualQPI and passes it to the chip. The entry's PRD table must be complete
// beforehand. A return of 0 means nothing was posted and the entry is unchanged.
uint32_t QM_HW_KV241_StartDMAIO(QM_KV_AdapterHandle* h, _QM_COMMAND_QUEUE_* entry, uint32_t port, uint32_t direction,
                                uint64_t sector, uint16_t count) {
    QM_KV_Port& p = h->Ports[port];
    // A port whose ring never mapped is not ready, whatever its state says.
    if (h->PortState[port] != QM_DEVICE_READY || !QM_KV_RingMapped(h, port)) return 0;
    // One slot stays empty, so that equal indices cannot mean a full ring. In a ring of 32 slots,
    // ActualQPI 31 with StartedQPI 0 gives (31 + 1) % 32 = 0, which counts as full.
    if ((p.ActualQPI + 1) % QM_KV_RING_SLOTS == p.StartedQPI) return 0;
    QM_HWNullPrintf("QM_HW_KV241_StartDMAIO() IoType:0x%02x blk:0x%08x size:0x%08x\n", direction,
                    static_cast<uint32_t>(sector), count);
    const bool read = direction == QM_IOC_READ;
    const bool lba48 = (h->PortRecords[port].IoFlags & QM_KV_IO_48BIT) != 0;
    uint8_t* d = QM_KV_RingSlot(h, port, p.ActualQPI);
    d[QM_KV_DESC_TYPE] = 0;
    d[QM_KV_DESC_CONTROL] = read ? (QM_KV_DESC_CTL_VALID | QM_KV_DESC_CTL_TO_HOST) : QM_KV_DESC_CTL_VALID;
    Put32(d + QM_KV_DESC_TAG0, entry->Index);
    Put32(d + QM_KV_DESC_PRD_LOW, entry->PrdBusLow);
    Put16(d + QM_KV_DESC_PRD_HIGH, static_cast<uint16_t>(entry->PrdBusHigh));
    Put16(d + QM_KV_DESC_PRD_COUNT, 0);
    d[QM_KV_DESC_ATA_COMMAND] = read ? (lba48 ? QM_ATA_CMD_READ_DMA_EXT : QM_ATA_CMD_READ_DMA)
                                     : (lba48 ? QM_ATA_CMD_WRITE_DMA_EXT : QM_ATA_CMD_WRITE_DMA);
    // Sector bits 24 to 27 go in here in both addressing modes: sector 0x0A000000 gives 0x4A.
    d[QM_KV_DESC_DEVICE_HEAD] = static_cast<uint8_t>(kDeviceLba | ((sector >> 24) & 0x0F));
    QM_KV_PutDescriptorLba(d, sector, lba48);
    Put16(d + QM_KV_DESC_SECTOR_COUNT, count);
    p.ActualQPI = (p.ActualQPI + 1) % QM_KV_RING_SLOTS;
    // This write tells the chip about the new slot, so it has to come after every descriptor field
    // is in place.
    QM_KV_Write32(h, port, QM_KV_REG_QPI, p.ActualQPI);
    return 1;
}

// ---- programmed I/O -------------------------------------------------------------------------------

uint32_t QM_StartPIO(void* /*osAdapter*/, QM_Ioc* request, QM_KV_AdapterHandle* h, uint32_t port,
                     QM_KV_TransferFn* transfer) {
    const uint64_t total = static_cast<uint64_t>(request->SectorCount) * kSectorBytes;
    uint64_t moved = 0;
    uint64_t sector = request->SectorStart;
    const uint32_t direction = request->Flags & 3;
    QM_AddrList* list = request->pAddrList;
    uint32_t element = request->AddrElement;
    uint32_t skip = request->AddrOffset;
    while (moved < total) {
        // The same step to the next list as in Settle; `continue` tests the new list before it is
        // used.
        if (list != nullptr && element >= QM_ADDR_LIST_ELEMENTS) {
            list = list->pMoreAddr;
            element = 0;
            continue;
        }
        if (list == nullptr) return 0;
        const QM_AddrElement& el = list->pAddr[element];
        const uint64_t start = el.PhysicalAddr;
        if (el.Size == 0 || start == 0 || skip >= el.Size) return 0;
        uint64_t piece = el.Size - skip;
        if (piece > total - moved) piece = total - moved;
        // The task file moves whole sectors: a piece that ends inside one cannot be done.
        if (piece % kSectorBytes != 0) return 0;
        // The CPU copies the data itself here, so the element's address serves directly as a
        // 32-bit pointer and is not mapped for the device.
        auto* buffer = QM_U32ToPtr<uint8_t>(static_cast<uint32_t>(start + skip));
        skip = 0;
        uint32_t sectors = static_cast<uint32_t>(piece / kSectorBytes);
        // The transfer function may take less than it is offered. 300 sectors on a 28-bit drive go
        // as 128, 128 and 44.
        while (sectors > 0) {
            uint32_t done = 0;
            if (!transfer(h, port, direction, buffer, static_cast<uint32_t>(sector), static_cast<uint32_t>(sector >> 32),
                          sectors, &done) ||
                done == 0 || done > sectors)
                return 0;
            sector += done;
            buffer += done * kSectorBytes;
            moved += static_cast<uint64_t>(done) * kSectorBytes;
            sectors -= done;
        }
        element++;
    }
    return 1;
}

namespace {

// Waits while any of `mask` shows in the register's status as the PIO path does: 5 us, then
// 1 us steps.  Returns the last status read.
uint8_t WaitPioClear(QM_KV_AdapterHandle* h, uint32_t port, uint32_t reg, uint8_t mask, uint8_t status) {
    // The caller passes in a status it has already read, so a clear one costs no delay. When the
    // steps run out, the returned status still shows the bits, and the caller must test it.
    if ((status & mask) == 0) return status;
    QM_KV_Delay(5);
    status = QM_KV_Read8(h, port, reg);
    for (uint32_t i = 0; (status & mask) && i < kPioBusySteps; i++) {
        QM_KV_Delay(1);
        status = QM_KV_Read8(h, port, reg);
    }
    return status;
}

// Moves 256 words through the data register without looking at the status, so DRQ must be up
// before the call. memcpy allows a buffer at an odd address.
void MoveSector(QM_KV_AdapterHandle* h, uint32_t port, bool read, uint8_t* buffer) {
    for (uint32_t w = 0; w < kSectorWords; w++) {
        uint16_t word = 0;
        if (read) {
            word = QM_KV_Read16(h, port, QM_KV_REG_DATA);
            std::memcpy(buffer + 2 * w, &word, sizeof word);
        } else {
            std::memcpy(&word, buffer + 2 * w, sizeof word);
            QM_KV_Write16(h, port, QM_KV_REG_DATA, word);
        }
    }
}

}  // namespace

// Issues one polled read or write command: checks the drive, loads the task file, then moves the
// data sector by sector. *done stays 0 on every failure, even when some sectors were already
// transferred.
uint32_t QM_HW_KV_StartPIO(QM_KV_AdapterHandle* h, uint32_t port, uint32_t direction, void* buffer,
                           uint32_t sectorLow, uint32_t sectorHigh, uint32_t count, uint32_t* done) {
    *done = 0;
    const uint32_t state = h->PortState[port];
    // A paused port is accepted here, while QM_HW_KV241_StartDMAIO insists on a ready one.
    if (state != QM_DEVICE_READY && state != QM_DEVICE_PAUSED) {
        QM_HWNullPrintf("%s: Port %d - CANNOT ISSUE COMMAND (DeviceStatus %d)\n", __func__, port, state);
        return 0;
    }
    // A count of 0 is refused because the drive would read it as the largest count, not as
    // nothing.
    if ((direction != QM_IOC_READ && direction != QM_IOC_WRITE) || count == 0) {
        QM_HWNullPrintf("%s: Port %d - INVALID COMMAND, IoType = %d\n", __func__, port, direction);
        return 0;
    }
    const bool read = direction == QM_IOC_READ;
    const bool lba48 = (h->PortRecords[port].IoFlags & QM_KV_IO_48BIT) != 0;
    const uint32_t limit = lba48 ? kPio48Limit : kPio28Limit;
    if (count > limit) count = limit;  // the caller goes on with the rest
    const uint64_t sector = static_cast<uint64_t>(sectorHigh) << 32 | sectorLow;

    QM_KV_Write8(h, port, QM_KV_REG_DEVICE, 0);
    // Completion is polled, so the drive's interrupt is masked before the command goes out.
    QM_KV_Write8(h, port, QM_KV_REG_DEV_CONTROL, QM_KV_DEVCTL_NIEN);
    // Reading the status register clears a pending drive interrupt; reading the alternate status,
    // as below, does not.
    QM_KV_Read8(h, port, QM_KV_REG_STATUS);
    QM_KV_Delay(25);
    uint8_t status = QM_KV_AltStatus(h, port);
    if ((status & kReadyMask) != QM_ATA_STS_DRDY) {
        QM_HWNullPrintf("%s: Port %d - DRIVE NOT READY - IoType 0x%x, Status Reg = 0x%x\n", __func__, port, direction,
                        status);
        return 0;
    }

    QM_KV_Read8(h, port, QM_KV_REG_STATUS);
    QM_KV_Write8(h, port, QM_KV_REG_FEATURES, 0);
    uint8_t command;
    if (lba48) {
        QM_KV_Write8(h, port, QM_KV_REG_DEVICE, kDeviceLba);
        // Each 16-bit write carries two bytes for one register, the earlier one in the upper half.
        // Sector 0x0123456789AB gives 0x45AB, 0x2389 and 0x0167 for low, mid and high.
        auto pair = [&](uint32_t earlier, uint32_t later) {
            return static_cast<uint16_t>(((sector >> earlier) & 0xFF) << 8 | ((sector >> later) & 0xFF));
        };
        QM_KV_Write16(h, port, QM_KV_REG_COUNT, static_cast<uint16_t>(count));  // 65536 goes as 0
        QM_KV_Write16(h, port, QM_KV_REG_LBA_LOW, pair(24, 0));
        QM_KV_Write16(h, port, QM_KV_REG_LBA_MID, pair(32, 8));
        QM_KV_Write16(h, port, QM_KV_REG_LBA_HIGH, pair(40, 16));
        command = read ? QM_ATA_CMD_READ_SECTORS_EXT : QM_ATA_CMD_WRITE_SECTORS_EXT;
    } else {
        QM_KV_Write8(h, port, QM_KV_REG_DEVICE, static_cast<uint8_t>(kDeviceLba | ((sector >> 24) & 0x0F)));
        QM_KV_Write8(h, port, QM_KV_REG_COUNT, static_cast<uint8_t>(count));
        QM_KV_Write8(h, port, QM_KV_REG_LBA_LOW, static_cast<uint8_t>(sector));
        QM_KV_Write8(h, port, QM_KV_REG_LBA_MID, static_cast<uint8_t>(sector >> 8));
        QM_KV_Write8(h, port, QM_KV_REG_LBA_HIGH, static_cast<uint8_t>(sector >> 16));
        command = read ? QM_ATA_CMD_READ_SECTORS : QM_ATA_CMD_WRITE_SECTORS;
    }
    // This write starts the command, so all the other registers must be loaded first.
    QM_KV_Write8(h, port, QM_KV_REG_COMMAND, command);

    auto* bytes = static_cast<uint8_t*>(buffer);
    for (uint32_t s = 0; s < count; s++) {
        // The pause gives the drive time to raise BSY; an earlier read could show the status from
        // before the command or the previous sector.
        QM_KV_Delay(10);
        status = WaitPioClear(h, port, QM_KV_REG_STATUS, QM_ATA_STS_BSY, QM_KV_Read8(h, port, QM_KV_REG_STATUS));
        if (status & QM_ATA_STS_DRQ) {
            MoveSector(h, port, read, bytes + static_cast<uint64_t>(s) * kSectorBytes);
        } else if ((status & (QM_ATA_STS_ERR | QM_ATA_STS_BSY)) || read) {
            QM_HWNullPrintf("%s: Port %d - ERROR: IoType 0x%x, Status Reg = 0x%x\n", __func__, port, direction, status);
            return 0;
        }
    }

    status = QM_KV_AltStatus(h, port);
    if (status & (QM_ATA_STS_ERR | QM_ATA_STS_DF)) {
        QM_HWNullPrintf("%s: Port %d - DF/ERR: IoType 0x%x, Status Reg = 0x%x\n", __func__, port, direction, status);
        return 0;
    }
    // After the last sector of a write the drive may still be busy storing it, so success is
    // reported once both BSY and DRQ have dropped.
    status = WaitPioClear(h, port, QM_KV_REG_ALT_STATUS, QM_ATA_STS_DRQ | QM_ATA_STS_BSY, status);
    if (status & (QM_ATA_STS_DRQ | QM_ATA_STS_BSY)) {
        QM_HWNullPrintf("%s: Port %d - BSY/DRQ: IoType 0x%x, Status Reg = 0x%x\n", __func__, port, direction, status);
        return 0;
    }
    *done = count;
    return 1;
}
