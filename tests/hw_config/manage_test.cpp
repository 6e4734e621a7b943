// Disk commands, error injection and the unmapping of finished commands, on a started core
// over a simulated ZA0241 whose drives record every command they see.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config_client.h"
#include "qm_hw_config.h"
#include "qm_hw_regs.h"
#include "qm_kv.h"
#include "qm_kv_periodic.h"
#include "qm_sth_mailbox.h"

namespace hwcfg {
namespace {

using hwio::IoRig;
using sim::hw::CommandRecord;

// The order matters: handle h sits on port kPorts[h - 1], so handle 3 is the drive on port 5.
// Tests below index by this rule.
constexpr int kPorts[] = {0, 2, 5};  // drive handles 1, 2, 3

// Each call builds its own rig with newly plugged drives, so caches, LEDs and injected errors do
// not carry over from one test to the next.
template <typename Body>
void WithDrives(Body body) {
    WithDevice({kPorts[0], kPorts[1], kPorts[2]}, body);
}

// A member-disk read through the bus dispatch; its status.
uint32_t ReadDisk(IoRig& rig, uint16_t handle, uint64_t sector, uint32_t sectors) {
    // The buffer is sized from the sector count, so the request and its memory agree; 8 sectors
    // take 4096 bytes.
    hwio::IoRequest* r = rig.Submit(handle, QM_IOC_READ, sector, sectors, rig.NewBuffer(sectors * 512));
    EXPECT_TRUE(rig.RunUntilDone(r));
    return r->status;
}

// Task-file commands a port saw after `from` (a log size taken earlier).
std::vector<CommandRecord> TaskFileSince(const sim::hw::Controller& c, int port, size_t from) {
    std::vector<CommandRecord> out;
    const auto& log = c.command_log(port).entries();
    // from is an index, so the caller has to take the log size before sending the command under
    // test. Commands that went another path are dropped, so an empty result does not mean that the
    // port was idle.
    for (size_t i = from; i < log.size(); i++)
        if (log[i].path == CommandRecord::Path::kTaskFile) out.push_back(log[i]);
    return out;
}

TEST(ConfigInjection, TypesReachTheDriveRecords) {
    WithDrives([](IoRig& rig, sim::hw::Controller&, ConfigClient& client) {
        // A counted media error at block 1000 of drive 2 fails the next read over it only.
        EXPECT_EQ(client.Inject(2, QM_IET_FAIL_ALL_UNTIL_FORCEBBR, 1000, 1), QM_STS_SUCCESS);
        // Sectors 990 to 997, which stop short of 1000.
        EXPECT_EQ(ReadDisk(rig, 2, 990, 8), QM_STS_SUCCESS) << "a read ending before the block";
        // Sectors 996 to 1003 cover block 1000. This failure uses up the count of 1, so the same
        // read succeeds straight afterwards.
        EXPECT_EQ(ReadDisk(rig, 2, 996, 8), QM_STS_MEDIA_ERROR);
        EXPECT_EQ(ReadDisk(rig, 2, 996, 8), QM_STS_SUCCESS);

        // An always-failing type 1 is cleared by type 4; handle 0 names the first drive.
        EXPECT_EQ(client.Inject(0, QM_IET_FAIL_ALL, 0, 0), QM_STS_SUCCESS);
        EXPECT_EQ(ReadDisk(rig, 1, 0, 1), QM_STS_IO_ERROR);
        // A second sector far from the first shows that this type ignores the block number, unlike
        // the media error above.
        EXPECT_EQ(ReadDisk(rig, 1, 4096, 1), QM_STS_IO_ERROR);
        // The block and count are deliberately nonzero: the checks below expect zeros, so the stop
        // command must clear the record rather than store its own arguments.
        EXPECT_EQ(client.Inject(1, QM_IET_STOP_FAILURES, 7, 7), QM_STS_SUCCESS);
        EXPECT_EQ(ReadDisk(rig, 1, 0, 1), QM_STS_SUCCESS);
        EXPECT_EQ(QM_AllDriveInfo[0].InjectType, 0u);
        EXPECT_EQ(QM_AllDriveInfo[0].InjectSector, 0u);
        EXPECT_EQ(QM_AllDriveInfo[0].InjectCount, 0u);

        // Type 7 only counts.
        EXPECT_EQ(client.Inject(3, QM_IET_SMART_FAIL, 5, 5), QM_STS_SUCCESS);
        // Index 2 is handle 3. The counter reads 1 and not 5, so each request adds one report
        // whatever count it carries, and InjectType stays 0 so that ordinary reads still work.
        EXPECT_EQ(QM_AllDriveInfo[2].SmartReportCount, 1u);
        EXPECT_EQ(QM_AllDriveInfo[2].InjectType, 0u);
        EXPECT_EQ(ReadDisk(rig, 3, 0, 1), QM_STS_SUCCESS);

        // Three drives use handles 1 to 3, so 4 is the first one past them. 0xFFFE is just below
        // the configuration device's own handle.
        for (uint16_t handle : {4, 11, 0xFFFE})
            EXPECT_EQ(client.Inject(handle, QM_IET_FAIL_ALL, 0, 0), QM_STS_PHYSICAL_DEVICE_NOT_FOUND) << handle;
    });
}

TEST(ConfigInjection, SmartFailurePostsAtTheNextPollOnly) {
    WithDrives([](IoRig& rig, sim::hw::Controller&, ConfigClient& client) {
        // Polling is switched on for the drive first, and the flag is checked, so that the
        // injected failure has a poll to be reported by.
        EXPECT_EQ(client.Manage(QM_SMART_ON, {1}), QM_STS_SUCCESS);
        EXPECT_TRUE(rig.Handle(0)->PortRecords[0].SmartFlags & QM_KV_SMART_POLLING);
        EXPECT_EQ(client.Inject(1, QM_IET_SMART_FAIL, 0, 0), QM_STS_SUCCESS);
        // Points the periodic check at port 0 and winds its timer down to 1, so the check comes
        // round within the 2000 ms run instead of after its normal interval.
        const auto poll = [&] {
            QM_KV_SmartCheckPort = 0;
            QM_KV_SmartCheckTimer = 1;
            rig.bench().RunFor(2000 * zd::test::kBenchMilli);
        };
        // Drops messages from start-up and from switching SMART on, so the counts below cover the
        // polls alone.
        rig.ClearMessages();
        poll();
        ASSERT_EQ(rig.MessagesWithId(QM_MSG_SMART_THRESHOLD).size(), 1u);
        EXPECT_EQ(rig.MessagesWithId(QM_MSG_SMART_THRESHOLD)[0].p2, 0u) << "port 0";
        poll();
        // The messages were not cleared between the polls, so a total still at 1 means that the
        // second poll added none.
        EXPECT_EQ(rig.MessagesWithId(QM_MSG_SMART_THRESHOLD).size(), 1u) << "one count, one report";
    });
}

TEST(ConfigManage, FeaturesAndLedsReachTheDrivesOfTheList) {
    WithDrives([](IoRig& rig, sim::hw::Controller& c, ConfigClient& client) {
        // Port 0 carries handle 1. The simulated drive's own state is checked, which shows that
        // the command got there and was not merely answered with success.
        sim::hw::Drive* d0 = c.drive(0);
        // The core's start-up applied the blank drives' stored settings: everything off.
        ASSERT_FALSE(d0->write_cache_on());
        EXPECT_EQ(client.Manage(QM_ENABLE_WRITE_CACHE, {1}), QM_STS_SUCCESS);
        EXPECT_TRUE(d0->write_cache_on());
        EXPECT_EQ(client.Manage(QM_DISABLE_WRITE_CACHE, {1}), QM_STS_SUCCESS);
        EXPECT_FALSE(d0->write_cache_on());
        EXPECT_EQ(client.Manage(QM_ENABLE_WRITE_CACHE, {1}), QM_STS_SUCCESS);
        EXPECT_TRUE(d0->write_cache_on());
        // All three drives are switched on and then only handles 2 and 3 off. Drive 0 keeping its
        // setting shows that a command stays within its list.
        EXPECT_EQ(client.Manage(QM_ENABLE_READ_LOOK_AHEAD, {1, 2, 3}), QM_STS_SUCCESS);
        EXPECT_TRUE(c.drive(2)->look_ahead_on());
        EXPECT_EQ(client.Manage(QM_DISABLE_READ_LOOK_AHEAD, {2, 3}), QM_STS_SUCCESS);
        EXPECT_FALSE(c.drive(2)->look_ahead_on());
        EXPECT_FALSE(c.drive(5)->look_ahead_on());
        EXPECT_TRUE(d0->look_ahead_on());

        // An unknown handle in the middle of the list answers 11; the others are served.
        EXPECT_EQ(client.Manage(QM_LED_ON, {1, 9, 3}), QM_STS_PHYSICAL_DEVICE_NOT_FOUND);
        // Handles 1 and 3 are ports 0 and 5, so the mask is 0x21. The bit for port 5 shows that
        // the list was walked on past the unknown handle 9.
        EXPECT_EQ(c.led_mask(), (1u << 0) | (1u << 5));
        EXPECT_EQ(rig.Handle(0)->LedActivity, QM_HW_LED_MODE_LOCATE);
        EXPECT_EQ(client.Manage(QM_LED_OFF, {3}), QM_STS_SUCCESS);
        EXPECT_EQ(c.led_mask(), 1u << 0);

        // A list longer than the block holds is refused before anything is done.
        EXPECT_EQ(client.Manage(QM_LED_ON, std::vector<uint16_t>(61, 2)), QM_STS_SUCCESS);
        // 61 entries are accepted. They all name handle 2, so only the bit for port 2 is added and
        // the mask becomes 0x05.
        EXPECT_EQ(c.led_mask(), (1u << 0) | (1u << 2));
        // Filled in by hand because Manage would also write 62 identifiers into the block; here
        // only the count claims them.
        QM_CfgWrite tooMany{};
        tooMany.Command = QM_CMD_MANAGE_PHYSICAL_DEVICE;
        tooMany.ManagePhysicalDevice.ManageCommand = QM_LED_OFF;
        tooMany.ManagePhysicalDevice.PhysicalDeviceCount = 62;
        EXPECT_EQ(client.Write(tooMany), QMTL_STS_INVALID_PARAMETER);
        EXPECT_EQ(c.led_mask(), (1u << 0) | (1u << 2));

        // An empty list is enough, since the activity setting belongs to the controller and not to
        // a drive.
        EXPECT_EQ(client.Manage(QM_ACTIVITY_ON, {}), QM_STS_SUCCESS);
        EXPECT_TRUE(c.led_activity());
        EXPECT_EQ(client.Manage(QM_ACTIVITY_OFF, {}), QM_STS_SUCCESS);
        EXPECT_FALSE(c.led_activity());

        // Taken just before the flush so that commands from start-up and the feature changes are
        // not counted.
        const size_t before = c.command_log(5).entries().size();
        EXPECT_EQ(client.Manage(QM_FLUSH_CACHE, {3}), QM_STS_SUCCESS);
        const std::vector<CommandRecord> flush = TaskFileSince(c, 5, before);
        ASSERT_EQ(flush.size(), 1u);
        EXPECT_EQ(flush[0].command, QM_ATA_CMD_FLUSH_CACHE);
        EXPECT_EQ(flush[0].outcome, CommandRecord::Outcome::kOk);
    });
}

// A drive command that failed is answered as failed: a flush the drive refused must not tell
// the core (and the host behind it) that the drive's cache is on its medium.
TEST(ConfigManage, AFailedDriveCommandIsAnsweredAsFailed) {
    WithDrives([](IoRig&, sim::hw::Controller& c, ConfigClient& client) {
        c.drive(5)->SetFlushFailing(true);
        struct Case {
            const char* name;
            std::vector<uint16_t> handles;
            uint32_t status;
        };
        // The order of the handles is the point. In {1, 3, 2} a good drive follows the failing one
        // and must not overwrite the error, and in {9, 3} the unknown handle's status wins over
        // the I/O error from drive 3.
        const Case cases[] = {
            {"the failing drive alone", {3}, QM_STS_IO_ERROR},
            {"the failing drive among good ones", {1, 3, 2}, QM_STS_IO_ERROR},
            {"good drives only", {1, 2}, QM_STS_SUCCESS},
            {"an unknown drive is told first", {9, 3}, QM_STS_PHYSICAL_DEVICE_NOT_FOUND},
        };
        for (const Case& k : cases) {
            SCOPED_TRACE(k.name);
            // Listed in the order of kPorts, so h - 1 selects both the port and its earlier log
            // size.
            const size_t before[] = {c.command_log(0).entries().size(), c.command_log(2).entries().size(),
                                     c.command_log(5).entries().size()};
            EXPECT_EQ(client.Manage(QM_FLUSH_CACHE, k.handles), k.status);
            // Every drive of the list gets the command, whatever an earlier one answered.
            for (uint16_t h : k.handles) {
                // Handle 9 has no drive, and no entry in either array.
                if (h > 3) continue;
                const std::vector<CommandRecord> seen = TaskFileSince(c, kPorts[h - 1], before[h - 1]);
                ASSERT_EQ(seen.size(), 1u) << "drive " << h;
                EXPECT_EQ(seen[0].outcome, h == 3 ? CommandRecord::Outcome::kError : CommandRecord::Outcome::kOk);
            }
        }
        // With the fault lifted the same drive flushes successfully, so an earlier failure does
        // not stick to it.
        c.drive(5)->SetFlushFailing(false);
        EXPECT_EQ(client.Manage(QM_FLUSH_CACHE, {3}), QM_STS_SUCCESS);
    });
}

// A flush sent to a port whose drive was pulled (the core still holds the disk until the
// periodic pass sees the port) ends at once: the empty port's floating status has DRQ among
// its bits, and walking it out of a "data phase" cost 65536 pairs of register reads.
TEST(ConfigManage, AFlushToAPulledDriveEndsWithoutDrainingTheEmptyPort) {
    WithDrives([](IoRig&, sim::hw::Controller& c, ConfigClient& client) {
        // Unplug hands over ownership; holding the pointer keeps the drive object alive, though
        // detached, until the test ends.
        std::unique_ptr<sim::hw::Drive> pulled = c.Unplug(5);
        const sim::Nanos before = sim::Now();
        const size_t seen = c.command_log(5).entries().size();
        // The status is left unchecked on purpose: this test is about the time taken and the
        // command log.
        client.Manage(QM_FLUSH_CACHE, {3});
        EXPECT_EQ(c.command_log(5).entries().size(), seen) << "no drive took a command";
        // Measured on the simulation's clock, not real time, so the speed of the host machine does
        // not affect the limit.
        EXPECT_LT(sim::Now() - before, sim::kMilli) << "the command must not spin on the empty port";
        // The other drives still take theirs.
        const size_t log = c.command_log(0).entries().size();
        EXPECT_EQ(client.Manage(QM_FLUSH_CACHE, {1}), QM_STS_SUCCESS);
        EXPECT_EQ(TaskFileSince(c, 0, log).size(), 1u);
    });
}

TEST(ConfigManage, SmartReadsLandInTheBufferTheCoreFetches) {
    WithDrives([](IoRig& rig, sim::hw::Controller& c, ConfigClient& client) {
        // Issues the return command and gives back the whole buffer. The request is a write, yet
        // the answer lands in the same memory, over the command block. It calls Io directly
        // because Write keeps its buffer to itself and sends only 1024 bytes.
        const auto fetch = [&] {
            QM_CfgWrite give{};
            give.Command = QM_CMD_RETURN_BUFFER;
            uint8_t* buffer = client.Alloc(9216);
            // The buffer is 1024 bytes longer than the 8192 that can come back, and the fill makes
            // any byte written beyond them visible.
            std::memset(buffer, 0xEE, 9216);
            QM_CfgWrite* block = reinterpret_cast<QM_CfgWrite*>(buffer);
            *block = give;
            EXPECT_EQ(client.Io(QM_IOC_WRITE, client.NewChannel(), buffer, 9216, 18), QM_STS_SUCCESS);
            return std::vector<uint8_t>(buffer, buffer + 9216);
        };

        // Attribute data: byte 11 of each entry is the threshold of the same attribute.
        EXPECT_EQ(client.Manage(QM_READ_SMARTLOG_6, {3}), QM_STS_SUCCESS);
        const std::vector<uint8_t> data = fetch();
        const std::array<uint8_t, 512> thresholds = c.drive(5)->SmartThresholds();
        uint32_t compared = 0;
        // Both tables hold 30 entries of 12 bytes after a 2-byte head, so entry 1 starts at byte
        // 14. The attribute id is byte 0 of an entry, and 0 marks an unused slot, which is
        // skipped.
        for (uint32_t i = 0; i < 30; i++) {
            const uint8_t* entry = data.data() + 2 + 12 * i;
            const uint8_t* limit = thresholds.data() + 2 + 12 * i;
            if (entry[0] == 0) continue;
            EXPECT_EQ(entry[0], limit[0]) << i;
            EXPECT_EQ(entry[11], limit[1]) << "attribute " << int(entry[0]);
            // Counts only nonzero thresholds; otherwise the loop could pass with nothing but zeros
            // compared.
            compared += limit[1] != 0;
        }
        EXPECT_GT(compared, 0u);
        for (uint32_t i = 8192; i < 9216; i++) ASSERT_EQ(data[i], 0xEE) << "at most 8 KB are returned";

        // The staged read of the buffer answers the same bytes.
        const uint32_t ch = client.NewChannel();
        EXPECT_EQ(client.Stage(ch, QM_CMD_GET_BUFFER_DATA), QM_STS_SUCCESS);
        std::vector<uint8_t> staged;
        EXPECT_EQ(client.Read(ch, &staged, 8192, 16), QM_STS_SUCCESS);
        // staged has 8192 bytes and data 9216, so the comparison covers just the part that was
        // returned.
        EXPECT_TRUE(std::equal(staged.begin(), staged.end(), data.begin()));

        // Log sizes come from the drive's log directory: log 1 has one sector, log 2 none.
        size_t before = c.command_log(0).entries().size();
        EXPECT_EQ(client.Manage(QM_READ_SMARTLOG_1, {1}), QM_STS_SUCCESS);
        std::vector<CommandRecord> seen = TaskFileSince(c, 0, before);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].command, QM_ATA_CMD_SMART);
        EXPECT_EQ(seen[0].features & 0xFF, QM_ATA_SMART_READ_LOG);
        // For a SMART log read the low LBA byte carries the log address, and the sector count
        // comes from the directory entry.
        EXPECT_EQ(seen[0].lba & 0xFF, 1u);
        EXPECT_EQ(seen[0].count, 1u);
        // Makes byte 0 of the shared buffer nonzero, so that its clearing can be seen: a log
        // without sectors must not leave earlier data to be fetched as its own.
        QM_KV_GeneralDataBuf[0] = 0x7777;
        before = c.command_log(0).entries().size();
        for (uint32_t code : {QM_READ_SMARTLOG_3, QM_READ_SMARTLOG_4, QM_READ_SMARTLOG_5}) {
            EXPECT_EQ(client.Manage(code, {1}), QM_STS_SUCCESS);
            EXPECT_EQ(reinterpret_cast<uint8_t*>(QM_KV_GeneralDataBuf)[0], 0) << code;
        }
        EXPECT_TRUE(TaskFileSince(c, 0, before).empty()) << "logs of no sectors are not read";

        // A short self-test is started on the drive and announced.
        rig.ClearMessages();
        before = c.command_log(2).entries().size();
        EXPECT_EQ(client.Manage(QM_RUN_SMART_TEST_1, {2}), QM_STS_SUCCESS);
        seen = TaskFileSince(c, 2, before);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].features & 0xFF, QM_ATA_SMART_OFFLINE_IMMEDIATE);
        // In the ATA off-line immediate command the low LBA byte selects the test, and 1 is the
        // short self-test.
        EXPECT_EQ(seen[0].lba & 0xFF, 1u);
        EXPECT_EQ(rig.MessagesWithId(1064).size(), 1u);

