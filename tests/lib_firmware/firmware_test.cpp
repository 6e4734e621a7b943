// Controller firmware: image checks before any traffic, the PCI-id check, chunks and frames
// byte for byte with zlib's CRC-32, a failing frame that stops the update, and flash reads.
#include <zlib.h>

#include <gtest/gtest.h>

#include <set>

#include "api_support.h"
#include "zd/firmware_image.h"
#include "zd/mutator.h"

namespace {

using namespace apitest;

// The serial number the scripted controller reports. Checks and updates must name it to reach that
// controller.
constexpr uint64_t kSerial = 0x5e1a1000c0de;

using Region = zd::FirmwareRegion;
using zd::Pattern;

// A region is a flash offset and the bytes to go there. The image comes back with its checksum
// already in place.
std::vector<uint8_t> MakeImage(const std::vector<QM_PciId>& ids, const std::vector<Region>& regions) {
    return zd::FirmwareImage(ids, regions);
}

// An independent reference for the library's own CRC. The inner call with a null buffer returns
// zlib's initial value, so an empty input gives 0.
uint32_t ZlibCrc(const uint8_t* data, size_t size) {
    return static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), data, static_cast<uInt>(size)));
}

// Tests call the API with `info`, which names scripted core 1, then read back the commands the
// core received. Frames() picks out the firmware frames and ExpectRegion() rebuilds what each must
// hold from the source data. The `transferStatus` hook lets a test replace the status of a chosen
// transfer.
class Firmware : public ApiTest {
protected:
    void SetUp() override {
        ApiTest::SetUp();
        core.AddCore(1).image = Image(3, {{0x11, 1}}, {}, kSerial);
        info = Info(1);
    }
    // Copies the frames in the order sent, from all commands recorded so far; a test that judges
    // one call among several must clear Commands() before it.
    std::vector<std::vector<uint8_t>> Frames() {
        std::vector<std::vector<uint8_t>> frames;
        for (const auto& c : Commands()) {
            if (Word(c, 0) == QM_CMD_UPDATE_FIRMWARE) frames.push_back(c);
        }
        return frames;
    }
    // The frames of one region: chunk by chunk, the data and fields each must carry.
    void ExpectRegion(const std::vector<std::vector<uint8_t>>& frames, const std::vector<uint8_t>& data, uint32_t offset,
                      uint32_t chunk, const QM_PciId& id) {
        // Runs over the frames of all chunks, while `n` restarts at 1 in each chunk. The caller
        // passes exactly one region's frames, as the count is compared at the end.
        size_t f = 0;
        for (uint32_t at = 0; at < data.size(); at += chunk) {
            const uint32_t chunkBytes = std::min<uint32_t>(chunk, static_cast<uint32_t>(data.size()) - at);
            // Rounds up to whole frames: 65536 bytes take 16, and 100 bytes still take (100 +
            // 4095) / 4096 = 1.
            const uint32_t count = (chunkBytes + 4095) / 4096;
            for (uint32_t n = 1; n <= count; ++n, ++f) {
                // A fatal check leaves only this helper, not the test that called it.
                ASSERT_LT(f, frames.size());
                const std::vector<uint8_t>& b = frames[f];
                // Full frames carry 4096 bytes and the last one what is left: 100 for a 100-byte
                // chunk.
                const uint32_t frameBytes = std::min<uint32_t>(4096, chunkBytes - (n - 1) * 4096);
                SCOPED_TRACE("frame " + std::to_string(f));
                // A 1024-byte head plus room for 4096 bytes of data; the size is the same when the
                // frame holds less.
                ASSERT_EQ(b.size(), 5120u);
                EXPECT_EQ(Word(b, 16), 1u) << "SyncCommand = Wait";
                EXPECT_EQ(Word64(b, 32), kSerial);
                EXPECT_EQ(Word(b, 40), 0u);
                EXPECT_EQ(Word(b, 44), chunkBytes);
                EXPECT_EQ(Word(b, 48), frameBytes);
                // The flash offset is that of the chunk, repeated in each of its frames. The frame
                // number at 60 tells where in the chunk the data belongs.
                EXPECT_EQ(Word(b, 52), offset + at);
                EXPECT_EQ(Word(b, 56), count);
                EXPECT_EQ(Word(b, 60), n);
                // The offset inside the block at which the data starts, right behind the head.
                EXPECT_EQ(Word(b, 64), 1024u);
                // Set on the last frame of each chunk, not just of the region: a 131072-byte
                // region has it on frames 16 and 32.
                EXPECT_EQ(Word(b, 68), n == count ? 1u : 0u);
                // The CRC covers the whole chunk, so all frames of a chunk carry the same value,
                // the first included.
                EXPECT_EQ(Word(b, 72), ZlibCrc(data.data() + at, chunkBytes));
                EXPECT_EQ(Word(b, 76), id.Vendor);
                EXPECT_EQ(Word(b, 80), id.Device);
                // The unused rest of the head must go out as zeros.
                EXPECT_EQ(Bytes(b, 84, 1024 - 84), std::vector<uint8_t>(1024 - 84, 0));
                EXPECT_EQ(Bytes(b, 1024, frameBytes),
                          std::vector<uint8_t>(data.begin() + at + (n - 1) * 4096, data.begin() + at + (n - 1) * 4096 + frameBytes));
            }
        }
        EXPECT_EQ(f, frames.size());
    }
    QM_Core_Info info;
};

