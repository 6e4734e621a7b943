// The callback-ready queue, external calls and the fan-in of children.
#include "runtime_fixture.h"

namespace zd::test::runtime {
namespace {

// Per-test scenario hooks called from the callbacks below.
QM_Ioc* g_scheduleFromCallback;    // scheduled by ScheduleOther
QM_CoreIoc* g_externalBlock;       // handed to the fake platform by StartExternal
std::vector<uint32_t> g_activeSeen;  // QM_CoreActive inside callbacks
// True only while NestedEntry or StartExternal is on the call stack, which lets NoteActive tell a
// nested run from one made by the outer drain.
bool g_insideOuter;
// Gets one entry for each NoteActive run, in step with g_activeSeen; blocks with other callbacks
// leave no entry in either.
std::vector<bool> g_ranInsideOuter;

// Schedules without draining, so the added block can run only if the drain already in progress
// picks it up.
void ScheduleOther(QM_Ioc* block) {
    g_ran.push_back(block);
    QM_ScheduleCallback(g_scheduleFromCallback);
}

void NoteActive(QM_Ioc* block) {
    g_ran.push_back(block);
    g_activeSeen.push_back(QM_CoreActive);
    g_ranInsideOuter.push_back(g_insideOuter);
}

// Schedules another block and enters the core again, the way a nested request entry
// does; the nested entry must leave the work to the outer one.
void NestedEntry(QM_Ioc* block) {
    g_ran.push_back(block);
    g_insideOuter = true;
    QM_ScheduleCallback(g_scheduleFromCallback);
    QM_DrainCallbackQueue();
    g_insideOuter = false;
}

// Hands a block to a platform service that completes synchronously.
void StartExternal(QM_Ioc* block) {
    g_ran.push_back(block);
    g_insideOuter = true;
    // Must come before the completion call: it swaps the block's callback for the core's own entry
    // and keeps the real one aside.
    QM_PrepareForExternalCall(g_externalBlock);
    // A status other than success, so the test can see that the platform's result reaches the
    // continuation unchanged.
    g_externalBlock->ReturnStatus = QM_STS_MEMORY_ERROR;
    g_externalBlock->pCallback(g_externalBlock);  // the platform's completion
    g_insideOuter = false;
}

class ReadyQueueTest : public RuntimeTest {
protected:
    // The hooks are globals of this test program and would otherwise carry blocks and log entries
    // over from the previous test.
    void SetUp() override {
        RuntimeTest::SetUp();
        CarvePool(200);
        g_scheduleFromCallback = nullptr;
        g_externalBlock = nullptr;
        g_activeSeen.clear();
        g_ranInsideOuter.clear();
        g_insideOuter = false;
    }
};

// a schedules d while b and c are still queued, so d has to go to the tail: the order is a, b, c,
// d and not a, d, b, c.
TEST_F(ReadyQueueTest, RunsBlocksInFifoOrderAndLaterOnesAfterEveryQueuedOne) {
    QM_CoreIoc* a = Block();
    QM_CoreIoc* b = Block();
    QM_CoreIoc* c = Block();
    QM_CoreIoc* d = Block();
    a->pCallback = ScheduleOther;
    g_scheduleFromCallback = d;
    QM_ScheduleCallback(a);
    QM_ScheduleCallback(b);
    QM_ScheduleCallback(c);
    Drain();
    EXPECT_EQ(g_ran, (std::vector<QM_Ioc*>{a, b, c, d}));
    EXPECT_EQ(pCallbackReadyQueueHead, nullptr);
    // The active mark has to drop back to 0 after the drain, or the next entry would take itself
    // for a nested one and only queue its work.
    EXPECT_EQ(QM_CoreActive, 0u);
}

// The queue is empty while its only callback runs, so the drain has to look at the head again
// after each callback instead of stopping at what was queued when it began.
TEST_F(ReadyQueueTest, BlockScheduledByTheOnlyCallbackRunsBeforeTheEntryReturns) {
    QM_CoreIoc* a = Block();
    QM_CoreIoc* d = Block();
    a->pCallback = ScheduleOther;
    d->pCallback = NoteActive;
    g_scheduleFromCallback = d;
    QM_ScheduleCallback(a);
    Drain();
    EXPECT_EQ(g_ran, (std::vector<QM_Ioc*>{a, d}));
    // A single entry of 1 shows that d ran once, while the core was marked active.
    EXPECT_EQ(g_activeSeen, std::vector<uint32_t>{1});
}

TEST_F(ReadyQueueTest, SameBlockCanBeScheduledAgainByItsOwnCallback) {
    QM_CoreIoc* a = Block();
    QM_CoreIoc* b = Block();
    a->pCallback = ScheduleOther;
    g_scheduleFromCallback = b;
    b->pCallback = Record;
    QM_ScheduleCallback(a);
    Drain();
    // b ran once; the queue emptied after it even though b had been the stale tail.
    QM_ScheduleCallback(b);
    Drain();
    EXPECT_EQ(g_ran, (std::vector<QM_Ioc*>{a, b, b}));
}

// The nested drain finds the core active and returns at once. Had it run the queue, both later
// blocks would have been logged with g_insideOuter set, and their callbacks would have run on top
// of the unfinished outer one.
TEST_F(ReadyQueueTest, NestedEntryOnlyQueues) {
    QM_CoreIoc* outer = Block();
    QM_CoreIoc* queued = Block();
    QM_CoreIoc* nested = Block();
    outer->pCallback = NestedEntry;
    queued->pCallback = NoteActive;
    nested->pCallback = NoteActive;
    g_scheduleFromCallback = nested;
    QM_ScheduleCallback(outer);
    QM_ScheduleCallback(queued);
    Drain();
    EXPECT_EQ(g_ran, (std::vector<QM_Ioc*>{outer, queued, nested}));
    // Two entries for three blocks, because the outer block's callback does not log here.
    EXPECT_EQ(g_ranInsideOuter, (std::vector<bool>{false, false}));
    EXPECT_EQ(g_activeSeen, (std::vector<uint32_t>{1, 1}));
}

// The completion arrives while outer is still running, so it may only queue the external block. It
// lands behind the block that was already waiting, which gives outer, queued, external.
TEST_F(ReadyQueueTest, SynchronousPlatformCompletionRunsAfterTheCurrentCallback) {
    QM_CoreIoc* outer = Block();
    QM_CoreIoc* queued = Block();
    g_externalBlock = Block();
    g_externalBlock->pCallback = NoteActive;
    outer->pCallback = StartExternal;
    queued->pCallback = NoteActive;
    QM_ScheduleCallback(outer);
    QM_ScheduleCallback(queued);
    Drain();
    EXPECT_EQ(g_ran, (std::vector<QM_Ioc*>{outer, queued, g_externalBlock}));
    EXPECT_EQ(g_ranInsideOuter, (std::vector<bool>{false, false}));
    // The real continuation is back in place, with the platform's status.
    EXPECT_TRUE(g_externalBlock->pCallback == NoteActive);
    EXPECT_EQ(g_externalBlock->ReturnStatus, static_cast<uint32_t>(QM_STS_MEMORY_ERROR));
}

// With no drain in progress, the completion itself has to enter the core and run the block; no
// Drain call follows, so a block that was merely queued would be missing from g_ran.
TEST_F(ReadyQueueTest, CompletionFromOutsideTheCoreRunsAtOnce) {
    QM_CoreIoc* b = Block();
    QM_PrepareForExternalCall(b);
    EXPECT_TRUE(b->pCallback == QM_DoCallback);
    // The real callback is parked here while the platform has the block.
    EXPECT_TRUE(b->pExternalCallback == Record);
    b->pCallback(b);  // e.g. a memory operation finishing in its own message
    EXPECT_EQ(g_ran, std::vector<QM_Ioc*>{b});
    EXPECT_EQ(pCallbackReadyQueueHead, nullptr);
}

// ---- fan-in ----------------------------------------------------------------------------

struct FanInCase {
    std::vector<uint32_t> childStatus;  // in completion order
    uint32_t expectedParentStatus;
};

// Builds on ReadyQueueTest for its carved pool: the largest case needs 18 blocks, a parent and 17
// children.
class FanInTest : public ReadyQueueTest, public ::testing::WithParamInterface<FanInCase> {};

// The children complete one by one in the listed order through direct calls, outside any drain.
// The parent must stay idle until the last of them and take the first status that is not success.
TEST_P(FanInTest, ParentContinuesOnceAfterTheLastChildFirstErrorWins) {
    const FanInCase& c = GetParam();
    QM_CoreIoc* parent = Block();
    // The count has to be set before the first completion, because the parent continues when its
    // done count reaches it.
    parent->ChildCount = static_cast<uint16_t>(c.childStatus.size());
    parent->ChildDoneCount = 0;
    std::vector<QM_CoreIoc*> children;
    for (uint32_t status : c.childStatus) {
        QM_CoreIoc* child = Block();
        child->pParentIoc = parent;
        child->pCallback = QM_ChildCompletedIoCallback;
        child->ReturnStatus = status;
        children.push_back(child);
    }
    for (size_t i = 0; i < children.size(); i++) {
        // Checked before each completion, so a parent that continues too early is reported with
        // the number of children done by then.
        EXPECT_TRUE(g_ran.empty()) << "parent continued after " << i << " children";
        children[i]->pCallback(children[i]);
    }
    EXPECT_EQ(g_ran, std::vector<QM_Ioc*>{parent});
    EXPECT_EQ(parent->ChildDoneCount, children.size());
    EXPECT_EQ(parent->ReturnStatus, c.expectedParentStatus);
}

// Status 1 counts as success. In {1, 25, 37} the first error is 25 and the later 37 is dropped; in
// {37, 25, 1, 1} it is 37, and the successes after it do not reset it. The last case puts the only
// error on the 17th child, the one that also continues the parent.
INSTANTIATE_TEST_SUITE_P(
    Statuses, FanInTest,
    ::testing::Values(FanInCase{{1}, 1}, FanInCase{{1, 1, 1}, 1}, FanInCase{{25}, 25},
                      FanInCase{{1, 25, 37}, 25}, FanInCase{{37, 25, 1, 1}, 37},
                      FanInCase{std::vector<uint32_t>(17, 1), 1},
                      FanInCase{{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 57}, 57}));

// Here the children complete inside a drain, so the last one adds the parent to the queue being
// emptied. The same single drain must run it, exactly once.
TEST_F(ReadyQueueTest, ChildrenCompletingThroughTheQueueContinueTheParentOnce) {
    QM_CoreIoc* parent = Block();
    constexpr int kChildren = 5;
    parent->ChildCount = kChildren;
    for (int i = 0; i < kChildren; i++) {
        QM_CoreIoc* child = Block();
        child->pParentIoc = parent;
        child->pCallback = QM_ChildCompletedIoCallback;
        QM_ScheduleCallback(child);
    }
    Drain();
    EXPECT_EQ(g_ran, std::vector<QM_Ioc*>{parent});
    EXPECT_EQ(parent->ReturnStatus, static_cast<uint32_t>(QM_STS_SUCCESS));
}

// An error already on the parent ranks as the first one, so the child's own error does not replace
// it. The parent still continues, as its only child is done.
TEST_F(ReadyQueueTest, ParentThatAlreadyFailedKeepsItsStatus) {
    QM_CoreIoc* parent = Block();
    parent->ReturnStatus = QM_STS_DEVICE_OFFLINE;
    parent->ChildCount = 1;
    QM_CoreIoc* child = Block();
    child->pParentIoc = parent;
    child->ReturnStatus = QM_STS_IO_ERROR;
    QM_ChildCompletedIoCallback(child);
    EXPECT_EQ(parent->ReturnStatus, static_cast<uint32_t>(QM_STS_DEVICE_OFFLINE));
    EXPECT_EQ(g_ran, std::vector<QM_Ioc*>{parent});
}

}  // namespace
}  // namespace zd::test::runtime
