/*
 * Records the core's user messages with their virtual time and offers the hot-plug and SMART tests
 * ways to query them. Start puts RecordPosted in place of the core's message service; it appends
 * each message to g_posted and passes it on to the previous service. The query methods read that
 * one list, which the constructor and Start empty, so messages from start-up are not in it. Free
 * functions at the end filter a port's command log.
 */
#include "periodic_rig.h"

#include <algorithm>

#include "qm_init.h"

namespace hwp {

namespace {

// The record lives in the boot's process, like the core it listens to.
std::vector<PostedMessage> g_posted;
fptr32<QM_UserMessageFunc> g_next;

void RecordPosted(uint32_t id, uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4, uint32_t p5, uint32_t p6,
                  uint32_t p7, uint32_t p8) {
    g_posted.push_back({id, p1, p2, p3, CoreBench::Current()->Now()});
    if (g_next) g_next(id, p1, p2, p3, p4, p5, p6, p7, p8);
}

}  // namespace

PeriodicRig::PeriodicRig(CoreBench& bench, const std::string& dir) : IoRig(bench, dir), dir_(dir) {
    g_posted.clear();
}

void PeriodicRig::Start(const zd::test::StartupOptions& options) {
    IoRig::Start(options);
    // The old service must be saved before it is replaced; in the other order RecordPosted would
    // call itself without end.
    g_next = QM_pInitStruct->pUserMessage;
    QM_pInitStruct->pUserMessage = RecordPosted;
    g_posted.clear();
}

bool PeriodicRig::RunUntilPosted(uint32_t id, BenchNanos limit) {
    return RunUntil([&] { return Count(id) != 0; }, limit, kMs);
}

IoRequest* PeriodicRig::Request(uint16_t handle, uint32_t flags, uint64_t sector, uint32_t sectors) {
    return Submit(handle, flags, sector, sectors, NewBuffer(sectors * 512));
}

const std::vector<PostedMessage>& PeriodicRig::Posted() const { return g_posted; }

std::vector<uint32_t> PeriodicRig::MessageIds() const {
    std::vector<uint32_t> ids;
    for (const PostedMessage& m : g_posted) ids.push_back(m.id);
    return ids;
}

size_t PeriodicRig::Count(uint32_t id) const {
    return static_cast<size_t>(
        std::count_if(g_posted.begin(), g_posted.end(), [id](const PostedMessage& m) { return m.id == id; }));
}

// nth counts down on matching ids alone, so nth = 1 skips the first match and returns the second.
// The pointer goes into g_posted and may dangle once another message is recorded.
const PostedMessage* PeriodicRig::Find(uint32_t id, size_t nth) const {
    for (const PostedMessage& m : g_posted)
        if (m.id == id && nth-- == 0) return &m;
    return nullptr;
}

std::unique_ptr<sim::hw::Drive> PeriodicRig::NewDrive(const std::string& name, sim::hw::DriveConfig cfg) {
    cfg.image = dir_ + "/" + name;
    // A size of 0 means unset and becomes 1,048,576 sectors.
    if (cfg.sectors == 0) cfg.sectors = 1u << 20;
    return std::make_unique<sim::hw::Drive>(cfg);
}

std::vector<sim::hw::CommandRecord> RingCommands(const sim::hw::Controller& c, int port, uint8_t command) {
    std::vector<sim::hw::CommandRecord> out;
    for (const sim::hw::CommandRecord& r : hwio::RingCommands(c, port))
        if (r.command == command) out.push_back(r);
    return out;
}

// The subcommand is compared with the low byte of the features register; commands sent through the
// ring are left out.
std::vector<sim::hw::CommandRecord> SmartCommands(const sim::hw::Controller& c, int port, uint8_t features) {
    std::vector<sim::hw::CommandRecord> out;
    for (const sim::hw::CommandRecord& r : c.command_log(port).entries())
        if (r.path == sim::hw::CommandRecord::Path::kTaskFile && r.command == QM_ATA_CMD_SMART &&
            (r.features & 0xFF) == features)
            out.push_back(r);
    return out;
}

std::vector<BenchNanos> IssueTimes(const std::vector<sim::hw::CommandRecord>& records, BenchNanos origin) {
    std::vector<BenchNanos> out;
    for (const sim::hw::CommandRecord& r : records) out.push_back((r.issued - origin) / kMs);
    return out;
}

}  // namespace hwp
