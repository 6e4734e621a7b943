// The transform and copy commands on the simulated ZA0241 machine (tests/core_mgmt's): request
// payloads as the management library writes them, host requests of arrays through the core's
// entry checked against a shadow, the member images read straight from their files, and a boot
// that may end in a power loss.
#ifndef ZD_TESTS_CORE_XFORM_MACHINE_H
#define ZD_TESTS_CORE_XFORM_MACHINE_H

#include <gtest/gtest-spi.h>

#include <csignal>
#include <cstddef>
#include <string>
#include <vector>

#include "mgmt_machine.h"
#include "qm_msgcatalogue.h"
#include "qm_xform.h"
#include "zd/host_io.h"
#include "zd/message_ring.h"
#include "zd/shadow.h"

namespace zd::test::xform {

using namespace zd::test::mgmt;

inline std::vector<uint8_t> TransformPayload(uint32_t type, uint32_t first, uint32_t second, uint64_t mb,
                                             uint32_t flags, const QM_DeviceIdentifier_LE& array,
                                             const std::vector<QM_DeviceIdentifier_LE>& members) {
    std::vector<uint8_t> p(offsetof(QM_WpGetTransformInfo, DeviceList) + 16 * members.size(), 0);
    PutWord(p, 0, type);
    Put(p, 4, array);
    PutWord(p, 20, static_cast<uint32_t>(members.size()));
    PutWord(p, 28, flags);
    PutWord64(p, 32, mb);
    PutWord(p, 40, first);
    PutWord(p, 44, second);
    PutWord(p, 56, 50);
    for (size_t i = 0; i < members.size(); i++) Put(p, 124 + 16 * i, members[i]);
    return p;
}

inline std::vector<uint8_t> CommandBlock(Machine& m, uint32_t command, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> b = m.client.Block(command);
    std::memcpy(b.data() + kP, payload.data(), payload.size() < b.size() - kP ? payload.size() : b.size() - kP);
    return b;
}

inline uint32_t Transform(Machine& m, uint32_t type, uint32_t first, uint32_t second, uint64_t mb, uint32_t slot,
                          const std::vector<int>& ports, uint32_t flags = 0) {
    return m.client.Write(CommandBlock(
        m, QM_CMD_TRANSFORM, TransformPayload(type, first, second, mb, flags, ArrayId(slot), Ids(m, ports))));
}

// The size the transform-information read answers, in MB (0 on a refusal).
inline uint64_t SizeAnswer(Machine& m, uint32_t type, uint32_t first, uint32_t second, uint32_t slot,
                           const std::vector<int>& ports, uint32_t* status = nullptr) {
    const zd::test::ConfigAnswer a = m.client.StagedRead(
        QM_CMD_GET_TRANSFORM_INFO, 8192, TransformPayload(type, first, second, 0, 0, ArrayId(slot), Ids(m, ports)));
    if (status != nullptr) *status = a.status;
    return a.status == 1 ? Word64(a.data, offsetof(QM_WpGetTransformInfo, SizeInMegabytes)) : 0;
}

inline std::vector<uint8_t> CopyPayload(const QM_DeviceIdentifier_LE& src, const QM_DeviceIdentifier_LE& dst,
                                        uint64_t start, uint64_t size, uint32_t flags) {
    std::vector<uint8_t> p(sizeof(QM_CW_CopyLogicalDevice), 0);
    Put(p, 0, src);
    Put(p, 16, dst);
    PutWord64(p, 32, start);
    PutWord64(p, 40, size);
    PutWord(p, 48, flags);
    PutWord(p, 52, 20);
    return p;
}

// Host requests of arrays through the core's entry on the machine's time, checked against a
// shadow: writes carry SectorPattern(tag, sector), a read compares every sector.
class Host {
public:
    Host(Machine& m, uint32_t slots, uint64_t seed)
        : m_(m),
          io_([&m](size_t bytes) { return m.bench.HostAlloc(bytes); },
              [&m](size_t bytes) { return m.bench.HostVirtualAlloc(bytes); }, slots, seed) {}

