// Background tasks on the simulated machine: a ZA0241 with four 2 GiB drives (A to D on ports 0
// to 3) whose images hold seeded random bytes where the arrays will lie, commands written to the
// configuration device as the management library writes them.  Creation, checks and rebuilds
// run on the drives' time.
//
// The arrays are 24 MB by default; ZD_LONG_TESTS=1 makes them 1000 MB (the full size, minutes).
#include <cstdlib>
#include <optional>

#include "mgmt_machine.h"
#include "qm_log.h"
#include "qm_map.h"
#include "qm_task.h"
#include "zd/configboot.h"
#include "zd/host_io.h"
#include "zd/shadow.h"

namespace {

using namespace zd::test::mgmt;
using zd::test::Random;

constexpr uint64_t kLog = 40960;   // first sector of every element: the task-log sector
constexpr uint64_t kData = 61440;  // first data sector of every element
constexpr uint32_t kPiece = 2048;  // sectors per drive request of the checks

uint64_t ArrayMb() {
    const char* v = std::getenv("ZD_LONG_TESTS");
    return v != nullptr && std::string(v) == "1" ? 1000 : 24;
}
// Data sectors of each member: RAID5 1x3 holds half the array on each, a mirror all of it.
uint64_t MemberSectors(uint32_t type) { return type == QM_RAID50 ? ArrayMb() * 1024 : ArrayMb() * 2048; }

// Sectors of a drive as it answers them (its cache included).
std::vector<uint8_t> ReadMember(Machine& m, int port, uint64_t lba, uint32_t count) {
    // One buffer for the boot's process (kernel memory is not given back).
    static hwio::Buffer whole = m.rig.NewBuffer(std::vector<uint32_t>(kPiece / 64, 64 * 512));
    hwio::Buffer b;
    for (uint32_t left = count * 512, i = 0; left != 0; i++) {
        const uint32_t n = std::min(left, whole.pieces[i].second);
        b.pieces.push_back({whole.pieces[i].first, n});
        left -= n;
    }
    hwio::IoRequest* r = m.rig.Submit(m.Handle(port), QM_IOC_READ, lba, count, b);
    EXPECT_TRUE(m.rig.RunUntilDone(r));
    EXPECT_EQ(r->status, QM_STS_SUCCESS);
    return b.Contents();
}

// Seeded random bytes over [kData, kData + sectors) of the drives, straight onto their media.
void FillMembers(Machine& m, const std::vector<int>& ports, uint64_t sectors, uint64_t seed) {
    std::vector<uint8_t> bytes(kPiece * 512);
    for (int p : ports) {
        Random r(seed + static_cast<uint64_t>(p));
        for (uint64_t at = 0; at < sectors; at += kPiece) {
            const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kPiece, sectors - at));
            for (size_t i = 0; i < n * 512; i += 8) {
                const uint64_t v = r.Next();
                std::memcpy(bytes.data() + i, &v, 8);
            }
            m.controller.drive(p)->WriteDurable(kData + at, n, bytes.data());
        }
    }
}

// Walks [kData, kData + sectors) of the drives piece by piece.
template <typename Fn>
void ForEachPiece(Machine& m, const std::vector<int>& ports, uint64_t sectors, Fn fn) {
    for (uint64_t at = 0; at < sectors; at += kPiece) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kPiece, sectors - at));
        std::vector<std::vector<uint8_t>> pieces;
        for (int p : ports) pieces.push_back(ReadMember(m, p, kData + at, n));
        fn(at, pieces);
    }
}
// Sectors of the range where the drives do not exclusive-or to zero.
uint64_t ParityErrors(Machine& m, const std::vector<int>& ports, uint64_t sectors) {
    uint64_t bad = 0;
    ForEachPiece(m, ports, sectors, [&](uint64_t, const std::vector<std::vector<uint8_t>>& p) {
        for (size_t s = 0; s < p[0].size() / 512; s++) {
            bool zero = true;
            for (size_t i = s * 512; i < (s + 1) * 512 && zero; i++) {
                uint8_t x = 0;
                for (const auto& d : p) x ^= d[i];
                zero = x == 0;
            }
            bad += !zero;
        }
    });
    return bad;
}
// Sectors of the range where two drives differ.
uint64_t Differences(Machine& m, int a, int b, uint64_t sectors) {
    uint64_t bad = 0;
    ForEachPiece(m, {a, b}, sectors, [&](uint64_t, const std::vector<std::vector<uint8_t>>& p) {
        for (size_t s = 0; s < p[0].size() / 512; s++)
            bad += std::memcmp(p[0].data() + s * 512, p[1].data() + s * 512, 512) != 0;
    });
    return bad;
}

