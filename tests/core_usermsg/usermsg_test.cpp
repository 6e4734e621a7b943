// The user-message ring on a static region kept in a file, its reads, its re-initialisation
// rules, and the alerts of the core.
// (No <sys/stat.h>: the kernel stand-in's headers on the bench's include path shadow the
// Linux headers it pulls in.)
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "mem_host.h"
#include "qm_msgcatalogue.h"
#include "qm_usermsg.h"
#include "zd/lowmem.h"

namespace zd::test::mem {
namespace {

constexpr uint32_t kRingBytes = 256 * 1024;
constexpr uint32_t kRingMax = (kRingBytes - 636) / 40;  // 6537
// The region is mapped from its file at a fixed low address: the stand-in of a
// battery-backed memory that keeps its contents across boots.
constexpr uintptr_t kRegionAddress = zd::lowmem::kSimEnd - 0x1000000;
constexpr uint16_t kStaticId = 0x1300;

// ---- the platform's services as the ring sees them ------------------------------------------------
struct Alarm {
    uint32_t flags, state;
};
std::vector<Alarm>& Alarms() {
    static std::vector<Alarm> v;
    return v;
}
void RecordAlarm(uint32_t flags, uint32_t state) { Alarms().push_back({flags, state}); }

struct Sunk {
    uint32_t id;
    uint32_t p[8];
};
std::vector<Sunk>& Sink() {
    static std::vector<Sunk> v;
    return v;
}
void RecordSink(uint32_t id, uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4, uint32_t p5, uint32_t p6,
                uint32_t p7, uint32_t p8) {
    Sink().push_back({id, {p1, p2, p3, p4, p5, p6, p7, p8}});
}

uint32_t& CopyCalls() {
    static uint32_t n;
    return n;
}
uint32_t CountingCopy(uint64_t d, uint64_t s, uint16_t di, uint16_t si, uint32_t n) {
    CopyCalls()++;
    return QM_STH_CoreGenMidMemCopy(d, s, di, si, n);
}

// A ring region file: created zero-filled, mapped at kRegionAddress while a boot uses it.
class RegionFile {
public:
    RegionFile() {
        char name[] = "/tmp/zd_usermsg_XXXXXX";
        fd_ = mkstemp(name);
        EXPECT_GE(fd_, 0);
        unlink(name);
        EXPECT_EQ(ftruncate(fd_, kRingBytes), 0);
    }
    ~RegionFile() {
        Unmap();
        close(fd_);
    }
    uint8_t* Map(uint32_t bytes) {
        Unmap();
        mapped_ = bytes;
        return static_cast<uint8_t*>(zd::lowmem::MapView(fd_, 0, kRegionAddress, bytes));
    }
    void Unmap() {
        if (mapped_ != 0) zd::lowmem::UnmapView(reinterpret_cast<void*>(kRegionAddress), mapped_);
        mapped_ = 0;
    }
    QM_MessageHeader_LE Header() const {
        QM_MessageHeader_LE h;
        EXPECT_EQ(pread(fd_, &h, sizeof(h), 0), static_cast<ssize_t>(sizeof(h)));
        return h;
    }
    QM_MessageElement_LE Slot(uint32_t s) const {
        QM_MessageElement_LE e;
        EXPECT_EQ(pread(fd_, &e, sizeof(e), 40 + 40 * s), static_cast<ssize_t>(sizeof(e)));
        return e;
    }
    template <typename T>
    void Patch(uint32_t offset, T value) {
        EXPECT_EQ(pwrite(fd_, &value, sizeof(value), offset), static_cast<ssize_t>(sizeof(value)));
    }

private:
    int fd_ = -1;
    uint32_t mapped_ = 0;
};

class RingTest : public MemTest {
protected:
    void SetUp() override {
        MemTest::SetUp();
        Alarms().clear();
        Sink().clear();
        CopyCalls() = 0;
        QM_ConfigChangeStarted = 1;
        init_->pMidAlarm = RecordAlarm;
        init_->pUserMessage = RecordSink;
        init_->pMidMemCopy = CountingCopy;
        init_->CoreState = QM_CORE_STATE_RUNNING;
    }
    void TearDown() override {
        QM_ConfigChangeStarted = 0;
        MemTest::TearDown();
    }

