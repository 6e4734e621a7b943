// The KVSB1 driver: the SATA controller of the VR6600 south bridge, on the shared KV
// queued-DMA code.
#ifndef QM_KVSB1_H
#define QM_KVSB1_H

#include <cstdint>

#include "qm_kv.h"

// First-party DMA (NCQ) commands issued per port; zeroed at registration.
extern uint32_t QM_HW_KVSB1_fpdma_count[4];
// The emulated flash copy of the BIOS parameter block.
extern uint8_t KVSB1FlashParams[QM_KV_BIOS_BLOCK_BYTES];

uint32_t QM_HW_KVSB1_StartDMAIO(QM_KV_AdapterHandle* adapter, _QM_COMMAND_QUEUE_* entry, uint32_t port,
                                uint32_t direction, uint64_t sector, uint16_t count);
uint32_t QM_HW_KVSB1_ProcessInterrupt(void* adapterArea);
uint32_t QM_HW_KVSB1_ReadAdapterCount(uint32_t registerBase, uint32_t* count);
uint32_t QM_HW_KVSB1_ReadEEByte(void* adapterArea, uint32_t address, uint8_t* value);
uint8_t QM_HW_KVSB1_FlashReadByte(void* adapterArea, uint32_t address);
void QM_HW_KVSB1_FlashWriteByte(void* adapterArea, uint32_t address, uint8_t value);
uint32_t QM_HW_KVSB1_ReadBiosInfo(QM_KV_AdapterHandle* adapter);
uint32_t QM_HW_KVSB1_ReadBiosParam(void* adapterArea, uint8_t* buffer);
uint32_t QM_HW_KVSB1_SetLED(void* adapterArea, QM_KV_Port* port, uint32_t on);
uint32_t QM_HW_KVSB1_EnableLEDActivity(QM_KV_AdapterHandle* adapter);
uint32_t QM_HW_KVSB1_DisableLEDActivity(QM_KV_AdapterHandle* adapter);
uint32_t QM_HW_KVSB1_NCQsetup(QM_KV_AdapterHandle* adapter, uint32_t port);

// The controller's serial number.  The chip has none: the number is kept in a record of the
// parameter sector of its drives (after the BIOS block), created once when no drive holds
// one and written to every drive that lacks it.  Never 0.
uint64_t QM_HW_KVSB1_ControllerSerial(void* adapterArea);
// The serial record of a parameter sector: true with the number when the record is intact.
bool QM_KVSB1_ReadSerialRecord(const uint8_t* sector, uint64_t* serial);
void QM_KVSB1_PutSerialRecord(uint8_t* sector, uint64_t serial);

#endif