    // Starts a write; the shadow takes its tag once it succeeds (unknown when it fails).  False
    // when every request slot is busy or a request in flight overlaps it: two overlapping writes
    // in flight may land in either order whichever ends first, so the host waits, as a file
    // system does.
    bool StartWrite(uint16_t array, uint64_t sector, uint32_t count, uint32_t tag, Shadow& shadow) {
        if (Overlaps(reading_, sector, count) || Overlaps(writing_, sector, count)) return false;
        // Noted before the start: a write the cache takes at once ends inside Start.
        const Range r{sector, count};
        writing_.push_back(r);
        if (!io_.Start(array, QM_IOC_WRITE, sector, count, tag, [&shadow, sector, count, tag, r, this](uint32_t s, const uint8_t*) {
                shadow.Set(sector, count, s == QM_STS_SUCCESS ? tag : kUnknown);
                if (s != QM_STS_SUCCESS) failed_++;
                Forget(writing_, r);
            })) {
            Forget(writing_, r);
            return false;
        }
        return true;
    }
    // Starts a read checked against the shadow when it ends (a failed read counts as failed).
    // False when every request slot is busy or a write in flight overlaps it.
    bool StartRead(uint16_t array, uint64_t sector, uint32_t count, const Shadow& shadow) {
        if (Overlaps(writing_, sector, count)) return false;
        const Range r{sector, count};
        reading_.push_back(r);
        if (!io_.Start(array, QM_IOC_READ, sector, count, 0, [&shadow, sector, count, r, this](uint32_t s, const uint8_t* data) {
                Forget(reading_, r);
                if (s != QM_STS_SUCCESS) {
                    failed_++;
                    return;
                }
                for (uint32_t i = 0; i < count; i++) {
                    if (HoldsShadow(shadow[sector + i], sector + i, data + i * 512)) continue;
                    if (misread_++ < 4) MatchesShadow(shadow[sector + i], sector + i, data + i * 512, "read while the task ran");
                }
            })) {
            Forget(reading_, r);
            return false;
        }
        return true;
    }
    // Sectors the reads started by StartRead gave wrong.
    uint64_t Misread() const { return misread_; }
    uint32_t Write(uint16_t array, uint64_t sector, uint32_t count, uint32_t tag, Shadow& shadow) {
        uint32_t status = 0;
        bool done = false;
        EXPECT_TRUE(io_.Start(array, QM_IOC_WRITE, sector, count, tag, [&](uint32_t s, const uint8_t*) {
            status = s;
            done = true;
            shadow.Set(sector, count, s == QM_STS_SUCCESS ? tag : kUnknown);
        }));
        Wait([&] { return done; });
        return status;
    }
    // Starts a request without data (a flush of the array's cache; a stop or restart of the
    // core through its configuration device); `done` is set, and `status` given, when it ends.
    bool StartPlain(uint16_t handle, uint32_t flags, uint32_t& status, bool& done) {
        done = false;
        return io_.Start(handle, flags, 0, 0, 0, [&status, &done](uint32_t s, const uint8_t*) {
            status = s;
            done = true;
        });
    }
    bool StartFlush(uint16_t array, uint32_t& status, bool& done) {
        return StartPlain(array, QM_IOC_FLUSH_CACHE, status, done);
    }
    // The request run to its end.
    uint32_t Plain(uint16_t handle, uint32_t flags) {
        Drain();
        uint32_t status = 0;
        bool done = false;
        EXPECT_TRUE(StartPlain(handle, flags, status, done));
        Wait([&] { return done; });
        return status;
    }
    uint32_t Flush(uint16_t array) { return Plain(array, QM_IOC_FLUSH_CACHE); }
    // The core's shut-down, as the host driver asks for it when it stops (every task stopped at
    // its region's end with its record kept, every array written back); its status.
    uint32_t Stop() { return Plain(QM_CONFIG_DEVICE_HANDLE, QM_IOC_SHUTDOWN); }
    // Runs the machine until every started request has ended.
    void Drain() {
        Wait([&] { return io_.Outstanding() == 0; });
    }
    uint32_t Outstanding() const { return io_.Outstanding(); }
    uint32_t Failed() const { return failed_; }