    // One boot of the ring on the file: the consumer as start-up hands it over.
    void Boot(uint32_t bytes = kRingBytes, uint16_t id = kStaticId, uint32_t kind = QM_MEMORY_STATIC) {
        auto* consumer = New<QM_MemoryConsumer>();
        consumer->Kind = kind;
        consumer->Size = bytes;
        consumer->pAddress = file_.Map(bytes);
        consumer->MemoryId = id;
        EXPECT_EQ(QM_InitUserMessageMemory(consumer), 0u);
    }

    struct Read {
        uint32_t count;
        QM_MessageElement_LE entry;
        uint16_t memoryId;
        uint32_t next;
        uint64_t generation;
    };
    // One read as the management dispatcher does it, the entry fetched with the copy service.
    Read ReadAt(uint32_t index) {
        Read r{};
        void* at = nullptr;
        uint32_t length = 0;
        r.count = QM_GlobalUserMsg.GetMessageBuffer(index, 8192 - 512, &at, &length, &r.memoryId, &r.next,
                                                    &r.generation, 1);
        if (r.count == 1) {
            EXPECT_EQ(length, sizeof(QM_MessageElement_LE));
            auto* local = New<QM_MessageElement_LE>();
            EXPECT_EQ(QM_STH_CoreGenMidMemCopy(Addr(local), Addr(at), QM_MEMID_CORE_GLOBAL, r.memoryId, length), 1u);
            r.entry = *local;
        }
        return r;
    }
    void Post(uint32_t n, uint16_t id = 1020) {
        for (uint32_t i = 0; i < n; i++) QM_AddUserMessage(init_->CoreState, id, i, i + 1, i + 2, i + 3, i + 4, i + 5, i + 6, i + 7);
    }
    // Message ids at indexes from..to-1.
    std::vector<uint32_t> Ids(uint32_t from, uint32_t to) {
        std::vector<uint32_t> ids;
        for (uint32_t i = from; i < to; i++) {
            const Read r = ReadAt(i);
            EXPECT_EQ(r.count, 1u) << i;
            EXPECT_EQ(r.entry.Index, i);
            ids.push_back(r.entry.MessageID);
        }
        return ids;
    }