std::vector<uint32_t> RingIds(Machine& m) {
    std::vector<uint32_t> ids;
    for (const hwio::UserMessage& u : m.rig.Messages())
        if (u.id > 1008) ids.push_back(u.id);
    return ids;
}
// Whether `want` occurs in `ids` in this order (other ids between them allowed).
bool InOrder(const std::vector<uint32_t>& ids, const std::vector<uint32_t>& want) {
    size_t k = 0;
    for (uint32_t id : ids)
        if (k < want.size() && id == want[k]) k++;
    return k == want.size();
}

bool TaskRunning() {
    const QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[1];
    return a != nullptr && a->ActiveTransformState == QM_TRANSFORM_STARTED;
}

void RunMs(Machine& m, uint64_t ms) { m.bench.RunFor(ms * zd::test::kBenchMilli); }

// The machine with its disks initialised.
void Initialised(Machine& m) { ASSERT_EQ(m.client.Write(InitializeBlock(m, {0, 1, 2, 3})), 1u); }

// A boot on fresh images, the disks initialised and seeded bytes where an array of `type` over
// `ports` will hold its data; the body gets the data sectors of each member.
void OnFilledMachine(uint32_t type, const std::vector<int>& ports, uint64_t seed,
                     const std::function<void(Machine&, uint64_t)>& body) {
    hwio::ScratchDir dir;
    Boot(dir.path(), [&](Machine& m) {
        Initialised(m);
        const uint64_t sectors = MemberSectors(type);
        FillMembers(m, ports, sectors, seed);
        body(m, sectors);
    });
}

// Creation of an array (the first free slot) by the command; `sync` waits for its task.
uint32_t CreateArray(Machine& m, uint32_t type, uint32_t second, const std::vector<int>& ports, uint32_t flags,
                     bool sync, uint64_t mb = ArrayMb()) {
    std::vector<uint8_t> b = m.client.Block(QM_CMD_CREATE);
    const std::vector<uint8_t> p = zd::test::CreatePayload(type, 1, second, mb, flags, Ids(m, ports));
    std::memcpy(b.data() + kP, p.data(), p.size());
    PutWord(b, 16, sync ? 1 : 0);  // SyncCommand
    return m.client.Write(b);
}

// ---- creation ----------------------------------------------------------------------------------------

