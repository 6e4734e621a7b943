// Seeded mutations of everything the midlayer reads from outside: /proc/scsi/scsi commands,
// the SG_IO request header, and the answers devices give to INQUIRY, READ CAPACITY and MODE
// SENSE.  Each result is checked against a model written here; the sanitizer builds catch
// reads outside a buffer.
#include <cerrno>
#include <cstdlib>
#include <regex>
#include <set>

#include "scsi_fixture.h"

#include <scsi/scsi.h>

namespace simtest {
namespace {

// A mutant depends on the draws before it, so a failure is repeated by running its seed from the
// start. An added or reordered draw shifts the later cases of that seed.
constexpr uint64_t kSeeds[] = {0x5C5101, 0x5C5102, 0x5C5103};

class ScsiRobust : public ScsiTest {};

// ---- /proc/scsi/scsi ---------------------------------------------------------------------------

std::string Mutate(Rng& rng, std::string s) {
    // Some edits change nothing, such as the empty piece or a cut at full length. A mutant may
    // thus still be a good command, so the caller asks Model instead of expecting a refusal.
    int edits = 1 + static_cast<int>(rng.Below(3));
    static const char* const pieces[] = {" ", "\t", "\n", "0x", "-", "4294967296", "99", "0", "08", "x", ""};
    for (int e = 0; e < edits; ++e) {
        size_t at = s.empty() ? 0 : rng.Below(s.size());
        switch (rng.Below(5)) {
        case 0:
            if (!s.empty()) s[at] = static_cast<char>(rng.Below(256));
            break;
        case 1:
            if (!s.empty()) s.erase(at, 1);
            break;
        case 2:
            // The 11 is the length of pieces and must change with it. 08 is no octal number, 0x
            // has no digits, and 4294967296 is one past 32 bits.
            s.insert(at, pieces[rng.Below(11)]);
            break;
        case 3:
            s.resize(rng.Below(s.size() + 1));
            break;
        default:
            s.insert(at, 1, static_cast<char>(' ' + rng.Below(95)));
        }
    }
    return s;
}

// What the kernel makes of a command: "add"/"remove" and four numbers, or nothing.
struct Parsed {
    bool ok = false;
    bool add = false;
    uint64_t v[4] = {};
};
Parsed Model(const std::string& text) {
    // Each number takes a form strtoull reads with base 0: hex, octal with a leading 0, or
    // decimal. Signs do not match, nor does 08, where the octal form stops before the 8. A newline
    // may follow the last number but not separate two.
    static const std::regex grammar(
        R"(^scsi (add|remove)-single-device[ \t]+(0[xX][0-9a-fA-F]+|0[0-7]*|[1-9][0-9]*)[ \t]+(0[xX][0-9a-fA-F]+|0[0-7]*|[1-9][0-9]*)[ \t]+(0[xX][0-9a-fA-F]+|0[0-7]*|[1-9][0-9]*)[ \t]+(0[xX][0-9a-fA-F]+|0[0-7]*|[1-9][0-9]*)[ \t\r\n]*$)");
    Parsed p;
    if (text.find('\0') != std::string::npos) return p;
    std::smatch m;
    if (!std::regex_match(text, m, grammar)) return p;
    for (int i = 0; i < 4; ++i) {
        // strtoull sets errno on overflow but never clears it, so a stale value would refuse a
        // good number.
        errno = 0;
        // Group 1 is the verb, so the numbers start at group 2. With base 0, 010 is 8 and 0x10 is
        // 16.
        p.v[i] = std::strtoull(m[2 + i].str().c_str(), nullptr, 0);
        if (errno || p.v[i] > 0xffffffffULL) return p;
    }
    p.ok = true;
    p.add = m[1] == "add";
    return p;
}

TEST_F(ScsiRobust, ProcScsiCommandsAreParsedExactlyOrRefused) {
    ramscsi::Config c;
    c.targets[0] = DiskTarget();
    c.targets[3] = DiskTarget();
    c.targets[12] = ProcessorTarget();
    Load(c);
    const int host = ramscsi::state().host_no;
    std::set<int> present = {0, 3, 12};  // targets the host driver answers for
    // The devices attached now. The host stays loaded across seeds, so this set carries over and
    // each expected result depends on the commands accepted before.
    std::set<int> listed = {0, 3, 12};
    int accepted = 0;
    for (uint64_t seed : kSeeds) {
        Rng rng{seed};
        for (int n = 0; n < 400; ++n) {
            int id = static_cast<int>(rng.Below(18));
            std::string base = std::string(rng.Chance(50) ? "scsi add-single-device " : "scsi remove-single-device ") +
                               std::to_string(host) + " 0 " + std::to_string(id) + " 0";
            std::string text = rng.Chance(20) ? base : Mutate(rng, base);
            SCOPED_TRACE(::testing::Message() << "seed " << seed << " mutant " << n << ": \"" << text << "\"");
            Parsed p = Model(text);
            int want;
            if (!p.ok) {
                want = -EINVAL;
            } else if (p.v[0] != static_cast<uint64_t>(host)) {
                want = -ENXIO;
            } else if (p.add) {
                // The conditional covers the whole chain of ors. Success is the full text length,
                // trailing blanks included. Adding id 16 succeeds though no target answers there
                // and nothing gets listed; id 17 gives -EINVAL.
                want = p.v[1] > 0 || p.v[2] >= 17 || p.v[3] >= 1 ? -EINVAL : static_cast<int>(text.size());
                if (want > 0 && present.count(static_cast<int>(p.v[2]))) listed.insert(static_cast<int>(p.v[2]));
            } else {
                // A removal out of range is simply not found, hence -ENXIO and not -EINVAL. Id
                // 4294967295 turns into -1 as an int, which is never listed.
                bool there = p.v[1] == 0 && p.v[3] == 0 && listed.count(static_cast<int>(p.v[2]));
                want = there ? static_cast<int>(text.size()) : -ENXIO;
                if (there) listed.erase(static_cast<int>(p.v[2]));
            }
            ASSERT_EQ(WriteProcScsi(text), want);
            accepted += want > 0;
            std::set<int> now;
            for (auto& d : sim::blockdev::ScsiDevices()) now.insert(d.id);
            ASSERT_EQ(now, listed);
        }
    }
    EXPECT_GT(accepted, 100);
    Unload();
    ExpectNoLeaks();
}

// ---- device answers ----------------------------------------------------------------------------

uint32_t Be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }

// The disk capacity in 512-byte sectors the answers call for.
uint64_t ModelCapacity(const std::vector<uint8_t>& rc10, const std::vector<uint8_t>& rc16) {
    uint64_t blocks;
    uint32_t size;
    // Both answers give the address of the last block, so the count is one more. All ones in the
    // short answer means the address did not fit and the long one counts; there, all ones in 64
    // bits wraps to 0 blocks.
    if (Be32(rc10.data()) != 0xffffffffu) {
        blocks = uint64_t(Be32(rc10.data())) + 1;
        size = Be32(rc10.data() + 4);
    } else {
        blocks = ((uint64_t(Be32(rc16.data())) << 32) | Be32(rc16.data() + 4)) + 1;
        size = Be32(rc16.data() + 8);
    }
    if (size == 0) size = 512;
    // 100 blocks of 2048 bytes are 400 sectors, and 5 blocks of 256 bytes are 2, the odd half
    // dropped. A size not listed, such as 520, gives capacity 0.
    switch (size) {
    case 256:
        return blocks >> 1;
    case 512:
        return blocks;
    case 1024:
        return blocks << 1;
    case 2048:
        return blocks << 2;
    case 4096:
        return blocks << 3;
    default:
        return 0;
    }
}

TEST_F(ScsiRobust, DeviceAnswersAreTakenAsTheyStandAndNeverReadPastTheirBuffers) {
    ramscsi::Config c;
    c.targets[0] = DiskTarget();
    Load(c);
    int disks_seen = 0;
    for (uint64_t seed : kSeeds) {
        Rng rng{seed};
        for (int n = 0; n < 150; ++n) {
            SCOPED_TRACE(::testing::Message() << "seed " << seed << " mutant " << n);
            std::vector<uint8_t> inq, rc10, rc16;
            uint64_t capacity = rng.Chance(30) ? (1ULL << 32) + rng.Below(1 << 20) : 1 + rng.Below(1 << 24);
            ramscsi::state().config.targets[5] = DiskTarget(capacity);
            ramscsi::state().config.targets[5].sector_size = rng.Chance(80) ? 512 : 2048;
            // Runs inside the add command below, on each answer before the midlayer sees it. The
            // copies are taken after the flips, and if a command is repeated the last answer
            // stands.
            ramscsi::state().mutate_answer = [&](const unsigned char* cdb, unsigned char* data, unsigned len, int* resid) {
                int flips = static_cast<int>(rng.Below(cdb[0] == INQUIRY ? 4 : 3));
                for (int f = 0; f < flips; ++f) {
                    // Half of the INQUIRY flips go to the first 8 bytes, which decide whether a
                    // device is attached and as what type; later bytes mostly change its strings.
                    unsigned at = cdb[0] == INQUIRY && rng.Chance(50) ? static_cast<unsigned>(rng.Below(8)) : static_cast<unsigned>(rng.Below(len));
                    data[at] = static_cast<unsigned char>(rng.Next());
                }
                // Only the claimed residue changes, not the data. The checks below ignore it and
                // expect results from the full copy.
                if (rng.Chance(10)) *resid = static_cast<int>(rng.Below(len + 1));
                std::vector<uint8_t> copy(data, data + len);
                if (cdb[0] == INQUIRY) inq = copy;
                if (cdb[0] == READ_CAPACITY) rc10 = copy;
                if (cdb[0] == SERVICE_ACTION_IN) rc16 = copy;
            };
            ASSERT_EQ(WriteProcScsi("scsi add-single-device 0 0 5 0"), 30);
            // The hook holds references to rng and the three vectors, which end with this round,
            // so it must be gone before they are.
            ramscsi::state().mutate_answer = nullptr;
            ASSERT_FALSE(inq.empty());
            // The top three bits are the qualifier, the low five the type. 0x7f is no device; 0x20
            // has qualifier 1 and type 0 and still counts as a disk.
            bool present = (inq[0] >> 5) != 3 && (inq[0] & 0x1f) != 0x1f;
            std::vector<sim::blockdev::ScsiDevice> devs = sim::blockdev::ScsiDevices();
            ASSERT_EQ(devs.size(), present ? 2u : 1u);
            if (!present) continue;
            const sim::blockdev::ScsiDevice& d = devs[1];
            EXPECT_EQ(d.type, inq[0] & 0x1f);
            EXPECT_EQ(d.vendor, std::string(inq.begin() + 8, inq.begin() + 16));
            EXPECT_EQ(d.model, std::string(inq.begin() + 16, inq.begin() + 32));
            EXPECT_EQ(d.rev, std::string(inq.begin() + 32, inq.begin() + 36));
            int type = inq[0] & 0x1f;
            bool disk = type == 0 || type == 7 || type == 0x0e;
            EXPECT_EQ(d.driver, disk ? "sd" : "");
            if (disk) {
                ++disks_seen;
                ASSERT_FALSE(rc10.empty());
                if (Be32(rc10.data()) == 0xffffffffu) {
                    ASSERT_FALSE(rc16.empty());
                }
                auto all = sim::blockdev::Disks();
                ASSERT_EQ(all.size(), 2u);
                EXPECT_EQ(all[1].capacity_sectors, ModelCapacity(rc10, rc16));
            }
            // Target 5 must be detached again, as the next round expects one device before its add
            // and two at most after it.
            ASSERT_EQ(WriteProcScsi("scsi remove-single-device 0 0 5 0"), 33);
        }
    }
    EXPECT_GT(disks_seen, 100);
    Unload();
    ExpectNoLeaks();
}

// ---- SG_IO headers -----------------------------------------------------------------------------

TEST_F(ScsiRobust, SgIoHeadersAreCheckedInOrderAndOnlyGoodOnesAreSent) {
    ramscsi::Config c;
    c.targets[16] = ProcessorTarget();
    c.max_sectors = 64;
    Load(c);
    ASSERT_EQ(sim::LoadModule("tupper"), 0);
    int fd = sim::blockdev::Open("tud0", O_RDWR);
    ASSERT_GE(fd, 0);
    // Each buffer covers the largest length drawn below: 65535 data bytes, 31 command bytes and
    // 255 sense bytes. A header with a wrong length thus never points past its buffer.
    std::vector<uint8_t> good(65536), bad(65536), cdb(32), sense(255);
    sim::SetUserFaultRange(bad.data(), bad.size());
    int sent_total = 0;
    for (uint64_t seed : kSeeds) {
        Rng rng{seed};
        for (int n = 0; n < 300; ++n) {
            SCOPED_TRACE(::testing::Message() << "seed " << seed << " mutant " << n);
            for (auto& b : cdb) b = static_cast<uint8_t>(rng.Next());
            if (rng.Chance(60)) cdb[0] = rng.Chance(50) ? READ_10 : WRITE_10;
            cdb[1] = 0;
            sg_io_hdr_t h{};
            h.interface_id = rng.Chance(95) ? 'S' : static_cast<int>(rng.Below(256));
            static const int dirs[] = {SG_DXFER_NONE, SG_DXFER_TO_DEV, SG_DXFER_FROM_DEV, SG_DXFER_TO_FROM_DEV,
                                       SG_DXFER_UNKNOWN, 7};
            h.dxfer_direction = dirs[rng.Below(6)];
            h.cmd_len = static_cast<unsigned char>(rng.Chance(90) ? 6 + rng.Below(11) : rng.Below(32));
            h.dxfer_len = static_cast<unsigned>(rng.Chance(20) ? 0 : rng.Chance(90) ? rng.Below(64 * 512 + 1) : rng.Below(65536));
            h.mx_sb_len = static_cast<unsigned char>(rng.Below(256));
            h.iovec_count = rng.Chance(5) ? 1 : 0;
            h.timeout = static_cast<unsigned>(rng.Below(100000));
            bool cmd_bad = rng.Chance(5), data_bad = rng.Chance(5), sense_bad = rng.Chance(5);
            h.cmdp = cmd_bad ? bad.data() : cdb.data();
            h.dxferp = data_bad ? bad.data() : good.data();
            // A null sense pointer is no error here, even with room stated: the request is sent
            // and no sense is written.
            h.sbp = sense_bad ? bad.data() : rng.Chance(10) ? nullptr : sense.data();
            // The checks in their order.
            bool dir_ok = h.dxfer_direction == SG_DXFER_TO_DEV || h.dxfer_direction == SG_DXFER_FROM_DEV ||
                          h.dxfer_direction == SG_DXFER_TO_FROM_DEV;
            int want = 0;
            // The first failing check decides. A 17-byte command with 40000 bytes of data gives
            // -EINVAL, not -EIO, though it breaks both limits.
            if (h.interface_id != 'S' || h.cmd_len == 0 || h.cmd_len > 16)
                want = -EINVAL;
            else if (h.dxfer_len > 64 * 512)
                want = -EIO;
            else if (h.iovec_count || (h.dxfer_len && !dir_ok))
                want = -EINVAL;
            else if (cmd_bad || (h.dxfer_len && data_bad) || (h.mx_sb_len && sense_bad))
                want = -EFAULT;
            else if (h.dxfer_len && sim::scsi::DataDirection(cdb[0]) > 0 && h.dxfer_direction == SG_DXFER_FROM_DEV)
                want = -EINVAL;  // a command moving data to the device, said to move it from there
            else if (h.dxfer_len && sim::scsi::DataDirection(cdb[0]) < 0 && h.dxfer_direction == SG_DXFER_TO_DEV)
                want = -EINVAL;
            size_t sent = ramscsi::state().log.size();
            int r = sim::blockdev::Ioctl(fd, SG_IO, reinterpret_cast<unsigned long>(&h));
            ASSERT_EQ(r, want);
            // A good request reaches the host driver exactly once, and a refused one leaves no
            // record.
            ASSERT_EQ(ramscsi::state().log.size(), sent + (want == 0 ? 1 : 0));
            if (want == 0) {
                ++sent_total;
                const ramscsi::Record& rec = ramscsi::state().log.back();
                EXPECT_EQ(rec.cmd_len, h.cmd_len);
                EXPECT_EQ(std::memcmp(rec.cdb, cdb.data(), h.cmd_len), 0);
                EXPECT_EQ(rec.bufflen, h.dxfer_len);
                EXPECT_LE(h.sb_len_wr, h.mx_sb_len);
                EXPECT_LE(h.resid, static_cast<int>(h.dxfer_len));
                // Sense is reported exactly when the driver status announces it and the caller
                // gave both a buffer and room.
                EXPECT_EQ(h.sb_len_wr != 0, h.sbp && h.mx_sb_len && h.driver_status == DRIVER_SENSE);
            }
        }
    }
    EXPECT_GT(sent_total, 300);
    // The range must go before bad is freed, or later memory at the same addresses would fault
    // too.
    sim::ClearUserFaultRanges();
    EXPECT_EQ(sim::blockdev::Close(fd), 0);
    ASSERT_EQ(sim::UnloadModule("tupper"), 0);
    Unload();
    ExpectNoLeaks();
}

}  // namespace
}  // namespace simtest
