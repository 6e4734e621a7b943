// The core configuration string: a header, the core line, one line per controller and disk,
// and one block per array (its line, then its elements, spares and parents).  The spacing is
// part of the format: readers split on blanks and line ends, and people read the columns.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "qm_apiinternal.h"
#include "qm_core.h"
#include "qmtl.h"

namespace {

using qm_api::Format;

// These rooms are what must be left in the buffer before a line is tried, not the length of the
// line. A line shorter than its room is still skipped near the end of the buffer.
constexpr uint32_t kLineRoom = 512;     // controller, disk and array lines
constexpr uint32_t kElementRoom = 256;  // element lines
constexpr char kHeader[] = "BufferSize:         ";
// "BufferSize:" takes positions 0 to 10 and a blank position 11, so the number starts at 12.
constexpr uint32_t kLengthOffset = 12;
constexpr uint32_t kLengthEnd = 18;  // set back to a blank after the length
constexpr char kContinuation[] = "\n        ";

// One line in the making.  With line breaks, fields get blanks after them so that the
// columns of consecutive records line up, and long records continue on indented lines.
class Line {
public:
    explicit Line(bool noLineBreak) : m_noLineBreak(noLineBreak) {}
    // Without line breaks only the field itself is added, so a record stays on one line with the
    // same fields in the same order. Otherwise the blanks go in before the break.
    void Add(const std::string& field, int blanksWhenWrapped = 0, bool breakWhenWrapped = false) {
        m_text += field;
        if (m_noLineBreak) return;
        m_text.append(blanksWhenWrapped, ' ');
        if (breakWhenWrapped) m_text += kContinuation;
    }
    // Adds the text alike in both modes, which suits closing fields that bring their own line end.
    void Raw(const char* text) { m_text += text; }
    const std::string& Text() const { return m_text; }

private:
    bool m_noLineBreak;
    std::string m_text;
};

// Writes an item at `index` when `room` bytes remain there and the whole item fits with its
// terminating zero; returns the new position, unchanged for an item that was skipped.
uint32_t PutItem(char* buffer, uint32_t size, uint32_t index, const std::string& text, uint32_t room) {
    // With size 1000 and index 600, a line needing a room of 512 is skipped, since only 400 bytes
    // remain. With room 0 just the text and its zero have to fit. The index is tested first so
    // that the subtraction cannot wrap. A skipped item does not stop later ones, and one with a
    // smaller room may still be written.
    if (index >= size || size - index < room || text.size() >= size - index) return index;
    memcpy(buffer + index, text.data(), text.size());
    // The next item starts on this zero and overwrites it, so the buffer is a complete string
    // after each item.
    buffer[index + text.size()] = 0;
    return index + static_cast<uint32_t>(text.size());
}

// A fixed-size text field: its bytes up to the first zero byte, at most `length`.
std::string FieldText(const void* bytes, size_t length) {
    const auto* text = static_cast<const char*>(bytes);
    // Needed for fields that may be filled to the last byte and then have no terminating zero.
    return std::string(text, strnlen(text, length));
}

// Carets enclose the model name and the private text in the output, so one inside the text would
// look like its end. The change is made in the object's own field, not in a copy.
void ReplaceCarets(char* text, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        if (text[i] == '^') text[i] = '_';
    }
}

// The order of the tests decides: pairs with offline come before single flags, and a plain failure
// before one held in memory only. Failed and failed in memory without offline thus gives "Fail",
// and all three flags give "Fail_Offline". The words are padded to one width to keep the columns.
const char* ElementErrorWord(uint32_t flags) {
    const bool failed = flags & QM_CORE_LOG_ELEMENT_DEVICE_FAILED;
    const bool offline = flags & QM_CORE_LOG_ELEMENT_DEVICE_OFFLINE;
    const bool failedInMemory = flags & QM_CORE_LOG_ELEMENT_DEVICE_FAILED_IN_MEM_ONLY;
    if (failed && offline) return "ER: Fail_Offline      ";
    if (failedInMemory && offline) return "ER: Fail(NP)_Offline  ";
    if (failed) return "ER: Fail              ";
    if (offline) return "ER: Offline           ";
    if (failedInMemory) return "ER: Fail(NP)          ";
    return "ER: NoError           ";
}