    // Sectors of [from, to) of the array that differ from the shadow (the first few told in full).
    // With `unreadable`, a read that fails is no failure: its sectors are counted there.
    uint64_t Differences(uint16_t array, const Shadow& shadow, uint64_t from, uint64_t to, const std::string& where,
                         uint64_t* unreadable = nullptr) {
        Drain();
        uint64_t bad = 0;
        for (uint64_t at = from; at < to; at += HostIo::kMaxSectors) {
            const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(HostIo::kMaxSectors, to - at));
            uint32_t status = 0;
            bool done = false;
            EXPECT_TRUE(io_.Start(array, QM_IOC_READ, at, n, 0, [&](uint32_t s, const uint8_t* data) {
                status = s;
                done = true;
                if (s != QM_STS_SUCCESS) return;
                for (uint32_t i = 0; i < n; i++) {
                    if (HoldsShadow(shadow[at + i], at + i, data + i * 512)) continue;
                    if (bad++ < 4) MatchesShadow(shadow[at + i], at + i, data + i * 512, where);
                }
            }));
            Wait([&] { return done; });
            if (status != QM_STS_SUCCESS && unreadable != nullptr) {
                *unreadable += n;
            } else if (status != QM_STS_SUCCESS) {
                ADD_FAILURE() << where << ": read at " << at << " answered " << status;
                return bad + n;
            }
        }
        return bad;
    }

    // Sectors of [from, to) where two arrays read differently (the first told in full): a copy's
    // destination against its source, whatever the shadow left unknown.
    uint64_t PairDifferences(uint16_t a, uint16_t b, uint64_t from, uint64_t to, const std::string& where) {
        Drain();
        uint64_t bad = 0;
        std::vector<uint8_t> data[2];
        for (uint64_t at = from; at < to; at += HostIo::kMaxSectors) {
            const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(HostIo::kMaxSectors, to - at));
            uint32_t status[2] = {0, 0};
            uint32_t done = 0;
            for (int i = 0; i < 2; i++)
                EXPECT_TRUE(io_.Start(i == 0 ? a : b, QM_IOC_READ, at, n, 0, [&, i](uint32_t s, const uint8_t* d) {
                    status[i] = s;
                    done++;
                    if (s == QM_STS_SUCCESS) data[i].assign(d, d + size_t{n} * 512);
                }));
            Wait([&] { return done == 2; });
            if (status[0] != QM_STS_SUCCESS || status[1] != QM_STS_SUCCESS) {
                ADD_FAILURE() << where << ": the reads at " << at << " answered " << status[0] << ", " << status[1];
                return bad + n;
            }
            for (uint32_t i = 0; i < n; i++)
                if (std::memcmp(data[0].data() + i * 512, data[1].data() + i * 512, 512) != 0 && bad++ == 0)
                    ADD_FAILURE() << where << ": sector " << at + i << " differs between slots " << a << " and " << b;
        }
        if (bad != 0) ADD_FAILURE() << where << ": " << bad << " sectors differ";
        return bad;
    }

    // The same over the runs of sectors the shadow holds a write for (sparse patterns).
    uint64_t WrittenDifferences(uint16_t array, const Shadow& shadow, const std::string& where) {
        uint64_t bad = 0;
        for (uint64_t at = 0; at < shadow.size();) {
            if (shadow[at] == kNeverWritten) {
                at++;
                continue;
            }
            uint64_t end = at;
            while (end < shadow.size() && shadow[end] != kNeverWritten) end++;
            bad += Differences(array, shadow, at, end, where);
            at = end;
        }
        return bad;
    }

