// Tasks (process contexts) and the scheduler.
#ifndef _LINUX_SCHED_H
#define _LINUX_SCHED_H

#include <linux/kernel.h>
#include <linux/list.h>
#include <linux/spinlock.h>
#include <linux/signal.h>
#include <linux/cpumask.h>
#include <linux/jiffies.h>
#include <linux/timer.h>
#include <linux/wait.h>
#include <asm/atomic.h>
#include <asm/semaphore.h>

// The sleeping states are separate bits, so a wake-up can name several at once: TASK_INTERRUPTIBLE
// | TASK_UNINTERRUPTIBLE is 3.
#define TASK_RUNNING 0
#define TASK_INTERRUPTIBLE 1
#define TASK_UNINTERRUPTIBLE 2
#define TASK_STOPPED 4
#define EXIT_ZOMBIE 16
#define EXIT_DEAD 32

#define PF_KTHREAD 0x00000040
#define PF_EXITING 0x00000004
#define PF_NOFREEZE 0x00008000

#ifndef CLONE_VM
// The host's C library headers may already define the clone flags, so each one is defined only if
// it is absent.
#define CLONE_VM 0x00000100
#endif
#ifndef CLONE_FS
#define CLONE_FS 0x00000200
#endif
#ifndef CLONE_FILES
#define CLONE_FILES 0x00000400
#endif
#ifndef CLONE_SIGHAND
#define CLONE_SIGHAND 0x00000800
#endif
#define CLONE_KERNEL (CLONE_FS | CLONE_FILES | CLONE_SIGHAND)

#define MAX_SCHEDULE_TIMEOUT LONG_MAX
#define TASK_COMM_LEN 16

struct sighand_struct {
    atomic_t count;
    spinlock_t siglock;
};
struct sigpending {
    struct list_head list;
    sigset_t signal;
};
struct mm_struct;

struct task_struct {
    volatile long state;
    unsigned long flags;
    int prio, static_prio;
    pid_t pid;
    pid_t tgid;
    char comm[TASK_COMM_LEN];
    struct mm_struct* mm;
    struct sighand_struct* sighand;
    sigset_t blocked;
    struct sigpending pending;
    cpumask_t cpus_allowed;
    int exit_code;
    uid_t uid, euid;
    atomic_t usage;
    void* sim_context;
    void* sim_kthread;  // stop state of a kthread_create thread
    struct sighand_struct sim_sighand;
};

struct task_struct* get_current(void);
// Expands to a call, so it yields whichever task is running at each use; code that needs one task
// throughout should keep the pointer in a local.
#define current get_current()

// A waiter sets its state before it tests its condition and calls schedule. In the opposite order,
// a wake-up arriving between the test and the store would be overwritten and lost. Both forms here
// are the same plain store.
#define set_current_state(s) do { current->state = (s); } while (0)
#define __set_current_state(s) do { current->state = (s); } while (0)
#define set_task_state(t, s) do { (t)->state = (s); } while (0)

void schedule(void);
// Set a sleeping state first, or the call does not sleep for the timeout. It returns the ticks
// left, 0 when the time ran out; the two variants below set the state themselves.
signed long schedule_timeout(signed long timeout);
signed long schedule_timeout_interruptible(signed long timeout);
signed long schedule_timeout_uninterruptible(signed long timeout);
int wake_up_process(struct task_struct* p);
void yield(void);
int cond_resched(void);
// Constant 0, so a loop that gives way only when this is nonzero never does so here.
static inline int need_resched(void) { return 0; }
int signal_pending(struct task_struct* p);

// Returns the new thread's pid, or a negative error.
int kernel_thread(int (*fn)(void*), void* arg, unsigned long flags);
void daemonize(const char* name, ...) __attribute__((format(printf, 1, 2)));
void set_user_nice(struct task_struct* p, long nice);
int task_nice(const struct task_struct* p);
int set_cpus_allowed(struct task_struct* p, cpumask_t new_mask);
struct task_struct* find_task_by_pid(pid_t pid);
// Each reference taken here must be given back with put_task_struct, and the pointer must not be
// used after that.
void get_task_struct(struct task_struct* t);
void put_task_struct(struct task_struct* t);
[[noreturn]] void do_exit(long code);
// Grants every capability, so the refusal branch of a permission check is not reached here.
static inline int capable(int) { return 1; }
#define CAP_SYS_ADMIN 21
#define CAP_SYS_RAWIO 17

#endif