// The padding belongs to each word, so a new one needs the same width. A value not listed prints
// as UNKNOWN and leaves the rest of the line in place.
const char* TaskTypeWord(uint32_t type) {
    switch (type) {
    case QM_TRANSFORM_NOT_ACTIVE: return "TTY: NOT_ACTIVE    ";
    case QM_TRANSFORM_NORMAL: return "TTY: TRANSFORM     ";
    case QM_TRANSFORM_CREATE_REDUNDANCY: return "TTY: CREATE        ";
    case QM_TRANSFORM_CHECK_REDUNDANCY: return "TTY: CHECK         ";
    case QM_TRANSFORM_COPY_SEGMENTS: return "TTY: COPY          ";
    case QM_TRANSFORM_RESTORE_SEGMENTS: return "TTY: RESTORE       ";
    case QM_TRANSFORM_CHECK_BITMAP_REDUNDANCY: return "TTY: CHECK_BITMAP  ";
    case QM_TRANSFORM_FLUSH_BITMAP: return "TTY: FLUSH_BITMAP  ";
    case QM_TRANSFORM_CREATE_ZERO: return "TTY: ZERO          ";
    default: return "TTY: UNKNOWN       ";
    }
}

// Tells how far the task named by TaskTypeWord has come; the two words stand side by side in the
// array block and share one width.
const char* TaskStateWord(uint32_t state) {
    switch (state) {
    case QM_TRANSFORM_NOT_INITIALIZE: return "TST: NOT_ACTIVE    ";
    case QM_TRANSFORM_STARTED: return "TST: STARTED       ";
    case QM_TRANSFORM_PAUSED: return "TST: PAUSED        ";
    case QM_TRANSFORM_SHUTDOWN: return "TST: SHUTDOWN      ";
    case QM_TRANSFORM_FAILED: return "TST: FAILED        ";
    case QM_TRANSFORM_STOPPED: return "TST: STOPPED       ";
    case QM_TRANSFORM_COMPLETED: return "TST: COMPLETED     ";
    case QM_TRANSFORM_NOT_COMPLETED: return "TST: NOT_COMPLETED ";
    default: return "TST: UNKNOWN       ";
    }
}

// The blanks that even out the words are part of the literals, as the caller adds none after this
// field.
const char* ArrayStateWord(uint32_t state) {
    switch (state) {
    case QM_LOGICAL_STATE_NORMAL: return "ST: NORMAL   ";
    case QM_LOGICAL_STATE_CRITICAL: return "ST: CRITICAL ";
    case QM_LOGICAL_STATE_OFFLINE: return "ST: OFFLINE  ";
    case QM_LOGICAL_STATE_OUTDATE: return "ST: OUTDATE  ";
    default: return "ST: UNKNOWN  ";
    }
}

// Looks at the read and write bits alone: both give RW, neither gives NC, and other bits in the
// value have no effect.
const char* CacheWord(uint32_t cache) {
    const bool read = cache & QM_LD_CACHE_READ, write = cache & QM_LD_CACHE_WRITE;
    return read && write ? "CA: RW  " : read ? "CA: R   " : write ? "CA: W   " : "CA: NC  ";
}

using ull = unsigned long long;

// "SP:" or "PA:" line of one identifier of an array.
std::string IdentifierLine(const char* tag, uint32_t index, const QM_DeviceIdentifier& id) {
    // The line is the same with and without line breaks. Tag "SP" and index 0 begin it as "    SP:
    // 0    RT: ", the index being padded to three places.
    return Format("    %s: %-3d  RT: %-4d ", tag, index, id.DeviceHandle.RoutingPath) +
           Format("HD: %-5d   ", id.DeviceHandle.Internal) + Format("ID: 0x%016llx \n", ull(id.DeviceID));
}

}  // namespace