TEST_F(Firmware, TheAcceptedIdGoesInEveryFrameOfEveryChunk) {
    const QM_PciId refused{0x1166, 0x0241}, accepted{0x182F, 0x0005};
    // Three whole 4 KB chunks (a region of part sectors is refused before any traffic).
    const std::vector<uint8_t> data = Pattern(12288, 1);
    std::vector<uint8_t> image = MakeImage({refused, accepted}, {{0x10000, data}});
    int checks = 0;
    // Sees every transfer, so reads and other sizes are let through first; that also keeps back()
    // from being called before a command is recorded. The test relies on a write being recorded
    // before its status is asked for. Only the first id check is turned into a failure.
    core.transferStatus = [&](int, bool isRead, uint64_t, uint32_t bytes, QMTL_Status status) {
        if (isRead || bytes != 1024 || Word(Commands().back(), 0) != QM_CMD_CHECK_PCI_ID) return status;
        return ++checks == 1 ? QMTL_STS_FAILURE : status;
    };
    EXPECT_EQ(QM_ApiUpdateFirmware(&info, reinterpret_cast<char*>(image.data()), static_cast<uint32_t>(image.size()),
                                   kSerial, 1),
              QMTL_STS_SUCCESS);
    core.transferStatus = nullptr;
    // Two id checks, then three frames of one 4 KB chunk each.
    ASSERT_EQ(Commands().size(), 5u);
    for (int i = 0; i < 2; ++i) {
        const std::vector<uint8_t>& check = Commands()[i];
        EXPECT_EQ(check.size(), 1024u);
        EXPECT_EQ(Word(check, 0), uint32_t(QM_CMD_CHECK_PCI_ID));
        EXPECT_EQ(Word64(check, 32), kSerial);
        // Ids are tried in the order the image lists them, and the first one accepted ends the
        // checks.
        EXPECT_EQ(Word(check, 40), i ? 0x182Fu : 0x1166u);
        EXPECT_EQ(Word(check, 44), i ? 0x0005u : 0x0241u);
    }
    const auto frames = Frames();
    ASSERT_EQ(frames.size(), 3u);
    ExpectRegion(frames, data, 0x10000, 4096, accepted);
    EXPECT_EQ(Word(frames[2], 48), 4096u);
    // The third chunk lies 2 * 4096 bytes behind the region's start at 0x10000.
    EXPECT_EQ(Word(frames[2], 52), 0x12000u);
    EXPECT_EQ(Opens(), 5) << "each check and each frame opens the core afresh";
    EXPECT_EQ(ConfigReads(), 5);
}