// Creation of a RAID5 1x3 and a mirror over seeded bytes, and zeroing: a synchronous create
// answers 1 when its task has ended, posts 1026 and 1027, leaves the members consistent (rows
// exclusive-or to zero, copies equal, or zeros for a zeroing), the array without SAFE_WRITE,
// COMPLETED and its task-log sectors cleared.  Without SyncCommand the create answers at once
// while its task runs, with the task record on the member that the log sector maps to.
TEST(TaskMachine, CreationMakesTheMembersConsistent) {
    struct Case {
        const char* name;
        uint32_t type, second;
        std::vector<int> ports;
        uint32_t flags;
        bool sync;
    } cases[] = {
        {"raid5", QM_RAID50, 3, {0, 1, 2}, 0, true},
        {"mirror", QM_RAID10N, 2, {0, 1}, 0, true},
        {"zero", QM_RAID50, 3, {0, 1, 2}, QM_CREATE_ZERO, true},
        {"raid5 answered at once", QM_RAID50, 3, {0, 1, 2}, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OnFilledMachine(c.type, c.ports, 7, [&](Machine& m, uint64_t sectors) {
            m.rig.ClearMessages();
            m.bench.ClearPrints();
            ASSERT_EQ(CreateArray(m, c.type, c.second, c.ports, c.flags, c.sync), 1u);
            QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[1];
            ASSERT_NE(a, nullptr);
            for (uint32_t e = 0; e < c.second; e++) {
                EXPECT_EQ(uint64_t{a->Element(0, e)->AllocatedSpace.SectorOffset}, kLog);
                EXPECT_EQ(uint64_t{a->Element(0, e)->AllocatedSpace.Size}, sectors + 20480);
                EXPECT_EQ(uint64_t{a->Element(0, e)->UserDataSpace.SectorOffset}, kData);
            }
            if (!c.sync) {
                ASSERT_TRUE(TaskRunning()) << "answered while the task runs";
                EXPECT_NE(a->Attribute & QM_CORE_LOGICAL_ATTRIBUTE_SAFE_WRITE_ON, 0u);
                // The record lies on the member that the array's sector Capacity maps to.
                QM_CoreIoc* probe = QM_GetIocNonBlocking(nullptr);
                ASSERT_NE(probe, nullptr);
                probe->Flags = QM_IOC_WRITE;
                probe->LogicalDevHandle = a->ID.DeviceHandle;
                probe->DevHandle = a->ID.DeviceHandle;
                probe->LogicalSector = a->Capacity;
                probe->SectorStart = a->Capacity;
                probe->SectorCount = 1;
                probe->CoreFlags = 0;
                ASSERT_EQ(QM_MapWithDevice(a, a->pLogicalToPhysical.get(), probe), 0u);
                const uint16_t holder = probe->DevHandle.Internal;
                QM_FreeIoc(probe);
                RunMs(m, 200);
                ASSERT_TRUE(TaskRunning());
                for (int p : c.ports) {
                    const std::vector<uint8_t> r = ReadMember(m, p, kLog, 1);
                    if (m.Handle(p) != holder) continue;
                    EXPECT_EQ(Word(r, 24), +QM_TRANSFORM_CREATE_REDUNDANCY);
                    EXPECT_EQ(Word(r, 68), 1u) << "in progress";
                    EXPECT_EQ(Word64(r, 28) % a->TransformProtectSize, 0u) << "a region boundary";
                    QM_TaskLog_LE stored;
                    std::memcpy(&stored, r.data(), sizeof stored);
                    QM_TaskLog log;
                    QM_TaskLogFromDisk(stored, &log);
                    EXPECT_EQ(QM_IsTransformLogValid(&log), 1u) << "its checksum";
                }
                SettleTasks(m);
                a = QM_CoreLogicalDeviceArray[1];
                ASSERT_NE(a, nullptr);
            }
            EXPECT_FALSE(TaskRunning());
            const bool zero = (c.flags & QM_CREATE_ZERO) != 0;
            EXPECT_EQ(m.rig.MessagesWithId(1026).size(), 1u);
            ASSERT_EQ(m.rig.MessagesWithId(1027).size(), 1u);
            EXPECT_EQ(m.rig.MessagesWithId(1027)[0].p1, 1u);
            EXPECT_EQ(zd::test::CountPrinted(m.bench, "A Create has Started for Array 1."), 1u);
            EXPECT_EQ(zd::test::CountPrinted(m.bench, "A Create has Completed for Array 1."), 1u);
            EXPECT_EQ(a->TransformState, +QM_TRANSFORM_COMPLETED);
            EXPECT_EQ(a->Attribute & (QM_CORE_LOGICAL_ATTRIBUTE_SAFE_WRITE_ON | QM_CORE_LOGICAL_ATTRIBUTE_HIDDEN), 0u);
            EXPECT_EQ(a->State, +QM_LOGICAL_STATE_NORMAL);
            for (int p : c.ports) EXPECT_EQ(ReadMember(m, p, kLog, 1), std::vector<uint8_t>(512, 0)) << "log of " << p;
            if (zero) {
                ForEachPiece(m, c.ports, sectors, [&](uint64_t at, const std::vector<std::vector<uint8_t>>& p) {
                    for (size_t d = 0; d < p.size(); d++)
                        ASSERT_EQ(p[d], std::vector<uint8_t>(p[d].size(), 0)) << "port " << c.ports[d] << " at " << at;
                });
            } else if (c.type == QM_RAID50) {
                EXPECT_EQ(ParityErrors(m, c.ports, sectors), 0u);
            } else {
                EXPECT_EQ(Differences(m, c.ports[0], c.ports[1], sectors), 0u);
            }
        });
    }
}

// ---- checks ---------------------------------------------------------------------------------------------

// A synchronous check (31904) of a mirror whose copy 1 was changed at LBA 71440, or of a RAID5
// whose second member was: 1, 1023 and 1024, one repair counted, copy 1 equal to copy 0 again
// (copy 0 wins) or every row exclusive-or to zero again.
TEST(TaskMachine, ACheckRepairsAChangedMember) {
    struct Case {
        const char* name;
        uint32_t type, second;
        std::vector<int> ports;
    } cases[] = {{"mirror", QM_RAID10N, 2, {0, 1}}, {"raid5", QM_RAID50, 3, {0, 1, 2}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OnFilledMachine(c.type, c.ports, 11, [&](Machine& m, uint64_t sectors) {
            ASSERT_EQ(CreateArray(m, c.type, c.second, c.ports, 0, true), 1u);
            auto consistent = [&] {
                return c.type == QM_RAID50 ? ParityErrors(m, c.ports, sectors) : Differences(m, 0, 1, sectors);
            };
            ASSERT_EQ(consistent(), 0u);
            std::vector<uint8_t> changed = ReadMember(m, 1, 71440, 1);
            const uint8_t original = changed[100];
            changed[100] ^= 0x5A;
            m.controller.drive(1)->WriteDurable(71440, 1, changed.data());
            ASSERT_EQ(consistent(), 1u);
            m.rig.ClearMessages();
            EXPECT_EQ(Manage(m, QM_CHECK_REDUNDANCY, 1, {}, true), 1u);
            EXPECT_FALSE(TaskRunning()) << "a synchronous check answers when it has ended";
            const QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[1];
            ASSERT_NE(a, nullptr);
            EXPECT_EQ(a->LastRepairCount, 1u);
            EXPECT_EQ(RingIds(m), (std::vector<uint32_t>{1023, 1024}));
            EXPECT_EQ(zd::test::CountPrinted(m.bench, "A Check Consistency has Completed on Array 1."), 1u);
            EXPECT_EQ(consistent(), 0u);
            if (c.type == QM_RAID10N) {
                EXPECT_EQ(ReadMember(m, 1, 71440, 1)[100], original) << "copy 0 wins";
            }
        });
    }
}

// ---- rebuild ---------------------------------------------------------------------------------------------

// Host writes of array 1 with a shadow: seeded sizes and places, several outstanding.
class HostWriter {
public:
    HostWriter(Machine& m, uint64_t capacity, uint64_t seed)
        : m_(m),
          capacity_(capacity),
          random_(seed),
          io_([&m](size_t bytes) { return m.bench.HostAlloc(bytes); },
              [&m](size_t bytes) { return m.bench.HostVirtualAlloc(bytes); }, 4, seed) {
        shadow_.assign(capacity, zd::test::kOtherData);
    }
    // Starts writes until `count` were issued, running the machine between them; `between`
    // runs once after `at` of them were issued.
    void Write(uint32_t count, uint32_t at, const std::function<void()>& between) {
        for (uint32_t i = 0; i < count; i++) {
            if (i == at && between) between();
            const uint32_t n = 1 + random_.Below(256);
            const uint64_t sector = random_.Below(static_cast<uint32_t>(capacity_ - n));
            const uint32_t tag = ++tag_;
            // Until the write has ended the sectors may hold either version.
            shadow_.Set(sector, n, zd::test::kUnknown);
            while (!io_.Start(1, QM_IOC_WRITE, sector, n, tag, [this, sector, n, tag](uint32_t status, const uint8_t*) {
                shadow_.Set(sector, n, status == QM_STS_SUCCESS ? tag : zd::test::kUnknown);
                failed_ += status != QM_STS_SUCCESS;
            }))
                RunMs(m_, 1);
            RunMs(m_, random_.Below(3));
        }
        while (io_.Outstanding() != 0) RunMs(m_, 1);
    }
    // Reads every written sector back through the array and checks it against the shadow.
    void ReadBack() {
        for (uint64_t at = 0; at < capacity_; at += zd::test::HostIo::kMaxSectors) {
            const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(zd::test::HostIo::kMaxSectors, capacity_ - at));
            bool written = false;
            for (uint32_t i = 0; i < n && !written; i++) written = shadow_[at + i] != zd::test::kOtherData;
            if (!written) continue;
            bool done = false;
            ASSERT_TRUE(io_.Start(1, QM_IOC_READ, at, n, 0, [&](uint32_t status, const uint8_t* data) {
                done = true;
                ASSERT_EQ(status, QM_STS_SUCCESS) << at;
                for (uint32_t i = 0; i < n; i++)
                    if (shadow_[at + i] != zd::test::kOtherData &&
                        !zd::test::MatchesShadow(shadow_[at + i], at + i, data + i * 512, "array 1"))
                        return;
            }));
            while (!done) RunMs(m_, 1);
        }
    }
    uint32_t Failed() const { return failed_; }
    size_t Unknown() const { return shadow_.UnknownSectors(); }

private:
    Machine& m_;
    uint64_t capacity_;
    Random random_;
    zd::test::HostIo io_;
    zd::test::Shadow shadow_;
    uint32_t tag_ = 0;
    uint32_t failed_ = 0;
};

// A member pulled while the host writes to a RAID5 1x3 (A, B, C) with a dedicated spare D: the
// member fails (1013), the array goes critical (1015) and is rebuilt onto D (1017, 1018); D
// takes element 1 at the element's place, the spare list empties, every host write reads back
// and the rows of A, C and D exclusive-or to zero.  A mirror rebuilt the same way has equal
// copies.
TEST(TaskMachine, APulledMemberIsRebuiltOntoTheDedicatedSpareWhileTheHostWrites) {
    struct Case {
        const char* name;
        uint32_t type, second;
        std::vector<int> ports, after;
    } cases[] = {
        {"raid5", QM_RAID50, 3, {0, 1, 2}, {0, 3, 2}},
        {"mirror", QM_RAID10N, 2, {0, 1}, {0, 3}},
    };
    for (const uint64_t seed : zd::test::SoakSeeds({1})) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
            OnFilledMachine(c.type, {0, 1, 2, 3}, seed, [&](Machine& m, uint64_t sectors) {
                ASSERT_EQ(CreateArray(m, c.type, c.second, c.ports, 0, true), 1u);
                ASSERT_EQ(Manage(m, QM_ASSIGN_SPARE, 1, {3}), 1u);
                ASSERT_EQ(QM_CoreLogicalDeviceArray[1]->SpareCount, 1u);
                m.rig.ClearMessages();
                HostWriter host(m, QM_CoreLogicalDeviceArray[1]->Capacity, seed);
                host.Write(300, 100, [&] { m.controller.Unplug(1); });
                SettleTasks(m);
                const QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[1];
                ASSERT_NE(a, nullptr);
                const std::vector<uint32_t> ids = RingIds(m);
                EXPECT_TRUE(InOrder(ids, {1013, 1015, 1017, 1018})) << testing::PrintToString(ids);
                EXPECT_EQ(m.rig.MessagesWithId(1015).size(), 1u);
                EXPECT_EQ(zd::test::CountPrinted(m.bench, "Array 1 has gone critical."), 1u);
                EXPECT_EQ(zd::test::CountPrinted(m.bench, "A Rebuild has Started on Array 1."), 1u);
                EXPECT_EQ(a->State, +QM_LOGICAL_STATE_NORMAL);
                const QM_CoreLogicalElement* e = a->Element(0, 1);
                EXPECT_EQ(uint64_t{e->ID.DeviceID}, uint64_t{m.Disk(3)->DeviceID.DeviceID});
                EXPECT_EQ(uint64_t{e->AllocatedSpace.SectorOffset}, kLog);
                EXPECT_EQ(uint64_t{e->AllocatedSpace.Size}, sectors + 20480);
                EXPECT_EQ(uint64_t{e->UserDataSpace.SectorOffset}, kData);
                EXPECT_EQ(a->SpareCount, 0u);
                EXPECT_EQ(host.Failed(), 0u) << "the writes outlive the pulled member";
                host.ReadBack();
                if (c.type == QM_RAID50) {
                    EXPECT_EQ(ParityErrors(m, c.after, sectors), 0u);
                } else {
                    EXPECT_EQ(Differences(m, c.after[0], c.after[1], sectors), 0u);
                }
            });
        }
    }
}

