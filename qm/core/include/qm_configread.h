// Reading the configuration at start-up and rescan: the commit records of all member disks are
// read, the disks sorted by writer and age, the arrays of each stored configuration built in a
// fixed order (the newest of this core first, then each other core's, older ones of this core,
// then the configurations of disks that lost an id collision), contradictions settled, the
// result validated and committed when anything changed.
#ifndef QM_CONFIGREAD_H
#define QM_CONFIGREAD_H

#include <cstdint>

#include "qm_configbuild.h"
#include "qm_confighistory.h"
#include "qm_coremodel.h"
#include "qm_types.h"

// A disk that lost an id collision in this read (its configuration is read as a conflict
// group of its own, never as a foreign or outdated one).
constexpr uint32_t QM_CONFIG_READ_ID_CONFLICT_LOSER = 0x40;

#pragma pack(push, 4)
struct QM_ForeignConfigEntry {
    uint64_t CommittedChecksum;
    uint64_t GenerationNumber;
    uint64_t SerialNumber;
};
struct QM_OutdatedConfigEntry {
    uint64_t CommittedChecksum;
    uint64_t GenerationNumber;
};

// Working record of one read (heap, freed when the read ends).
struct QM_ReadConfigStruct {
    uint32_t IocCount;                         // disks + 1
    ptr32<ptr32<QM_CoreIoc>> pIocArray;         // block i + 1 reads disk i's commit record; block 0 works
    ptr32<uint8_t> pCommitBuffer;               // one sector per disk
    ptr32<uint8_t> pPacketBuffer;               // the packet being built
    uint32_t PacketBytes;
    ptr32<QM_ForeignConfigEntry> pForeignList;
    uint32_t ForeignCount;
    uint32_t ForeignNext;
    ptr32<QM_ConfigConflictGroup> pLocalConflictGroups;
    ptr32<QM_ConfigConflictGroup> pForeignConflictGroups;
    uint32_t LocalConflictCount;
    uint32_t LocalConflictNext;
    uint32_t ForeignConflictCount;
    uint32_t ForeignConflictNext;
    ptr32<QM_ConfigConflictGroup> pCurrentGroup;
    ptr32<QM_OutdatedConfigEntry> pOutdatedList;
    uint32_t OutdatedCount;
    uint32_t OutdatedNext;
    uint32_t CurrentConfigType;
    uint32_t CurrentIndex;  // 1-based number of the configuration of that type
    uint64_t CurrentWriter;
    uint64_t CurrentGeneration;
    ptr32<QM_CorePhysicalDevice> pSource;  // disk the packet is read from
    uint32_t NvCopyRead;
    uint32_t LocalRead;
    uint32_t UpdateNeeded;
    uint32_t PacketRead;  // a packet was read on this pass
    uint32_t DiskCount;
    uint32_t Step;        // position in the finishing steps
};
#pragma pack(pop)

// ---- globals kept by the read ------------------------------------------------------------------
extern uint32_t QM_ReferenceConfigType;
extern QM_CoreDeviceIdentifier QM_ReferenceConfig_ID;
extern uint64_t QM_ConfigGenerationNumber;
extern uint64_t QM_ConfigCommittedCheckedsum;
extern QM_CoreDeviceIdentifier QM_ConfigReadFrom_ID;

// ---- the read -------------------------------------------------------------------------------------
// State machine on the caller's block; at the end the caller's state and callback are restored
// and the callback called.  Without logical-device support nothing is read.
void QM_ReadConfig(QM_CoreIoc* block);
// Validates the commit records read and classifies the disks.
void QM_UpdateCorePhysicalDevice(QM_ReadConfigStruct* read, uint32_t* foreignCount, uint32_t* outdatedCount);
uint32_t QM_UpdateForeignCorePhysicalDevice(QM_ReadConfigStruct* read);
uint32_t QM_UpdateLocalOutdatedPhysicalDevice(QM_ReadConfigStruct* read);

// ---- conflicts ------------------------------------------------------------------------------------
// Settles every duplicated disk id: the loser gets a new id and its configuration a group.
void QM_ResolveConflictPhysicalDevice(QM_ReadConfigStruct* read);
void QM_AddConflictLocalDeviceGroup(QM_ReadConfigStruct* read, QM_CorePhysicalDevice* disk);
void QM_AddConflictForeignDeviceGroup(QM_ReadConfigStruct* read, QM_CorePhysicalDevice* disk);
// Checks every array linked to a conflicting copy; the caller resumes when all are done.
void QM_CheckAllConflict(QM_CoreIoc* block);
// The array in the block's LogicalDevHandle against its conflicting copy.
void QM_CheckConflict(QM_CoreIoc* block);
// The two source disks' ring images (and the disks' newest packets as ring offsets): brings the
// conflicting copy online when either side changed since their newest common packet.
void QM_ResolveConflict(QM_CoreIoc* image1, uint32_t newest1, QM_CoreIoc* image2, uint32_t newest2,
                        QM_CoreLogicalDevice* device);
bool QM_FindConfigChangeByType(QM_CoreLogicalDevice* device, uint32_t position, const QM_ConfigIndex* index,
                               QM_CoreIoc* image, uint32_t type1, uint32_t type2, uint32_t type3);
// A device of the record's geometry loaded from the array's record in a packet (of `bytes`),
// none when the packet holds no record of it.  The caller frees it.
QM_CoreLogicalDevice* QM_ExtractLogicalDevice(const QM_ConfigPacketHeader* packet, uint32_t bytes,
                                              const QM_CoreLogicalDevice* device);
uint32_t QM_GetLastOperation(const QM_ConfigPacketHeader* packet, uint32_t bytes, const QM_CoreLogicalDevice* device);
// Brings the array's conflicting copy online as an array of its own, or frees it.
void QM_OnlineConflictDevice(QM_CoreLogicalDevice* device);

// ---- services of other parts used here ------------------------------------------------------
// Loads and examines the write-intent bitmaps (write-intent bitmaps at start-up).
void QM_ConfigBitmap(QM_CoreIoc* block);

#endif
