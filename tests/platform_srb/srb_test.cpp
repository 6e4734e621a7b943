// Request blocks into engine requests: reads and writes of every CDB size, scatter maps into
// the request's lists, the driver's flush, shut-down and restart, the functions answered at
// once, and the engine's completion back to the host.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qm_init.h"
#include "qm_performio.h"
#include "srb_host.h"

namespace srbtest {
namespace {

// Starts one block per command size and inspects the request that reached the recorder. No data
// moves, so one buffer of the largest size serves all the cases.
TEST(RequestBlocks, ReadsAndWritesBecomeEngineRequests) {
    WithHost([](Host& host) {
        host.AddArray(3, 1u << 24);
        uint8_t* data = host.Buffer(8192);
        struct Case {
            const char* name;
            std::vector<uint8_t> cdb;
            uint32_t bytes;
            uint64_t start;
            uint32_t flags;
        };
        // The start sector is big-endian in each form. READ(6) keeps only the low five bits of
        // byte 1, so FF FF FF becomes 0x1FFFFF. In the last case data_len decides: 8192 / 512 = 16
        // sectors, although the CDB says 1.
        const Case cases[] = {
            {"READ(10)", Read10(0x12345, 8), 4096, 0x12345, QM_IOC_READ},
            {"WRITE(10)", Write10(0xABCDEF01u, 1), 512, 0xABCDEF01u, QM_IOC_WRITE},
            {"READ(6), top bits of byte 1 ignored", Cdb({0x08, 0xFF, 0xFF, 0xFF, 1, 0}), 512, 0x1FFFFF, QM_IOC_READ},
            {"WRITE(6)", Cdb({0x0A, 0x01, 0x02, 0x03, 2, 0}), 1024, 0x10203, QM_IOC_WRITE},
            {"READ(16)", Cdb({0x88, 0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0, 0, 0, 1, 0, 0}), 512,
             0x0102030405060708ull, QM_IOC_READ},
            {"WRITE(16)", Cdb({0x8A, 0, 0, 0, 0, 1, 0, 0, 0, 0x10, 0, 0, 0, 1, 0, 0}), 512, 0x100000010ull,
             QM_IOC_WRITE},
            // The transfer length comes from data_len, not from the CDB.
            {"length from data_len", Read10(7, 1), 8192, 7, QM_IOC_READ},
        };
        // Taken before the first block: each request carries the counter's value at its start, and
        // the expected number grows by one per case.
        uint32_t sequence = QMGlobalSeqNum;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            host.ClearStarted();
            // The counter must rise by one when the block is started, with no completion having
            // happened yet.
            const uint64_t before = QMRWRequests;
            HostSrb* s = host.New(ZD_SRB_FUNC_SCSI, 0, 2, c.bytes, c.cdb, {Host::Of(data, c.bytes)});
            EXPECT_EQ(host.Start(s), 1u);
            ASSERT_EQ(host.Started().size(), 1u);
            EXPECT_EQ(host.Completions(s), 0u) << "completed by the engine later";
            EXPECT_EQ(s->srb.status, uint32_t{ZD_SRB_STS_PENDING});
            EXPECT_EQ(QMRWRequests, before + 1);
            const QM_TopIoc* t = host.Started()[0];
            // The request is built inside the block's own area, so the block has to stay in place
            // until the engine is done with it.
            EXPECT_EQ(static_cast<const void*>(t), s->area);
            const uint64_t start = t->SectorStart;
            EXPECT_EQ(start, c.start);
            EXPECT_EQ(t->SectorCount, c.bytes / 512);
            EXPECT_EQ(t->Flags, c.flags);
            EXPECT_EQ(t->DevHandle.Internal, 3u);
            EXPECT_EQ(t->DevHandle.RoutingPath, 0u);
            // The request carries an error until the engine writes an outcome, so one that came
            // back untouched would not pass for a success.
            EXPECT_EQ(t->ReturnStatus, uint32_t{QM_STS_BAD_FUNCTION});
            EXPECT_EQ(t->pCallback.get(), &QM_STH_CompleteIoCallback);
            // The way back: the completion callback finds the host's block through this pointer.
            EXPECT_EQ(t->pSrb.get(), &s->srb);
            EXPECT_EQ(t->SequenceNumber, sequence++);
            EXPECT_FALSE(t->pDevicePrivate);
            EXPECT_EQ(t->pAddrList.get(), &t->AddrList);
            EXPECT_EQ(t->AddrElement, 0u);
            EXPECT_EQ(t->ZeroWord, 0u);
        }
    });
}

TEST(RequestBlocks, ScatterMapsFillTheListsOfTheRequestArea) {
    WithHost([](Host& host) {
        host.AddArray(1, 1u << 24);
        // A first entry inside a page starts its element on the page.
        HostSrb* s = host.New(ZD_SRB_FUNC_SCSI, 0, 0, 1536, Read10(0, 3), {{0x10000A00, 0x600}},
                              QM_MEMID_PHYSICAL_PAGE);
        // 0x10000A00 lies 0xA00 into its page. The element therefore starts at 0x10000000 and
        // grows from 0x600 to 0x1000 bytes, while AddrOffset keeps the 0xA00 that leads back to
        // the first data byte.
        EXPECT_EQ(host.Start(s), 1u);
        ASSERT_EQ(host.Started().size(), 1u);
        const QM_TopIoc* t = host.Started()[0];
        const uint64_t first = t->AddrList.pAddr[0].PhysicalAddr;
        EXPECT_EQ(first, 0x10000000u);
        EXPECT_EQ(t->AddrList.pAddr[0].Size, 0x1000u);
        EXPECT_EQ(t->AddrOffset, 0xA00u);
        EXPECT_EQ(t->AddrList.MemAddrCount, 1u);
        EXPECT_EQ(t->AddrList.MemoryId, QM_MEMID_PHYSICAL_PAGE);
        EXPECT_EQ(t->AddrList.pExternalPrivate1.get(), &s->srb);
        EXPECT_FALSE(t->AddrList.pMoreAddr);
        EXPECT_EQ(t->ExtraListCount, 0u);

        // 33 entries: 17 in the request's own list, 16 in one extra list.
        host.ClearStarted();
        std::vector<Entry> entries;
        // Each entry starts on a page and leaves a gap before the next, so none is widened and no
        // two are contiguous: 33 entries must give 33 elements.
        for (uint32_t i = 0; i < 33; i++) entries.push_back({0x20000000ull + i * 0x2000, 512});
        s = host.New(ZD_SRB_FUNC_SCSI, 0, 0, 33 * 512, Write10(100, 33), entries);
        EXPECT_EQ(host.Start(s), 1u);
        ASSERT_EQ(host.Started().size(), 1u);
        t = host.Started()[0];
        EXPECT_EQ(t->ExtraListCount, 1u);
        ASSERT_EQ(t->AddrList.MemAddrCount, 17u);
        // The second list also lives in the request area and is reached only through this link, so
        // a walk over the elements has to follow pMoreAddr.
        ASSERT_EQ(t->AddrList.pMoreAddr.get(), &t->ExtraAddrLists[0]);
        const QM_AddrList& extra = t->ExtraAddrLists[0];
        EXPECT_EQ(extra.MemAddrCount, 16u);
        EXPECT_FALSE(extra.pMoreAddr);
        EXPECT_EQ(extra.MemoryId, QM_MEMID_KERNEL_VIRTUAL);
        EXPECT_EQ(extra.pExternalPrivate1.get(), &s->srb);
        for (uint32_t i = 0; i < 33; i++) {
            // Entry 16 is the last one in the request's own list; entry 17 is element 0 of the
            // extra list.
            const QM_AddrElement& e = i < 17 ? t->AddrList.pAddr[i] : extra.pAddr[i - 17];
            const uint64_t address = e.PhysicalAddr;
            EXPECT_EQ(address, 0x20000000ull + i * 0x2000) << i;
            EXPECT_EQ(e.Size, 512u) << i;
        }
    });
}

TEST(RequestBlocks, DriverFunctionsAddressTheCoreOrTheirTarget) {
    WithHost([](Host& host) {
        host.AddArray(4, 1u << 24);
        struct Case {
            const char* name;
            uint32_t function, target;
            uint32_t flags;
            uint16_t handle;
        };
        // Target 3 holds handle 4, which the flush must keep. Shut-down and restart concern the
        // whole core, so their target is ignored: the restart names target 5, where there is no
        // array.
        const Case cases[] = {
            {"flush keeps its target's handle", ZD_SRB_FUNC_FLUSH, 3, QM_IOC_READ | QM_IOC_FLUSH_CACHE, 4},
            {"shut-down", ZD_SRB_FUNC_SHUTDOWN, 0, QM_IOC_READ | QM_IOC_SHUTDOWN, 0xFFFF},
            {"restart", ZD_SRB_FUNC_RESTART, 5, QM_IOC_READ | QM_IOC_RESTART, 0xFFFF},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            host.ClearStarted();
            HostSrb* s = host.New(c.function, 0, c.target, 0);
            // These functions carry no data, so the block must be accepted without any map and
            // give an empty address list.
            s->srb.sg_map = nullptr;
            EXPECT_EQ(host.Start(s), 1u);
            ASSERT_EQ(host.Started().size(), 1u);
            const QM_TopIoc* t = host.Started()[0];
            EXPECT_EQ(t->Flags, c.flags);
            EXPECT_EQ(t->DevHandle.Internal, c.handle);
            const uint64_t start = t->SectorStart;
            EXPECT_EQ(start, 0u);
            EXPECT_EQ(t->SectorCount, 0u);
            EXPECT_EQ(t->AddrList.MemAddrCount, 0u);
            EXPECT_EQ(s->srb.status, uint32_t{ZD_SRB_STS_PENDING});
        }
        // A flush outside the target table reaches no engine and is finished at once.
        host.ClearStarted();
        // Bus 2 is outside the table. Unlike an INQUIRY sent there, which is refused, the flush is
        // accepted and completed by the core, so the driver must not complete it again.
        HostSrb* s = host.New(ZD_SRB_FUNC_FLUSH, 2, 0, 0);
        EXPECT_EQ(host.Start(s), 1u);
        EXPECT_TRUE(host.Started().empty());
        EXPECT_EQ(s->srb.status, uint32_t{ZD_SRB_STS_NO_DEVICE});
        EXPECT_EQ(host.Completions(s), 1u);
    });
}

TEST(RequestBlocks, FunctionsAnsweredAtOnceAndRefusedTransfers) {
    WithHost([](Host& host) {
        host.AddArray(1, 1u << 24);
        uint8_t* data = host.Buffer(4096);
        struct Case {
            const char* name;
            HostSrb* srb;
            uint32_t status;
        };
        // One entry more than the 33 the lists hold. All of them may name the same 512 bytes
        // because nothing is transferred.
        std::vector<Entry> many(34, Host::Of(data, 512));
        // Built apart from the table below because the unit number can be set only once the block
        // exists.
        HostSrb* lun = host.New(ZD_SRB_FUNC_COMPLETE, 0, 0, 0);
        lun->srb.lun = 1;
        // Each transfer here breaks one rule. 1000 bytes leave a remainder of 488 after one
        // sector. A first entry of 0xFFFFFE00 bytes at page offset 0xA00 would need 0x100000800
        // bytes once widened, more than a 32-bit size can hold.
        const Case cases[] = {
            {"complete with success", host.New(ZD_SRB_FUNC_COMPLETE_SUCCESS, 0, 0, 0), 1},
            {"complete as it stands", host.New(ZD_SRB_FUNC_COMPLETE, 0, 0, 0), 1},
            {"complete as it stands, lun 1", lun, 32},
            {"unknown function", host.New(5, 0, 0, 0), 6},
            {"length not whole sectors", host.New(ZD_SRB_FUNC_SCSI, 0, 0, 1000, Read10(0, 2), {Host::Of(data, 1024)}), 4},
            {"more entries than registered", host.New(ZD_SRB_FUNC_SCSI, 0, 0, 34 * 512, Read10(0, 34), many), 4},
            {"map shorter than data_len", host.New(ZD_SRB_FUNC_SCSI, 0, 0, 4096, Read10(0, 8), {Host::Of(data, 2048)}), 18},
            {"first entry too long for its page offset",
             host.New(ZD_SRB_FUNC_SCSI, 0, 0, 512, Read10(0, 1), {{0x10000A00, 0xFFFFFE00u}}), 4},
            {"no CDB", host.New(ZD_SRB_FUNC_SCSI, 0, 0, 512, {}, {Host::Of(data, 512)}), 6},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            host.ClearStarted();
            // A bad block is still accepted: the core completes it with an error status, exactly
            // once, instead of leaving it to the driver.
            EXPECT_EQ(host.Start(c.srb), 1u);
            EXPECT_EQ(c.srb->srb.status, c.status);
            EXPECT_EQ(host.Completions(c.srb), 1u);
            EXPECT_TRUE(host.Started().empty()) << "nothing reaches the engine";
        }
    });
}

TEST(RequestBlocks, EngineCompletionCopiesTheStatusAndNamesFailures) {
    WithHost([](Host& host) {
        struct Case {
            uint32_t status;
            // The exact pieces printed, in order. A success must print nothing, and a status
            // without a name appears in hexadecimal: 56 as 0X38.
            std::vector<std::string> prints;
        };
        const Case cases[] = {
            {1, {}},
            {25, {"QMDriverCompleteIoCallback: ", "QM_STS_IO_ERROR\n"}},
            {29, {"QMDriverCompleteIoCallback: ", "QM_STS_DEVICE_NOT_FOUND\n"}},
            {6, {"QMDriverCompleteIoCallback: ", "QM_STS_UNKNOWN_STATUS 0X6\n"}},
            {56, {"QMDriverCompleteIoCallback: ", "QM_STS_UNKNOWN_STATUS 0X38\n"}},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.status);
            // This block is never started. Its area is filled by hand as a request with just the
            // link to the block and the status, and the callback is then called directly as the
            // engine would call it.
            HostSrb* s = host.New(ZD_SRB_FUNC_SCSI, 0, 0, 512);
            auto* t = reinterpret_cast<QM_TopIoc*>(s->area);
            t->pSrb = &s->srb;
            t->ReturnStatus = c.status;
            // Drops what earlier steps printed, so the list compared below comes from the callback
            // alone.
            host.bench().ClearPrints();
            QM_STH_CompleteIoCallback(t);
            std::vector<std::string> printed;
            for (const zd::test::BenchPrint& p : host.bench().Prints()) printed.push_back(p.text);
            EXPECT_EQ(printed, c.prints);
            EXPECT_EQ(s->srb.status, c.status);
            EXPECT_EQ(host.Completions(s), 1u);
        }

        // Through the real engine: a read of an empty target slot of the table's range.
        QM_pInitStruct->pStartIo = QM_PerformIo;
        // The recorder is out of the way from here on, so the request runs through the engine and
        // must be completed before the start call returns. Handle 2 is the target 1 used below.
        host.AddArray(2, 1u << 24);
        uint8_t* data = host.Buffer(512);
        HostSrb* s = host.New(ZD_SRB_FUNC_SCSI, 0, 1, 512, Read10(0, 1), {Host::Of(data, 512)});
        EXPECT_EQ(host.Start(s), 1u);
        EXPECT_EQ(host.Completions(s), 1u);
        // Only the fact of an answer is checked, not which status the engine chose.
        EXPECT_NE(s->srb.status, uint32_t{ZD_SRB_STS_PENDING}) << "the engine answered";
    });
}

}  // namespace
}  // namespace srbtest