// The unnamed last parameter is the line-break choice, which has no effect here: a controller
// takes one line in both modes.
uint32_t QM_C_ControllerDevice::QM_BufferPrintControllerDevice(uint32_t Index, uint32_t PrintBufferIndex,
                                                               char* PrintBufferPtr, uint32_t BufSize, bool) {
    std::string line = Format("CD: %-3d ", Index) + Format("CN: %s  ", FieldText(DeviceName, sizeof(DeviceName)).c_str()) +
                       Format("CSN: 0x%-12llx  ", ull(SerialNumber)) +
                       Format("  BB: %s ", FieldText(BiosBuildNumber, sizeof(BiosBuildNumber)).c_str()) +
                       Format("  MX: 0x%-12llx  ", ull(MaxArraySizeInMegabytes)) + Format("  NP: %-3d ", TotalPorts) +
                       Format("  VI: 0x%04x ", PCIVendorID) + Format("  DI: 0x%04x ", PCIDeviceID) + "\n";
    // Returns the position after the line, or the old one if it was skipped, so the caller can
    // pass the result straight to the next record.
    return PutItem(PrintBufferPtr, BufSize, PrintBufferIndex, line, kLineRoom);
}

// Collects the fields in a Line and writes them in one piece, so a disk is either there in full or
// not at all.
uint32_t QM_C_PhysicalDevice::QM_BufferPrintPhysicalDevice(uint32_t Index, uint32_t PrintBufferIndex,
                                                           char* PrintBufferPtr, uint32_t BufSize, bool NoLineBreak) {
    Line line(NoLineBreak);
    line.Add(Format("PD: %-3d ", Index));
    switch (DeviceType) {
    case QM_DEV_QUILLMAR_DISK: line.Add("TY: Disk    "); break;
    case QM_DEV_QUILLMAR_CORE: line.Add("TY: Core    "); break;
    case QM_DEV_LEGACY: line.Add("TY: Legacy  "); break;
    default: line.Add("TY: Unknown "); break;
    }
    switch (DeviceState) {
    case QM_DEV_STATE_ONLINE: line.Add("ST: Online    "); break;
    case QM_DEV_STATE_OFFLINE: line.Add("ST: Offline   "); break;
    case QM_DEV_STATE_SMARTERR: line.Add("ST: SMARTerror   "); break;
    default: line.Add("ST: Unknown   "); break;
    }
    line.Add(Format("ID: 0x%016llx  ", ull(DeviceID.DeviceID)));
    // A device of this type ends after its name; the port, space and model fields below are left
    // out.
    if (DeviceType == QM_DEV_QUILLMAR_CORE) {
        line.Raw(Format("NM: %s   \n", Name).c_str());
        return PutItem(PrintBufferPtr, BufSize, PrintBufferIndex, line.Text(), kLineRoom);
    }
    // The first of three breaks that spread a disk over four lines when wrapping is on.
    line.Add(Format("NM: %s   ", Name), 0, true);
    line.Add(Format("CD: %-5d  ", Controller), 1);
    line.Add(Format("CH: %-5d  ", Channel), 3);
    line.Add(Format("RT: %-4d  ", DeviceID.DeviceHandle.RoutingPath));
    line.Add(Format("HD: %-4d  ", DeviceID.DeviceHandle.Internal), 4);
    line.Add(Format("FE: 0x%08x  ", Features), 10);
    // Only a SpareInfo equal to this one value prints as a global spare; everything else gives N.
    line.Add(SpareInfo == QM_PD_GLOBAL_SPARE ? "GS: Y  " : "GS: N  ", 1, true);
    line.Add(Format("SI: 0x%-12llx  ", ull(Capacity)), 6);
    line.Add(Format("LS: 0x%-12llx  ", ull(LargestFreeSpaceInSectors)), 4);
    line.Add(Format("TS: 0x%-12llx  ", ull(TotalFreeSpaceInSectors)), 1, true);
    // Done before the text is put between carets below. It alters the stored model name, so later
    // users of the object see the underscores too.
    ReplaceCarets(ModelName, 40);
    if (ModelName[0]) {
        line.Add(Format("MO: ^%s^  ", ModelName), 2);
    } else {
        // An empty text is printed as NONE, so that a reader splitting on blanks still finds a
        // value after the label. The extra blanks make up for part of the shorter field.
        line.Add("MO: NONE  ", 6);
    }
    line.Add(SerialNumber[0] ? Format("SN: %s  ", SerialNumber) : std::string("SN: NONE  "));
    line.Add(FirmwareRevision[0] ? Format("FW: %s  ", FirmwareRevision) : std::string("FW: NONE  "), 4);
    // Closes the record in both modes, as the line end is part of the text.
    line.Raw(Format("PT: 0x%08x \n", PortType).c_str());
    return PutItem(PrintBufferPtr, BufSize, PrintBufferIndex, line.Text(), kLineRoom);
}