TEST_F(Firmware, ChunksAreTheLargestPowerOfTwoUpTo64KbThatDividesTheRegion) {
    // 12288 is 3 * 4096, so 8192 does not divide it and the chunk stays 4096; 24576 is 3 * 8192
    // and gets 8192. 131072 stops at the 65536 limit and goes as two chunks of 16 frames. 100
    // bytes go as one short chunk.
    struct Case {
        uint32_t size, chunk;
        size_t frames;
    } cases[] = {{65536, 65536, 16}, {12288, 4096, 3}, {131072, 65536, 32}, {24576, 8192, 6}, {4096, 4096, 1}, {100, 4096, 1}};
    const QM_PciId id{0x182F, 0x0005};
    for (const Case& c : cases) {
        Commands().clear();
        const std::vector<uint8_t> data = Pattern(c.size, c.size);
        // The API takes a non-const buffer, so it gets a copy and the frames are compared with the
        // untouched `data`.
        std::vector<uint8_t> region = data;
        EXPECT_EQ(QM_ApiUpdateFirmwareRegion(&info, reinterpret_cast<char*>(region.data()), c.size, 0x40000, kSerial,
                                             id.Vendor, id.Device, 1),
                  QMTL_STS_SUCCESS)
            << c.size;
        const auto frames = Frames();
        EXPECT_EQ(frames.size(), c.frames) << c.size;
        ExpectRegion(frames, data, 0x40000, c.chunk, id);
    }
    std::vector<char> tooBig(QM_FIRMWARE_REGION_MAX + 1);
    Commands().clear();
    // Drops the traffic of the cases above, so that the empty list below speaks for the two
    // refused calls alone.
    core.requests.clear();
    EXPECT_EQ(QM_ApiUpdateFirmwareRegion(&info, tooBig.data(), QM_FIRMWARE_REGION_MAX + 1, 0, kSerial, 1, 2, 0),
              QMTL_STATUS(6));
    // 8192 bytes is an accepted size, so the offset alone is judged: 0xFFFFF000 + 0x2000 is
    // 0x100001000, past 32 bits.
    EXPECT_EQ(QM_ApiUpdateFirmwareRegion(&info, tooBig.data(), 8192, 0xFFFFF000, kSerial, 1, 2, 0), QMTL_STATUS(7))
        << "would wrap past the 32-bit flash offsets";
    EXPECT_TRUE(core.requests.empty());
}

TEST_F(Firmware, AFailingFrameStopsTheUpdateWithItsStatus) {
    const QM_PciId id{0x182F, 0x0005};
    std::vector<uint8_t> image = MakeImage({id}, {{0, Pattern(65536, 3)}, {0x20000, Pattern(4096, 4)}});
    int frames = 0;
    core.transferStatus = [&](int, bool isRead, uint64_t, uint32_t bytes, QMTL_Status status) {
        // Only 5120-byte writes advance the counter, so the second of the first region's 16 frames
        // is the one that fails.
        return !isRead && bytes == 5120 && ++frames == 2 ? QMTL_STATUS(70) : status;
    };
    EXPECT_EQ(QM_ApiUpdateFirmware(&info, reinterpret_cast<char*>(image.data()), static_cast<uint32_t>(image.size()),
                                   kSerial, 0),
              QMTL_STATUS(70));
    EXPECT_EQ(Frames().size(), 2u) << "nothing after the failing frame, nothing of the next region";
    // A frame refused as stale goes again with a fresh handle, at most three writes.
    Commands().clear();
    frames = 0;
    // The first two writes of the single frame are answered as stale and the third is let through,
    // which gives the three frames counted below.
    core.transferStatus = [&](int, bool isRead, uint64_t, uint32_t bytes, QMTL_Status status) {
        return !isRead && bytes == 5120 && ++frames <= 2 ? QMTL_STATUS(38) : status;
    };
    std::vector<uint8_t> region = Pattern(4096, 5);
    EXPECT_EQ(QM_ApiUpdateFirmwareRegion(&info, reinterpret_cast<char*>(region.data()), 4096, 0, kSerial, 1, 2, 0),
              QMTL_STS_SUCCESS);
    EXPECT_EQ(Frames().size(), 3u);
    // The hook holds a reference to the local `frames` and must be gone before that variable is.
    core.transferStatus = nullptr;
}

