// Kernel threads that can be stopped.
#ifndef _LINUX_KTHREAD_H
#define _LINUX_KTHREAD_H
#include <linux/err.h>
#include <linux/sched.h>
struct task_struct* kthread_create(int (*threadfn)(void* data), void* data, const char* namefmt, ...)
    __attribute__((format(printf, 3, 4)));
// The thread does not run until wake_up_process starts it. An error pointer is not woken but
// returned as it is, so callers test the result with IS_ERR, not against null.
#define kthread_run(threadfn, data, namefmt, ...)                              \
    ({                                                                         \
        struct task_struct* __k = kthread_create(threadfn, data, namefmt, ##__VA_ARGS__); \
        if (!IS_ERR(__k)) wake_up_process(__k);                                \
        __k;                                                                   \
    })
void kthread_bind(struct task_struct* k, unsigned int cpu);
int kthread_stop(struct task_struct* k);
// The thread function polls this and returns once it is nonzero.
int kthread_should_stop(void);
#endif