// A mirror rebuilt onto its spare while its surviving copy cannot read a few sectors: the
// rebuild completes, the spare holds zeros there (nothing stale) and copy 0's bytes everywhere
// else, and 1056 reports the loss.
TEST(TaskMachine, AnUnreadableSectorDuringARebuildBecomesZerosOnTheSpare) {
    constexpr uint64_t kBad = 5000, kBadCount = 8;  // member sectors of copy 0 beyond reading
    OnFilledMachine(QM_RAID10N, {0, 1, 3}, 31, [&](Machine& m, uint64_t sectors) {
        ASSERT_EQ(CreateArray(m, QM_RAID10N, 2, {0, 1}, 0, true), 1u);
        ASSERT_EQ(Manage(m, QM_ASSIGN_SPARE, 1, {3}), 1u);
        std::vector<uint8_t> held(kBadCount * 512);
        m.controller.drive(0)->ReadDurable(kData + kBad, kBadCount, held.data());
        ASSERT_NE(held, std::vector<uint8_t>(held.size(), 0));
        m.controller.drive(0)->InjectMediaError(kData + kBad, kBadCount, sim::hw::MediaFault::kRead, true);
        m.rig.ClearMessages();
        // The host writes below the unreadable sectors only: what the spare gets there is the move's.
        HostWriter host(m, kBad - 1000, 5);
        host.Write(10, 0, [&] { m.controller.Unplug(1); });
        SettleTasks(m);
        const QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[1];
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(m.rig.MessagesWithId(1018).size(), 1u);
        EXPECT_TRUE(m.rig.MessagesWithId(1019).empty());
        EXPECT_FALSE(m.rig.MessagesWithId(1056).empty());
        EXPECT_EQ(a->State, +QM_LOGICAL_STATE_NORMAL);
        EXPECT_EQ(uint64_t{a->Element(0, 1)->ID.DeviceID}, uint64_t{m.Disk(3)->DeviceID.DeviceID});
        // Zeros, not what copy 0 held there (and the rebuild's write over copy 0 made it readable).
        EXPECT_EQ(ReadMember(m, 3, kData + kBad, kBadCount), std::vector<uint8_t>(kBadCount * 512, 0));
        m.controller.drive(0)->ClearMediaErrors();
        ForEachPiece(m, {0, 3}, sectors, [&](uint64_t at, const std::vector<std::vector<uint8_t>>& p) {
            for (size_t s = 0; s < p[0].size() / 512; s++) {
                if (at + s >= kBad && at + s < kBad + kBadCount) continue;
                ASSERT_EQ(std::memcmp(p[0].data() + s * 512, p[1].data() + s * 512, 512), 0) << at + s;
            }
        });
        host.ReadBack();
    });
}

