// The configuration history of a disk's ring and the management reads and writes that look at
// it: the current packet, an earlier one, the changed disks, the information runs, accepting
// and restoring; and ring walks over wild rings.
#include "read_fixture.h"

#include "qm_packet.h"

namespace zd::test::read {
namespace {

// Boots a core on image-backed disks, commits configurations whose contents differ by generation,
// and checks what the management operations then read from that history or write back into it. The
// HistoryTest cases run their checks inside BootAndRead, after start-up; Read wraps an operation's
// completion callback to catch its status, and the answers are parsed by plain byte offsets.
// Answer buffers are filled with 0xEE first, so a byte the core left alone can be told from a zero
// it delivered. The last two tests lay packets into a ring in memory and hand its image straight
// to the walking functions.
constexpr uint64_t kMirror = 0x0000D00D00000001ull;
constexpr uint32_t kRecordTaskPriority = 168;  // inside an array record

// The task priority of the mirror in a packet, as the tools would read it.
uint32_t PriorityIn(const std::vector<uint8_t>& packet) {
    // The word at byte 44 gives the offset of the first array record, and the word at byte 144 of
    // a record gives the step to the next. The walk ends at a record of another type or where 516
    // bytes no longer fit. Zero means the mirror was not found, which cannot be mistaken for a
    // priority set by CommitDistinct, as those start at 11.
    uint32_t at = Load32(packet, 44);
    while (at + 516 <= packet.size() && Load32(packet, at) == QM_DST_LOGICAL_DEVICE) {
        if (Load64(packet, at + 44) == kMirror) return Load32(packet, at + kRecordTaskPriority);
        at += Load32(packet, at + 144);
    }
    return 0;
}

// Runs a management read on a request over `buffer`; its status.
uint32_t Read(void (*op)(QM_CoreIoc*), void* buffer, uint32_t bytes, void* staged = nullptr) {
    // Static because the lambdas below capture nothing and have no other way to share these
    // values. Each call overwrites them, so one read must finish before the next begins.
    static uint32_t status;
    static void (*run)(QM_CoreIoc*);
    static QM_IocCallback caller;
    run = op;
    status = 0;
    EXPECT_TRUE(RunOperation(
        [](QM_CoreIoc* b) {
            // The status is picked up at completion: the block's callback is swapped for one that
            // notes ReturnStatus, puts the caller's callback back and then calls it. Without that
            // last call the completion set up by RunOperation would be lost.
            caller = b->pCallback.get();
            b->pCallback = [](QM_Ioc* r) {
                status = r->ReturnStatus;
                r->pCallback = caller;
                caller(r);
            };
            run(b);
        },
        [&](QM_CoreIoc* b) {
            PointAt(b, buffer, bytes);
            b->pCommandData = staged;
        }));
    return status;
}

class HistoryTest : public ReadTest {
protected:
    void SetUp() override {
        ReadTest::SetUp();
        // One commit is already on both disks when a test body starts, with the mirror in slot 1.
        Configure(kOwnSerial, {{1}, {2}}, [] { ArrayOn(1, kMirror, QM_RAID10N, 1, 2, {1, 2}); }, 1);
    }

    // Commits until generation `last`, each packet carrying the mirror's task priority
    // 10 + the generation in its header.
    static void CommitDistinct(uint64_t last) {
        while (QM_LastCommittedGenerationNumber < last) {
            // A packet's header carries the number that was current before its commit, so the
            // priority is taken from the same number before Commit raises it. Going from 5 to 6
            // writes a packet with generation 5 in its header and priority 15.
            Array(kMirror)->TaskPriority = static_cast<uint32_t>(10 + QM_LastCommittedGenerationNumber);
            ASSERT_TRUE(Commit());
        }
    }

