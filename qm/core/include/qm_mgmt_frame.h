// The frame every array-management command handler runs in: the payload of its command block,
// one in-core record and a table of child blocks, the configuration write lock, and the end
// that frees all of it and continues the dispatcher with the command's status.
#ifndef QM_MGMT_FRAME_H
#define QM_MGMT_FRAME_H

#include <cstdint>

#include "qm_coremodel.h"
#include "qm_ioc.h"
#include "qm_ptr32.h"

namespace qm_mgmt {

// The command record and the child table of a running handler (hung on pChildList).
struct Frame {
    void* record;
    ptr32<QM_CoreIoc>* children;
    uint32_t childCount;
};
inline Frame* FrameOf(QM_CoreIoc* block) { return static_cast<Frame*>(block->pChildList.get()); }
template <typename R>
R* Record(QM_CoreIoc* block) {
    return static_cast<R*>(FrameOf(block)->record);
}
QM_CoreIoc* Child(QM_CoreIoc* block, uint32_t i);

// The command's payload (byte 32 of the command block).
const uint8_t* Payload(QM_CoreIoc* block);
// True when a list of `count` entries of `entry` bytes after `fixed` bytes lies in what the
// client wrote (the information read hands over its whole block: wholeBlock).
bool ListFits(QM_CoreIoc* block, uint32_t fixed, uint32_t count, uint32_t entry, bool wholeBlock = false);
// Completes the command at once, nothing taken.
void Complete(QM_CoreIoc* block, uint32_t status);
// The cleared record of `bytes` and room for `children` blocks; null (the command completed
// with 48) when the heap has no room.
void* Begin(QM_CoreIoc* block, uint32_t bytes, uint32_t children);
// Gets the children in one request and continues at `next`.
void GetChildren(QM_CoreIoc* block, QM_IocCallback next);
// Takes the configuration write lock; `forced` always queues behind the holder.
void Lock(QM_CoreIoc* block, QM_IocCallback next, bool forced = true);
void Unlock(QM_CoreIoc* block);
// Child i made ready for one operation on the array in `slot`.
QM_CoreIoc* Prepare(QM_CoreIoc* block, uint32_t i, uint32_t slot, QM_IocCallback callback);
// Rescans the disks on child 0 (carrying the record, the task request code and the command's
// CoreFlags) and continues the child at `next`.
void RescanOnChild(QM_CoreIoc* block, uint32_t requestCode, QM_IocCallback next);
// Clears and writes the whole write-intent bitmap of a redundant device on child `c` (which keeps
// the device's address and QM_CORE_IOC_BITMAP_CLEAR), then continues it at `next`; any other
// device goes on at once.
void ClearWholeBitmap(QM_CoreIoc* c, QM_CoreLogicalDevice* device, QM_IocCallback next);
// Children, record and table freed, the lock released when held, the dispatcher continued.
void End(QM_CoreIoc* block, uint32_t status);

}  // namespace qm_mgmt

#endif