uint32_t QM_C_LogicalElement::QM_BufferPrintLogicalElement(uint32_t Index, uint32_t PrintBufferIndex,
                                                           char* PrintBufferPtr, uint32_t BufSize, bool NoLineBreak) {
    Line line(NoLineBreak);
    line.Add(Format("    LE: %-3d  ", Index));
    line.Add(Format("RT: %-3d  ", ElementID.DeviceHandle.RoutingPath));
    line.Add(Format("HD: %-4d    ", ElementID.DeviceHandle.Internal));
    line.Add(Format("ID: 0x%016llx  ", ull(ElementID.DeviceID)));
    line.Add(Format("SO: 0x%-11llx  ", ull(AllocatedSpace.SectorOffset)));
    line.Add(Format("SS: 0x%-11llx ", ull(AllocatedSpace.Size)));
    line.Add(Format("DO: 0x%-11llx  ", ull(UserDataSpace.SectorOffset)));
    // With wrapping on, the error word moves to a line of its own; otherwise it follows on the
    // same line.
    line.Add(Format("DS: 0x%-11llx", ull(UserDataSpace.Size)), 0, true);
    line.Raw(ElementErrorWord(Flags));
    line.Raw("\n");
    // Element lines ask for less room than the others, so they can still be written when an array
    // line no longer is.
    return PutItem(PrintBufferPtr, BufSize, PrintBufferIndex, line.Text(), kElementRoom);
}

