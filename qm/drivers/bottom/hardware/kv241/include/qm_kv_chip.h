// Pieces the two KV chip drivers share around their command rings and interrupt
// processing: ring descriptors, the completion of a ring slot, the port events every
// interrupt pass handles alike, and the figures of the drivers' registration records.
#ifndef QM_KV_CHIP_H
#define QM_KV_CHIP_H

#include <cstdint>

#include "qm_kv.h"

// Registration figures shared by both drivers.
constexpr uint32_t QM_KV_MMIO_BAR_INDEX = 5;
constexpr uint32_t QM_KV_MAPPABLE_BYTES = 0x62400;  // rings and command blocks of eight ports
constexpr uint32_t QM_KV_TIMER_PERIOD_US = 100000;
constexpr uint32_t QM_KV_IOC_PRIVATE_BYTES = 8;
constexpr uint32_t QM_KV_RING_BYTES = 1024;
constexpr uint32_t QM_KV_PORT_BLOCKS_BYTES = 32 * 1024;  // the 32 command blocks of one port
constexpr uint32_t QM_KV_PRD_TABLE_BYTES = 512;

// Control flags of a ring descriptor.
constexpr uint8_t QM_KV_DESC_CTL_VALID = 0x01;
constexpr uint8_t QM_KV_DESC_CTL_TO_HOST = 0x02;  // data moves towards the host (reads)
constexpr uint8_t QM_KV_DESC_CTL_NCQ = 0x04;      // VR6600: first PRD entry in the descriptor

// User messages of port events.
constexpr uint16_t QM_MSG_PORT_DISCONNECTED = 1043;
constexpr uint16_t QM_MSG_PORT_CONNECTED = 1057;
constexpr uint16_t QM_MSG_CONTROLLER_GONE = 1059;

// The descriptor in ring slot `slot` of a port.
inline uint8_t* QM_KV_RingSlot(QM_KV_AdapterHandle* h, uint32_t port, uint32_t slot) {
    return h->Ports[port].pRing.get() + slot * QM_KV_DESCRIPTOR_BYTES;
}
// True when the port has a ring the chip can fetch from (its mapping succeeded).
inline bool QM_KV_RingMapped(const QM_KV_AdapterHandle* h, uint32_t port) {
    return h->Ports[port].RingBusLow != 0 || h->Ports[port].RingBusHigh != 0;
}
// Writes the LBA bytes of a descriptor: 48-bit bytes 0-5 of the sector; 28-bit bytes 0-2,
// then bits 24-27, with LBA4 and LBA5 zero.
void QM_KV_PutDescriptorLba(uint8_t* descriptor, uint64_t sector, bool lba48);
// The command entry a ring slot's descriptor names (its tag), or null for a bad tag.
_QM_COMMAND_QUEUE_* QM_KV_SlotEntry(QM_KV_AdapterHandle* h, uint32_t port, uint32_t slot);
// Completes the command of a ring slot: fills the descriptor with 0xFF and hands its block
// back (ok: success, else failure).  A slot whose entry is free or holds no block only
// dumps the registers.
void QM_KV_CompleteSlot(QM_KV_AdapterHandle* h, uint32_t port, uint32_t slot, uint32_t ok);
// Posts a user message naming the controller of the adapter and a port.
void QM_KV_PostPortMessage(QM_KV_AdapterHandle* h, uint16_t messageId, uint32_t port);
// The controller answered all ones (gone from the bus): the port is given up.  True when so;
// `who` names the reporting function in the print.
bool QM_KV_PortVanished(QM_KV_AdapterHandle* h, uint32_t port, uint32_t qsr, uint32_t qci, const char* who);
// PHY change of a port: plug and unplug handling.
void QM_KV_PhyChange(QM_KV_AdapterHandle* h, uint32_t port);
// Fills the parts of a registration record both drivers share (figures and the shared
// operations); the caller adds its chip types and its own operations.
void QM_KV_RegisterCommon(QM_HW_Registration_Info* record);

#endif
