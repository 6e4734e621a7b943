// Counting semaphores.  An up() with nobody waiting is kept for the next down().
#ifndef _ASM_SEMAPHORE_H
#define _ASM_SEMAPHORE_H

#include <linux/wait.h>
#include <asm/atomic.h>

struct semaphore {
    atomic_t count;
    int sleepers;
    wait_queue_head_t wait;
};

#define __SEMAPHORE_INITIALIZER(name, n) {ATOMIC_INIT(n), 0, __WAIT_QUEUE_HEAD_INITIALIZER((name).wait)}
// A count of 1 lets the first down() through at once; the LOCKED form starts at 0, so down() waits
// for an up().
#define DECLARE_MUTEX(name) struct semaphore name = __SEMAPHORE_INITIALIZER(name, 1)
#define DECLARE_MUTEX_LOCKED(name) struct semaphore name = __SEMAPHORE_INITIALIZER(name, 0)

// Overwrites the count and the wait queue unconditionally, so it must not run while a task sleeps
// on the semaphore.
static inline void sema_init(struct semaphore* sem, int val) {
    atomic_set(&sem->count, val);
    sem->sleepers = 0;
    init_waitqueue_head(&sem->wait);
}
static inline void init_MUTEX(struct semaphore* sem) { sema_init(sem, 1); }
static inline void init_MUTEX_LOCKED(struct semaphore* sem) { sema_init(sem, 0); }

void down(struct semaphore* sem);
int down_interruptible(struct semaphore* sem);
// As in Linux, 0 means the semaphore was taken.
int down_trylock(struct semaphore* sem);
void up(struct semaphore* sem);

#endif
