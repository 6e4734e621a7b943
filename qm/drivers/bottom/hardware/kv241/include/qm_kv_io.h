// Register helpers of the KV chip code: port and adapter-wide registers of an adapter
// handle, delays, and the bounded status polls the bring-up and polled commands share.
#ifndef QM_KV_IO_H
#define QM_KV_IO_H

#include <cstdint>

#include "qm_hw_io.h"
#include "qm_hw_os.h"
#include "qm_kv.h"

inline uint8_t QM_KV_Read8(const QM_KV_AdapterHandle* a, uint32_t port, uint32_t reg) {
    return QM_HW_ReadReg8(QM_KV_PortReg(a, port, reg));
}
inline uint16_t QM_KV_Read16(const QM_KV_AdapterHandle* a, uint32_t port, uint32_t reg) {
    return QM_HW_ReadReg16(QM_KV_PortReg(a, port, reg));
}
inline uint32_t QM_KV_Read32(const QM_KV_AdapterHandle* a, uint32_t port, uint32_t reg) {
    return QM_HW_ReadReg32(QM_KV_PortReg(a, port, reg));
}
inline void QM_KV_Write8(const QM_KV_AdapterHandle* a, uint32_t port, uint32_t reg, uint8_t v) {
    QM_HW_WriteReg8(QM_KV_PortReg(a, port, reg), v);
}
inline void QM_KV_Write16(const QM_KV_AdapterHandle* a, uint32_t port, uint32_t reg, uint16_t v) {
    QM_HW_WriteReg16(QM_KV_PortReg(a, port, reg), v);
}
inline void QM_KV_Write32(const QM_KV_AdapterHandle* a, uint32_t port, uint32_t reg, uint32_t v) {
    QM_HW_WriteReg32(QM_KV_PortReg(a, port, reg), v);
}
inline uint32_t QM_KV_GlobalRead32(const QM_KV_AdapterHandle* a, uint32_t reg) { return QM_HW_ReadReg32(a->pMmio + reg); }
inline void QM_KV_GlobalWrite32(const QM_KV_AdapterHandle* a, uint32_t reg, uint32_t v) { QM_HW_WriteReg32(a->pMmio + reg, v); }

inline void QM_KV_Delay(uint32_t microseconds) { QM_HW_OS_DelayMicroSeconds(microseconds); }

inline uint8_t QM_KV_AltStatus(const QM_KV_AdapterHandle* a, uint32_t port) {
    return QM_KV_Read8(a, port, QM_KV_REG_ALT_STATUS);
}
inline bool QM_KV_LinkUp(const QM_KV_AdapterHandle* a, uint32_t port) {
    return (QM_KV_Read32(a, port, QM_KV_REG_SSTATUS) & QM_KV_SSTATUS_MASK) == QM_KV_SSTATUS_UP;
}

// Polls the alternate status every stepUs microseconds until (status & mask) == want, at most
// `polls` times; true when it came.  *last gets the last status read.
bool QM_KV_PollStatus(const QM_KV_AdapterHandle* a, uint32_t port, uint8_t mask, uint8_t want, uint32_t polls,
                      uint32_t stepUs, uint8_t* last = nullptr);
inline bool QM_KV_WaitNotBusy(const QM_KV_AdapterHandle* a, uint32_t port, uint32_t polls = QM_KV_POLL_BUDGET) {
    return QM_KV_PollStatus(a, port, QM_ATA_STS_BSY, 0, polls, 1);
}
// Polls SStatus every millisecond, at most `polls` times, for an established link.
bool QM_KV_PollLinkUp(const QM_KV_AdapterHandle* a, uint32_t port, uint32_t polls);
// Polls a port register every stepUs microseconds until one of `bits` is set.
bool QM_KV_PollRegBits(const QM_KV_AdapterHandle* a, uint32_t port, uint32_t reg, uint32_t bits, uint32_t polls,
                       uint32_t stepUs);
// Port type of a port whose type names no SATA or SAS kind: SATA at 1.5 Gb/s.
void QM_KV_FixPortType(QM_KV_Port& port);
// Loads features, count and LBA (28-bit byte values) and the device register, then the command.
void QM_KV_IssueTaskFile(const QM_KV_AdapterHandle* a, uint32_t port, uint8_t command, uint8_t features,
                         uint8_t count, uint8_t lbaLow, uint8_t lbaMid, uint8_t lbaHigh);

#endif