private:
    struct Range {
        uint64_t sector;
        uint32_t count;
    };
    static bool Overlaps(const std::vector<Range>& in, uint64_t sector, uint32_t count) {
        for (const Range& r : in)
            if (sector < r.sector + r.count && r.sector < sector + count) return true;
        return false;
    }
    static void Forget(std::vector<Range>& in, const Range& r) {
        for (auto it = in.begin(); it != in.end(); ++it)
            if (it->sector == r.sector && it->count == r.count) {
                in.erase(it);
                return;
            }
    }
    template <typename F>
    void Wait(F done) {
        const BenchNanos end = m_.bench.Now() + 120ull * 1000 * kBenchMilli;
        while (!done() && m_.bench.Now() < end) m_.bench.RunFor(m_.bench.TimerIntervalMs() * kBenchMilli);
        EXPECT_TRUE(done()) << "the requests ended";
    }
    Machine& m_;
    HostIo io_;
    uint32_t failed_ = 0;
    uint64_t misread_ = 0;
    std::vector<Range> writing_, reading_;
};

// Sectors of [from, to) where the exclusive-or of the ports' images is not zero; images read
// straight from their files (what a power loss keeps).
inline uint64_t ImageXorErrors(Machine& m, const std::vector<int>& ports, uint64_t from, uint64_t to) {
    constexpr uint32_t kPiece = 8192;
    uint64_t bad = 0, first = 0;
    std::vector<uint8_t> x(kPiece * 512), b(kPiece * 512);
    for (uint64_t at = from; at < to; at += kPiece) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kPiece, to - at));
        std::fill(x.begin(), x.begin() + n * 512, 0);
        for (int p : ports) {
            m.controller.drive(p)->ReadDurable(at, n, b.data());
            for (size_t i = 0; i < n * 512; i += 8) {
                uint64_t u, v;
                std::memcpy(&u, x.data() + i, 8);
                std::memcpy(&v, b.data() + i, 8);
                u ^= v;
                std::memcpy(x.data() + i, &u, 8);
            }
        }
        for (uint32_t s = 0; s < n; s++)
            if (std::any_of(x.begin() + s * 512, x.begin() + (s + 1) * 512, [](uint8_t c) { return c != 0; }))
                if (bad++ == 0) first = at + s;
    }
    if (bad != 0) ADD_FAILURE() << bad << " sectors do not exclusive-or to zero, the first at " << first;
    return bad;
}

// A posted message's text as the catalogue gives it with its first parameter put in.
inline std::string MessageText(const Posted& p) {
    const QM_MessageLookupElement* e = QM_FindMessage(p.id);
    if (e == nullptr) return "";
    std::string out;
    for (const QM_WCHAR* c = e->FormatText[QM_MSG_LANGUAGE_ENGLISH]; *c != 0; c++) out += static_cast<char>(*c);
    const std::string hole = "%1!d!";
    const size_t at = out.find(hole);
    if (at != std::string::npos) out.replace(at, hole.size(), std::to_string(p.p1));
    return out;
}

// The texts of the posted messages with these ids, in order.
inline std::vector<std::string> Texts(const std::vector<uint32_t>& ids) {
    std::vector<std::string> out;
    for (const Posted& p : PostedMessages())
        if (std::find(ids.begin(), ids.end(), p.id) != ids.end()) out.push_back(MessageText(p));
    return out;
}

// One boot of the machine whose body ends in a power loss (zd::test::CrashBoot): the boot's own
// check for a clean end is taken here, and it must report the kill and nothing else (a failure
// inside the body makes the boot end otherwise).
inline void BootToPowerLoss(const std::string& dir, const std::function<void(Machine&)>& body,
                            bool driveWriteCache = true) {
    ::testing::TestPartResultArray reported;
    {
        ::testing::ScopedFakeTestPartResultReporter intercept(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &reported);
        Boot(dir, body, driveWriteCache);
    }
    const std::string killed = " " + std::to_string(SIGKILL);
    for (int i = 0; i < reported.size(); i++) {
        const std::string message = reported.GetTestPartResult(i).message();
        if (reported.size() != 1 || message.size() < killed.size() ||
            message.compare(message.size() - killed.size(), killed.size(), killed) != 0)
            ADD_FAILURE() << "the boot did not end in the power loss: " << message;
    }
    EXPECT_EQ(reported.size(), 1) << "the boot ended in a power loss";
}

}  // namespace zd::test::xform

#endif
