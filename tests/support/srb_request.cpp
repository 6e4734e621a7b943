// Request blocks as the host driver lays them out.
#include "zd/srb_request.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace zd::test {

// Builds the request in memory from the bench's HostAlloc, with the command, map and device area
// all inside the one HostSrb. The pointers set below therefore stay good as long as that block
// does.
HostSrb* NewSrb(CoreBench& bench, uint32_t function, uint32_t bus, uint32_t target, uint32_t dataLength,
                std::vector<uint8_t> cdb, const std::vector<SrbEntry>& entries, uint16_t memoryId) {
    auto* s = new (bench.HostAlloc(sizeof(HostSrb))) HostSrb{};
    zd_srb_s& r = s->srb;
    r.function = function;
    r.status = 1;
    r.bus = bus;
    r.target = target;
    r.flags = ZD_SRB_DEFAULT_FLAGS;
    r.data_len = dataLength;
    r.cdb_len = static_cast<uint32_t>(cdb.size());
    if (!cdb.empty()) {
        std::memcpy(s->cdb, cdb.data(), std::min<size_t>(cdb.size(), sizeof s->cdb));
        r.cdb = s->cdb;
    }
    r.sg_map = &s->map;
    r.dev_private = s->area;
    s->map.memory_id = memoryId;
    s->map.sg_count = static_cast<uint32_t>(entries.size());
    // The entries lie at a fixed byte offset from the start of the map, so the list is reached by
    // address and not through a member.
    auto* list = reinterpret_cast<zd_sg_entry*>(reinterpret_cast<uint8_t*>(&s->map) + zd_sg_map::kEntriesOffset);
    for (size_t i = 0; i < entries.size() && i < kSrbMapRoom; i++) list[i] = {entries[i].address, entries[i].length};
    return s;
}

size_t SrbCompletions(const CoreBench& bench, const HostSrb* s) {
    // Completions are matched by the 32-bit form of the request's address. A result of 2 means the
    // same request completed twice.
    const uint32_t raw = QM_PtrToU32(&s->srb);
    return static_cast<size_t>(std::count(bench.CompletedSrbs().begin(), bench.CompletedSrbs().end(), raw));
}

std::vector<uint8_t> Read10(uint32_t lba, uint16_t blocks) {
    // Address and length go high byte first: block 0x01020304 becomes 01 02 03 04 in bytes 2 to 5.
    return {0x28, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0,
            uint8_t(blocks >> 8), uint8_t(blocks), 0};
}

std::vector<uint8_t> Write10(uint32_t lba, uint16_t blocks) {
    std::vector<uint8_t> c = Read10(lba, blocks);
    c[0] = 0x2A;
    return c;
}

std::vector<uint8_t> Cdb(std::initializer_list<uint8_t> bytes) {
    std::vector<uint8_t> c(bytes);
    // Shorter commands are filled with zeros to 16 bytes.
    c.resize(16, 0);
    return c;
}

}  // namespace zd::test