// A zeroing create whose member on drive B cannot be written, B also holding a mirror the host
// has just written: the zeroed array's member on B fails (told once, channel 1), the array goes
// critical and its create ends as failed; the mirror keeps both its members and its data.
TEST(TaskMachine, AZeroWriteThatFailsFailsTheMemberOnItsDrive) {
    constexpr uint64_t kMb = 4;
    hwio::ScratchDir dir;
    Boot(dir.path(), [&](Machine& m) {
        Initialised(m);
        ASSERT_EQ(CreateArray(m, QM_RAID10N, 2, {1, 2}, QM_CREATE_INSTANTLY, true, kMb), 1u);
        const QM_CoreLogicalDevice* mirror = QM_CoreLogicalDeviceArray[1];
        ASSERT_NE(mirror, nullptr);
        HostWriter host(m, mirror->Capacity, 3);
        host.Write(8, 0, {});
        m.rig.ClearMessages();
        m.bench.ClearPrints();
        // Answered at once: the zeroing waits before its first write, and B's part of it cannot
        // be written from the start.
        ASSERT_EQ(CreateArray(m, QM_RAID50, 3, {0, 1, 2}, QM_CREATE_ZERO, false, kMb), 1u);
        const QM_CoreLogicalDevice* zeroed = QM_CoreLogicalDeviceArray[2];
        ASSERT_NE(zeroed, nullptr);
        const QM_CoreLogicalElement* onB = nullptr;
        for (uint32_t e = 0; e < 3; e++)
            if (zeroed->Element(0, e)->ID.DeviceID == m.Disk(1)->DeviceID.DeviceID) onB = zeroed->Element(0, e);
        ASSERT_NE(onB, nullptr);
        ASSERT_EQ(zeroed->TransformPercentDone, 0u);
        m.controller.drive(1)->InjectMediaError(onB->UserDataSpace.SectorOffset, onB->UserDataSpace.Size,
                                                sim::hw::MediaFault::kWrite, true);
        SettleTasks(m);
        for (uint32_t e = 0; e < 3; e++)
            EXPECT_EQ(zeroed->Element(0, e)->IsIoFailed(), zeroed->Element(0, e) == onB) << "member " << e;
        for (uint32_t e = 0; e < 2; e++) EXPECT_FALSE(mirror->Element(0, e)->IsIoFailed()) << "mirror member " << e;
        EXPECT_EQ(zeroed->State, +QM_LOGICAL_STATE_CRITICAL);
        EXPECT_EQ(mirror->State, +QM_LOGICAL_STATE_NORMAL);
        EXPECT_EQ(zd::test::CountPrinted(m.bench, "Drive failed on controller 0 channel 1."), 1u)
            << m.bench.PrintedText();
        EXPECT_EQ(zd::test::CountPrinted(m.bench, "Array 2 has gone critical."), 1u);
        EXPECT_EQ(zd::test::CountPrinted(m.bench, "Array 1 has gone"), 0u);
        EXPECT_EQ(zd::test::CountPrinted(m.bench, "A Create has Failed for Array 2."), 1u);
        m.controller.drive(1)->ClearMediaErrors();
        host.ReadBack();
    });
}