        // Acoustic and power figures come from the port record, without a drive command.
        const QM_KV_PortRecord& rec = rig.Handle(0)->PortRecords[0];
        before = c.command_log(0).entries().size();
        EXPECT_EQ(client.Manage(QM_READ_AAM_DATA, {1}), QM_STS_SUCCESS);
        std::vector<uint8_t> figures = fetch();
        // The expected figures are derived from the port record, so the checks hold whether or not
        // the feature is on. Byte 0 is the on flag and the levels follow it, all zero when it is
        // off.
        const bool aam = rec.IoFlags & QM_KV_IO_AAM_ON;
        EXPECT_EQ(figures[0], aam ? 1 : 0);
        EXPECT_EQ(figures[1], aam ? (rec.AamWord & 0xFF) : 0);
        EXPECT_EQ(figures[2], aam ? (rec.AamVendorLevel & 0xFF) : 0);
        EXPECT_EQ(client.Manage(QM_READ_APM_DATA, {1}), QM_STS_SUCCESS);
        figures = fetch();
        const bool apm = rec.IoFlags & QM_KV_IO_APM_ON;
        EXPECT_EQ(figures[0], apm ? 1 : 0);
        EXPECT_EQ(figures[1], apm ? (rec.ApmLevel & 0xFF) : 0);
        // The log size dates from before the acoustic read, so this covers both reads. It is
        // checked before power management is switched off, a step whose drive traffic is not under
        // test.
        EXPECT_TRUE(TaskFileSince(c, 0, before).empty());
        EXPECT_EQ(client.Manage(QM_ADV_PWR_MGT_OFF, {1}), QM_STS_SUCCESS);
        EXPECT_EQ(client.Manage(QM_READ_APM_DATA, {1}), QM_STS_SUCCESS);
        EXPECT_EQ(fetch()[0], 0) << "power management switched off";
    });
}

