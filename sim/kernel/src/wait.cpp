// Wait queues, semaphores, completions and signals of process contexts.
#include <cstring>

#include "state.h"

#include <linux/completion.h>
#include <linux/sched.h>
#include <linux/signal.h>
#include <linux/wait.h>
#include <asm/semaphore.h>

using namespace sim::detail;

namespace {
// Flag of a semaphore waiter whose down() has been granted by up().
constexpr unsigned kGranted = 0x100;

bool SignalPendingFor(const task_struct* t) {
    for (int s = 1; s < NSIG; ++s)
        if (sigismember(&t->pending.signal, s) && !sigismember(&t->blocked, s)) return true;
    return false;
}
}  // namespace

// ---- wait queues -----------------------------------------------------------------------------------

int default_wake_function(wait_queue_t* wait, unsigned mode, int, void*) {
    task_struct* t = wait->task;
    if (!(t->state & static_cast<long>(mode))) return 0;
    return wake_up_process(t);
}

int autoremove_wake_function(wait_queue_t* wait, unsigned mode, int sync, void* key) {
    int r = default_wake_function(wait, mode, sync, key);
    // Unlinks only after a successful wake, so a task that was not woken stays queued.
    // list_del_init leaves the entry pointing at itself, which the list_empty checks in
    // prepare_to_wait and finish_wait rely on.
    if (r) list_del_init(&wait->task_list);
    return r;
}

void add_wait_queue(wait_queue_head_t* q, wait_queue_t* wait) {
    wait->flags &= ~WQ_FLAG_EXCLUSIVE;
    // Non-exclusive entries go to the front and exclusive ones to the tail, so __wake_up reaches
    // these before its exclusive count can end the walk.
    list_add(&wait->task_list, &q->task_list);
}

void add_wait_queue_exclusive(wait_queue_head_t* q, wait_queue_t* wait) {
    wait->flags |= WQ_FLAG_EXCLUSIVE;
    list_add_tail(&wait->task_list, &q->task_list);
}

void remove_wait_queue(wait_queue_head_t*, wait_queue_t* wait) { list_del(&wait->task_list); }

// May be called on every turn of a wait loop, since the entry is queued only while it is unlinked.
// The caller must test its condition between this call and schedule(), because an earlier wake
// would not be noticed.
void prepare_to_wait(wait_queue_head_t* q, wait_queue_t* wait, int state) {
    wait->flags &= ~WQ_FLAG_EXCLUSIVE;
    if (list_empty(&wait->task_list)) list_add(&wait->task_list, &q->task_list);
    set_current_state(state);
}

void prepare_to_wait_exclusive(wait_queue_head_t* q, wait_queue_t* wait, int state) {
    wait->flags |= WQ_FLAG_EXCLUSIVE;
    if (list_empty(&wait->task_list)) list_add_tail(&wait->task_list, &q->task_list);
    set_current_state(state);
}

void finish_wait(wait_queue_head_t*, wait_queue_t* wait) {
    set_current_state(TASK_RUNNING);
    if (!list_empty(&wait->task_list)) list_del_init(&wait->task_list);
}

// Only successful wakes of exclusive entries count down nr_exclusive. With 1 the walk stops after
// the first such wake; with 0, as complete_all passes, the first decrement gives -1, which is
// nonzero, so the walk goes on.
void __wake_up(wait_queue_head_t* q, unsigned int mode, int nr_exclusive, void* key) {
    struct list_head *pos, *next;
    list_for_each_safe(pos, next, &q->task_list) {
        wait_queue_t* w = list_entry(pos, wait_queue_t, task_list);
        // Read before func runs, since the wake may let the waiter take its entry away.
        unsigned flags = w->flags;
        if (w->func(w, mode, 0, key) && (flags & WQ_FLAG_EXCLUSIVE) && !--nr_exclusive) break;
    }
}

int sim_current_signal_pending(void) { return signal_pending(current); }

// ---- semaphores -------------------------------------------------------------------------------------