// Without any spare the array stays critical after losing a member; a dedicated or a global
// spare assigned later is rebuilt onto at once.
TEST(TaskMachine, ACriticalArrayWaitsForASpare) {
    for (const uint32_t assign : {uint32_t{QM_ASSIGN_SPARE}, uint32_t{QM_ASSIGN_GLOBAL_SPARE}}) {
        SCOPED_TRACE(assign);
        hwio::ScratchDir dir;
        Boot(dir.path(), [&](Machine& m) {
            Initialised(m);
            ASSERT_EQ(CreateArray(m, QM_RAID50, 3, {0, 1, 2}, QM_CREATE_INSTANTLY, true), 1u);
            m.rig.ClearMessages();
            HostWriter host(m, QM_CoreLogicalDeviceArray[1]->Capacity, 3);
            host.Write(60, 20, [&] { m.controller.Unplug(1); });
            RunMs(m, 30000);
            const QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[1];
            ASSERT_NE(a, nullptr);
            EXPECT_EQ(a->State, +QM_LOGICAL_STATE_CRITICAL);
            EXPECT_TRUE(m.rig.MessagesWithId(1017).empty());
            EXPECT_EQ(Manage(m, assign, 1, {3}), 1u);
            SettleTasks(m);
            a = QM_CoreLogicalDeviceArray[1];
            ASSERT_NE(a, nullptr);
            EXPECT_EQ(m.rig.MessagesWithId(1018).size(), 1u);
            EXPECT_EQ(a->State, +QM_LOGICAL_STATE_NORMAL);
            EXPECT_EQ(uint64_t{a->Element(0, 1)->ID.DeviceID}, uint64_t{m.Disk(3)->DeviceID.DeviceID});
            host.ReadBack();
        });
    }
}