TEST_F(Firmware, ImagesAreCheckedWholeBeforeAnyTraffic) {
    const QM_PciId id{0x182F, 0x0005};
    const std::vector<uint8_t> good = MakeImage({id}, {{0, Pattern(4096, 6)}});
    // Returns the good image with one 32-bit field replaced. The offsets used below are: 0 cookie,
    // 28 PCI id count, 32 checksum, 36 start of the data, 64 region count, 68 and 72 flash offset
    // and size of the first region.
    auto patched = [&](size_t offset, uint32_t value) {
        std::vector<uint8_t> image = good;
        const uint32_t old = Word(image, offset);
        // All 32-bit words of an image add up to 0 modulo 2^32, so the checksum takes back what
        // the field gained: raising the id count from 1 to 6 lowers it by 5. Unsigned wrap-around
        // is intended.
        memcpy(image.data() + offset, &value, 4);
        // Keep the sum at 0 so the field itself is what is judged.
        const uint32_t checksum = Word(image, 32) + old - value;
        memcpy(image.data() + 32, &checksum, 4);
        return image;
    };
    std::vector<uint8_t> badSum = good;
    // One flipped bit with the checksum left alone breaks the sum and nothing else.
    badSum[100] ^= 1;
    std::vector<uint8_t> badCookie = patched(0, 0x09012001);
    std::vector<uint8_t> odd = good;
    // Not a multiple of 4, so the words cannot be summed; the length is judged first and the
    // answer is 21, not 72.
    odd.resize(4098);
    std::vector<QM_PciId> six(6, id);
    std::vector<uint8_t> noRegions = MakeImage({id}, {});
    // The statuses also pin the order of the checks. A region over the size limit lies past this
    // small image and is no whole number of sectors too, yet it must answer 6. The 8-byte head is
    // whole words, so it gets past the length check and ends as a checksum failure.
    struct Case {
        const char* what;
        std::vector<uint8_t> image;
        QMTL_Status status;
    } cases[] = {
        {"checksum", badSum, QMTL_STATUS(72)},
        {"cookie", badCookie, QMTL_STATUS(21)},
        {"4098 bytes", odd, QMTL_STATUS(21)},
        {"no PCI id", patched(28, 0), QMTL_STATUS(73)},
        {"six PCI ids", patched(28, 6), QMTL_STATUS(21)},
        {"no regions", noRegions, QMTL_STATUS(21)},
        {"a region past the image", patched(72, 8192), QMTL_STATUS(21)},
        {"a region table past the image", patched(64, 0x1000000), QMTL_STATUS(21)},
        {"data start inside the head", patched(36, 40), QMTL_STATUS(21)},
        {"data start past the image", patched(36, 0x100000), QMTL_STATUS(21)},
        {"a region above 2 MB", patched(72, QM_FIRMWARE_REGION_MAX + 4), QMTL_STATUS(6)},
        {"head cut short", std::vector<uint8_t>(good.begin(), good.begin() + 8), QMTL_STATUS(72)},
    };
    for (Case& c : cases) {
        EXPECT_EQ(QM_ApiUpdateFirmware(&info, reinterpret_cast<char*>(c.image.data()), static_cast<uint32_t>(c.image.size()),
                                       kSerial, 0),
                  c.status)
            << c.what;
        // The list is never cleared in this test, so it proves that no case so far, nor the
        // set-up, sent a request.
        EXPECT_TRUE(core.requests.empty()) << c.what;
    }
    EXPECT_EQ(QM_ApiUpdateFirmware(&info, nullptr, 4096, kSerial, 0), QMTL_STATUS(21));
}

