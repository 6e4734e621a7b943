// Fault-injection points: registration of the named points, arming, injection by handle and
// kind, and the management side's form of the tables.
#include "engine_fixture.h"

namespace zd::test::engine {
namespace {

// Completion steps hosting one point of each kind, as the engine's steps do.  Each keeps the
// index of its entry once found; the tests start every table afresh, so they forget it too.
uint32_t g_pointIndex[3];
// Runs the injection point before completing the block, so a status the point forces is already in
// place when Completed sees it. It hands over its own address because entries are tied to a
// routine, which is how the point finds the one registered for this step.
void TestPoint(QM_Ioc* block) {
    QM_ForceErrorPoint(QM_FORCE_ERROR_PLAIN, TestPoint, &g_pointIndex[0], block);
    Completed(block);
}
// Keeps its own index slot because the three kinds have separate tables: an index found in one
// table would name an unrelated entry in another.
void TestMediaPoint(QM_Ioc* block) {
    QM_ForceErrorPoint(QM_FORCE_ERROR_BBR, TestMediaPoint, &g_pointIndex[1], block);
    Completed(block);
}
void TestMemoryPoint(QM_Ioc* block) {
    QM_ForceErrorPoint(QM_FORCE_ERROR_MEM, TestMemoryPoint, &g_pointIndex[2], block);
    Completed(block);
}

class ForceErrorTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        // Entry 0 is never registered, so zero can stand for an entry not found yet. An index left
        // from the previous test could point at whatever routine took that place in the new table.
        for (uint32_t& i : g_pointIndex) i = 0;
    }
    // Calls the step directly on a fresh block, without going through QM_PerformIo; callers read
    // the outcome from ReturnStatus of the block it returns.
    QM_Ioc* Pass(QM_IocCallback point, uint16_t handle, uint32_t flags = QM_IOC_READ) {
        QM_Ioc* b = Request(handle, flags, 0, 8);
        point(b);
        return b;
    }
    // The next-free index is an exclusive bound, and the search starts at 1 because entry 0 holds
    // no name.
    static const QM_ForceErrorStruct* Find(const QM_ForceErrorStruct* table, uint32_t next, const char* name) {
        for (uint32_t i = 1; i < next; i++)
            if (std::strcmp(table[i].RoutineName, name) == 0) return &table[i];
        return nullptr;
    }
};

TEST_F(ForceErrorTest, InitRegistersEveryNamedPoint) {
    QM_ForceErrorInit();
    // The next-free index counts the unused entry 0 as well, so 26 means that entries 1 to 25 are
    // taken; likewise 11 media points and 21 memory points.
    EXPECT_EQ(QM_NextFreeError, 26u);
    EXPECT_EQ(QM_NextFreeErrorBBR, 12u);
    EXPECT_EQ(QM_NextFreeErrorMEM, 22u);
    const QM_ForceErrorStruct* e = Find(QM_ForceErrorArray, QM_NextFreeError, "QM_GenericIoFinishIoUnbuffered");
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->pRoutine == QM_GenericIoFinishIoUnbuffered);
    EXPECT_EQ(e->ErrorId, static_cast<uint32_t>(e - QM_ForceErrorArray));
    EXPECT_EQ(e->ErrorCount, 0u);
    // Here the registered name differs from that of the routine. A point is reached through its
    // routine, so this entry fires in QM_DoDataRates whatever its name says.
    e = Find(QM_ForceErrorArray, QM_NextFreeError, "FORCE_CORE_EXIT");
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->pRoutine == QM_DoDataRates);
    e = Find(QM_ForceErrorArray, QM_NextFreeError, "FORCE_WRITE_HOLE_EXIT");
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->pRoutine == QM_DoBusIoDoCallback);
    e = Find(QM_ForceErrorArrayBBR, QM_NextFreeErrorBBR, "BBR_QM_UncachedRMWStripeDoneRead");
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->pRoutine == QM_UncachedRMWStripeDoneRead);
    e = Find(QM_ForceErrorArrayMEM, QM_NextFreeErrorMEM, "MEM_QM_CachedStripeWriteDoneXor");
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->pRoutine == QM_CachedStripeWriteDoneXor);
    EXPECT_EQ(QM_ForceErrorArray[0].RoutineName[0], '\0');  // entry 0 is never registered
}

// Arms two failures on handle 3. The first pass takes one, handle 4 passes and takes none, the
// third pass takes the second, and the last two succeed because the count has reached 0.
TEST_F(ForceErrorTest, ArmedPointFailsExactlyCountRequestsOnItsHandle) {
    QM_ForceErrorInit();
    const uint32_t id = QM_RegisterForceError("TEST_POINT", TestPoint);
    ASSERT_NE(id, 0u);
    ASSERT_EQ(QM_SetForceError(QM_FORCE_ERROR_PLAIN, id, 2, 3), 1u);
    std::vector<uint32_t> statuses;
    for (const uint16_t handle : {3, 4, 3, 3, 3}) statuses.push_back(Pass(TestPoint, handle)->ReturnStatus);
    const std::vector<uint32_t> expected = {QM_STS_IO_ERROR, QM_STS_SUCCESS, QM_STS_IO_ERROR, QM_STS_SUCCESS,
                                            QM_STS_SUCCESS};
    EXPECT_EQ(statuses, expected);
    EXPECT_EQ(QM_ForceErrorArray[id].ErrorCount, 0u);
}