    // A staged read's payload: command and its first parameter.
    static QM_HeapScratch* Staged(uint32_t command, uint32_t parameter) {
        // The caller owns the buffer and has to delete it. The command takes bytes 0 to 3 and the
        // parameter bytes 4 to 7; the rest is not set here.
        auto* staged = new QM_HeapScratch(1024);
        std::memcpy(staged->As<uint8_t>(), &command, 4);
        std::memcpy(staged->As<uint8_t>() + 4, &parameter, 4);
        return staged;
    }
};

TEST_F(HistoryTest, EarlierConfigurationIsThePacketOfThatGeneration) {
    BootAndRead({{1}, {2}}, [&](CoreBench&) {
        CommitDistinct(6);
        // The damage below is done on disk 1 alone, so the test means something only if disk 1 is
        // the reference whose ring is walked.
        ASSERT_EQ(QM_ReferenceConfig_ID.DeviceHandle.Internal, 1u);
        struct Case {
            uint32_t generation;
            uint32_t status;
            bool packet;
        };
        // Generation 3's packet is damaged on the medium first: the walk stops there.
        const StoredCommit c = ReadCommit(*bus_, 1);
        const std::vector<uint8_t> newest = bus_->ReadMedia(1, c.PacketLba);
        // The packet's byte length from its header, turned into sectors. CommitDistinct changes a
        // priority and no record, so the packets keep one size and lie back to back.
        const uint32_t size = Load32(newest, 24) / 512;
        ASSERT_EQ(Load64(newest, 52), 5u);
        // Two packets before the newest: 5, then 4, then 3. The next line confirms the generation
        // before anything is damaged.
        const uint32_t third = c.PacketLba - 2 * size;
        ASSERT_EQ(Load64(bus_->ReadMedia(1, third), 52), 3u);
        // The second sector of the packet is changed, which leaves its header readable. The
        // checksum covers everything from byte 12 on, so one flipped bit is enough to spoil it.
        std::vector<uint8_t> broken = bus_->ReadMedia(1, third + 1);
        broken[7] ^= 1;
        bus_->Write(1, third + 1, broken);

        // Generation 5 is the newest packet and 4 lies just before it, so both are delivered.
        // Asking for the damaged 3 still succeeds but gives zeros, while 0 is refused and leaves
        // the buffer as it was.
        for (const Case k : {Case{4, QM_STS_SUCCESS, true}, Case{5, QM_STS_SUCCESS, true}, Case{3, QM_STS_SUCCESS, false},
                             Case{0, QM_STS_FAILURE, false}}) {
            QM_HeapScratch answer(64 * 1024);
            std::memset(answer.As<void>(), 0xEE, 64 * 1024);
            std::unique_ptr<QM_HeapScratch> staged(Staged(4096, k.generation));
            EXPECT_EQ(Read(QM_GetPreviousConfigInfo, answer.As<void>(), 64 * 1024, staged->As<void>()), k.status)
                << k.generation;
            std::vector<uint8_t> bytes(answer.As<uint8_t>(), answer.As<uint8_t>() + 64 * 1024);
            if (k.generation == 0) {
                EXPECT_EQ(bytes[0], 0xEE) << "nothing delivered";
                continue;
            }
            if (!k.packet) {
                EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](uint8_t v) { return v == 0; }))
                    << "generation " << k.generation << " is gone: zeros";
                continue;
            }
            const uint32_t packetSize = Load32(bytes, 24);
            EXPECT_EQ(Load64(bytes, 12), QM_CONFIG_PACKET_HEADER_KEY);
            EXPECT_EQ(Load64(bytes, 52), k.generation);
            // The checksum at byte 0 starts its range at byte 12, so the link to the previous
            // packet at byte 8 is not covered by it.
            EXPECT_EQ(Load64(bytes, 0), RefChecksum(bytes.data() + 12, packetSize - 12));
            EXPECT_EQ(PriorityIn(bytes), 10 + k.generation);
            // The rest of the 64 KB after the packet is cleared too, not left at 0xEE.
            EXPECT_TRUE(std::all_of(bytes.begin() + packetSize, bytes.end(), [](uint8_t v) { return v == 0; }));
        }
    });
}