TEST(ConfigUnmap, EveryPieceOfAFinishedReadIsReleased) {
    WithDrives([](IoRig& rig, sim::hw::Controller&, ConfigClient&) {
        struct Unmap {
            uint64_t address;
            uint32_t length;
        };
        std::vector<Unmap> unmaps;
        // Hooked in before the read is submitted so that no release is missed. Words 4 and 5 are
        // the low and high halves of the address, and word 8 is the length.
        rig.bench().OnReceive([&](uint32_t* block) {
            if (block[0] == ZD_MSG_UNMAP_MEM) unmaps.push_back({block[4] | uint64_t{block[5]} << 32, block[8]});
        });
        // The pieces add up to 4096 bytes, exactly the 8 sectors read. Their unequal sizes let the
        // length check catch pieces released in the wrong order.
        hwio::Buffer buffer = rig.NewBuffer(std::vector<uint32_t>{1024, 2048, 1024});
        hwio::IoRequest* r = rig.Submit(1, QM_IOC_READ, 100, 8, buffer);
        ASSERT_TRUE(rig.RunUntilDone(r));
        EXPECT_EQ(r->status, QM_STS_SUCCESS);
        ASSERT_EQ(unmaps.size(), 3u);
        for (size_t i = 0; i < 3; i++) {
            EXPECT_EQ(unmaps[i].address, rig.bench().PhysicalAddressOf(buffer.pieces[i].first)) << i;
            EXPECT_EQ(unmaps[i].length, buffer.pieces[i].second) << i;
        }
    });
}

