// Registration, discovery and final initialisation of whole controllers: port counts from
// the EEPROM, the master flag and adapter counts from the BIOS blocks, the drive table, and
// several controllers side by side.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "kernel_glue.h"
#include "qm_hw_os.h"
#include "qm_kv.h"
#include "qm_sth_startup.h"
#include "rig.h"
#include "zd/corebench_interrupts.h"
#include "zd/corebench_startup.h"

namespace hwb {
namespace {

using sim::hw::ControllerConfig;
using sim::hw::DriveConfig;
using zd::test::CoreBench;
using zd::test::RunBoot;

void ExpectClean(const zd::test::BootResult& r) { EXPECT_TRUE(r.Clean()) << r.exit_code << " " << r.signal; }

// Registration as message 2 does it, then discovery of every controller as message 3 does.
void Register() { QM_HW_OS_GetRegistrationInfo(); }

// The common region of message 4 for the controllers, then final initialisation.
uint32_t FinalInit(uint32_t controllers) {
    // A share is the controller's memory plus one page, which leaves room to move its start up to
    // a page boundary. The three globals describe the region and must be set before the final
    // initialisation reads them.
    const uint32_t bytes = controllers * (QM_HW_OS_ControllerMemorySize + 4096);
    QM_HW_OS_ControllerMemoryStart = ControllerMemory(bytes);
    QM_HW_OS_ControllerMemoryBytes = bytes;
    QM_HW_OS_ControllerMemoryId = QM_MEMID_KERNEL_VIRTUAL;
    return QM_HW_CMN_FinalInitialization();
}

// Checks the fixed figures, which need no controller. The lookups return 1 for a chip type they
// know and 0 for one they do not, here type 14 for the port counts and type 0 for the memory
// sizes.
TEST(Discovery, RegistrationFigures) {
    ExpectClean(RunBoot([](CoreBench&) {
        uint32_t ioc = 0, mappable = 0, structure = 0;
        QM_HW_CMN_GetRegistrationInfo(&ioc, &mappable, &structure);
        EXPECT_EQ(ioc, 20u);
        EXPECT_EQ(mappable, 0x62400u);
        EXPECT_EQ(structure, 24512u);
        EXPECT_EQ(QM_HW_CMN_IocLowerAllocSize, 8u);
        QM_HW_Registration_Info info;
        ASSERT_EQ(QM_GetRegisterInfoFromChipType(8, &info), 1u);
        EXPECT_EQ(info.PortCount[1], 4u);
        ASSERT_EQ(QM_GetRegisterInfoFromChipType(13, &info), 1u);
        EXPECT_EQ(info.PortCount[0], 4u);
        EXPECT_EQ(QM_GetRegisterInfoFromChipType(14, &info), 0u);
        QM_HW_Memory_Info memory;
        EXPECT_EQ(QM_HW_CMN_GetMemoryInfoByChipType(0, &memory), 0u);
        EXPECT_EQ(QM_HW_CMN_GetMemoryInfoByChipType(7, &memory), 1u);
        EXPECT_EQ(memory.MappableMemSizeInBytes, 0x62400u);
    }));
}

// Each case changes port count, master flag and adapter count together, and the figures are then
// looked for in the controller's handle, its record and the layer's totals.
TEST(Discovery, PortCountMasterFlagAndAdapterCount) {
    struct Case {
        int ports;
        bool master;
        uint16_t adapters;
    };
    for (const Case& k : {Case{8, true, 1}, Case{6, false, 2}, Case{4, true, 3}}) {
        SCOPED_TRACE(k.ports);
        ScratchDir dir;
        ExpectClean(RunBoot([&](CoreBench& bench) {
            Rig rig(bench, dir.path());
            ControllerConfig cfg;
            cfg.ports = k.ports;
            cfg.bios_master = k.master;
            cfg.bios_adapter_count = k.adapters;
            RigController& c = rig.AddController(cfg);
            // Registration comes before discovery, in the order of messages 2 and 3, and the
            // controller has to be in the rig before either.
            Register();
            ASSERT_EQ(QM_HW_CMN_DiscoverAdapter(c.record), 1u);
            EXPECT_EQ(c.Handle()->PortCount, static_cast<uint32_t>(k.ports));
            EXPECT_EQ(QM_HW_CMN_GetTotalPortCount(), static_cast<uint32_t>(k.ports));
            EXPECT_EQ((c.record->Flags & QM_HW_ADAPTER_FLAG_MASTER) != 0, k.master);
            EXPECT_EQ(c.record->AdapterCount, k.adapters);
            EXPECT_EQ(uint64_t{c.record->SerialNumber}, c.model->serial_number());
            // The serial number found at discovery has to reach both the record and the
            // controller's info, with the same value.
            EXPECT_EQ(uint64_t{c.info->SerialNumber}, c.model->serial_number());
            // 0x62400 mappable bytes rounded up to pages make 0x63000; the mapped size expected
            // here is one page more, 100 pages in all.
            EXPECT_EQ(c.record->MappedMemoryBytes, 0x64000u);
            EXPECT_EQ(c.record->StructureBytes, 21892u);
            EXPECT_EQ(c.record->IocPrivateBytes, 8u);
            EXPECT_EQ(QM_HW_CMN_GetControllerCount(), 1u);
        }));
    }
}

// Leaves gaps between the drives' ports, so that a table index and a port number cannot be mixed
// up unnoticed: port 2 becomes entry 1 and port 5 entry 2. The drives are set up twice, at
// discovery and at final initialisation, and each round is compared with the commands expected of
// it.
TEST(Discovery, EightPortZa0241WithDrivesOnPortsZeroTwoFive) {
    ScratchDir dir;
    ExpectClean(RunBoot([&](CoreBench& bench) {
        Rig rig(bench, dir.path());
        RigController& c = rig.AddController(ControllerConfig{});
        const int ports[] = {0, 2, 5};
        for (int p : ports) rig.Plug(c, p, DriveConfig{});
        // Indexed by port. The words are taken before discovery, since the expected commands are
        // derived from what the drive reported ahead of its set-up.
        std::array<uint16_t, 256> before[8];
        for (int p : ports) before[p] = c.model->drive(p)->IdentifyWords();
        Register();
        ASSERT_EQ(QM_HW_CMN_DiscoverAdapter(c.record), 1u);
        for (int p : ports) {
            SCOPED_TRACE("discovery, port " + std::to_string(p));
            EXPECT_EQ(CommandTrace(*c.model, p), ExpectedSetup(before[p]));
            // The set-up may have changed what the drive reports, so the words are read afresh,
            // and the log is emptied so that the next trace holds only the commands of the final
            // initialisation.
            before[p] = c.model->drive(p)->IdentifyWords();
            c.model->ClearCommandLog(p);
        }
        ASSERT_EQ(FinalInit(1), 1u);
        EXPECT_EQ(c.info->Started, 1u);
        EXPECT_EQ(c.info->PortCount, 8u);
        ASSERT_EQ(QM_CommonDriveInfoCount, 3u);
        for (uint32_t d = 0; d < 3; d++) {
            const int p = ports[d];
            SCOPED_TRACE("final initialisation, port " + std::to_string(p));
            EXPECT_EQ(CommandTrace(*c.model, p), ExpectedSetup(before[p]));
            const QM_AllDriveInfoEntry& drive = QM_AllDriveInfo[d];
            EXPECT_EQ(drive.ControllerIndex, 0u);
            // The table points into the controller's own port array instead of holding a copy, so
            // the two addresses must be equal.
            EXPECT_EQ(drive.pPortEntry.get(), &c.info->Ports[p]);
            EXPECT_EQ(QM_HW_CMN_FindDriveIndex(0, static_cast<uint32_t>(p)), static_cast<int32_t>(d));
            EXPECT_EQ(uint64_t{drive.pPortEntry->Capacity}, c.model->drive(p)->sectors());
            EXPECT_EQ(AtaText(drive.pPortEntry->Serial, 20), c.model->drive(p)->serial());
        }
        // The BIOS block of the record comes from the parameter block in flash.
        EXPECT_EQ(QM_HW_CMN_GetTotalControllerMappedMemoryInBytes(), 0x64000u);
        // The adjusted size equals the 20 bytes given at registration, not the 8 of a controller's
        // private area.
        EXPECT_EQ(QM_HW_CMN_AdjustIocAllocSize(), 20u);
    }));
}

// Places the failing controller between two working ones. It must take no index, so the VR6600
// added third becomes controller 1, and nothing of the failed one may enter the counts or the
// drive table.
TEST(Discovery, TwoControllersAndAControllerWhosePllNeverLocks) {
    ScratchDir dir;
    ExpectClean(RunBoot([&](CoreBench& bench) {
        Rig rig(bench, dir.path());
        ControllerConfig za;
        za.ports = 4;
        RigController& first = rig.AddController(za);
        RigController& dead = rig.AddController(ControllerConfig{});
        ControllerConfig vr;
        vr.chip = sim::hw::Chip::kVr6600;
        vr.ports = 4;
        vr.adapter_count = 2;
        RigController& south = rig.AddController(vr);
        // Set ahead of discovery, which has to give up on this controller and return 0.
        dead.model->SetPllNeverLocks(true);
        rig.Plug(first, 1, DriveConfig{});
        rig.Plug(dead, 0, DriveConfig{});
        rig.Plug(south, 0, DriveConfig{});
        rig.Plug(south, 3, DriveConfig{});
        Register();
        EXPECT_EQ(QM_HW_CMN_DiscoverAdapter(first.record), 1u);
        EXPECT_EQ(QM_HW_CMN_DiscoverAdapter(dead.record), 0u);
        EXPECT_EQ(uint64_t{dead.record->SerialNumber}, 0u);
        EXPECT_EQ(QM_HW_CMN_DiscoverAdapter(south.record), 1u);
        EXPECT_EQ(QM_AdapterScan, 2u) << "the VR6600's adapter-count register";
        EXPECT_EQ(QM_HW_CMN_GetControllerCount(), 2u);
        EXPECT_EQ(QM_HW_CMN_GetTotalPortCount(), 8u) << "the failed controller's ports are not counted";
        EXPECT_NE(uint64_t{first.record->SerialNumber}, uint64_t{south.record->SerialNumber});
        // A drive is plugged into its port 0, yet no command was sent there: discovery must stop
        // before it comes to the drives.
        EXPECT_TRUE(dead.model->command_log(0).entries().empty());

        ASSERT_EQ(FinalInit(2), 2u);
        ASSERT_EQ(QM_CommonDriveInfoCount, 3u);
        // Entries run by controller index and then by port.
        EXPECT_EQ(QM_AllDriveInfo[0].ControllerIndex, 0u);
        EXPECT_EQ(QM_AllDriveInfo[0].pPortEntry->Port, 1u);
        EXPECT_EQ(QM_AllDriveInfo[1].ControllerIndex, 1u);
        EXPECT_EQ(QM_AllDriveInfo[1].pPortEntry->Port, 0u);
        EXPECT_EQ(QM_AllDriveInfo[2].ControllerIndex, 1u);
        EXPECT_EQ(QM_AllDriveInfo[2].pPortEntry->Port, 3u);
        EXPECT_EQ(QM_HW_CMN_FindControllerIndex(south.info->AdapterArea), 1u);
        // Each controller's share of the common region is its own.
        EXPECT_NE(first.info->AdapterInfo.pMappableMemory.raw(), south.info->AdapterInfo.pMappableMemory.raw());
        EXPECT_EQ(first.info->AdapterInfo.pMappableMemory.raw() % 4096, 0u);
        EXPECT_EQ(south.info->AdapterInfo.pMappableMemory.raw() % 4096, 0u);
    }));
}

// A VR6600 has no serial number of its own.  Two of them on one machine still get two
// distinct, non-zero numbers, and a restart finds the same ones again: the number lives on
// the controller's drives, beside the BIOS parameter block, which keeps its bytes.
TEST(Discovery, EachVr6600KeepsASerialNumberOfItsOwnAcrossRestarts) {
    // Made once outside the loop, so that the second boot works on the drives as the first one
    // left them.
    ScratchDir dir;
    // The numbers leave each boot through a file, where the checks after the loop can read them.
    const std::string out = dir.path() + "/serials";
    sim::hw::BiosParams params;
    params.master = true;
    params.adapter_count = 2;
    // A rising pattern, 0x40, 0x41 and so on, shows a shifted or partly overwritten block when it
    // is compared below.
    for (uint32_t i = 0; i < params.host_block.size(); i++) params.host_block[i] = static_cast<uint8_t>(0x40 + i);
    for (int boot = 0; boot < 2; boot++) {
        ExpectClean(RunBoot([&](CoreBench& bench) {
            Rig rig(bench, dir.path());
            ControllerConfig vr;
            vr.chip = sim::hw::Chip::kVr6600;
            vr.ports = 4;
            vr.adapter_count = 2;
            RigController& a = rig.AddController(vr);
            RigController& b = rig.AddController(vr);
            rig.Plug(a, 0, DriveConfig{});
            rig.Plug(a, 3, DriveConfig{});
            rig.Plug(b, 2, DriveConfig{});
            // Written in the first boot only: the second must still find it, after a serial number
            // has been stored beside it. It lies on port 3 while port 0 has a drive as well, so
            // the first drive is not the one that holds it.
            if (boot == 0) sim::hw::WriteVrParamSector(*a.model->drive(3), params);
            Register();
            ASSERT_EQ(QM_HW_CMN_DiscoverAdapter(a.record), 1u);
            ASSERT_EQ(QM_HW_CMN_DiscoverAdapter(b.record), 1u);
            const uint64_t sa = a.record->SerialNumber, sb = b.record->SerialNumber;
            EXPECT_NE(sa, 0u);
            EXPECT_NE(sb, 0u);
            EXPECT_NE(sa, sb) << "two controllers, two serial numbers";
            EXPECT_EQ(uint64_t{a.info->SerialNumber}, sa);
            EXPECT_EQ(uint64_t{b.info->AdapterInfo.SerialNumber}, sb);
            ASSERT_EQ(FinalInit(2), 2u);
            EXPECT_EQ(std::memcmp(a.info->AdapterInfo.BiosBlock, params.host_block.data(), params.host_block.size()), 0)
                << "the parameter block reads as the BIOS wrote it";
            // Appended, so the file ends up with one line per boot: a1 b1, then a2 b2.
            std::ofstream(out, std::ios::app) << sa << " " << sb << "\n";
        }));
    }
    std::ifstream in(out);
    uint64_t a1 = 0, b1 = 0, a2 = 0, b2 = 0;
    in >> a1 >> b1 >> a2 >> b2;
    // If neither boot wrote its line, the numbers would be 0 and compare equal below; this check
    // rules that out.
    EXPECT_NE(a1, 0u);
    EXPECT_EQ(a1, a2) << "the first controller's number survives the restart";
    EXPECT_EQ(b1, b2) << "the second controller's number survives the restart";
}

// Without drives there is nowhere to keep a number, but two controllers still differ.
TEST(Discovery, Vr6600sWithoutDrivesStillHaveDistinctSerialNumbers) {
    ScratchDir dir;
    ExpectClean(RunBoot([&](CoreBench& bench) {
        Rig rig(bench, dir.path());
        ControllerConfig vr;
        vr.chip = sim::hw::Chip::kVr6600;
        vr.ports = 4;
        RigController& a = rig.AddController(vr);
        RigController& b = rig.AddController(vr);
        Register();
        ASSERT_EQ(QM_HW_CMN_DiscoverAdapter(a.record), 1u);
        ASSERT_EQ(QM_HW_CMN_DiscoverAdapter(b.record), 1u);
        EXPECT_NE(uint64_t{a.record->SerialNumber}, 0u);
        EXPECT_NE(uint64_t{a.record->SerialNumber}, uint64_t{b.record->SerialNumber});
    }));
}

// Final initialisation lays each controller's share out in the common region only while it
// fits: a controller that does not fit stays unstarted (its drives out of the table) and is
// reported, and nothing past the region is written.
TEST(FinalInitialization, AControllerThatDoesNotFitTheRegionStaysUnstarted) {
    struct Case {
        const char* name;
        uint32_t offset;      // of the region's start from a page boundary
        uint32_t shares;      // whole controller shares (with their page of slack) in the region
        uint32_t extra;       // bytes more
        uint32_t started;
    };
    // With 0x64000 mapped bytes per controller, 0x32000 more is half of what the second needs, and
    // 0x63000 is one page short for the first. Starting 100 bytes past a page boundary costs 3996
    // bytes of alignment, which the extra page of 4096 covers.
    const Case cases[] = {
        {"room for both", 0, 2, 0, 2},
        {"room for one and a half", 0, 1, 0x32000, 1},
        {"unaligned start, room for one", 100, 1, 0, 1},
        {"too small for one", 0, 0, 0x63000, 0},
        {"no region", 0, 0, 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ScratchDir dir;
        ExpectClean(RunBoot([&](CoreBench& bench) {
            Rig rig(bench, dir.path());
            ControllerConfig za;
            za.ports = 4;
            RigController& a = rig.AddController(za);
            RigController& b = rig.AddController(za);
            rig.Plug(a, 1, DriveConfig{});
            rig.Plug(b, 2, DriveConfig{});
            Register();
            ASSERT_EQ(QM_HW_CMN_DiscoverAdapter(a.record), 1u);
            ASSERT_EQ(QM_HW_CMN_DiscoverAdapter(b.record), 1u);

            // The same sum as in FinalInit above, made here because the region's start and size
            // vary by case.
            const uint32_t share = QM_HW_OS_ControllerMemorySize + 4096;
            const uint32_t bytes = k.shares * share + k.extra;
            constexpr uint32_t kGuard = 256 * 1024;
            // The guard belongs to the same allocation, so a write just past the region lands in
            // memory that can be inspected instead of hitting something else.
            auto* memory = static_cast<uint8_t*>(ControllerMemory(k.offset + bytes + kGuard));
            uint8_t* region = memory + k.offset;
            std::memset(region + bytes, 0xA5, kGuard);
            QM_HW_OS_ControllerMemoryStart = region;
            QM_HW_OS_ControllerMemoryBytes = bytes;
            QM_HW_OS_ControllerMemoryId = QM_MEMID_KERNEL_VIRTUAL;
            // Prints of discovery are dropped, so the count below covers the final initialisation
            // alone.
            bench.ClearPrints();

            EXPECT_EQ(QM_HW_CMN_FinalInitialization(), k.started);
            EXPECT_TRUE(std::all_of(region + bytes, region + bytes + kGuard, [](uint8_t v) { return v == 0xA5; }))
                << "written past the region";
            // Shares are given out in controller order: with room for one, the first controller is
            // started and the second is not.
            EXPECT_EQ(a.info->Started, k.started >= 1 ? 1u : 0u);
            EXPECT_EQ(b.info->Started, k.started >= 2 ? 1u : 0u);
            // Each controller has one drive plugged in, so the number of drives equals the number
            // of controllers started.
            EXPECT_EQ(QM_CommonDriveInfoCount, k.started) << "only started controllers' drives are in the table";
            for (const RigController* c : {&a, &b}) {
                if (!c->info->Started) continue;
                const uint32_t at = c->info->AdapterInfo.pMappableMemory.raw();
                EXPECT_EQ(at % 4096, 0u);
                // Start and end are compared as the layer's 32-bit addresses; the whole mapped
                // block has to lie within the region, not only its first byte.
                EXPECT_GE(at, QM_PtrToU32(region));
                EXPECT_LE(at + c->info->AdapterInfo.MappedMemoryBytes, QM_PtrToU32(region) + bytes);
            }
            const size_t reports = static_cast<size_t>(std::count_if(
                bench.Prints().begin(), bench.Prints().end(), [](const zd::test::BenchPrint& p) {
                    return p.text.find("does not fit into the controller memory, not started") != std::string::npos;
                }));
            // One line for each controller left out, so no line at all when both fit.
            EXPECT_EQ(reports, 2u - k.started) << bench.PrintedText();
        }));
    }
}

}  // namespace
}  // namespace hwb

namespace hwb {
namespace {

// The whole start-up through the host's messages 2, 3 and 4 on the simulated controllers.
TEST(Startup, ControllersStartThroughTheHostMessages) {
    struct Case {
        const char* name;
        std::vector<ControllerConfig> controllers;
        // The pairs are listed by controller and then by port, the order of the drive table, so
        // that entry d of one can be compared with entry d of the other.
        std::vector<std::pair<int, int>> drives;  // controller, port
    };
    ControllerConfig za4;
    za4.ports = 4;
    ControllerConfig vr;
    vr.chip = sim::hw::Chip::kVr6600;
    vr.ports = 4;
    const Case cases[] = {
        {"4-port ZA0241", {za4}, {{0, 1}, {0, 3}}},
        {"VR6600 alone", {vr}, {{0, 0}}},
        {"ZA0241 and VR6600", {ControllerConfig{}, vr}, {{0, 0}, {0, 2}, {0, 5}, {1, 2}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ScratchDir dir;
        ExpectClean(RunBoot([&](CoreBench& bench) {
            Rig rig(bench, dir.path());
            std::vector<zd::test::HostController> host;
            for (const ControllerConfig& cfg : k.controllers) {
                RigController& c = rig.AddController(cfg);
                zd::test::HostController h;
                // The host hands over the same PCI header and the same BAR 5 that the rig built
                // for the controller, so that the core ends up at the simulated registers.
                std::memcpy(h.pciConfig.data(), c.record->PciHeader, h.pciConfig.size());
                h.barAddress[5] = QM_U32ToPtr(c.record->pBar[5]);
                host.push_back(h);
            }
            for (auto [controller, port] : k.drives) rig.Plug(rig.controllers()[controller], port, DriveConfig{});
            // The host takes the controllers' interrupts from probe on: start-up reads the drives.
            zd::test::StartupOptions options;
            // Stops StartCore short of the final initialisation, so that the interrupts can be
            // attached in between; SendFinalInit sends it afterwards.
            options.sendFinalInit = false;
            zd::test::StartupRecord record = zd::test::StartCore(bench, host, options);
            zd::test::BenchInterrupts interrupts(bench);
            for (RigController& c : rig.controllers()) ASSERT_TRUE(interrupts.Attach(c.slot));
            zd::test::SendFinalInit(bench, record, options);
            // The final initialisation may go on after its message has been sent, so the results
            // are looked at only once its end is reported.
            ASSERT_TRUE(zd::test::WaitForInitDone(bench)) << bench.PrintedText();
            EXPECT_TRUE(bench.Printed("STEP 1"));
            EXPECT_TRUE(bench.Printed("STEP 2"));
            EXPECT_TRUE(bench.Printed("STEP 3"));
            EXPECT_TRUE(bench.Printed("Final init completed!! status 0 [SUCCESS]"));
            EXPECT_EQ(bench.InitDoneCount(), 1u);
            EXPECT_EQ(QM_HW_CMN_GetControllerCount(), k.controllers.size());
            // A wrong count stops the body here, before the loop below would look at entries that
            // were not filled.
            ASSERT_EQ(QM_CommonDriveInfoCount, k.drives.size());
            for (size_t d = 0; d < k.drives.size(); d++) {
                EXPECT_EQ(QM_AllDriveInfo[d].ControllerIndex, static_cast<uint32_t>(k.drives[d].first));
                EXPECT_EQ(QM_AllDriveInfo[d].pPortEntry->Port, static_cast<uint32_t>(k.drives[d].second));
                EXPECT_EQ(QM_AllDriveInfo[d].pPortEntry->DeviceState, QM_DEV_STATE_ONLINE);
            }
            for (uint32_t c = 0; c < QM_CommonCtrlInfoCount; c++) EXPECT_EQ(QM_AllControllerInfo[c]->Started, 1u);
        }));
    }
}

// Through the host's messages: an area too small for both controllers' shares starts the
// first, leaves the second unstarted and says so in the start-up prints.
TEST(Startup, AControllerAreaTooSmallForEveryControllerIsReported) {
    ScratchDir dir;
    ExpectClean(RunBoot([&](CoreBench& bench) {
        Rig rig(bench, dir.path());
        std::vector<zd::test::HostController> host;
        ControllerConfig za;
        za.ports = 4;
        for (int i = 0; i < 2; i++) {
            RigController& c = rig.AddController(za);
            rig.Plug(c, 1, DriveConfig{});
            zd::test::HostController h;
            std::memcpy(h.pciConfig.data(), c.record->PciHeader, h.pciConfig.size());
            h.barAddress[5] = QM_U32ToPtr(c.record->pBar[5]);
            host.push_back(h);
        }
        zd::test::StartupOptions o;
        o.sendFinalInit = false;
        zd::test::StartCore(bench, host, o);
        ASSERT_EQ(QM_HW_CMN_GetControllerCount(), 2u);
        const uint32_t share = QM_HW_OS_ControllerMemorySize + 4096;
        // One and a half shares, passed as the size of the controller area: the first controller
        // takes a whole one, and the half left over is too small for the second.
        bench.FinalInit(share + share / 2, 16u << 20, 10);
        EXPECT_EQ(QM_STH_CommonRegion.SizeInBytes, share + share / 2);
        EXPECT_EQ(QM_AllControllerInfo[0]->Started, 1u);
        EXPECT_EQ(QM_AllControllerInfo[1]->Started, 0u);
        // Each controller has a drive on port 1, and only the started one's is listed.
        EXPECT_EQ(QM_CommonDriveInfoCount, 1u);
        EXPECT_TRUE(bench.Printed("QM_HW_CMN_FinalInitialization: Controller 1 does not fit into the controller memory, "
                                  "not started\n"))
            << bench.PrintedText();
        EXPECT_TRUE(bench.Printed("ERROR: 1 of 2 controllers not started: controller memory too small\n"));
        EXPECT_EQ(bench.InitDoneCount(), 1u) << "start-up still ends";
    }));
}

// The adapter count a controller BIOS reports (the ZA0241's BIOS block, the VR6600's
// register) is kept within the controllers the layer serves, so the memory sizes answered
// to the host never wrap.
TEST(Startup, ReportedAdapterCountsAreKeptWithinTheControllerLimit) {
    struct Source {
        const char* name;
        sim::hw::Chip chip;
    };
    const Source sources[] = {{"ZA0241 BIOS block", sim::hw::Chip::kZa0241}, {"VR6600 register", sim::hw::Chip::kVr6600}};
    for (const Source& source : sources) {
        // The limit is 6, so 6 and 7 are its two sides. Without it, 1023 would give 1023 * 4198400
        // + 0x800000 = 4303351808, which wraps in 32 bits to 8384512; 65535 would wrap as well.
        for (const uint16_t reported : {uint16_t{0}, uint16_t{6}, uint16_t{7}, uint16_t{1023}, uint16_t{65535}}) {
            SCOPED_TRACE(std::string(source.name) + " reports " + std::to_string(reported));
            ScratchDir dir;
            ExpectClean(RunBoot([&](CoreBench& bench) {
                Rig rig(bench, dir.path());
                ControllerConfig cfg;
                cfg.chip = source.chip;
                cfg.ports = 4;
                // Both places get the value, as the ZA0241 reports through its BIOS block and the
                // VR6600 through its register.
                cfg.bios_adapter_count = reported;
                cfg.adapter_count = reported;
                RigController& c = rig.AddController(cfg);
                zd::test::HostController h;
                std::memcpy(h.pciConfig.data(), c.record->PciHeader, h.pciConfig.size());
                h.barAddress[5] = QM_U32ToPtr(c.record->pBar[5]);
                zd::test::StartupOptions o;
                o.sendFinalInit = false;
                const zd::test::StartupRecord start = zd::test::StartCore(bench, {h}, o);
                ASSERT_EQ(QM_HW_CMN_GetControllerCount(), 1u);
                EXPECT_LE(QM_AdapterScan, 6u);
                // Nothing reported (0) plans for the registered controller alone.
                const uint32_t planned = reported == 0 ? 1 : std::min<uint32_t>(reported, 6);
                if (source.chip == sim::hw::Chip::kZa0241) {
                    // The record keeps a reported 0 as it is, while the sizes below count it as 1.
                    EXPECT_EQ(QM_AllControllerInfo[0]->AdapterInfo.AdapterCount, std::min<uint32_t>(reported, 6));
                }
                const auto& answer = start.controllerAnswers.at(0);
                // For one planned controller this is 4198400 + 8388608 = 12587008 bytes, for six
                // 33579008.
                EXPECT_EQ(answer[3], planned * 4198400u + 0x800000u) << "core area";
                // Half the core area plus one share for each planned controller, a share being the
                // size that FinalInit uses above.
                EXPECT_EQ(answer[2], answer[3] / 2 + planned * (QM_HW_OS_ControllerMemorySize + 4096)) << "virtual area";
            }));
        }
    }
}

}  // namespace
}  // namespace hwb