// ---- control ---------------------------------------------------------------------------------------------

// A task-control command (pause 24576, resume 24577, delete 24578) naming array 1.
uint32_t Control(Machine& m, uint32_t command) {
    std::vector<uint8_t> b = m.client.Block(QM_CMD_CONTROL_TASK);
    QM_CW_TaskControlLogicalDevice p{};
    p.TaskCommand = command;
    p.DeviceCount = 1;
    p.DeviceList[0] = ArrayId(1);
    std::memcpy(b.data() + kP, &p, sizeof p);
    return m.client.Write(b);
}

// The first read of a drive's data area in its command log, or none.
std::optional<uint64_t> FirstDataRead(Machine& m, int port) {
    namespace ata = sim::hw::ata;
    for (const sim::hw::CommandRecord& r : m.controller.command_log(port).entries()) {
        const bool read = r.command == ata::kReadSectors || r.command == ata::kReadSectorsExt ||
                          r.command == ata::kReadDma || r.command == ata::kReadDmaExt ||
                          r.command == ata::kReadDmaQueuedExt || r.command == ata::kReadFpdmaQueued;
        if (read && r.lba >= kData) return r.lba;
    }
    return std::nullopt;
}

// A creation paused through the command stops at a region boundary (PAUSED, the print, its
// record kept); the resume goes on from the recorded region, a second resume is refused (3),
// and the creation ends as if never paused.  A running check deleted through the command ends
// REMOVED without its completed message.
TEST(TaskMachine, TaskControlPausesResumesAndDeletes) {
    OnFilledMachine(QM_RAID50, {0, 1, 2}, 21, [&](Machine& m, uint64_t sectors) {
        ASSERT_EQ(CreateArray(m, QM_RAID50, 3, {0, 1, 2}, 0, false), 1u);
        ASSERT_TRUE(TaskRunning());
        RunMs(m, 300);
        ASSERT_TRUE(TaskRunning()) << "the creation outlasts the wait";
        EXPECT_EQ(Control(m, QM_TASK_CMD_PAUSE), 1u);
        const QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[1];
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->TransformState, +QM_TRANSFORM_PAUSED);
        EXPECT_EQ(zd::test::CountPrinted(m.bench, "QM_TransformLogicalDevice: Logical Device 1 task paused"), 1u);
        // The record stays on every member that holds it; where it says the task stands.
        uint64_t recorded = ~0ull;
        for (int p : {0, 1, 2}) {
            const std::vector<uint8_t> r = ReadMember(m, p, kLog, 1);
            if (Word(r, 24) == QM_TRANSFORM_CREATE_REDUNDANCY) recorded = Word64(r, 28);
        }
        ASSERT_NE(recorded, ~0ull) << "the record is kept";
        ASSERT_GT(recorded, 0u);
        ASSERT_LT(recorded, a->Capacity);
        RunMs(m, 2000);
        EXPECT_EQ(a->TransformState, +QM_TRANSFORM_PAUSED) << "stays paused";
        for (int p : {0, 1, 2}) m.controller.ClearCommandLog(p);
        EXPECT_EQ(Control(m, QM_TASK_CMD_RESUME), 1u);
        EXPECT_TRUE(TaskRunning());
        EXPECT_EQ(Control(m, QM_TASK_CMD_RESUME), +QM_STS_FAILURE) << "it runs already";
        std::optional<uint64_t> first;
        for (int i = 0; i < 2000 && !first; i++) {
            RunMs(m, 1);
            first = FirstDataRead(m, 0);
        }
        ASSERT_TRUE(first.has_value());
        EXPECT_GE(*first, kData + recorded / 2) << "nothing before the recorded region is read again";
        SettleTasks(m);
        a = QM_CoreLogicalDeviceArray[1];
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->TransformState, +QM_TRANSFORM_COMPLETED);
        EXPECT_EQ(m.rig.MessagesWithId(1027).size(), 1u);
        EXPECT_EQ(ParityErrors(m, {0, 1, 2}, sectors), 0u);

        // A check deleted while it runs.
        m.rig.ClearMessages();
        ASSERT_EQ(Manage(m, QM_CHECK_REDUNDANCY, 1, {}, false), 1u);
        ASSERT_TRUE(TaskRunning());
        EXPECT_EQ(Control(m, QM_TASK_CMD_DELETE), 1u);
        SettleTasks(m);
        a = QM_CoreLogicalDeviceArray[1];
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->TransformState, +QM_TRANSFORM_REMOVED);
        EXPECT_EQ(RingIds(m), (std::vector<uint32_t>{1023})) << "no completed message";
        EXPECT_EQ(Control(m, QM_TASK_CMD_DELETE), +QM_STS_FAILURE) << "nothing runs";
    });
}

}  // namespace
