// Bypass I/O: requests that address a disk (or a lower bus's configuration device) directly.
// The data always passes through the core's 16 KB buffers: a request is cut into pieces that
// never cross a 128-sector boundary of the device, each with its own control block and
// buffers, and the pieces run in parallel.
#ifndef QM_BYPASSIO_H
#define QM_BYPASSIO_H

#include <cstdint>

#include "qm_types.h"

// QM_StartBypassIo and QM_StartBypassConfigIo are declared in qm_performio.h.
void QM_BypassIoGenChild(QM_Ioc* generator);
void QM_BypassIoStartRead(QM_Ioc* piece);
void QM_BypassIoTransferData(QM_Ioc* piece);
void QM_BypassIoStartWrite(QM_Ioc* piece);
void QM_BypassIoWriteData(QM_Ioc* piece);
void QM_BypassIoFinishIo(QM_Ioc* piece);
void QM_BypassIoParentDone(QM_Ioc* generator);
void QM_BypassConfigIoGetIocDone(QM_Ioc* request);
void QM_BypassConfigWriteDone(QM_Ioc* block);

// ---- services of other parts used here ----------------------------------------------------------
// Sends a management write carried by the block to its lower route (array management); the
// block's callback runs with the result, its State restored.
void QM_SetupConfigLower(QM_CoreIoc* block);

#endif