// Calls the release routine directly on a hand-built queue entry, which gives control over
// formats, counts and end marks that a real read would not.
TEST(ConfigUnmap, WideEntriesAreWalkedForTheirCountAndNarrowOnesToTheLast) {
    WithDrives([](IoRig& rig, sim::hw::Controller&, ConfigClient& client) {
        std::vector<std::pair<uint64_t, uint32_t>> unmaps;
        rig.bench().OnReceive([&](uint32_t* block) {
            if (block[0] == ZD_MSG_UNMAP_MEM) unmaps.emplace_back(block[4] | uint64_t{block[5]} << 32, block[8]);
        });
        uint8_t* table = client.Alloc(1024);
        // One allocation serves two purposes: descriptors in the first 512 bytes, cookies in the
        // second.
        auto* entry = reinterpret_cast<_QM_COMMAND_QUEUE_*>(client.Alloc(sizeof(_QM_COMMAND_QUEUE_)));
        entry->pPrdTable = table;
        entry->pCookies = table + 512;
        QM_Ioc* block = reinterpret_cast<QM_Ioc*>(client.Alloc(sizeof(QM_CoreIoc)));
        block->pAddrList = &block->AddrList;
        const auto put32 = [](uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); };

        // 16-byte entries: address low and high, byte count OR 1 in the fourth word.
        for (uint32_t i = 0; i < 4; i++) {
            put32(table + 16 * i, 0x10000 * (i + 1));
            put32(table + 16 * i + 4, i);
            // Bit 0 is set on purpose and must be masked off: the first entry stores 0x1001 and
            // has to be released as 0x1000 bytes.
            put32(table + 16 * i + 12, (0x1000 * (i + 1)) | 1);
        }
        struct WideCase {
            uint32_t format, prdCount, count;
            size_t expected;
        };
        // The expected number is the smaller of the entry's own count and the count asked for: 2
        // of 5, 3 of 4, and none when 0 are asked for.
        for (const WideCase& k : {WideCase{2, 2, 5, 2}, WideCase{3, 4, 3, 3}, WideCase{2, 4, 0, 0}}) {
            unmaps.clear();
            entry->PrdFormat = k.format;
            entry->PrdCount = static_cast<uint16_t>(k.prdCount);
            QM_HW_CMN_UnmapPhysicalAddress(nullptr, block, entry, k.count);
            ASSERT_EQ(unmaps.size(), k.expected) << k.format << " " << k.prdCount << " " << k.count;
            for (size_t i = 0; i < unmaps.size(); i++) {
                // For i = 1 the address is 0x100020000 and the length 0x2000, so a lost high word
                // would show.
                EXPECT_EQ(unmaps[i].first, (uint64_t{i} << 32) | (0x10000 * (i + 1)));
                EXPECT_EQ(unmaps[i].second, 0x1000 * (i + 1));
            }
        }

        // 8-byte entries: up to the one marked last, count 0 standing for 64 KB.
        std::memset(table, 0, 512);
        const uint16_t counts[] = {0x200, 0, 0x400, 0x800};
        for (uint32_t i = 0; i < 4; i++) {
            put32(table + 8 * i, 0x20000 * (i + 1));
            std::memcpy(table + 8 * i + 4, &counts[i], 2);
            // Bit 15 marks the last entry and the low bits extend the address. The third entry
            // carries the mark, and the fourth is filled in as well so that walking too far would
            // be noticed.
            const uint16_t high = static_cast<uint16_t>(i == 2 ? 0x8001 : 0x0001);
            std::memcpy(table + 8 * i + 6, &high, 2);
        }
        unmaps.clear();
        entry->PrdFormat = 1;
        entry->PrdCount = 4;
        // 64 is far above the four entries present, so it is the mark that ends the walk here.
        QM_HW_CMN_UnmapPhysicalAddress(nullptr, block, entry, 64);
        ASSERT_EQ(unmaps.size(), 3u) << "the third entry is the last";
        // The second entry combines high part 1 with 0x40000, and its stored count of 0 must come
        // out as 65536 bytes.
        EXPECT_EQ(unmaps[1].first, (uint64_t{1} << 32) | 0x40000);
        EXPECT_EQ(unmaps[1].second, 65536u);
        unmaps.clear();
        // Here the limit of 2 is reached before the marked third entry, so the count ends the walk
        // instead.
        QM_HW_CMN_UnmapPhysicalAddress(nullptr, block, entry, 2);
        EXPECT_EQ(unmaps.size(), 2u) << "never more than the count asked";
        unmaps.clear();
        // The table is still filled and the limit is back at 64, so the missing block alone
        // accounts for the empty result.
        QM_HW_CMN_UnmapPhysicalAddress(nullptr, nullptr, entry, 64);
        EXPECT_TRUE(unmaps.empty()) << "no block, nothing to release";
    });
}

}  // namespace
}  // namespace hwcfg