// A region that is not a whole number of 4 KB flash sectors would be refused by the controller
// only at its short last chunk, after everything before it was flashed: the image is refused
// with 68 before any traffic, and so is a region of more than one chunk sent alone.
TEST_F(Firmware, RegionsOfPartSectorsAreRefusedBeforeAnythingIsFlashed) {
    const QM_PciId id{0x182F, 0x0005};
    // The first region is fine by itself; the 4 bytes over two sectors in the second (8196 = 2 *
    // 4096 + 4) must refuse the image before the first is sent.
    std::vector<uint8_t> image = MakeImage({id}, {{0, Pattern(65536, 8)}, {0x20000, Pattern(8196, 9)}});
    EXPECT_EQ(QM_ApiUpdateFirmware(&info, reinterpret_cast<char*>(image.data()), static_cast<uint32_t>(image.size()),
                                   kSerial, 0),
              QMTL_STATUS(68));
    EXPECT_TRUE(core.requests.empty());
    // Sent alone, 8196 bytes would need a third chunk of 4 bytes. The 100-byte region of the chunk
    // test is accepted because it fits in one chunk.
    std::vector<uint8_t> region = Pattern(8196, 10);
    EXPECT_EQ(QM_ApiUpdateFirmwareRegion(&info, reinterpret_cast<char*>(region.data()), 8196, 0, kSerial, id.Vendor,
                                         id.Device, 0),
              QMTL_STATUS(68));
    EXPECT_TRUE(core.requests.empty());
    EXPECT_TRUE(Frames().empty());
}

// The VR6600's SATA controller keeps nothing written to its flash window: its image is refused
// as not supported, with no frame sent, whether whole or one region.
TEST_F(Firmware, TheVr6600HasNoFlashToUpdate) {
    const QM_PciId vr6600{0x182F, 0x000B};
    std::vector<uint8_t> image = MakeImage({vr6600}, {{0x10000, Pattern(65536, 11)}});
    EXPECT_EQ(QM_ApiUpdateFirmware(&info, reinterpret_cast<char*>(image.data()), static_cast<uint32_t>(image.size()),
                                   kSerial, 1),
              QMTL_STATUS(QM_STS_NOT_SUPPORT));
    std::vector<uint8_t> region = Pattern(4096, 12);
    EXPECT_EQ(QM_ApiUpdateFirmwareRegion(&info, reinterpret_cast<char*>(region.data()), 4096, 0, kSerial, vr6600.Vendor,
                                         vr6600.Device, 1),
              QMTL_STATUS(QM_STS_NOT_SUPPORT));
    // Only frames are ruled out here; unlike the tests above, this one does not claim that no
    // request was made.
    EXPECT_TRUE(Frames().empty());
}

