// Bus I/O dispatch: the one door through which mapped member-disk requests leave the core
// for a lower bus driver, and the completion that brings them back onto the ready queue.
#ifndef QM_BUSIO_H
#define QM_BUSIO_H

#include <cstdint>

#include "qm_types.h"

// Routing path: 3 bits per bus level, lowest level in the low bits.
constexpr uint16_t QM_ROUTE_LEVEL_BITS = 3;
constexpr uint16_t QM_ROUTE_LEVEL_MASK = 0x7;

// Sends the block to the lower bus of the low 3 bits of its routing path (that level is
// stripped; the lower driver sees the rest).  Returns what the lower start function returns.
uint32_t QM_DoBusIo(QM_Ioc* block);
// Counting and the swap of the engine's continuation into pExternalCallback.
void QM_DoBusIoPrepareForExternalCall(QM_CoreIoc* block);
// The completion a lower driver calls: queues the engine's continuation and, outside core
// work (an interrupt-time completion), drains the ready queue.
void QM_DoBusIoDoCallback(QM_Ioc* block);

#endif
