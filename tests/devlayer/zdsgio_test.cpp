// zdsgio, the program, against a socket node served in this process.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ram_node.h"
#include "zd/program_run.h"
#include "zd/socket_peer.h"

namespace {

// A file that cannot be opened gives an empty string.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class Zdsgio : public ::testing::Test {
protected:
    // The directory must exist before the peer puts its socket there, and ZD_ROOT must be set
    // before the program runs, as the child inherits it.
    void SetUp() override {
        std::filesystem::create_directories(scratch.path() + "/dev");
        ::setenv("ZD_ROOT", scratch.path().c_str(), 1);
        peer = std::make_unique<zd::test::SocketNodePeer>(scratch.path() + "/dev/zdcfg0", node);
    }
    void TearDown() override {
        // The peer uses the node, so it is stopped while the node still exists.
        peer.reset();
        ::unsetenv("ZD_ROOT");
    }
    zd::test::ProgramRun Run(std::vector<std::string> args) {
        args.insert(args.begin(), ZDSGIO_PATH);
        return zd::test::RunProgram(args);
    }

    zd::test::ScratchDir scratch;
    zd::test::RamNode node{1u << 20};
    std::unique_ptr<zd::test::SocketNodePeer> peer;
};

TEST_F(Zdsgio, InquiryCapacityGeometry) {
    zd::test::ProgramRun r = Run({"zdcfg0", "inquiry"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "type 3, vendor \"QUILLMAR\", product \"Configuration   \", revision \"V1.1\"\n");
    r = Run({"/dev/zdcfg0", "capacity"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "last block 2047, block size 512, 2048 blocks, 1048576 bytes\n");
    r = Run({"zdcfg0", "geometry"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "heads 64, sectors 32, cylinders 1, start 0\n");
}

TEST_F(Zdsgio, WriteFromAFileAndReadBackUnderTheLock) {
    std::string data(1024, 0);
    // The pattern repeats every 251 bytes, which does not divide 512: the second block starts with
    // 10, not 0, so swapped blocks would show.
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i % 251);
    const std::string in = scratch.path() + "/in.bin", back = scratch.path() + "/back.bin";
    std::ofstream(in, std::ios::binary) << data;
    zd::test::ProgramRun r = Run({"--lock", "zdcfg0", "write", "0x10", in});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(std::string(node.disk.begin() + 16 * 512, node.disk.begin() + 18 * 512), data);
    r = Run({"zdcfg0", "read", "16", "2", back});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Slurp(back), data);
    r = Run({"zdcfg0", "read", "0x10", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    // 8 digits, 2 spaces, 16 bytes in 47 characters and the line end make 58. One block of 512
    // bytes gives 32 such lines.
    EXPECT_EQ(r.out.substr(0, 58), "00000000  00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f\n");
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 32);
}

TEST_F(Zdsgio, FailuresAndRefusals) {
    // The device's refusal: status and sense are shown.
    zd::test::ProgramRun r = Run({"zdcfg0", "read", "4000", "1"});
    // Block 4000 lies past the last one, 2047, so the node records the call and answers -EIO.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("SG_IO"), std::string::npos) << r.err;
    r = Run({"zdcfg9", "inquiry"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot open " + scratch.path() + "/dev/zdcfg9"), std::string::npos) << r.err;
    const std::string odd = scratch.path() + "/odd.bin";
    std::ofstream(odd, std::ios::binary) << std::string(100, 'x');
    r = Run({"zdcfg0", "write", "0", odd});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("not a whole number"), std::string::npos) << r.err;
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"zdcfg0"}, {"zdcfg0", "read", "1"}, {"zdcfg0", "read", "-1", "1"},
          {"zdcfg0", "spin"}, {"--fast", "zdcfg0", "inquiry"}}) {
        // Status 2 marks a command line that is refused, as against 1 for a command that was tried
        // and failed.
        EXPECT_EQ(Run(bad).status, 2) << bad.back();
    }
    // 70000 blocks exceed the 16-bit block count of a READ(10), 65535 at most.
    EXPECT_EQ(Run({"zdcfg0", "read", "0", "70000"}).status, 2);
    // The missing node, the odd-sized file and the bad command lines must all be turned down
    // before a request is sent.
    EXPECT_EQ(node.CallCount(), 1u);  // only the first request reached the node
}

}  // namespace