TEST_F(HistoryTest, CommittingAnEarlierConfigurationWritesItAsTheNext) {
    BootAndRead({{1}, {2}}, [&](CoreBench&) {
        CommitDistinct(6);
        // The number is 6 here, while the newest packet's header says 5. The commit below writes a
        // packet with 6 in its header and raises the number to 7.
        const uint64_t l = QM_LastCommittedGenerationNumber;
        QM_HeapScratch command(16384);
        const uint32_t wanted = 4;
        // This operation takes the wanted generation from byte 32 of the request's own buffer, not
        // from a staged payload as the read does.
        std::memcpy(command.As<uint8_t>() + 32, &wanted, 4);
        ASSERT_TRUE(RunOperation(QM_CommitPreviousConfigInfo,
                                 [&](QM_CoreIoc* b) { PointAt(b, command.As<void>(), 16384); }));
        EXPECT_EQ(QM_LastCommittedGenerationNumber, l + 1);
        for (uint16_t disk : {1, 2}) {
            const std::vector<uint8_t> packet = CommittedPacket(*bus_, disk);
            EXPECT_EQ(Load64(packet, 52), l) << "written as the next configuration";
            EXPECT_EQ(PriorityIn(packet), 14u) << "with generation 4's contents";
            EXPECT_EQ(Load64(packet, 0), RefChecksum(packet.data() + 12, Load32(packet, 24) - 12));
        }
        // Only an earlier generation is committed: the current one is not looked for.
        const uint32_t current = static_cast<uint32_t>(QM_LastCommittedGenerationNumber);
        std::memcpy(command.As<uint8_t>() + 32, &current, 4);
        // The operation still completes, but 7 is now the current number and the newest header
        // says 6, so nothing is written and the number stays at 7.
        ASSERT_TRUE(RunOperation(QM_CommitPreviousConfigInfo,
                                 [&](QM_CoreIoc* b) { PointAt(b, command.As<void>(), 16384); }));
        EXPECT_EQ(QM_LastCommittedGenerationNumber, l + 1);
    });
}

TEST_F(HistoryTest, CurrentConfigurationIsCutToAShortRequest) {
    BootAndRead({{1}, {2}}, [&](CoreBench&) {
        // A second, large array makes the configuration longer than 16 KB.
        ASSERT_NE(MakeArray(2, QM_RAID50, 4, 64, {}, 1000000), nullptr);
        QM_CoreLogicalDeviceArray[2]->UpdateSelectFlags |= QM_CORE_LOGICAL_UPDATE_SELECT;
        const uint32_t length = QM_CalculateConfigPacketSize(0);
        // The array has 4 * 64 = 256 elements, and a stored element takes 64 bytes: 16384 bytes
        // before any header is counted. If the packet fitted in 16 KB, the short case below would
        // test nothing.
        ASSERT_GT(length, 16384u);
        struct Case {
            uint32_t bytes, status;
        };
        for (const Case c : {Case{16384, QM_STS_BUFFER_TOO_SMALL}, Case{65536, QM_STS_SUCCESS}}) {
            // The extra 512 bytes keep the check of the first byte past the request inside the
            // buffer when all 65536 bytes are delivered.
            QM_HeapScratch answer(65536 + 512);
            std::memset(answer.As<void>(), 0xEE, 65536 + 512);
            EXPECT_EQ(Read(QM_GetConfigInfo, answer.As<void>(), c.bytes), c.status) << c.bytes;
            // The configuration is built in whole steps of 16 KB: a length of 17000 bytes would
            // give 2 * 16384 = 32768.
            const uint32_t staged = (length + 16383) / 16384 * 16384;
            QM_HeapScratch expected(staged);
            // No commit happens between the read and this build, so both describe the same state
            // in memory and have to agree byte for byte.
            QM_BuildConfigMetadataFromMemory(QM_PtrToU32(expected.As<void>()), staged, 0,
                                             QM_BUILD_CONFIG_HEADER | QM_BUILD_CONFIG_RAW_DEVICE |
                                                 QM_BUILD_CONFIG_LEGACY_DEVICE);
            // A short request still receives the part that fits, together with the too-small
            // status; a long one ends at the staged length.
            const uint32_t delivered = std::min(c.bytes, staged);
            EXPECT_EQ(std::memcmp(answer.As<uint8_t>(), expected.As<uint8_t>(), delivered), 0) << c.bytes;
            EXPECT_EQ(answer.As<uint8_t>()[delivered], 0xEE) << "nothing past the request";
        }
    });
}

