/*
 * Lets a task sleep until another context reports an event with complete(). The done count records
 * completions, so one that arrives before the wait is not lost.
 */
#ifndef _LINUX_COMPLETION_H
#define _LINUX_COMPLETION_H

#include <linux/wait.h>

struct completion {
    unsigned int done;
    wait_queue_head_t wait;
};
#define COMPLETION_INITIALIZER(work) {0, __WAIT_QUEUE_HEAD_INITIALIZER((work).wait)}
#define DECLARE_COMPLETION(work) struct completion work = COMPLETION_INITIALIZER(work)
static inline void init_completion(struct completion* x) {
    x->done = 0;
    init_waitqueue_head(&x->wait);
}
/* Resets only the count for reuse and leaves the wait queue alone; takes the object, not a
   pointer. */
#define INIT_COMPLETION(x) ((x).done = 0)
void wait_for_completion(struct completion* x);
int wait_for_completion_interruptible(struct completion* x);
unsigned long wait_for_completion_timeout(struct completion* x, unsigned long timeout);
void complete(struct completion* x);
void complete_all(struct completion* x);
[[noreturn]] void complete_and_exit(struct completion* x, long code);

#endif
