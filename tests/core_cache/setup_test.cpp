// Cache set-up: layout of the two consumers, the limits, the image header, and the recovery of
// the dirty lines a surviving data region holds, including a corrupt mini-tag area.
#include <algorithm>
#include <set>

#include "cache_fixture.h"
#include "zd/mutator.h"

namespace zd::test::cache {
namespace {

// Boots the cache over memory the tests own and checks the layout, limits, header and free stacks
// that result, then boots again over the same bytes to see which dirty lines come back. A test
// changes the region between the two boots, by a header edit, a move to another address or damage
// to its mini tags, and the second boot has to cope with it. The driver's state is global, so
// addresses, counts and tags are read after the boot they describe, and whatever must outlive a
// boot is copied first. A line's tag and its mini tag share one index, which ties a restored tag
// to the slot it came from. The recovery tests also balance the buffers: free, held by dirty lines
// and kept in reserve must add up to the whole.
constexpr uint32_t kBuffer = QM_DATA_BUFFER_SIZE;

uint32_t Base(const QM_MemoryConsumer* c) { return c->pAddress.raw(); }

// Returns a copy, so the fields stay as they were at the call even if the region is written or
// booted again afterwards.
QM_CacheImageHeader HeaderAt(const QM_MemoryConsumer* data) {
    QM_CacheImageHeader h;
    std::memcpy(&h, data->pAddress.get(), sizeof(h));
    return h;
}

// Points straight into the data region, at the record that outlives a boot, not at the MiniTag
// copy inside the cache tag. An edit made through it is therefore what the next boot reads.
QM_MiniTag* MiniSlot(uint32_t index) { return QM_U32ToPtr<QM_MiniTag>(QM_MiniTagStart + index * sizeof(QM_MiniTag)); }
// The pointer must lie in the array at QM_CacheTagStart. The index stays meaningful over a reboot,
// where a pointer taken before it describes the old state.
uint32_t IndexOf(const QM_CacheTag* tag) { return static_cast<uint32_t>(tag - QM_CacheTagStart); }

// Follows pLruDown from the head and gathers the pointers first; an empty list gives an empty
// vector.
std::vector<const QM_CacheTag*> DirtyTags() {
    std::vector<const QM_CacheTag*> tags;
    for (const QM_CacheTag* t = QM_DirtyLru.pHead; t != nullptr; t = t->pLruDown) tags.push_back(t);
    return tags;
}

class SetupSizes : public CacheTest, public testing::WithParamInterface<uint32_t> {};

// 116 x (k + 2) bytes of tag consumer give k tags and k buffers; the free stacks hold them in
// address order, less the four buffers and 32 blocks the write-back keeps in reserve.
TEST_P(SetupSizes, TagConsumerGivesKTagsAndBuffers) {
    const uint32_t k = GetParam();
    // Taken before the set-up, because the check below measures how many blocks the set-up itself
    // takes.
    const uint32_t freeIocs = QM_FreeIocCount;
    SetUpCache(k);
    EXPECT_EQ(QM_MaxFreeDataBufferCount, k);
    EXPECT_EQ(QM_FreeCacheTagCount, k);
    // The region starts with the image header, so the mini tags begin 32 bytes in. With k = 40
    // they take 48 * 40 = 1920 bytes and end at offset 1952; the buffers follow at the next
    // suitable 16 KB boundary, which may leave a gap.
    EXPECT_EQ(QM_MiniTagStart, Base(data_) + 32);
    EXPECT_EQ(QM_CacheAddrStart, QM_MiniTagStart + 48 * k);
    EXPECT_EQ(QM_CacheBufferStart % kBuffer, 0u);
    EXPECT_GE(QM_CacheBufferStart, QM_CacheAddrStart);
    EXPECT_EQ(QM_CacheAddrEnd, QM_CacheBufferStart + k * kBuffer);
    EXPECT_LE(QM_CacheAddrEnd, Base(data_) + data_->Size);
    EXPECT_EQ(QM_CacheTagStart, reinterpret_cast<QM_CacheTag*>(static_cast<uint8_t*>(tags_->pAddress.get()) + 8 * k));

    // The four reserved buffers come off the top of the stack. With k = 5 the stack keeps buffer 0
    // alone and QM_pFlushBufArray holds buffers 4, 3, 2, 1 in that order. The loops subtract
    // unsigned numbers, so k must not be below 4.
    ASSERT_EQ(QM_FreeDataBufferCount, k - 4);
    for (uint32_t i = 0; i < k - 4; i++) EXPECT_EQ(QM_ppFreeDataBufferStack[i], QM_CacheBufferStart + i * kBuffer) << i;
    for (uint32_t i = 0; i < 4; i++) EXPECT_EQ(QM_pFlushBufArray[i], QM_CacheBufferStart + (k - 1 - i) * kBuffer);
    // The set drops duplicates: k distinct entries whose lowest is the first tag and whose highest
    // is the last one mean that each tag is on the stack exactly once.
    std::set<QM_CacheTag*> tags;
    for (uint32_t i = 0; i < k; i++) tags.insert(QM_ppFreeCacheTagStack[i]);
    EXPECT_EQ(tags.size(), k);
    EXPECT_EQ(*tags.begin(), QM_CacheTagStart);
    EXPECT_EQ(*tags.rbegin(), QM_CacheTagStart + (k - 1));
    // Reserved write-back set, bus-scan, data-rate, throttle and shut-down blocks.
    EXPECT_EQ(QM_FreeIocCount, freeIocs - 32 - 4);
    EXPECT_EQ(QM_NewFlushResourceActive, 0u);
    // The division rounds down after the reserve is taken off: 5 and 6 lines give 0, 40 give 12
    // and 257 give 84.
    EXPECT_EQ(QM_ActiveDataBufferLimit, (k - 4) / 3);
}

INSTANTIATE_TEST_SUITE_P(Lines, SetupSizes, testing::Values(5u, 6u, 40u, 257u));

// The expected numbers fit one pattern: lru is n / 4, upper is n / 2, lower is upper - lru / 2,
// and inProgress is upper held to 400. For n = 802 that is 200, 401, 401 - 100 = 301 and 400; for
// n = 10 it is 2, 5, 5 - 1 = 4 and 5.
struct LimitCase {
    uint32_t n, lru, upper, lower, inProgress;
};

class SetupLimits : public CacheTest, public testing::WithParamInterface<LimitCase> {};

TEST_P(SetupLimits, FollowTheLineCount) {
    const LimitCase c = GetParam();
    SetUpCache(c.n);
    EXPECT_EQ(QM_LruEntriesLimit, c.lru);
    EXPECT_EQ(QM_ActiveBuffersLimitUpper, c.upper);
    EXPECT_EQ(QM_ActiveBuffersLimitLower, c.lower);
    EXPECT_EQ(QM_BuffersInProgressLimit, c.inProgress);
}

INSTANTIATE_TEST_SUITE_P(Lines, SetupLimits,
                         testing::Values(LimitCase{802, 200, 401, 301, 400}, LimitCase{800, 200, 400, 300, 400},
                                         LimitCase{10, 2, 5, 4, 5}));

TEST_F(CacheTest, FreshStartPrintsNoCookieAndWritesTheHeader) {
    SetUpCache(8);
    EXPECT_EQ(CountPrinted("QM_InitDataAndCacheMemory() NO VALID COOKIE\n"), 1u);
    EXPECT_EQ(CountPrinted(">>>> NV Recovery Complete Restored 0 dirty buffers from 0 dirty tags <<<<\n"), 1u);
    EXPECT_EQ(CountPrinted("NVRAM"), 0u);
    const QM_CacheImageHeader h = HeaderAt(data_);
    EXPECT_EQ(h.Cookie, QM_IMAGE_COOKIE);
    EXPECT_EQ(uint64_t{h.BaseAddress}, Base(data_));
    EXPECT_EQ(h.SizeInBytes, data_->Size);
    EXPECT_EQ(QM_CacheLost, 1u);
    EXPECT_EQ(QM_CacheBufMemoryId, kDataMemoryId);
    EXPECT_EQ(QM_BLOCK_VALID_MASK, 0xFFFFFFFFu);
    // A set dirty mask marks a slot as a line to restore, so a fresh area must read as zero or the
    // next boot would take leftover bytes for dirty lines.
    for (uint32_t i = 0; i < 8; i++) EXPECT_EQ(MiniSlot(i)->DirtyMask[0], 0u);
}

// A cookie with another region size: the image is discarded and the cache starts empty.
TEST_F(CacheTest, ValidCookieWithAnotherSizeIsCleared) {
    SetUpCache(40);
    CachedArray(3, QM_RAID10N, 1, 1, 1u << 20);
    Write(3, 0, 128, 11);
    // Without a dirty line here, the empty list after the reboot would prove nothing.
    ASSERT_EQ(QM_DirtyLru.Entries, 1u);
    auto* header = static_cast<QM_CacheImageHeader*>(data_->pAddress.get());
    // Cookie, base address and mini tags stay as the first boot left them, so the size is the one
    // thing that can make the boot refuse this image.
    header->SizeInBytes += 512;
    Reboot();
    EXPECT_EQ(CountPrinted("NVRAM Valid Cookie but invalid size, CLEARING!!!\n"), 1u);
    // Both messages are due: once the image is cleared, the start carries on as one that found no
    // cookie.
    EXPECT_EQ(CountPrinted("QM_InitDataAndCacheMemory() NO VALID COOKIE\n"), 1u);
    EXPECT_EQ(CountPrinted(">>>> NV Recovery Complete Restored 0 dirty buffers from 0 dirty tags <<<<\n"), 1u);
    EXPECT_EQ(QM_DirtyLru.Entries, 0u);
    EXPECT_EQ(QM_CacheLost, 1u);
    // The header is written anew with the real size, replacing the edited one.
    EXPECT_EQ(HeaderAt(data_).SizeInBytes, data_->Size);
}

// Recovery fixture: dirty lines of two arrays written through the cache, a boot, and what came
// back.
class Recovery : public CacheTest {
protected:
    // Five writes leave four dirty lines, since the last one lands in sectors 44 to 47 of a line
    // already dirty. They hold 1 + 4 + 1 + 2 = 8 buffers, which is what buffersBefore_ adds up to.
    void SetUp() override {
        CacheTest::SetUp();
        SetUpCache(24);
        CachedArray(3, QM_RAID10N, 2, 1, 1u << 20);
        CachedArray(5, QM_RAID10N, 1, 2, 1u << 20);
        shadow3_.assign(1u << 20, kNeverWritten);
        shadow5_.assign(1u << 20, kNeverWritten);
        Put(3, 10, 10, 21);        // buffer 0 only
        Put(3, 128 * 7, 128, 22);  // a whole line
        Put(3, 1280 + 96, 36, 23); // buffers 3 and, wrapping, nothing beyond the line
        Put(5, 300, 40, 24);       // buffers 1 and 2 of line 256
        Put(5, 300, 4, 25);        // rewritten in place
        ASSERT_EQ(QM_DirtyLru.Entries, 4u);
        for (const QM_CacheTag* t : DirtyTags()) buffersBefore_ += t->BufferCount;
    }
    void Put(uint16_t slot, uint64_t sector, uint32_t count, uint32_t tag) {
        // Cuts the write at the end of its line so that one call dirties one line. Sector 1376 is
        // 96 into its line, so a count of 36 becomes 32 and fills buffer 3 exactly. The shadow
        // gets the same cut count, or it would expect data that was never written.
        const uint32_t n = std::min<uint32_t>(count, QM_CACHE_LINE_SECTORS - static_cast<uint32_t>(sector % 128));
        Write(slot, sector, n, tag);
        (slot == 3 ? shadow3_ : shadow5_).Set(sector, n, tag);
    }
    // Everything restored is sound and matches what was written.
    void ExpectRestored() {
        // Zero means the boot accepted the image; a start that discards it leaves 1 here.
        EXPECT_EQ(QM_CacheLost, 0u);
        ASSERT_EQ(QM_DirtyLru.Entries, 4u);
        uint32_t buffers = 0;
        std::set<uint32_t> held;
        for (const QM_CacheTag* t : DirtyTags()) {
            EXPECT_EQ(Line(t->MiniTag.Handle.Internal, t->MiniTag.Sector), t) << "hashed";
            for (uint32_t b = 0; b < 4; b++) {
                // Only dirty sectors come back as valid. Whatever else the line had cached before
                // the boot is gone and has to be read again.
                EXPECT_EQ(t->ValidMask[b], t->MiniTag.DirtyMask[b]);
                EXPECT_EQ(t->MiniTag.pBuffer[b] != 0, t->MiniTag.DirtyMask[b] != 0) << "buffers only in dirty slots";
                if (t->MiniTag.pBuffer[b] != 0) {
                    held.insert(t->MiniTag.pBuffer[b]);
                    buffers++;
                }
            }
            // The choice of shadow knows handles 3 and 5 only, so a test that changes a handle,
            // such as the parity case below, has to do its own checks.
            ExpectCached(t, t->MiniTag.Handle.Internal == 3 ? shadow3_ : shadow5_);
        }
        EXPECT_EQ(held.size(), buffers) << "no buffer held twice";
        EXPECT_EQ(QM_Stats.BootDirtyBuffers, buffers);
        EXPECT_EQ(CountPrinted(">>>> NV Recovery Complete Restored " + std::to_string(buffers) +
                               " dirty buffers from 4 dirty tags <<<<\n"),
                  1u);
        for (uint32_t i = 0; i < QM_FreeDataBufferCount; i++)
            EXPECT_EQ(held.count(QM_ppFreeDataBufferStack[i]), 0u) << "a held buffer is on the free stack";
        // Nothing is lost or counted twice: of 24 buffers, 8 are held by dirty lines and 4 are in
        // reserve, which leaves 12 free.
        EXPECT_EQ(QM_FreeDataBufferCount + buffers + 4, QM_MaxFreeDataBufferCount);
    }

