// Seeded mutations of what the tool reads from outside besides the configuration string: the
// user message lines of follow mode, the drives' SMART answers and the parameters file.
// Whatever the bytes, the readers stay inside them and their results inside their room; run
// under AddressSanitizer this catches any read or write out of bounds.
// ZDADM_MUTATION_SEEDS=N runs N seeds instead of the default 3.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "zd/mutator.h"
#include "zdadm_follow.h"
#include "zdadm_manage.h"

namespace {

using zd::test::robust::FieldMap;
using zd::test::robust::Mutator;

uint32_t Seeds() {
    const char* env = std::getenv("ZDADM_MUTATION_SEEDS");
    const long n = env != nullptr ? std::strtol(env, nullptr, 10) : 0;
    return n > 0 ? static_cast<uint32_t>(n) : 3;
}

// Standard output goes to a scratch file while it lives; Written() is what came so far.
class Capture {
public:
    Capture() {
        std::fflush(stdout);
        saved_ = ::dup(1);
        file_ = std::tmpfile();
        ::dup2(::fileno(file_), 1);
    }
    ~Capture() {
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
        std::fclose(file_);
    }
    long Written() {
        std::fflush(stdout);
        return ::lseek(::fileno(file_), 0, SEEK_END);
    }

private:
    int saved_;
    std::FILE* file_;
};

const char* const kLines[] = {
    "00001: [00] (01015) CR - Array 2 has gone critical. (2)(0)(0)(0)(0)(0)(0)(0)\n",
    "65535: [ff] (01011) CR - Could not find message ID 5000 (0x1388) for translation, p1=0x0. "
    "(5000)(0)(0)(0)(0)(0)(0)(4294967295)\n",
    "00007: [1a] (01030) VL - Array 1 Task Priority has changed. (1)(2)(3)(4)(5)(6)(7)(8)\n",
    "1:[0](2)LG-x.()()()()()()()()",
};

TEST(ZdadmWireMutation, UserMessageLines) {
    for (uint32_t seed = 1; seed <= Seeds(); seed++) {
        Mutator m(seed * 7919u + 11u);
        Capture out;
        for (int k = 0; k < 4000; k++) {
            const std::string base = kLines[k % 4];
            std::vector<uint8_t> bytes(base.begin(), base.end());
            m.Mutate(bytes, FieldMap{}, 4);
            bytes.resize(m.Truncated(static_cast<uint32_t>(bytes.size()), 0));
            // The line in a buffer of exactly its size, the text in one of any size.
            auto line = std::make_unique<char[]>(bytes.size() + 1);
            std::memcpy(line.get(), bytes.data(), bytes.size());
            line[bytes.size()] = 0;
            const uint32_t textSize = 1 + m.Below(QM_FOLLOW_TEXT_SIZE);
            auto text = std::make_unique<char[]>(textSize);
            text[0] = 0;
            uint32_t number = 0, priority = 99, parameters[QM_FOLLOW_PARAMETERS] = {};
            const long before = out.Written();
            const uint32_t status =
                ParseUserMessageLine(line.get(), &number, &priority, text.get(), textSize, parameters, QM_FOLLOW_PARAMETERS);
            ASSERT_TRUE(status == 0 || status == uint32_t(QM_STS_VALID_USER_MESSAGE)) << "seed " << seed << " #" << k;
            if (status == 0) {
                EXPECT_GT(out.Written(), before) << "a refused line says why";
                continue;
            }
            ASSERT_LE(priority, uint32_t(QM_PRIORITY_FATAL));
            ASSERT_LT(std::strlen(text.get()), size_t(textSize));
            ASSERT_LE(std::strlen(text.get()), 255u);
        }
    }
}

// Answers laid out as each log: versions and indexes set, entries filled with a pattern.
std::vector<uint8_t> SmartAnswer(uint32_t log, Mutator& m) {
    std::vector<uint8_t> b(8192, 0);
    for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<uint8_t>(m.Below(4) == 0 ? 0 : m.Below(256));
    b[0] = 1;
    b[1] = log == 1 || log == 3 ? static_cast<uint8_t>(m.Below(256)) : 0;
    b[2] = static_cast<uint8_t>(m.Below(256));
    b[3] = static_cast<uint8_t>(m.Below(2));
    b[508] = static_cast<uint8_t>(m.Below(256));
    return b;
}

TEST(ZdadmWireMutation, SmartAnswers) {
    // The index and count fields of the logs: first bytes, 452, 500, 508.
    const FieldMap fields{{0, 452, 500, 508}, {}, {}};
    for (uint32_t seed = 1; seed <= Seeds(); seed++) {
        Mutator m(seed * 104729u + 3u);
        Capture out;
        for (int k = 0; k < 420; k++) {
            const uint32_t log = static_cast<uint32_t>(k % 7);
            std::vector<uint8_t> bytes = SmartAnswer(log, m);
            m.Mutate(bytes, fields, 3);
            // The answer in a heap block of exactly 8192 bytes.
            auto answer = std::make_unique<uint8_t[]>(8192);
            std::memcpy(answer.get(), bytes.data(), 8192);
            const long before = out.Written();
            PrintSmartLog(log, answer.get());
            const long written = out.Written() - before;
            ASSERT_GT(written, 0) << "seed " << seed << " log " << log;
            // The longest listing: 16 sectors of 5 full entries of log 3.
            ASSERT_LT(written, 400000) << "seed " << seed << " log " << log;
        }
    }
}

TEST(ZdadmWireMutation, ParametersFile) {
    char dir[] = "/tmp/zdadm_params.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    std::filesystem::create_directories(std::string(dir) + "/etc");
    ::setenv("ZD_ROOT", dir, 1);
    const std::string base = "MAILADDR root@x.test\nSENDMAIL_PATH /usr/sbin\nPROGRAM /bin/logger\nFROMUSER zd@x.test\n" +
                             std::string(200, 'k') + " " + std::string(200, 'v') + "\n";
    for (uint32_t seed = 1; seed <= Seeds(); seed++) {
        Mutator m(seed * 6151u + 5u);
        for (int k = 0; k < 150; k++) {
            std::vector<uint8_t> bytes(base.begin(), base.end());
            m.Mutate(bytes, FieldMap{}, 6);
            bytes.resize(m.Truncated(static_cast<uint32_t>(bytes.size()), 0));
            std::ofstream(std::string(dir) + "/etc/zdadm.cfg", std::ios::binary | std::ios::trunc)
                .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
            FollowSettings s;
            ASSERT_EQ(ReadParamsFromFile(s), 1);
            for (const std::string* v : {&s.address, &s.directory, &s.program, &s.sender}) {
                ASSERT_LE(v->size(), 131u) << "a value is one word of one piece";
                ASSERT_EQ(v->find_first_of(" \t\n"), std::string::npos);
            }
        }
    }
    ::unsetenv("ZD_ROOT");
    std::filesystem::remove_all(dir);
}

}  // namespace