// Seeded mutants of an image file as the library reads it: its head, PCI ids, region table
// and length, its checksum made good again or not.  Whatever the verdict, an image refused
// sends no frame, and every frame of an image taken carries bytes of the image from where its
// region table puts them, in whole 4 KB chunks at flash offsets that do not wrap.
TEST_F(Firmware, SeededMutantsOfTheImage) {
    const std::vector<uint8_t> good =
        MakeImage({{0x1166, 0x0241}, {0x182F, 0x0005}}, {{0x10000, Pattern(8192, 13)}, {0x20000, Pattern(4096, 14)}});
    const zd::test::robust::FieldMap fields = {
        {28, 40, 64, 72, 80},  // PCI id count, data size, region count, region sizes
        {36, 68, 76},          // where the data starts, the regions' flash offsets
        {0, 4, 8, 12, 16},     // cookie, layout version, PCI ids
    };
    // The only statuses a mutant may end with; one outside this set fails the test even when no
    // frame was sent.
    const std::set<QMTL_Status> verdicts = {QMTL_STS_SUCCESS, QMTL_STATUS(6), QMTL_STATUS(7), QMTL_STATUS(21),
                                            QMTL_STATUS(43), QMTL_STATUS(68), QMTL_STATUS(72), QMTL_STATUS(73)};
    std::set<QMTL_Status> seen;
    const uint32_t seeds = zd::test::robust::MutationSeedCount(3);
    for (uint32_t seed = 0; seed < seeds; ++seed) {
        // The 120 mutants of a seed draw from one generator, so replaying mutant n from the trace
        // means running its seed from the start.
        zd::test::robust::Mutator m(0xF1A5u + seed);
        for (int n = 0; n < 120; ++n) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << " mutant " << n);
            std::vector<uint8_t> image = good;
            m.Mutate(image, fields, 3);
            // Cuts about one image in five short, before the checksum is rebuilt, so a shortened
            // image can still carry a sum that holds.
            if (m.OneIn(5)) image.resize(m.Truncated(static_cast<uint32_t>(image.size()), 4));
            // Mostly the checksum is made good again, so the checks behind it are reached.
            if (!m.OneIn(4) && image.size() >= 36 && image.size() % 4 == 0) {
                // The field is zeroed first so its old value does not count, then set to the
                // negated sum: a sum of 5 gives 0xFFFFFFFB. The size conditions above make sure
                // the field exists and the loop ends on a whole word.
                std::memset(image.data() + 32, 0, 4);
                uint32_t sum = 0;
                for (size_t at = 0; at < image.size(); at += 4) sum += Word(image, at);
                const uint32_t checksum = 0u - sum;
                std::memcpy(image.data() + 32, &checksum, 4);
            }
            Commands().clear();
            const QMTL_Status status = QM_ApiUpdateFirmware(&info, reinterpret_cast<char*>(image.data()),
                                                            static_cast<uint32_t>(image.size()), kSerial, 1);
            EXPECT_TRUE(verdicts.count(status)) << status;
            seen.insert(status);
            const auto frames = Frames();
            if (status != QMTL_STS_SUCCESS) {
                EXPECT_TRUE(frames.empty()) << "a refused image sent " << frames.size() << " frames";
                continue;
            }
            // Region by region, in the order of the table as it stands in the image taken.
            const QM_PciId id{static_cast<uint16_t>(Word(image, 8)), static_cast<uint16_t>(Word(image, 8) >> 16)};
            // 64 bits wide, so adding a mutated 32-bit size cannot wrap and slip past the bounds
            // check below.
            uint64_t dataAt = Word(image, 36);
            size_t f = 0;
            for (uint32_t r = 0; r < Word(image, 64); ++r) {
                // Table entries are 8 bytes, flash offset then size: region 0 at 68 and 72, region
                // 1 at 76 and 80.
                const uint32_t flashAt = Word(image, 68 + 8 * r), size = Word(image, 72 + 8 * r);
                ASSERT_LE(dataAt + size, image.size()) << "region " << r << " taken from outside the image";
                ASSERT_EQ(size % 4096, 0u);
                // A region may end exactly at 2^32, as its last byte still has a 32-bit offset.
                EXPECT_LE(uint64_t(flashAt) + size, uint64_t(1) << 32) << "region " << r << " wraps the flash offsets";
                // Recomputes the chunk size independently of the library: 8192 doubles once from
                // 4096 and stops, because 16384 does not divide it.
                uint32_t chunk = 4096;
                while (chunk < 65536 && size % (chunk * 2) == 0) chunk *= 2;
                // Fatal, because the next statement slices `frames` up to this point. Whole
                // sectors make the frame count simply size / 4096, whatever the chunk size.
                ASSERT_LE(f + size / 4096, frames.size());
                ExpectRegion({frames.begin() + long(f), frames.begin() + long(f + size / 4096)},
                             {image.begin() + long(dataAt), image.begin() + long(dataAt + size)}, flashAt, chunk, id);
                f += size / 4096;
                // The table has no data offsets: the regions' bytes lie back to back from the
                // start given at 36.
                dataAt += size;
            }
            EXPECT_EQ(f, frames.size()) << "frames beyond the regions";
        }
    }
    // The mutants reach the image taken and the refusals behind the checksum.
    for (QMTL_Status status : {QMTL_STS_SUCCESS, QMTL_STATUS(21), QMTL_STATUS(72)})
        EXPECT_TRUE(seen.count(status)) << "no mutant answered " << status;
}