    Shadow shadow3_, shadow5_;
    uint32_t buffersBefore_ = 0;
};

// Mini-tag writes of a boot (copies into the mini-tag area).
inline uint32_t g_miniWrites = 0;
// Stands in for the copy service and passes the work on to CopyMemory, so the boot behaves as
// usual. A copy counts when its destination lies between the start of the mini tags and the end of
// that area, as the driver's globals give them at the time of the call.
uint32_t CountingCopy(uint64_t destination, uint64_t source, uint16_t a, uint16_t b, uint32_t bytes) {
    if (destination >= QM_MiniTagStart && destination < QM_CacheAddrStart) g_miniWrites++;
    return CopyMemory(destination, source, a, b, bytes);
}

TEST_F(Recovery, SameAddressRestoresDirtyLinesAndRewritesNoMiniTag) {
    g_miniWrites = 0;
    // Installed after SetUp has written its lines, so the mini-tag copies those writes make are
    // not counted.
    init_->pMidMemCopy = CountingCopy;
    Reboot();
    EXPECT_EQ(g_miniWrites, 0u);
    ExpectRestored();
    // ExpectRestored compares the statistic with what it finds after the boot; this ties it to the
    // number held before.
    EXPECT_EQ(QM_Stats.BootDirtyBuffers, buffersBefore_);
}

// The region mapped elsewhere: every restored address moves by the delta and the mini tags are
// rewritten with the new addresses.
TEST_F(Recovery, MovedRegionShiftsEveryAddressAndRewritesTheMiniTags) {
    // The mini tags are copied by value, because the reboot rebuilds the tags the pointers lead
    // to.
    std::vector<std::pair<uint32_t, QM_MiniTag>> before;
    for (const QM_CacheTag* t : DirtyTags()) before.push_back({IndexOf(t), t->MiniTag});
    const uint32_t oldBase = Base(data_);
    auto* moved = static_cast<uint8_t*>(Alloc(data_->Size + 3 * kBuffer + 512));
    // The copy must be complete before the reboot, which takes the bytes at the new address as the
    // surviving image. Its header still names the old base, and that is how the boot can tell that
    // the region moved.
    std::memcpy(moved + 3 * kBuffer + 512, data_->pAddress.get(), data_->Size);
    Reboot(moved + 3 * kBuffer + 512);
    // Unsigned 32-bit arithmetic wraps, so adding the delta to an old address gives the right
    // result even when the new region lies below the old one.
    const uint32_t delta = Base(data_) - oldBase;
    ASSERT_NE(delta, 0u);
    ExpectRestored();
    for (const auto& [index, old] : before) {
        const QM_CacheTag* t = QM_CacheTagStart + index;
        for (uint32_t b = 0; b < 4; b++) {
            // A slot with no dirty sectors must come back as 0, not as its old address plus the
            // delta.
            const uint32_t want = old.DirtyMask[b] != 0 ? old.pBuffer[b] + delta : 0;
            EXPECT_EQ(t->MiniTag.pBuffer[b], want);
            if (want != 0) {
                EXPECT_EQ(MiniSlot(index)->pBuffer[b], want) << "mini tag rewritten";
            }
        }
    }
    EXPECT_EQ(uint64_t{HeaderAt(data_).BaseAddress}, Base(data_));
}

// After recovery the lines are ordinary dirty lines: a region flush writes them where they
// belong.
TEST_F(Recovery, RestoredLinesAreWrittenBack) {
    Reboot();
    for (uint16_t slot : {3, 5}) {
        QM_CoreIoc* x = Locker(slot, 0, 0, 0, 0);
        x->SectorStart = 0;
        x->SectorCount = 0xFFFFFFFFu;
        CacheDriver::Enter([&] { QM_CacheFlushNextRegion(x); });
        EXPECT_EQ(CompletionsOf(x), 1u);
    }
    EXPECT_EQ(QM_DirtyLru.Entries, 0u);
    // 1408 sectors are eleven lines, enough to take in the three dirty ones at 0, 896 and 1280.
    // Sectors never written are part of the comparison too.
    ExpectImage(3, 0, 1408, shadow3_);
    ExpectImage(5, 256, 128, shadow5_, 2);
}

// ---- a corrupt mini-tag area restores only sound tags ---------------------------------------

struct Corruption {
    const char* name;
    // Edits the victim's slot in place and may borrow fields from the rival's, which it cannot
    // change. As a plain function pointer it takes lambdas without captures, and the driver's
    // addresses they use are read when the edit is applied, after the set-up.
    void (*apply)(QM_MiniTag& victim, const QM_MiniTag& other);
    // True where the edit still leaves a sound tag: bit 0x8000 turns the line into a parity line
    // of the same slot, which is valid.
    bool restored;
};

const Corruption kCorruptions[] = {
    {"sector off the line", [](QM_MiniTag& v, const QM_MiniTag&) { v.Sector += 1; }, false},
    {"handle 0", [](QM_MiniTag& v, const QM_MiniTag&) { v.Handle.Internal = 0; }, false},
    {"handle past the slots", [](QM_MiniTag& v, const QM_MiniTag&) { v.Handle.Internal = 300; }, false},
    {"parity line of a slot", [](QM_MiniTag& v, const QM_MiniTag&) { v.Handle.Internal |= 0x8000; }, true},
    {"address inside a buffer",
     [](QM_MiniTag& v, const QM_MiniTag&) {
         // Adding 512 keeps the address within the buffer area but off the 16 KB steps, so the
         // range check alone would not catch it.
         for (uint32_t& a : v.pBuffer)
             if (a != 0) a += 512;
     },
     false},
    {"address below the buffers",
     [](QM_MiniTag& v, const QM_MiniTag&) {
         for (uint32_t b = 0; b < 4; b++)
             if (v.DirtyMask[b] != 0) v.pBuffer[b] = QM_MiniTagStart;
     },
     false},
    {"address past the region",
     [](QM_MiniTag& v, const QM_MiniTag&) {
         // The end address is the first one past the last buffer and still a whole number of
         // buffers from the start, which tests the upper bound exactly.
         for (uint32_t b = 0; b < 4; b++)
             if (v.DirtyMask[b] != 0) v.pBuffer[b] = QM_CacheAddrEnd;
     },
     false},
    {"dirty without a buffer",
     [](QM_MiniTag& v, const QM_MiniTag&) {
         for (uint32_t b = 0; b < 4; b++)
             if (v.DirtyMask[b] != 0) v.pBuffer[b] = 0;
     },
     false},
    {"buffer of another line",
     [](QM_MiniTag& v, const QM_MiniTag& o) {
         // Both lines have buffers 1 and 2 dirty, so at least these two are shared whichever line
         // is the victim.
         for (uint32_t b = 0; b < 4; b++)
             if (v.DirtyMask[b] != 0 && o.DirtyMask[b] != 0) v.pBuffer[b] = o.pBuffer[b];
     },
     false},
    {"the same line as another",
     [](QM_MiniTag& v, const QM_MiniTag& o) {
         // Masks and buffers remain the victim's own and are sound; the repeated handle and sector
         // are the sole reason to refuse it.
         v.Handle = o.Handle;
         v.Sector = o.Sector;
     },
     false},
};

class RecoveryCorruption : public Recovery, public testing::WithParamInterface<Corruption> {};

// The corrupted tag is the one restored last (the highest tag index of a pair sharing
// something with the untouched one), so its rival is restored first.
TEST_P(RecoveryCorruption, OnlySoundTagsAreRestored) {
    const Corruption c = GetParam();
    const QM_CacheTag* line7 = Line(3, 128 * 7);   // all four buffers dirty
    const QM_CacheTag* line256 = Line(5, 256);     // buffers 1 and 2
    ASSERT_NE(line7, nullptr);
    ASSERT_NE(line256, nullptr);
    const bool sevenFirst = IndexOf(line7) < IndexOf(line256);
    const QM_CacheTag* victim = sevenFirst ? line256 : line7;
    const QM_CacheTag* other = sevenFirst ? line7 : line256;
    const uint32_t victimIndex = IndexOf(victim);
    QM_MiniTag& slot = *MiniSlot(victimIndex);
    c.apply(slot, *MiniSlot(IndexOf(other)));
    // Copied before the reboot, since a refused slot is cleared by it.
    const QM_MiniTag corrupted = slot;
    Reboot();

    const size_t invalid = CountPrinted("INVALID TAG ");
    if (c.restored) {
        EXPECT_EQ(invalid, 0u);
        EXPECT_EQ(QM_DirtyLru.Entries, 4u);
        const QM_CacheTag* t = QM_CacheTagStart + victimIndex;
        EXPECT_EQ(t->MiniTag.Handle.Internal, corrupted.Handle.Internal);
        EXPECT_EQ(t->pLru, &QM_DirtyLru);
        return;
    }
    EXPECT_EQ(invalid, 1u) << c.name;
    EXPECT_EQ(QM_DirtyLru.Entries, 3u);
    // The tag is looked up by index because a refused line cannot be found by its array and
    // sector.
    const QM_CacheTag* t = QM_CacheTagStart + victimIndex;
    EXPECT_EQ(t->pLru, nullptr);
    for (uint32_t b = 0; b < 4; b++) EXPECT_EQ(MiniSlot(victimIndex)->DirtyMask[b], 0u) << "slot cleared";
    // Whatever was discarded, every buffer is somewhere exactly once.
    std::multiset<uint32_t> all(QM_ppFreeDataBufferStack, QM_ppFreeDataBufferStack + QM_FreeDataBufferCount);
    // The multiset keeps duplicates, so its size shows that no buffer is missing and the set made
    // from it that none appears twice. If the line with two buffers is refused, 6 are held, 14
    // free and 4 in reserve, 24 in all.
    for (const QM_CacheTag* d : DirtyTags())
        for (uint32_t a : d->MiniTag.pBuffer)
            if (a != 0) all.insert(a);
    for (uint32_t a : QM_pFlushBufArray) all.insert(a);
    EXPECT_EQ(all.size(), QM_MaxFreeDataBufferCount);
    EXPECT_EQ(std::set<uint32_t>(all.begin(), all.end()).size(), all.size());
}

// Test names may hold only letters, digits and underscores, so "handle 0" becomes "handle_0". A
// new case must avoid other punctuation and give a unique name.
std::string CorruptionName(const testing::TestParamInfo<Corruption>& info) {
    std::string name = info.param.name;
    std::replace(name.begin(), name.end(), ' ', '_');
    return name;
}

INSTANTIATE_TEST_SUITE_P(Cases, RecoveryCorruption, testing::ValuesIn(kCorruptions), CorruptionName);

TEST_F(Recovery, DirtyWithoutABufferIsPrintedAsAnInvalidTag) {
    const QM_CacheTag* t = Line(3, 10);
    const uint32_t index = IndexOf(t);
    // Clears the address in the region alone and leaves the dirty mask set, so the slot claims
    // sectors 10 to 19 with no buffer behind them.
    MiniSlot(index)->pBuffer[0] = 0;
    Reboot();
    char line[160];
    // Sectors 10 to 19 set bits 10 to 19 of the mask, which is 0x000FFC00. It is printed as valid
    // and as dirty, and the address is the 0 written above.
    std::snprintf(line, sizeof line, "INVALID TAG dev:0x%08x sector:0x%08x address:0x%08x valid:0x%04x dirty:0x%04x\n", 3u,
                  0u, 0u, 0x000FFC00u, 0x000FFC00u);
    EXPECT_EQ(CountPrinted(line), 1u) << (g_printed.empty() ? "" : g_printed.front());
}

// Seeded mutations of the whole mini-tag area: whatever the bytes say, the restored tags are
// sound, no buffer is handed out twice, and each dirty slot not restored was reported.
class RecoveryMutation : public Recovery, public testing::WithParamInterface<uint64_t> {};

TEST_P(RecoveryMutation, RestoresOnlySoundTags) {
    Random random(GetParam());
    const std::vector<uint8_t> good = Snapshot();
    const uint32_t n = QM_MaxFreeDataBufferCount;
    const uint32_t miniBytes = n * sizeof(QM_MiniTag);
    const uint32_t miniOffset = QM_MiniTagStart - Base(data_);
    size_t rejected = 0, kept = 0;
    for (int mutant = 0; mutant < 150; mutant++) {
        SCOPED_TRACE("mutant " + std::to_string(mutant));
        // Each mutant starts from the same sound image; otherwise the damage, and the slots
        // cleared by earlier boots, would pile up.
        Restore(good);
        auto* area = static_cast<uint8_t*>(data_->pAddress.get()) + miniOffset;
        const uint32_t edits = 1 + random.Below(6);
        for (uint32_t e = 0; e < edits; e++) {
            const uint32_t at = random.Below(miniBytes);
            switch (random.Below(3)) {
                case 0: area[at] ^= static_cast<uint8_t>(1u << random.Below(8)); break;
                case 1: area[at] = static_cast<uint8_t>(random.Next()); break;
                default: {  // a whole word from elsewhere in the area, as a shifted record would
                    const uint32_t from = random.Below(miniBytes / 4) * 4;
                    // Both offsets are multiples of 4, so the last possible word starts at 1148
                    // and ends with the area's 1152 bytes.
                    std::memcpy(area + (at & ~3u), area + from, 4);
                }
            }
        }
        // Keeps what the damaged slots said, because the boot clears those it refuses and the
        // checks below compare against them.
        std::vector<QM_MiniTag> slots(n);
        std::memcpy(slots.data(), area, miniBytes);
        Reboot();

        std::set<uint32_t> held;
        uint32_t restored = 0;
        for (const QM_CacheTag* t : DirtyTags()) {
            restored++;
            const QM_MiniTag& from = slots[IndexOf(t)];
            EXPECT_EQ(uint64_t{t->MiniTag.Sector} % 128, 0u);
            // Bit 0x8000 marks a parity line and is masked off; the slot number left must be 1 to
            // 255.
            EXPECT_GE(t->MiniTag.Handle.Internal & 0x7FFF, 1);
            EXPECT_LE(t->MiniTag.Handle.Internal & 0x7FFF, 255);
            EXPECT_EQ(t->MiniTag.Handle.Internal, from.Handle.Internal);
            EXPECT_EQ(uint64_t{t->MiniTag.Sector}, uint64_t{from.Sector});
            for (uint32_t b = 0; b < 4; b++) {
                EXPECT_EQ(t->MiniTag.DirtyMask[b], from.DirtyMask[b]);
                EXPECT_EQ(t->ValidMask[b], from.DirtyMask[b]);
                const uint32_t a = t->MiniTag.pBuffer[b];
                // Damage may put an address in a slot that claims no dirty sectors. It must be
                // ignored, not restored.
                if (from.DirtyMask[b] == 0) {
                    EXPECT_EQ(a, 0u);
                    continue;
                }
                EXPECT_EQ(a, from.pBuffer[b]);
                EXPECT_GE(a, QM_CacheBufferStart);
                EXPECT_LT(a, QM_CacheAddrEnd);
                EXPECT_EQ((a - QM_CacheBufferStart) % kBuffer, 0u);
                EXPECT_TRUE(held.insert(a).second) << "buffer restored twice";
            }
        }
        uint32_t claimed = 0;
        for (const QM_MiniTag& s : slots)
            claimed += (s.DirtyMask[0] | s.DirtyMask[1] | s.DirtyMask[2] | s.DirtyMask[3]) != 0;
        // A slot counts as claimed when any of its four masks is nonzero. An undamaged image gives
        // 4 = 4 + 0, and a line dropped without a message would break the balance.
        EXPECT_EQ(claimed, restored + CountPrinted("INVALID TAG ")) << "every dirty slot restored or reported";
        rejected += CountPrinted("INVALID TAG ");
        kept += restored;
        std::set<uint32_t> all(held);
        for (uint32_t i = 0; i < QM_FreeDataBufferCount; i++) all.insert(QM_ppFreeDataBufferStack[i]);
        for (uint32_t a : QM_pFlushBufArray) all.insert(a);
        // The set merges equal addresses, so it falls short of the sum if any two of the held,
        // free and reserved groups overlap. The next check, against n, catches a buffer that is in
        // none of them.
        EXPECT_EQ(all.size(), QM_FreeDataBufferCount + held.size() + 4) << "a buffer handed out twice";
        EXPECT_EQ(all.size(), n);
        // Stops at the first bad mutant, whose number the trace gives, so later ones do not bury
        // it.
        if (testing::Test::HasFailure()) return;
    }
    // Guards against a run that proves nothing: the four written lines make 600 candidates over
    // 150 mutants, of which some must be refused and more than 300 tags must still come back.
    EXPECT_GT(rejected, 10u) << "the mutants reached the checks";
    EXPECT_GT(kept, 300u);
}

// Range leaves out its end, so starting at 1 and ending at 1 + count gives exactly count seeds.
INSTANTIATE_TEST_SUITE_P(Seeds, RecoveryMutation,
                         testing::Range<uint64_t>(1, 1 + zd::test::robust::MutationSeedCount(3)));

}  // namespace
}  // namespace zd::test::cache