// Handle 0 is stored as QM_FORCE_ERROR_ANY_DRIVE, so three unrelated handles use up the count of 3
// between them and the fourth pass succeeds.
TEST_F(ForceErrorTest, HandleZeroArmsAnyDrive) {
    const uint32_t id = QM_RegisterForceError("TEST_POINT", TestPoint);
    QM_SetForceError(QM_FORCE_ERROR_PLAIN, id, 3, 0);
    EXPECT_EQ(QM_ForceErrorArray[id].DriveNumber, QM_FORCE_ERROR_ANY_DRIVE);
    for (const uint16_t handle : {7, 0x1234, 0xFFFF}) EXPECT_EQ(Pass(TestPoint, handle)->ReturnStatus, QM_STS_IO_ERROR);
    EXPECT_EQ(Pass(TestPoint, 7)->ReturnStatus, QM_STS_SUCCESS);
}

TEST_F(ForceErrorTest, MediaPointsFailOnlyReadsAndMemoryPointsGiveMemoryErrors) {
    const uint32_t media = QM_RegisterForceErrorBBR("BBR_TEST", TestMediaPoint);
    const uint32_t memory = QM_RegisterForceErrorMEM("MEM_TEST", TestMemoryPoint);
    QM_SetForceError(QM_FORCE_ERROR_BBR, media, 1, 0);
    QM_SetForceError(QM_FORCE_ERROR_MEM, memory, 1, 0);
    // The write goes first, while the media point is still armed. Had it consumed the single
    // count, the read that follows would succeed instead of giving a media error.
    EXPECT_EQ(Pass(TestMediaPoint, 1, QM_IOC_WRITE)->ReturnStatus, QM_STS_SUCCESS);
    EXPECT_EQ(QM_ForceErrorArrayBBR[media].ErrorCount, 1u);  // a write does not use it up
    EXPECT_EQ(Pass(TestMediaPoint, 1, QM_IOC_READ)->ReturnStatus, QM_STS_MEDIA_ERROR);
    EXPECT_EQ(Pass(TestMemoryPoint, 1, QM_IOC_WRITE)->ReturnStatus, QM_STS_MEMORY_ERROR);
    EXPECT_EQ(Pass(TestMemoryPoint, 1, QM_IOC_WRITE)->ReturnStatus, QM_STS_SUCCESS);
}

TEST_F(ForceErrorTest, UnregisteredPointNeverInjects) {
    QM_SetForceError(QM_FORCE_ERROR_PLAIN, 1, 5, 0);  // entry 1 belongs to no routine
    EXPECT_EQ(Pass(TestPoint, 1)->ReturnStatus, QM_STS_SUCCESS);
}

TEST_F(ForceErrorTest, LongNamesAreCutAndFullTablesRefuse) {
    // Names live in the core's constants, like the registered ones.
    static const char longName[] = "QM_AVeryLongNameOfAStepThatGoesOnAndOnFarBeyondWhatTheTableKeepsForIt";
    // sizeof includes the terminator, hence the + 1: the text itself must be longer than the part
    // that is kept, or the test would prove no cut.
    static_assert(sizeof(longName) > QM_FORCE_ERROR_NAME_COPY + 1);
    const uint32_t id = QM_RegisterForceError(longName, TestPoint);
    EXPECT_EQ(std::string(QM_ForceErrorArray[id].RoutineName), std::string(longName, QM_FORCE_ERROR_NAME_COPY));
    while (QM_NextFreeError < QM_FORCE_ERROR_ENTRIES) QM_RegisterForceError("FILL", TestPoint);
    // A full table answers 0, which can't be mistaken for a real entry, and the next-free index
    // stays at the table's size instead of running past it.
    EXPECT_EQ(QM_RegisterForceError("ONE_TOO_MANY", TestPoint), 0u);
    EXPECT_EQ(QM_NextFreeError, QM_FORCE_ERROR_ENTRIES);
    // The number of entries is one past the last valid index, so arming it must be refused.
    EXPECT_EQ(QM_SetForceError(QM_FORCE_ERROR_PLAIN, QM_FORCE_ERROR_ENTRIES, 1, 0), 0u);
}

TEST_F(ForceErrorTest, ManagementFormCarriesGenerationAndNextFreeInEntryZero) {
    QM_ForceErrorInit();
    QM_SetForceError(QM_FORCE_ERROR_PLAIN, 4, 9, 0x21);
    std::vector<QM_CfgForceErrorStruct> out(QM_FORCE_ERROR_ENTRIES);
    QM_GetForceErrorTable(QM_FORCE_ERROR_PLAIN, 0x1122334455ull, out.data());
    EXPECT_EQ(static_cast<uint64_t>(out[0].GenerationNumber), 0x1122334455ull);
    // In entry 0 the count field carries the next-free index instead of a number of failures,
    // which tells the reader how far the table is filled.
    EXPECT_EQ(out[0].ErrorCount, QM_NextFreeError);
    EXPECT_STREQ(out[4].RoutineName, QM_ForceErrorArray[4].RoutineName);
    EXPECT_EQ(out[4].ErrorId, 4u);
    EXPECT_EQ(out[4].ErrorCount, 9u);
    EXPECT_EQ(out[4].DriveNumber, 0x21u);
    // The address is exported as the raw stored value of the routine pointer; the next check rules
    // out that both sides agree merely because they are zero.
    EXPECT_EQ(static_cast<uint64_t>(out[4].Routine_address), QM_ForceErrorArray[4].pRoutine.raw());
    EXPECT_NE(static_cast<uint64_t>(out[4].Routine_address), 0u);
}

}  // namespace
}  // namespace zd::test::engine