namespace {
int SemWaiterWake(wait_queue_t* wait, unsigned, int, void*) { return wake_up_process(wait->task); }

// Returns 0 once the semaphore is held, or -EINTR when a signal ends an interruptible wait. A
// waiter that slept gets the semaphore through kGranted and does not touch count.
int DownCommon(struct semaphore* sem, long state) {
    if (atomic_read(&sem->count) > 0) {
        atomic_dec(&sem->count);
        return 0;
    }
    CheckMaySleep("down");
    // The entry lives in this stack frame, so it must be off the list before the return: up()
    // unlinks it on a grant, and the signal path unlinks it itself.
    wait_queue_t w = {0, current, SemWaiterWake, {nullptr, nullptr}};
    list_add_tail(&w.task_list, &sem->wait.task_list);
    sem->sleepers++;
    for (;;) {
        // Tested before signals: after a grant, up() has already unlinked the entry and lowered
        // sleepers, so the signal path would do both twice and lose the semaphore.
        if (w.flags & kGranted) break;
        if (state == TASK_INTERRUPTIBLE && signal_pending(current)) {
            list_del(&w.task_list);
            sem->sleepers--;
            current->state = TASK_RUNNING;
            return -EINTR;
        }
        current->state = state;
        schedule();
    }
    current->state = TASK_RUNNING;
    return 0;
}
}  // namespace

void down(struct semaphore* sem) { DownCommon(sem, TASK_UNINTERRUPTIBLE); }
int down_interruptible(struct semaphore* sem) { return DownCommon(sem, TASK_INTERRUPTIBLE); }

int down_trylock(struct semaphore* sem) {
    if (atomic_read(&sem->count) > 0) {
        atomic_dec(&sem->count);
        return 0;
    }
    return 1;
}

// With a waiter queued, the semaphore passes straight to the oldest one and count stays as it is.
// With count 0 and one sleeper, count is still 0 afterwards, so a down_trylock() before the
// sleeper runs fails instead of overtaking it.
void up(struct semaphore* sem) {
    if (!list_empty(&sem->wait.task_list)) {
        wait_queue_t* w = list_entry(sem->wait.task_list.next, wait_queue_t, task_list);
        list_del(&w->task_list);
        sem->sleepers--;
        w->flags |= kGranted;
        wake_up_process(w->task);
        return;
    }
    atomic_inc(&sem->count);
}

// ---- completions -----------------------------------------------------------------------------------

void complete(struct completion* x) {
    // Counted before the wake, so a completion that comes before its waiter is kept and that
    // waiter does not sleep.
    x->done++;
    __wake_up(&x->wait, TASK_UNINTERRUPTIBLE | TASK_INTERRUPTIBLE, 1, nullptr);
}

void complete_all(struct completion* x) {
    x->done += UINT_MAX / 2;
    __wake_up(&x->wait, TASK_UNINTERRUPTIBLE | TASK_INTERRUPTIBLE, 0, nullptr);
}

namespace {
long WaitForCommon(struct completion* x, long timeout, long state) {
    if (!x->done) {
        DECLARE_WAITQUEUE(wait, current);
        wait.flags |= WQ_FLAG_EXCLUSIVE;
        list_add_tail(&wait.task_list, &x->wait.task_list);
        do {
            if (state == TASK_INTERRUPTIBLE && signal_pending(current)) {
                list_del(&wait.task_list);
                current->state = TASK_RUNNING;
                return -ERESTARTSYS;
            }
            current->state = state;
            timeout = schedule_timeout(timeout);
            if (!timeout) {
                list_del(&wait.task_list);
                current->state = TASK_RUNNING;
                return 0;
            }
        } while (!x->done);
        list_del(&wait.task_list);
    }
    x->done--;
    current->state = TASK_RUNNING;
    // If done was already set and timeout came in as 0, this returns 1, because callers read 0 as
    // a timeout.
    return timeout ? timeout : 1;
}
}  // namespace