    RegionFile file_;
};

std::string English(uint16_t id) {
    for (const auto& e : QM_MessageLookupTable_1)
        if (e.MessageID == id) {
            std::string s;
            for (const QM_WCHAR* p = e.FormatText[QM_MSG_LANGUAGE_ENGLISH]; *p; p++) s += static_cast<char>(*p);
            return s;
        }
    return {};
}

TEST_F(RingTest, AFreshRegionGetsAHeaderAndMessage1001AtIndexOne) {
    Boot();
    const QM_MessageHeader_LE h = file_.Header();
    EXPECT_EQ(U64(h.Magic), 0x0519640910ab9934ull);
    EXPECT_EQ(h.Version, 0x0200007cu);
    EXPECT_EQ(h.Size, kRingBytes - 512);
    EXPECT_EQ(h.Max, kRingMax);
    EXPECT_EQ(h.Max, 6537u);
    EXPECT_EQ(h.Counters.Wrapped, 0u);
    EXPECT_EQ(h.Counters.First, 0u);
    EXPECT_EQ(h.Counters.Put, 2u);
    EXPECT_NE(U64(h.Generation), 0u);
    EXPECT_NE(static_cast<uint32_t>(U64(h.Generation)), static_cast<uint32_t>(U64(h.Generation) >> 32)) << "two draws";

    const Read r = ReadAt(1);
    ASSERT_EQ(r.count, 1u);
    EXPECT_EQ(r.entry.MessageID, 1001);
    EXPECT_EQ(English(r.entry.MessageID), "Initialized messages space, starting message logging.");
    EXPECT_EQ(r.entry.Index, 1u);
    EXPECT_EQ(r.entry.Flags, 0);
    EXPECT_EQ(r.entry.Reserved, 0);
    for (uint32_t p : r.entry.Param) EXPECT_EQ(p, 0u);
    EXPECT_EQ(r.memoryId, kStaticId);
    EXPECT_EQ(r.next, 2u);
    EXPECT_EQ(r.generation, U64(h.Generation));
    // The start-up message is only stored.
    EXPECT_TRUE(Sink().empty());
    EXPECT_TRUE(Alarms().empty());
}

TEST_F(RingTest, PostingStoresTheEntryCallsTheSinkAndAlerts) {
    Boot();
    QM_AddUserMessage(QM_CORE_STATE_RUNNING, 1015, 1, 2, 3, 4, 5, 6, 7, 8);
    const QM_MessageElement_LE e = file_.Slot(2);
    EXPECT_EQ(e.MessageID, 1015);
    EXPECT_EQ(e.Index, 2u);
    for (uint32_t i = 0; i < 8; i++) EXPECT_EQ(e.Param[i], i + 1);
    EXPECT_EQ(file_.Header().Counters.Put, 3u);
    ASSERT_EQ(Sink().size(), 1u);
    EXPECT_EQ(Sink()[0].id, 1015u);
    EXPECT_EQ(Sink()[0].p[7], 8u);
    ASSERT_EQ(Alarms().size(), 1u);
    EXPECT_EQ(Alarms()[0].flags, QM_ALARM_NEW_MESSAGE);
    EXPECT_EQ(Alarms()[0].state, 0u);
}

TEST_F(RingTest, ASecondBootOnTheKeptFileContinuesTheNumbering) {
    Boot();
    Post(5);
    const uint64_t generation = U64(file_.Header().Generation);
    file_.Unmap();

    // The next boot is a new process on the same file.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Boot();
        QM_AddUserMessage(init_->CoreState, 1030);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    const QM_MessageHeader_LE h = file_.Header();
    EXPECT_EQ(U64(h.Generation), generation) << "a continued ring keeps its generation";
    EXPECT_EQ(h.Counters.Put, 9u);
    EXPECT_EQ(file_.Slot(7).MessageID, 1002);
    EXPECT_EQ(English(1002), "Found message space, starting message logging from last entry.");
    EXPECT_EQ(file_.Slot(7).Index, 7u);
    EXPECT_EQ(file_.Slot(8).MessageID, 1030);

    // And a re-initialisation in this process on the kept contents reads all of it.
    Boot();
    std::vector<uint32_t> expected = {1001, 1020, 1020, 1020, 1020, 1020, 1002, 1030, 1002};
    EXPECT_EQ(Ids(1, 10), expected);
}

TEST_F(RingTest, ReadsByIndex) {
    Boot();
    Post(8);  // indexes 2..9; put = 10
    Read r = ReadAt(0);
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(r.next, 10u) << "index 0 starts a reader at the newest message";
    r = ReadAt(10);
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(r.next, 10u);
    r = ReadAt(9);
    EXPECT_EQ(r.count, 1u);
    EXPECT_EQ(r.entry.Index, 9u);
    EXPECT_EQ(r.entry.Param[0], 7u);
    EXPECT_EQ(r.next, 10u);
    r = ReadAt(25);
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(r.next, 25u);
    r = ReadAt(1);
    EXPECT_EQ(r.entry.MessageID, 1001);
    EXPECT_EQ(r.next, 2u);
}

TEST_F(RingTest, AReaderMoreThanMaxBehindIsToldOnceAndSkipsAhead) {
    Boot();
    Post(kRingMax);  // indexes 2..6538: the last one overwrites index 1's slot
    const QM_MessageHeader_LE h = file_.Header();
    EXPECT_EQ(h.Counters.Put, kRingMax + 2);
    EXPECT_EQ(file_.Slot(1).Index, kRingMax + 1) << "index 6538 sits in index 1's slot";

    Read r = ReadAt(1);  // from the oldest
    EXPECT_EQ(r.entry.Index, 2u);
    EXPECT_EQ(r.next, 3u);

    Post(10);  // oldest is now 12
    r = ReadAt(5);
    ASSERT_EQ(r.count, 1u);
    EXPECT_EQ(r.entry.MessageID, QM_MSG_ENTRIES_LOST);
    EXPECT_EQ(English(QM_MSG_ENTRIES_LOST), "Lost critical user information entries.");
    EXPECT_EQ(r.entry.Index, 0u);
    EXPECT_EQ(r.memoryId, QM_MEMID_CORE_GLOBAL);
    EXPECT_EQ(r.next, 12u);
    r = ReadAt(r.next);
    EXPECT_EQ(r.entry.Index, 12u);
    EXPECT_EQ(r.entry.MessageID, 1020);
}

struct DamageCase {
    const char* name;
    uint32_t offset;
    uint32_t value;
    std::vector<uint32_t> posted;  // ids at indexes 1.. after the boot
    bool reinitialised = true;
};

class RingDamageTest : public RingTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(RingDamageTest, ADamagedHeaderIsReinitialisedAndNamesItsFirstFault) {
    const DamageCase& c = GetParam();
    Boot();
    Post(3);
    const uint64_t generation = U64(file_.Header().Generation);
    file_.Unmap();
    file_.Patch(c.offset, c.value);
    Boot();
    const QM_MessageHeader_LE h = file_.Header();
    if (c.reinitialised) {
        EXPECT_NE(U64(h.Generation), generation) << "clients learn that their index is meaningless";
    } else {
        EXPECT_EQ(U64(h.Generation), generation);
    }
    EXPECT_EQ(h.Counters.Put, c.posted.size() + 1);
    EXPECT_EQ(Ids(1, h.Counters.Put), c.posted);
    QM_AddUserMessage(init_->CoreState, 1040);
    EXPECT_EQ(file_.Slot(static_cast<uint32_t>(c.posted.size()) + 1).Index, c.posted.size() + 1);
}

INSTANTIATE_TEST_SUITE_P(
    All, RingDamageTest,
    ::testing::Values(DamageCase{"Magic", 0, 0x12345678, {1001}},
                      // Later fields are damaged as well: only the first failing test counts.
                      DamageCase{"Version", 16, 0x0200007d, {1001, 1003}},
                      DamageCase{"Size", 20, kRingBytes, {1001, 1004}},
                      DamageCase{"Max", 24, kRingMax - 1, {1001, 1005}},
                      DamageCase{"First", 32, kRingMax + 1, {1001, 1006}},
                      DamageCase{"FirstAtMax", 32, kRingMax, {1001, 1020, 1020, 1020, 1002}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RingTest, AChangedRegionSizeIsCaughtByTheSizeTestBeforeTheMaxTest) {
    Boot();
    Post(2);
    file_.Unmap();
    Boot(kRingBytes / 2);
    const QM_MessageHeader_LE h = file_.Header();
    EXPECT_EQ(h.Size, kRingBytes / 2 - 512);
    EXPECT_EQ(h.Max, (kRingBytes / 2 - 636) / 40);
    EXPECT_EQ(Ids(1, 3), (std::vector<uint32_t>{1001, 1004}));
}

TEST_F(RingTest, ADirectRegionInCpuMemoryIsWrittenWithoutTheCopyService) {
    Boot(kRingBytes, kVirtual, QM_MEMORY_CPU);
    const uint32_t copiesAtStart = CopyCalls();
    EXPECT_EQ(copiesAtStart, 2u) << "the header is read and written with the copy service";
    Post(4);
    EXPECT_EQ(CopyCalls(), copiesAtStart);
    EXPECT_EQ(file_.Header().Counters.Put, 6u);
    EXPECT_EQ(file_.Slot(5).MessageID, 1020);
    EXPECT_EQ(file_.Slot(5).Index, 5u);
    EXPECT_EQ(Ids(1, 6), (std::vector<uint32_t>{1001, 1020, 1020, 1020, 1020}));
    // A second boot continues it as well.
    Boot(kRingBytes, kVirtual, QM_MEMORY_CPU);
    EXPECT_EQ(file_.Slot(6).MessageID, 1002);
}

TEST_F(RingTest, ARegionOnlyTheHostMayTouchIsWrittenThroughIt) {
    Boot(kRingBytes, kPhysical);
    Post(2);
    EXPECT_GT(HostCount(ZD_MEM_COPY), 0u);
    EXPECT_EQ(Ids(1, 4), (std::vector<uint32_t>{1001, 1020, 1020}));
    EXPECT_EQ(file_.Header().Counters.Put, 4u);
}

TEST_F(RingTest, TheIndexWrapsAfterTwoToTheThirtyTwoWithConsecutiveSlots) {
    Boot();
    file_.Unmap();
    file_.Patch<uint32_t>(32, 5);            // first
    file_.Patch<uint32_t>(36, 0xFFFFFFFEu);  // put
    Boot();  // valid: 1002 at index 0xFFFFFFFE
    const uint32_t slotOfLast = static_cast<uint32_t>((0xFFFFFFFFull + 5) % kRingMax);
    QM_AddUserMessage(init_->CoreState, 1050);  // index 0xFFFFFFFF
    QM_AddUserMessage(init_->CoreState, 1051);  // index 0
    const QM_MessageHeader_LE h = file_.Header();
    EXPECT_EQ(h.Counters.Wrapped, 1u);
    EXPECT_EQ(h.Counters.Put, 1u);
    EXPECT_EQ(h.Counters.First, (slotOfLast + 1) % kRingMax);
    EXPECT_EQ(file_.Slot(slotOfLast).MessageID, 1050);
    EXPECT_EQ(file_.Slot(slotOfLast).Index, 0xFFFFFFFFu);
    EXPECT_EQ(file_.Slot((slotOfLast + 1) % kRingMax).MessageID, 1051);
    EXPECT_EQ(file_.Slot((slotOfLast + 1) % kRingMax).Index, 0u);
}

// ---- configuration-change posts and alerts --------------------------------------------------------

TEST_F(RingTest, ConfigurationChangePosts) {
    Boot();
    QM_AddUserMessageCC(init_->CoreState, QM_MSG_CONFIG_CHANGED, 9);
    EXPECT_EQ(file_.Header().Counters.Put, 2u) << "1037 is never stored";
    QM_AddUserMessageCC(init_->CoreState, 1038, 9);
    EXPECT_EQ(file_.Header().Counters.Put, 3u);
    EXPECT_EQ(file_.Slot(2).MessageID, 1038);
    EXPECT_EQ(file_.Slot(2).Param[0], 9u);
    EXPECT_TRUE(Sink().empty());
    ASSERT_EQ(Alarms().size(), 2u);
    EXPECT_EQ(Alarms()[0].flags, QM_ALARM_CONFIG_CHANGE);
    EXPECT_EQ(Alarms()[1].flags, QM_ALARM_NEW_MESSAGE | QM_ALARM_CONFIG_CHANGE);
}

TEST_F(RingTest, APostWithAnotherStateIsAStateChange) {
    Boot();
    init_->CoreState = QM_CORE_STATE_INITIALIZING;
    QM_AddUserMessage(QM_CORE_STATE_RUNNING, 1016);
    EXPECT_EQ(init_->CoreState, QM_CORE_STATE_RUNNING);
    ASSERT_EQ(Alarms().size(), 1u);
    EXPECT_EQ(Alarms()[0].flags, QM_ALARM_STATE_RUNNING);
    EXPECT_EQ(Sink().size(), 1u);
}

struct AlertCase {
    uint32_t kind, state, before;
    uint32_t flags;  // 0: no alarm
    uint32_t after;  // CoreState afterwards
};

class AlertTest : public RingTest, public ::testing::WithParamInterface<AlertCase> {};

TEST_P(AlertTest, RaisesTheFlagsOfItsKindAndRecordsTheState) {
    const AlertCase c = GetParam();
    init_->CoreState = c.before;
    QM_AlertFromCore(c.kind, c.state);
    EXPECT_EQ(init_->CoreState, c.after);
    if (c.flags == 0) {
        EXPECT_TRUE(Alarms().empty());
        return;
    }
    ASSERT_EQ(Alarms().size(), 1u);
    EXPECT_EQ(Alarms()[0].flags, c.flags);
    EXPECT_EQ(Alarms()[0].state, 0u);
}

INSTANTIATE_TEST_SUITE_P(All, AlertTest,
                         ::testing::Values(AlertCase{1, 2, 1, QM_ALARM_STATE_RUNNING, 2},
                                           AlertCase{1, 2, 2, 0, 2},
                                           AlertCase{1, 3, 2, QM_ALARM_STATE_3, 3},
                                           AlertCase{1, 4, 2, 0, 4},
                                           AlertCase{1, 0, 4, 0, 0},
                                           AlertCase{2, 7, 2, QM_ALARM_NEW_MESSAGE, 2},
                                           AlertCase{3, 0, 2, QM_ALARM_FATAL, 2},
                                           AlertCase{4, 2, 2, QM_ALARM_NEW_MESSAGE | QM_ALARM_CONFIG_CHANGE, 2},
                                           AlertCase{5, 2, 1, QM_ALARM_CONFIG_CHANGE | QM_ALARM_STATE_RUNNING, 2},
                                           AlertCase{5, 5, 2, QM_ALARM_CONFIG_CHANGE, 5},
                                           AlertCase{1, 6, 2, QM_ALARM_FATAL, 2},   // no such state
                                           AlertCase{0, 2, 2, QM_ALARM_FATAL, 2},   // no such kind
                                           AlertCase{6, 2, 2, QM_ALARM_FATAL, 2}));

TEST_F(RingTest, BeforeAClientHasTalkedAlertsOnlyRecordTheState) {
    QM_ConfigChangeStarted = 0;
    init_->CoreState = QM_CORE_STATE_INITIALIZING;
    QM_AlertFromCore(QM_ALERT_STATE_CHANGE, QM_CORE_STATE_RUNNING);
    QM_AssertAlert();
    EXPECT_EQ(init_->CoreState, QM_CORE_STATE_RUNNING);
    EXPECT_TRUE(Alarms().empty());
}

}  // namespace
}  // namespace zd::test::mem