TEST_F(Firmware, ControllerChecksAndLookUps) {
    EXPECT_EQ(QM_ApiDirectCheckControllerPCIID(&info, kSerial, 0x182F, 0x000B, 0), QMTL_STS_SUCCESS);
    // A serial number no controller has is refused before a command goes out, which is why the
    // count below is 2 after three calls.
    EXPECT_EQ(QM_ApiDirectCheckControllerPCIID(&info, kSerial + 1, 0x182F, 0x000B, 0), QMTL_STATUS(64));
    core.transferStatus = [](int, bool isRead, uint64_t, uint32_t bytes, QMTL_Status status) {
        return !isRead && bytes == 1024 ? QMTL_STATUS(38) : status;
    };
    // Status 38 makes a frame go again, but for an id check it simply counts as a refusal and
    // becomes 73.
    EXPECT_EQ(QM_ApiDirectCheckControllerPCIID(&info, kSerial, 1, 2, 0), QMTL_STATUS(73));
    core.transferStatus = nullptr;
    EXPECT_EQ(Commands().size(), 2u) << "checked once, never repeated";
    // With every id refused, the update ends with the last answer and writes no frame.
    std::vector<uint8_t> image = MakeImage({{1, 2}, {3, 4}}, {{0, Pattern(4096, 7)}});
    core.transferStatus = [](int, bool isRead, uint64_t, uint32_t bytes, QMTL_Status status) {
        return !isRead && bytes == 1024 ? QMTL_STS_FAILURE : status;
    };
    EXPECT_EQ(QM_ApiUpdateFirmware(&info, reinterpret_cast<char*>(image.data()), static_cast<uint32_t>(image.size()),
                                   kSerial, 0),
              QMTL_STATUS(73));
    core.transferStatus = nullptr;
    // Two more checks, one for each id in the image, and no frame behind them.
    EXPECT_EQ(Commands().size(), 4u);
    EXPECT_EQ(QM_FindControllerSerialNumber(&info, 0), kSerial);
    // 0 stands for not found, whether the index is past the last controller or, as below, the core
    // cannot be opened. The id check does tell the latter apart by its status.
    EXPECT_EQ(QM_FindControllerSerialNumber(&info, 1), 0u);
    QM_Core_Info absent = Info(4);
    EXPECT_EQ(QM_FindControllerSerialNumber(&absent, 0), 0u);
    EXPECT_EQ(QM_ApiDirectCheckControllerPCIID(&absent, kSerial, 1, 2, 0), QMTL_STS_INVALID_CORE_HANDLE);
}

TEST_F(Firmware, FlashReadsAreBoundedAndTheCrcIsIeee) {
    std::vector<char> flash(QM_FIRMWARE_READ_MAX + 1);
    EXPECT_EQ(QM_ApiReadFirmware(&info, flash.data(), QM_FIRMWARE_READ_MAX + 1, 0, 0, kSerial, 0), QMTL_STATUS(6));
    EXPECT_TRUE(core.requests.empty());
    std::vector<uint8_t> answer = Pattern(QM_FIRMWARE_READ_MAX, 9);
    core.At(1).answers[QM_CMD_READ_CONTROLLER_FIRMWARE] = answer;
    EXPECT_EQ(QM_ApiReadFirmware(&info, flash.data(), QM_FIRMWARE_READ_MAX, 0x8000, 2, kSerial, 1), QMTL_STS_SUCCESS);
    EXPECT_EQ(memcmp(flash.data(), answer.data(), QM_FIRMWARE_READ_MAX), 0);
    // 256 blocks of 512 bytes are 131072, fetched by a single read.
    EXPECT_EQ(core.requests.back().Blocks(), 256u);
    // Covers the empty input, whose CRC is 0, a single byte, and lengths that are no multiple of
    // 4.
    for (uint32_t size : {0u, 1u, 4095u, 65537u}) {
        std::vector<uint8_t> data = Pattern(size, size + 11);
        EXPECT_EQ(QM_ApiGenCRC32(data.data(), size), ZlibCrc(data.data(), size)) << size;
    }
    uint8_t check[] = "123456789";
    // The well-known check value of CRC-32 for these nine digits. The length is 9 because the
    // array also holds a NUL.
    EXPECT_EQ(QM_ApiGenCRC32(check, 9), 0xCBF43926u);
}

}  // namespace
