// Wait queues.
#ifndef _LINUX_WAIT_H
#define _LINUX_WAIT_H

#include <linux/list.h>
#include <linux/spinlock.h>

struct task_struct;
typedef struct __wait_queue wait_queue_t;
typedef int (*wait_queue_func_t)(wait_queue_t* wait, unsigned mode, int sync, void* key);
int default_wake_function(wait_queue_t* wait, unsigned mode, int sync, void* key);
int autoremove_wake_function(wait_queue_t* wait, unsigned mode, int sync, void* key);

#define WQ_FLAG_EXCLUSIVE 0x01
struct __wait_queue {
    unsigned int flags;
    struct task_struct* task;
    wait_queue_func_t func;
    // Links this entry into the task_list of the queue head.
    struct list_head task_list;
};
struct __wait_queue_head {
    spinlock_t lock;
    struct list_head task_list;
};
typedef struct __wait_queue_head wait_queue_head_t;

// An empty list head points at itself; with null links waitqueue_active would report waiters on an
// empty queue.
#define __WAIT_QUEUE_HEAD_INITIALIZER(name) {{0, nullptr}, {&(name).task_list, &(name).task_list}}
#define DECLARE_WAIT_QUEUE_HEAD(name) wait_queue_head_t name = __WAIT_QUEUE_HEAD_INITIALIZER(name)
// The links stay null until the entry is added to a queue, so it must not be removed before that.
#define DECLARE_WAITQUEUE(name, tsk) \
    wait_queue_t name = {0, (tsk), default_wake_function, {nullptr, nullptr}}
// Unlike DECLARE_WAITQUEUE this is bound to the current task, and its links point at itself, so
// the entry counts as unqueued from the start. Its wake function takes the entry off the queue on
// a successful wake-up, which is why the wait loops below call prepare_to_wait on every pass.
#define DEFINE_WAIT(name) \
    wait_queue_t name = {0, current, autoremove_wake_function, {&(name).task_list, &(name).task_list}}

static inline void init_waitqueue_head(wait_queue_head_t* q) {
    spin_lock_init(&q->lock);
    INIT_LIST_HEAD(&q->task_list);
}
// Takes no lock, so the answer is only a snapshot and may change right after the call.
static inline int waitqueue_active(wait_queue_head_t* q) { return !list_empty(&q->task_list); }
void add_wait_queue(wait_queue_head_t* q, wait_queue_t* wait);
void add_wait_queue_exclusive(wait_queue_head_t* q, wait_queue_t* wait);
void remove_wait_queue(wait_queue_head_t* q, wait_queue_t* wait);
void prepare_to_wait(wait_queue_head_t* q, wait_queue_t* wait, int state);
void prepare_to_wait_exclusive(wait_queue_head_t* q, wait_queue_t* wait, int state);
void finish_wait(wait_queue_head_t* q, wait_queue_t* wait);
void __wake_up(wait_queue_head_t* q, unsigned int mode, int nr_exclusive, void* key);

// The mode is a mask of the task states to wake: 3 covers both 1 and 2, the states the wait macros
// below sleep in. The next argument limits how many exclusive waiters are woken, with 0 meaning no
// limit; non-exclusive waiters do not count towards it.
#define wake_up(x) __wake_up((x), 3, 1, nullptr)
#define wake_up_nr(x, nr) __wake_up((x), 3, (nr), nullptr)
#define wake_up_all(x) __wake_up((x), 3, 0, nullptr)
// Mode 1 reaches interruptible sleepers only; a task in wait_event sleeps in state 2 and is not
// woken by this.
#define wake_up_interruptible(x) __wake_up((x), 1, 1, nullptr)
#define wake_up_interruptible_all(x) __wake_up((x), 1, 0, nullptr)

void schedule(void);
signed long schedule_timeout(signed long timeout);
int sim_current_signal_pending(void);

// The task is queued and its state set before the condition is tested again, so a wake-up arriving
// between that test and schedule() is not lost. The waker must make the condition true before it
// wakes the queue. The condition is evaluated repeatedly, so it must tolerate that, and the inner
// break leaves only the for loop so that finish_wait still runs.
#define wait_event(wq, condition)                              \
    do {                                                       \
        if (condition) break;                                  \
        DEFINE_WAIT(__wait);                                   \
        for (;;) {                                             \
            prepare_to_wait(&(wq), &__wait, 2);                \
            if (condition) break;                              \
            schedule();                                        \
        }                                                      \
        finish_wait(&(wq), &__wait);                           \
    } while (0)

// Yields 0 once the condition holds, or -ERESTARTSYS when a signal is pending. The condition is
// tested before the signal, so if both are true the result is 0.
#define wait_event_interruptible(wq, condition)                \
    ({                                                         \
        int __ret = 0;                                         \
        if (!(condition)) {                                    \
            DEFINE_WAIT(__wait);                               \
            for (;;) {                                         \
                prepare_to_wait(&(wq), &__wait, 1);            \
                if (condition) break;                          \
                if (!sim_current_signal_pending()) {           \
                    schedule();                                \
                    continue;                                  \
                }                                              \
                __ret = -ERESTARTSYS;                          \
                break;                                         \
            }                                                  \
            finish_wait(&(wq), &__wait);                       \
        }                                                      \
        __ret;                                                 \
    })

// Yields the jiffies left, or 0 when time runs out. Each sleep continues with the remainder: a
// timeout of 100 with an early wake-up after 30 goes back to sleep for 70, not 100. If the
// condition holds at the outset, the full timeout is returned without sleeping.
#define wait_event_timeout(wq, condition, timeout)             \
    ({                                                         \
        long __ret = (timeout);                                \
        if (!(condition)) {                                    \
            DEFINE_WAIT(__wait);                               \
            for (;;) {                                         \
                prepare_to_wait(&(wq), &__wait, 2);            \
                if (condition) break;                          \
                __ret = schedule_timeout(__ret);               \
                if (!__ret) break;                             \
            }                                                  \
            finish_wait(&(wq), &__wait);                       \
        }                                                      \
        __ret;                                                 \
    })

// There are three kinds of result: positive for jiffies left, 0 for a timeout and -ERESTARTSYS for
// a signal. Testing merely for nonzero would therefore take an interrupted wait for success. The
// signal check comes before each sleep, and its error replaces the remaining time.
#define wait_event_interruptible_timeout(wq, condition, timeout) \
    ({                                                           \
        long __ret = (timeout);                                  \
        if (!(condition)) {                                      \
            DEFINE_WAIT(__wait);                                 \
            for (;;) {                                           \
                prepare_to_wait(&(wq), &__wait, 1);              \
                if (condition) break;                            \
                if (!sim_current_signal_pending()) {             \
                    __ret = schedule_timeout(__ret);             \
                    if (!__ret) break;                           \
                    continue;                                    \
                }                                                \
                __ret = -ERESTARTSYS;                            \
                break;                                           \
            }                                                    \
            finish_wait(&(wq), &__wait);                         \
        }                                                        \
        __ret;                                                   \
    })

#endif
