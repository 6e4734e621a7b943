// Sizes and offsets of the stored configuration records and the in-memory model: the bytes
// that travel on disks and to the tools must not move when a field is touched.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include "qm_config.h"
#include "qm_coremodel.h"
#include "qm_deviceid.h"
#include "qms_shared.h"

namespace {

// One row of the table below: a label, the value the compiler computed and the literal the format
// demands. Sizes and offsets are both size_t, so a single test body can compare either kind.
struct FieldCase {
    const char* name;
    size_t actual;
    size_t expected;
};

// The preprocessor builds the label from the arguments, so FIELD(QM_MetaData, Identification, 8)
// is reported as QM_MetaData.Identification.
#define FIELD(T, f, off) FieldCase{#T "." #f, offsetof(T, f), off}
#define SIZE(T, n) FieldCase{"sizeof " #T, sizeof(T), n}

class RecordLayout : public ::testing::TestWithParam<FieldCase> {};

// Default instance names carry just an index, so the label is streamed into the message to say
// which record or field moved.
TEST_P(RecordLayout, MatchesTheStoredFormat) {
    const FieldCase& c = GetParam();
    EXPECT_EQ(c.actual, c.expected) << c.name;
}

// A size alone would miss two equally large fields trading places, or padding moving inside a
// record, so many records also pin offsets along their length. QM_LogicalDevice is 516 bytes while
// ArraysStart sits at 512: its last four bytes are where the variable part begins, so sizeof is
// not the length of a stored array record.
const FieldCase kCases[] = {
    SIZE(QM_Handle_LE, 4),
    SIZE(QM_DeviceIdentifier_LE, 16),
    FIELD(QM_DeviceIdentifier_LE, DeviceHandle, 8),
    FIELD(QM_DeviceIdentifier_LE, Reserved, 12),
    SIZE(QM_Space_LE, 16),
    SIZE(QM_ConfigPacketHeader, 512),
    FIELD(QM_ConfigPacketHeader, HeaderKey, 12),
    FIELD(QM_ConfigPacketHeader, PacketSize, 24),
    FIELD(QM_ConfigPacketHeader, ModifierSerialNumber, 28),
    FIELD(QM_ConfigPacketHeader, LogicalDeviceOffset, 44),
    FIELD(QM_ConfigPacketHeader, GenerationNumber, 52),
    FIELD(QM_ConfigPacketHeader, ControllerDeviceSize, 68),
    SIZE(QM_PhysicalDeviceOnDisk, 128),
    FIELD(QM_PhysicalDeviceOnDisk, PreviousHandle, 20),
    FIELD(QM_PhysicalDeviceOnDisk, Capacity, 28),
    FIELD(QM_PhysicalDeviceOnDisk, SpareInfo, 48),
    FIELD(QM_PhysicalDeviceOnDisk, Features, 84),
    SIZE(QM_PhysicalDevice, 256),
    FIELD(QM_PhysicalDevice, DevicePrivate, 136),
    FIELD(QM_PhysicalDevice, TotalFreeSpaceInSectors, 208),
    SIZE(QM_LogicalDevice, 516),
    FIELD(QM_LogicalDevice, ID, 44),
    FIELD(QM_LogicalDevice, Capacity, 80),
    FIELD(QM_LogicalDevice, TransformLogicalDeviceLink, 136),
    FIELD(QM_LogicalDevice, PacketSize, 144),
    FIELD(QM_LogicalDevice, ReferenceCount, 208),
    FIELD(QM_LogicalDevice, CopyToID, 220),
    FIELD(QM_LogicalDevice, ArraysStart, 512),
    SIZE(QM_LogicalElement_LE, 64),
    FIELD(QM_LogicalElement_LE, AllocatedSpace, 16),
    FIELD(QM_LogicalElement_LE, UserDataSpace, 32),
    FIELD(QM_LogicalElement_LE, Flags, 48),
    SIZE(QM_ControllerDevice, 128),
    FIELD(QM_ControllerDevice, ControllerName, 36),
    FIELD(QM_ControllerDevice, MaxArraySize, 88),
    FIELD(QM_ControllerDevice, VendorID, 108),
    SIZE(QMB_SectorZero, 512),
    FIELD(QMB_SectorZero, DiskSignature, 440),
    FIELD(QMB_SectorZero, Signature, 510),
    SIZE(QM_MetaData, 512),
    FIELD(QM_MetaData, Identification, 8),
    FIELD(QM_MetaData, CommitRecordOffset, 24),
    FIELD(QM_MetaData, MetaDataVersion, 44),
    FIELD(QM_MetaData, BootRecordChecksum, 56),
    SIZE(QM_ConfigCommit, 512),
    FIELD(QM_ConfigCommit, PacketSize, 12),
    FIELD(QM_ConfigCommit, OwnerSerialNumber, 40),
    FIELD(QM_ConfigCommit, CommitSequenceNumber, 48),
    SIZE(QM_GetConfigChanges, 272),
    // In-memory records: the sizes the heap budget of the configuration reader counts.
    SIZE(QM_CoreDeviceIdentifier, QM_CORE_DEVICE_IDENTIFIER_SIZE),
    SIZE(QM_CoreLogicalElement, QM_CORE_LOGICAL_ELEMENT_SIZE),
    SIZE(QM_CoreLogicalDevice, QM_CORE_LOGICAL_DEVICE_FIXED_SIZE),
    SIZE(QM_CorePhysicalDevice, 240),
    SIZE(QM_Space, 16),
};

INSTANTIATE_TEST_SUITE_P(Records, RecordLayout, ::testing::ValuesIn(kCases));

TEST(RecordLayout, QuillmarIdentificationIsTheEightLettersInOrder) {
    const char text[] = "Quillmar";
    uint64_t v = 0;
    // The loop runs from the last letter down, so 'r' is shifted furthest and 'Q' ends in the
    // lowest byte. The value is 0x72616D6C6C697551, which lies in little-endian memory as the
    // readable text. The cast to uint8_t keeps a char from being sign-extended before the OR.
    for (int i = 7; i >= 0; i--) v = (v << 8) | static_cast<uint8_t>(text[i]);
    EXPECT_EQ(v, QM_QUILLMAR_IDENTIFICATION);
}

}  // namespace
