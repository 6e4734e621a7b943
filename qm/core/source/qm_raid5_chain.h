// The skeleton every parity-array chain is built from (children, parity-first locking, fan-in,
// buffers, member writes, release of the lines, end of the stripe block).  Private to the
// chains' sources.
#ifndef QM_RAID5_CHAIN_H
#define QM_RAID5_CHAIN_H

#include "qm_cache.h"
#include "qm_coremodel.h"
#include "qm_ioc.h"
#include "qm_types.h"

namespace qm_r5 {

constexpr uint32_t kChunk = 128;       // sectors per member chunk (one cache line)
constexpr uint32_t kChunkBuffers = 4;  // 16 KB buffers per chunk
constexpr uint32_t kBufferBytes = 16384;
constexpr uint32_t kUnit = 32;  // sectors per buffer
constexpr uint32_t kMinMembers = 3;
constexpr uint32_t kMaxMembers = 16;

inline QM_CoreIoc* Core(QM_Ioc* b) { return static_cast<QM_CoreIoc*>(b); }
inline QM_CoreIoc* Stripe(QM_Ioc* child) { return QM_ParentOf(child); }
inline uint32_t Members(const QM_CoreIoc* s) { return s->pLogicalDevice->SecondCount; }
inline QM_CoreIoc* ParityChild(QM_CoreIoc* s) { return s->ChildTable[Members(s) - 1]; }

// The exclusive-or source array lives in a child's (unused) child table.
ptr32<QM_AddrList>* XorSources(QM_CoreIoc* holder);
// The first error a request sees is the one it reports.
void ToRequest(QM_CoreIoc* s, uint32_t status);
// A block no chain can carry ends before anything is taken: a geometry the child table cannot
// hold with 25; a stripe of no sectors, which touches no member and so would never end, with 1.
bool RefuseStart(QM_CoreIoc* s);
// Sets up member child `j` (n - 1: the parity child) of a stripe block; without `hostData` the
// child points at its own list.
void SetUpChild(QM_CoreIoc* s, uint32_t j, uint64_t stripeStart, bool hostData = true);
// Sets up child `c` as the member of data position `j` (or the parity member) of the stripe.
void SetUpMember(QM_CoreIoc* s, QM_CoreIoc* c, uint32_t j, bool parity, uint64_t stripeStart, bool hostData);
// The parity line is locked before any data line, the data lines in position order.
void LockParity(QM_CoreIoc* s, QM_IocCallback next);
void LockData(QM_CoreIoc* s, QM_IocCallback next);
// Fan-in of the stripe block: true for the completion that reaches ChildCount.
bool LastIn(QM_CoreIoc* s);
void ExpectCompletions(QM_CoreIoc* s, uint32_t count);
// Pops `count` buffers from the free stack into the child's own list.
void TakeChunkBuffers(QM_CoreIoc* c, uint32_t count = kChunkBuffers);
// Files a line its last user let go of (see the definition).
void DisposeLine(QM_CacheTag* tag, bool parity, bool drop = false);
// Returns the buffers of the child's own list to the free stack, except those its line owns.
void ReturnChildBuffers(QM_CoreIoc* c);
// What a member's line keeps when the child lets it go: the child's buffers as read whole
// buffers or exactly its range, nothing of the child (the line unchanged), or nothing at all
// (clean data dropped with the line; dirty data always stays).
enum class Settle { kRead, kExact, kKeep, kDrop };
void ReleaseChild(QM_CoreIoc* c, Settle how, bool parity);
void ReleaseMembers(QM_CoreIoc* s, bool install);
// Frees the children (last first) and the stripe block, and counts it into its parent.
void EndStripe(QM_CoreIoc* s);
// Writes every member (bit j of `unchanged`: member j is left as it is) from its own list; a
// `partial` rewrite of the row writes nothing once two of its members are out of reach.
void WriteMembers(QM_CoreIoc* s, QM_IocCallback done, uint32_t unchanged = 0, bool partial = false);
uint32_t FailedWrites(QM_CoreIoc* s, const char* where);
// Prints "FAIL at <where> dev:%d blk:%d size:%d" for a member request.
void ReportFailure(const QM_CoreIoc* c, const char* where);
// Hands child c's hold of its line to b.
void TakeOverLock(QM_CoreIoc* b, QM_CoreIoc* c);
// Lays the dirty sectors of child c's line over the child's own list (its window of whole
// buffers); c goes on at `next`.
void MergeInto(QM_CoreIoc* c, QM_IocCallback next);
// Before a rebuild from the members: a row whose parity line is dirty was cut off in its
// write-back, so the members may hold a torn row; the row is what the cache holds (the parity
// line's dirty data too) over what the members hold.  Lays every dirty line's data over the
// window its child read (all children but `skip`; children not read are left out); the stripe
// then goes on at `next`, with 57 as its status when a merge failed.  False, and nothing started,
// when the parity line is clean: the members' row is whole then.
bool MergeTornRow(QM_CoreIoc* s, uint32_t skip, QM_IocCallback next);

}  // namespace qm_r5

#endif