void wait_for_completion(struct completion* x) { WaitForCommon(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE); }
int wait_for_completion_interruptible(struct completion* x) {
    long r = WaitForCommon(x, MAX_SCHEDULE_TIMEOUT, TASK_INTERRUPTIBLE);
    return r < 0 ? static_cast<int>(r) : 0;
}
unsigned long wait_for_completion_timeout(struct completion* x, unsigned long timeout) {
    return static_cast<unsigned long>(WaitForCommon(x, static_cast<long>(timeout), TASK_UNINTERRUPTIBLE));
}
void complete_and_exit(struct completion* x, long code) {
    if (x) complete(x);
    do_exit(code);
}

// ---- signals -----------------------------------------------------------------------------------------

int signal_pending(struct task_struct* p) { return p && SignalPendingFor(p) ? 1 : 0; }

// The mask describes signals 1 to 32 only. Higher signals end up clear here and set in
// siginitsetinv.
void siginitset(sigset_t* set, unsigned long mask) {
    sigemptyset(set);
    for (int s = 1; s <= 32; ++s)
        if (mask & sigmask(s)) sigaddset(set, s);
}

void siginitsetinv(sigset_t* set, unsigned long mask) {
    sigfillset(set);
    for (int s = 1; s <= 32; ++s)
        if (mask & sigmask(s)) sigdelset(set, s);
}

int sigprocmask(int how, sigset_t* set, sigset_t* oldset) {
    task_struct* t = current;
    if (oldset) *oldset = t->blocked;
    if (!set) return 0;
    for (int s = 1; s < NSIG; ++s) {
        bool in = sigismember(set, s);
        switch (how) {
        case SIG_BLOCK:
            if (in) sigaddset(&t->blocked, s);
            break;
        case SIG_UNBLOCK:
            if (in) sigdelset(&t->blocked, s);
            break;
        case SIG_SETMASK:
            if (in) sigaddset(&t->blocked, s);
            else sigdelset(&t->blocked, s);
            break;
        default:
            // Reached on the first pass, so an unknown how leaves the blocked set unchanged,
            // although oldset has been filled by then.
            return -EINVAL;
        }
    }
    return 0;
}

// Nothing to recompute, because signal_pending works from the pending and blocked sets on each
// call.
void recalc_sigpending(void) {}

void flush_signals(struct task_struct* t) { sigemptyset(&t->pending.signal); }

int send_sig(int sig, struct task_struct* p, int) {
    if (!p || sig <= 0 || sig >= NSIG) return -EINVAL;
    sigaddset(&p->pending.signal, sig);
    // A blocked signal stays pending without a wake, and a task in TASK_UNINTERRUPTIBLE is not
    // woken by it either.
    if (!sigismember(&p->blocked, sig) && p->state == TASK_INTERRUPTIBLE) wake_up_process(p);
    return 0;
}

void force_sig(int sig, struct task_struct* p) {
    // Unblocked first, so that send_sig sees a deliverable signal and wakes an interruptible
    // sleeper.
    sigdelset(&p->blocked, sig);
    send_sig(sig, p, 1);
}

int kill_proc(pid_t pid, int sig, int priv) {
    task_struct* t = find_task_by_pid(pid);
    if (!t) return -ESRCH;
    return send_sig(sig, t, priv);
}

void allow_signal(int sig) { sigdelset(&current->blocked, sig); }
void disallow_signal(int sig) {
    sigaddset(&current->blocked, sig);
    sigdelset(&current->pending.signal, sig);
}

// Takes the lowest-numbered pending signal outside mask; the mask passed in decides, not
// tsk->blocked. Returns 0 when there is none.
int dequeue_signal_lock(struct task_struct* tsk, sigset_t* mask, void*) {
    for (int s = 1; s < NSIG; ++s)
        if (sigismember(&tsk->pending.signal, s) && !sigismember(mask, s)) {
            sigdelset(&tsk->pending.signal, s);
            return s;
        }
    return 0;
}