TEST_F(HistoryTest, ChangedDisksSinceTheStoredConfiguration) {
    BootAndRead({{1}, {2}}, [&](CoreBench&) {
        QM_HeapScratch answer(4096);
        std::memset(answer.As<void>(), 0xEE, 4096);
        EXPECT_EQ(Read(QM_GetConfigChange, answer.As<void>(), 4096), QM_STS_SUCCESS);
        std::vector<uint8_t> bytes(answer.As<uint8_t>(), answer.As<uint8_t>() + 4096);
        // With nothing changed the answer already has the length of one entry, 272 bytes, and the
        // three words after the length are zero. Rounded up to whole sectors that is 512 bytes.
        EXPECT_EQ(Load32(bytes, 0), 272u);
        for (uint32_t at : {4u, 8u, 12u}) EXPECT_EQ(Load32(bytes, at), 0u);
        EXPECT_EQ(bytes[511], 0u) << "one sector answered";
        EXPECT_EQ(bytes[512], 0xEE);
    });
    // Disk 3 becomes a member on its own: it is not in the configuration stored on disks 1, 2.
    Configure(kOwnSerial, {{3}}, [] {}, 1);
    BootAndRead({{1}, {2}, {3}}, [&](CoreBench&) {
        QM_HeapScratch answer(4096);
        std::memset(answer.As<void>(), 0xEE, 4096);
        EXPECT_EQ(Read(QM_GetConfigChange, answer.As<void>(), 4096), QM_STS_SUCCESS);
        std::vector<uint8_t> bytes(answer.As<uint8_t>(), answer.As<uint8_t>() + 4096);
        // The added disk makes the answer 256 bytes longer. The total of 528 no longer fits in one
        // sector, so 1024 bytes are delivered.
        EXPECT_EQ(Load32(bytes, 0), 272u + 256);
        EXPECT_EQ(Load32(bytes, 8), 1u) << "one disk added";
        // The entries start at byte 16, and the disk's id stands 4 bytes into its entry.
        EXPECT_EQ(Load64(bytes, 16 + 4), static_cast<uint64_t>(DiskAt(3)->DeviceID.DeviceID));
        EXPECT_EQ(bytes[1023], 0u) << "two sectors answered";
        EXPECT_EQ(bytes[1024], 0xEE);
        // A request of one sector is now shorter than the two the answer needs.
        EXPECT_EQ(Read(QM_GetConfigChange, answer.As<void>(), 512), QM_STS_BUFFER_TOO_SMALL);
    });
}

