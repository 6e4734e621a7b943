// Request blocks (message 7) as the host driver lays them out: header, scatter map, CDB and the
// core's per-request area in one allocation of host memory; and the CDBs it sends.
#ifndef ZD_SRB_REQUEST_H
#define ZD_SRB_REQUEST_H

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "qm_sth_mailbox.h"
#include "qm_sth_srb.h"
#include "zd/corebench.h"

namespace zd::test {

constexpr uint32_t kSrbMapRoom = 40;  // entries a block has room for

struct HostSrb {
    zd_srb_s srb;
    zd_sg_map map;
    zd_sg_entry more[kSrbMapRoom - 1];
    uint8_t cdb[16];
    uint8_t area[(kSrbMapRoom / 17) * 220 + 472];
};

struct SrbEntry {
    uint64_t address;
    uint32_t length;
};

// A block in host memory of the bench (lives as long as the bench).
HostSrb* NewSrb(CoreBench& bench, uint32_t function, uint32_t bus, uint32_t target, uint32_t dataLength,
                std::vector<uint8_t> cdb = {}, const std::vector<SrbEntry>& entries = {},
                uint16_t memoryId = QM_MEMID_KERNEL_VIRTUAL);
// Times the block came back through message 1002.
size_t SrbCompletions(const CoreBench& bench, const HostSrb* s);
inline SrbEntry SrbEntryOf(const void* p, uint32_t bytes) { return {QM_PtrToU32(p), bytes}; }

// CDBs.
std::vector<uint8_t> Read10(uint32_t lba, uint16_t blocks);
std::vector<uint8_t> Write10(uint32_t lba, uint16_t blocks);
std::vector<uint8_t> Cdb(std::initializer_list<uint8_t> bytes);

}  // namespace zd::test

#endif