// Writes the array's own record and then its elements, spares and parents. The position returned
// by each item is where the next one starts.
uint32_t QM_C_LogicalDevice::QM_BufferPrintLogicalDevice(uint32_t Index, uint32_t PrintBufferIndex,
                                                         char* PrintBufferPtr, uint32_t BufSize, bool GetOSName,
                                                         bool NoLineBreak) {
    char osName[QMTL_OS_DEVICE_NAME_SIZE] = {};
    const bool hidden = Attribute & QM_CORE_LOGICAL_ATTRIBUTE_HIDDEN;
    // The tests run from left to right, so the system is asked for a name only when the caller
    // wants one and the array is not hidden. A failed look-up or an empty name ends as NONE too.
    if (!GetOSName || hidden ||
        QMTL_ArrayToOsDevice(CoreNumber, DeviceID.DeviceHandle.Internal, osName) != QMTL_STS_SUCCESS || !osName[0]) {
        snprintf(osName, sizeof(osName), "NONE");
    }
    Line line(NoLineBreak);
    line.Add(Format("LD: %-3d ", Index));
    line.Add(ArrayStateWord(State));
    line.Add(Format("             ID: 0x%016llx  ", ull(DeviceID.DeviceID)));
    line.Add(Format("NM: %s     ", Name));
    line.Add(Format("OSN: %s  ", osName), 0, true);
    line.Add(Format("RT: %-5d  ", DeviceID.DeviceHandle.RoutingPath), 1);
    line.Add(Format("HD: %-5d  ", DeviceID.DeviceHandle.Internal), 3);
    line.Add(Format("SI: 0x%-12llx  ", ull(Capacity)), 4);
    line.Add(Format("1ST: %-2d  ", FirstCount));
    line.Add(Format("2ND: %-2d  ", SecondCount));
    line.Add(CacheWord(Cache), 1);
    line.Add(Format("TY: %s ", GetArrayTypeStr()));
    line.Add(Format("GE: 0x%-12llx  ", ull(GenerationNumber)), 0, true);
    line.Add(Format("TPST: 0x%-12llx  ", ull(TransformProtectStart)), 4);
    line.Add(Format("TPSI: %-6d  ", TransformProtectSize), 3);
    // The constant stands for the whole, so a stored value of half of it gives 50.0000.
    // Multiplying by 100.0 first makes the division a floating-point one, which keeps the
    // fraction.
    const float percent = static_cast<float>(TransformPercentDone * 100.0 / QM_MILLI_PERCENT);
    line.Add(Format("TPC: %-3.4f  ", static_cast<double>(percent)), 3);
    line.Add(Format("TP: %-2d  ", TaskPriority), 1);
    line.Add(TaskTypeWord(TransformType), 2);
    line.Add(TaskStateWord(TransformState), 0, true);
    line.Add(Format("DS: %-3d  ", DistributedSpare), 1);
    line.Add(Format("PRE: %-3d  ", PreferReadElement));
    // Only the low 16 bits are shown; a higher bit that is set does not appear in the output.
    line.Add(Format("AT: 0x%04x  ", Attribute & 0xFFFF), 1);
    line.Add(Format("RC: %-3d  ", ReferenceCount), 1);
    line.Add(Format("CF: 0x%016llx  ", ull(CopyFromID)), 1);
    line.Add(Format("CT: 0x%016llx  ", ull(CopyToID)), 2);
    // The whole field is covered, including bytes after a zero, and the stored text itself is
    // changed before it is printed between carets.
    ReplaceCarets(DevicePrivate, sizeof(DevicePrivate));
    if (DevicePrivate[0]) {
        line.Add(Format("DP: ^%s^  ", FieldText(DevicePrivate, sizeof(DevicePrivate)).c_str()), 1);
    } else {
        line.Add("DP: NONE  ", 1);
    }
    line.Raw("\n");
    uint32_t index = PutItem(PrintBufferPtr, BufSize, PrintBufferIndex, line.Text(), kLineRoom);

    // Elements are numbered straight through both counts: with FirstCount 4 and SecondCount 2 the
    // lines run from 0 to 7. A missing array prints none.
    for (uint32_t i = 0; ElementArray && i < FirstCount * SecondCount; ++i) {
        index = ElementArray[i]->QM_BufferPrintLogicalElement(i, index, PrintBufferPtr, BufSize, NoLineBreak);
    }
    // Room 0 lets these short lines use the buffer up to its end, as long as the text and its zero
    // fit.
    for (uint32_t i = 0; SpareIDArray && i < SpareCount; ++i) {
        index = PutItem(PrintBufferPtr, BufSize, index, IdentifierLine("SP", i, *SpareIDArray[i]), 0);
    }
    for (uint32_t i = 0; ParentIDArray && i < ParentCount; ++i) {
        index = PutItem(PrintBufferPtr, BufSize, index, IdentifierLine("PA", i, *ParentIDArray[i]), 0);
    }
    return index;
}