TEST_F(HistoryTest, InformationRunsAnswerWithTheRequestBehindOne) {
    BootAndRead({{1}, {2}}, [&](CoreBench&) {
        // countAt is measured from the start of the staged payload, command included, while
        // flagsAt is measured from the first byte after the command. Keep the two apart when
        // adding a case.
        struct Case {
            uint32_t command, countAt, devices, flagsAt, flag, parameters;
        };
        for (const Case c : {Case{4108, 24, 4, 28, 0x100000, 140}, Case{4109, 8, 2, 16, 0x2000, 168}}) {
            QM_HeapScratch staged(1024);
            auto* s = staged.As<uint8_t>();
            // A varied pattern shows up any byte copied to the wrong place. It has to be laid down
            // first, because the command and the device count are then written over it.
            for (uint32_t i = 0; i < 1024; i++) s[i] = static_cast<uint8_t>(i * 7 + 3);
            std::memcpy(s, &c.command, 4);
            std::memcpy(s + c.countAt, &c.devices, 4);
            const uint32_t length = 1024 + 16 * c.devices;
            QM_HeapScratch answer(4096);
            std::memset(answer.As<void>(), 0xEE, 4096);
            // The returned status is not looked at here; the outcome is read from the first word
            // of the answer.
            Read(QM_ConfigRead, answer.As<void>(), 4096, staged.As<void>());
            std::vector<uint8_t> a(answer.As<uint8_t>(), answer.As<uint8_t>() + 4096);
            EXPECT_EQ(Load32(a, 0), 1u) << c.command;
            // The command itself is not echoed. What comes back at byte 32 is the parameters and
            // 16 bytes for each device, for instance 140 + 4 * 16 = 204 bytes for command 4108.
            std::vector<uint8_t> expected(s + 4, s + 4 + c.parameters + 16 * c.devices);
            uint32_t flags;
            std::memcpy(&flags, expected.data() + c.flagsAt, 4);
            // The core adds one flag to the request's own, so the other flag bits have to come
            // back unchanged.
            flags |= c.flag;
            std::memcpy(expected.data() + c.flagsAt, &flags, 4);
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), a.begin() + 32)) << c.command;
            // Four devices give 1088 bytes and two give 1056; both round up to three sectors, 1536
            // bytes. The request of 1024 bytes further down is too short for either.
            const uint32_t sectors = (length + 511) / 512 * 512;
            EXPECT_EQ(a[sectors - 1], 0u) << "the answer's " << length << " bytes in whole sectors";
            EXPECT_EQ(a[sectors], 0xEE);
            EXPECT_EQ(Read(QM_ConfigRead, answer.As<void>(), 1024, staged.As<void>()), QM_STS_BUFFER_TOO_SMALL);
        }
    });
}

// ---- ring walks ------------------------------------------------------------------------------------

// A header-only packet of one sector for a ring at `offset`, naming `previous` (a ring sector).
void PutPacket(std::vector<uint8_t>& ring, uint32_t offset, uint64_t generation, uint32_t previous,
               uint32_t size = 512) {
    std::vector<uint8_t> p(size);
    Store32(p, 8, previous);
    Store64(p, 12, QM_CONFIG_PACKET_HEADER_KEY);
    Store32(p, 20, 1);
    Store32(p, 24, size);
    Store64(p, 52, generation);
    // Sealed last, as the sum covers the fields from byte 12 to the end. The link at byte 8 lies
    // outside it.
    Store64(p, 0, RefChecksum(p.data() + 12, size - 12));
    // The copy is cut at the end of the ring while the header keeps the full size. At offset 2046
    // a packet of 2048 bytes has only 1024 bytes of room.
    std::memcpy(ring.data() + size_t{offset} * 512, p.data(), std::min<size_t>(size, ring.size() - size_t{offset} * 512));
}

