// Suites whose boots find arrays on the drive images: a set-up boot of the core made them
// once for the suite (a scratch directory of their own), and the tests look up the disks the
// arrays are presented as.
#ifndef TESTS_ZDRAID_MADE_ARRAYS_H
#define TESTS_ZDRAID_MADE_ARRAYS_H

#include <gtest/gtest.h>

#include <sim/blockdev.h>

#include <functional>
#include <string>
#include <vector>

#include "zd/array_setup.h"
#include "zd/scratch_dir.h"
#include "zd_rig.h"

namespace zd::test {

class MadeArraysTest : public ::testing::Test {
protected:
    // For a suite's SetUpTestSuite: `arrays` over the drives on ports 0-3 of a controller at
    // slot 1, in a scratch directory named `name`.
    static void MakeArrays(const char* name, const std::vector<SetupArray>& arrays) {
        dir_ = new ScratchDir(name);
        ZdMachine names(dir_->path());
        made_ = new std::vector<MadeArray>;
        set_up_ = SetUpArrays(dir_->path(), names.ConfigAt({}, 1), {0, 1, 2, 3}, kRigDriveSectors, arrays, made_);
        wanted_ = arrays.size();
    }
    static void TearDownTestSuite() {
        delete made_;
        delete dir_;
        made_ = nullptr;
        dir_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(set_up_) << "the set-up boot failed";
        ASSERT_EQ(made_->size(), wanted_);
    }

    // One boot on the images: the controller, its drives on ports 0-3, then `body`.
    static void Boot(const std::function<void(ZdMachine&, std::vector<sim::hw::Drive*>&)>& body) {
        ExpectCleanBoot(ZdBoot([&] {
            ZdMachine m(dir_->path());
            sim::hw::Controller& c = m.AddController();
            std::vector<sim::hw::Drive*> drives;
            for (int p = 0; p < 4; p++) drives.push_back(m.Plug(c, p));
            body(m, drives);
        }));
    }

    // The disk presenting the array whose INQUIRY product is `product` ("" when none).
    static std::string DiskOf(const std::string& product) {
        for (const sim::blockdev::ScsiDevice& d : sim::blockdev::ScsiDevices())
            if (d.model.substr(0, product.size()) == product && d.driver == "sd") return d.disk;
        return "";
    }

    static inline ScratchDir* dir_ = nullptr;
    static inline std::vector<MadeArray>* made_ = nullptr;
    static inline bool set_up_ = false;
    static inline size_t wanted_ = 0;
};

}  // namespace zd::test

#endif