// Prints the head first, then controllers, disks and arrays, and puts the total length into the
// head at the end. The return value is 0 on every path. The caller learns the length from
// ConfigPrintBufferSizeInBytes, which stays 0 when the buffer is missing or too small.
uint32_t QM_Core::QM_BufferPrintCoreDevice(char* BufPtr, uint32_t BufSize, bool GetOSName, bool NoLineBreak) {
    ConfigPrintBufferSizeInBytes = 0;
    if (!BufPtr || BufSize == 0) return 0;
    // Done before the size test, so a buffer that is refused still holds a valid empty string.
    BufPtr[0] = 0;
    // Too small for any string: an empty text, so the callers can report the buffer.
    if (BufSize <= QM_MIN_PRINT_BUFFER_SIZE) return 0;
    PrintBufferEnable = true;
    PrintBufferPtr = BufPtr;
    PrintBufferSize = BufSize;
    PrintBufferIndex = 0;

    std::string build = "NONE ";
    // The build text comes from the first disk's private field. Without disks, or with that field
    // empty, NONE is printed.
    if (PhysicalDeviceCount && PhysicalDeviceArray && PhysicalDeviceArray[0]->DevicePrivate[0]) {
        build = FieldText(PhysicalDeviceArray[0]->DevicePrivate, 64);
    }
    // The generation is cut to its low 32 bits and shown as a signed number: 0x100000005 prints as
    // 5, and 0xFFFFFFFF as -1.
    const std::string head = std::string(kHeader) +
                             Format("\nCO: %-2d  GE: %-7d NM: %s  BN: %s  \n", CoreNumber,
                                    static_cast<int32_t>(static_cast<uint32_t>(GenerationNumber)), CorePath,
                                    build.c_str());
    // A reference to the member, so PrintBufferIndex moves along with each item written.
    uint32_t& index = PrintBufferIndex;
    index = PutItem(BufPtr, BufSize, index, head, 0);
    // The index moves only past text that fitted with its zero, so it stays below BufSize
    // throughout.
    for (uint32_t i = 0; index < BufSize && i < ControllerDeviceCount; ++i) {
        index = ControllerDeviceArray[i]->QM_BufferPrintControllerDevice(i, index, BufPtr, BufSize, NoLineBreak);
    }
    for (uint32_t i = 0; index < BufSize && i < PhysicalDeviceCount; ++i) {
        index = PhysicalDeviceArray[i]->QM_BufferPrintPhysicalDevice(i, index, BufPtr, BufSize, NoLineBreak);
    }
    for (uint32_t i = 0; index < BufSize && i < LogicalDeviceCount; ++i) {
        index = LogicalDeviceArray[i]->QM_BufferPrintLogicalDevice(i, index, BufPtr, BufSize, GetOSName, NoLineBreak);
    }
    // An empty line marks the end of the string; like other items it is left out when it does not
    // fit.
    index = PutItem(BufPtr, BufSize, index, "\n", 0);

    // Copied because index refers to the member that is reset below. The terminating zero is not
    // counted.
    const uint32_t length = index;
    char number[16];
    const int digits = snprintf(number, sizeof(number), "%-6d", static_cast<int>(length));
    // The length is known only now, so it replaces blanks left in the header. The copy stops
    // before the end of the header text and leaves out the zero written by snprintf, which would
    // cut the string short.
    memcpy(BufPtr + kLengthOffset, number, std::min(digits, static_cast<int>(sizeof(kHeader) - 1 - kLengthOffset)));
    // A length of 1234 is padded to six places, 12 to 17, and position 18 becomes a blank. A
    // seven-digit length already uses position 18, which is then left alone.
    if (digits <= static_cast<int>(kLengthEnd - kLengthOffset)) BufPtr[kLengthEnd] = ' ';
    ConfigPrintBufferSizeInBytes = length;

    // The print state is cleared so that the object keeps no pointer to the caller's buffer after
    // the call.
    PrintBufferEnable = false;
    PrintBufferPtr = nullptr;
    PrintBufferSize = 0;
    PrintBufferIndex = 0;
    return 0;
}