TEST_F(ReadTest, RingWalksStayInsideTheImageAndStopWhereTheHistoryEnds) {
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> build;
        uint32_t newest, entries;
    };
    // Links in packets are disk sectors, so a ring offset has this added; the newest offset given
    // to the walk is counted from the start of the ring.
    const uint32_t start = QM_CONFIG_RING_START;
    const std::vector<Case> cases = {
        {"a packet naming itself", [&](auto& r) { PutPacket(r, 0, 4, start); }, 0, 1},
        {"three packets back to the first",
         [&](auto& r) {
             PutPacket(r, 0, 1, start);
             PutPacket(r, 1, 2, start);
             PutPacket(r, 2, 3, start + 1);
         },
         2, 3},
        {"a loop", [&](auto& r) {
             // Generation 5 leads to 4, and 4 leads back to 5. The walk takes both and stops
             // there, because a predecessor has to be older than the packet naming it.
             PutPacket(r, 0, 5, start + 1);
             PutPacket(r, 1, 4, start);
         }, 0, 2},
        {"a predecessor below the ring", [&](auto& r) { PutPacket(r, 5, 4, 100); }, 5, 1},
        {"a predecessor far above", [&](auto& r) { PutPacket(r, 5, 4, 0xFFFFFFFF); }, 5, 1},
        {"a packet running past the ring", [&](auto& r) { PutPacket(r, 2046, 4, start, 2048); }, 2046, 0},
        {"a wild size", [&](auto& r) {
             PutPacket(r, 3, 4, start);
             // Overwritten after sealing, so the size has to be refused before it is used as the
             // length of a checksum.
             Store32(r, 3 * 512 + 24, 0xFFFFFFFF);
         }, 3, 0},
        {"a damaged packet", [&](auto& r) {
             PutPacket(r, 0, 1, start);
             PutPacket(r, 1, 2, start);
             // Byte 300 of the newest packet. The intact packet before it is not used instead: a
             // walk that cannot read its first packet finds nothing.
             r[512 + 300] ^= 1;
         }, 1, 0},
        {"no packet", [](auto&) {}, 0, 0},
        {"a newest offset past the ring", [&](auto& r) { PutPacket(r, 0, 1, start); }, 4096, 0},
    };
    ExpectClean(Boot([&](CoreBench& bench) {
        StartConfigCore(bench, *bus_);
        for (const Case& c : cases) {
            std::vector<uint8_t> ring(QM_CONFIG_RING_SECTORS * 512);
            c.build(ring);
            QM_CoreIoc* image = RingImage(ring);
            QM_HeapScratch index(QM_RING_INDEX_CAPACITY * sizeof(QM_ConfigIndex));
            const uint32_t n = QM_BuildConfigRingIndex(image, c.newest, index.As<QM_ConfigIndex>(), QM_RING_INDEX_CAPACITY);
            EXPECT_EQ(n, c.entries) << c.name;
            // The entries run from newest to oldest with no generation repeated. With fewer than
            // two entries there is nothing to compare.
            for (uint32_t i = 1; i < n; i++)
                EXPECT_LT(static_cast<uint64_t>(index.As<QM_ConfigIndex>()[i].GenerationNumber), static_cast<uint64_t>(index.As<QM_ConfigIndex>()[i - 1].GenerationNumber));
            ReleaseImage(image);
        }
    }));
}

TEST_F(ReadTest, PacketOfAGenerationIsLookedForOnlyAsFarBackAsItCanBe) {
    ExpectClean(Boot([&](CoreBench& bench) {
        StartConfigCore(bench, *bus_);
        std::vector<uint8_t> ring(QM_CONFIG_RING_SECTORS * 512);
        const uint32_t start = QM_CONFIG_RING_START;
        // Generation g at ring offset 9 + g, each naming the one before; the first names itself.
        for (uint32_t g = 1; g <= 5; g++) PutPacket(ring, 9 + g, g, start + (g >= 2 ? 8 + g : 10));
        // Generation 5 sits at offset 14 and 1 at offset 10, where its link points back to itself
        // and ends the chain.
        QM_CoreIoc* image = RingImage(ring);
        struct Case {
            uint64_t last, wanted;
            bool found;
        };
        // At most L - g + 1 packets are walked: with L = 4, generation 3 (three back from 5) is
        // not reached.
        for (const Case c : {Case{6, 5, true}, Case{6, 3, true}, Case{9, 1, true}, Case{4, 3, false}, Case{6, 6, false},
                             Case{6, 0, false}}) {
            // Set by hand to move the limit; nothing is committed. With 6, four packets may be
            // walked for generation 3 and it is the third. With 4, two may be walked, and they are
            // 5 and 4.
            QM_LastCommittedGenerationNumber = c.last;
            // 77 is no expected result, so a failed search has to write zeros and not just leave
            // the two values alone.
            uint32_t offset = 77, size = 77;
            QM_FindConfigPacketInfo(image, start + 14, c.wanted, &offset, &size);
            // The search starts from a disk sector but answers with a ring offset: generation 3 is
            // found at 12.
            EXPECT_EQ(offset, c.found ? 9 + c.wanted : 0u) << c.last << " " << c.wanted;
            EXPECT_EQ(size, c.found ? 512u : 0u) << c.last << " " << c.wanted;
        }
        ReleaseImage(image);
    }));
}

}  // namespace
}  // namespace zd::test::read
