// Spin locks and reader/writer locks.  One CPU runs kernel code at a time, so a lock that is
// already held when taken again can never be released: that is reported as a bug.
#ifndef _LINUX_SPINLOCK_H
#define _LINUX_SPINLOCK_H

#include <linux/kernel.h>
#include <linux/preempt.h>
#include <asm/system.h>

typedef struct {
    volatile unsigned int locked;
    const char* owner;  // function that holds it (diagnostics)
} spinlock_t;

typedef struct {
    // 0 is the unlocked value, as the initialisers below set it.
    int readers;  // -1 = held for writing
} rwlock_t;

#define SPIN_LOCK_UNLOCKED spinlock_t{0, nullptr}
#define RW_LOCK_UNLOCKED rwlock_t{0}
#define DEFINE_SPINLOCK(x) spinlock_t x = {0, nullptr}
#define DEFINE_RWLOCK(x) rwlock_t x = {0}
// Resets the lock without looking at its state, so it belongs before first use and must not be
// applied to a lock that is held.
#define spin_lock_init(l) do { (l)->locked = 0; (l)->owner = nullptr; } while (0)
#define rwlock_init(l) do { (l)->readers = 0; } while (0)

void sim_spin_lock(spinlock_t* l, const char* who);
void sim_spin_unlock(spinlock_t* l);
int sim_spin_trylock(spinlock_t* l, const char* who);
void local_bh_disable(void);
void local_bh_enable(void);

// __func__ expands in the calling function, so the name passed on is that of the code taking the
// lock.
#define spin_lock(l) sim_spin_lock(l, __func__)
#define spin_unlock(l) sim_spin_unlock(l)
#define spin_trylock(l) sim_spin_trylock(l, __func__)
#define spin_is_locked(l) ((l)->locked != 0)
// Spinning here could never end, because no other CPU exists to release the lock; a held lock is
// therefore a bug at once.
#define spin_unlock_wait(l) do { BUG_ON(spin_is_locked(l)); } while (0)
// Interrupts go off before the lock is taken and come back only after it is released. In the other
// order an interrupt handler wanting the same lock could run while it is held. The macro assigns
// to flags, so it must be a variable of the caller, kept unchanged until the matching restore.
#define spin_lock_irqsave(l, flags) do { local_irq_save(flags); spin_lock(l); } while (0)
#define spin_unlock_irqrestore(l, flags) do { spin_unlock(l); local_irq_restore(flags); } while (0)
// Nothing is saved here: the matching unlock enables interrupts even if they were off beforehand.
// Code that may be entered with interrupts off needs the irqsave form.
#define spin_lock_irq(l) do { local_irq_disable(); spin_lock(l); } while (0)
#define spin_unlock_irq(l) do { spin_unlock(l); local_irq_enable(); } while (0)
// The same nesting, but against bottom halves such as timer functions; hardware interrupts stay as
// they were.
#define spin_lock_bh(l) do { local_bh_disable(); spin_lock(l); } while (0)
#define spin_unlock_bh(l) do { spin_unlock(l); local_bh_enable(); } while (0)

void sim_read_lock(rwlock_t* l);
void sim_read_unlock(rwlock_t* l);
void sim_write_lock(rwlock_t* l);
void sim_write_unlock(rwlock_t* l);
#define read_lock(l) sim_read_lock(l)
#define read_unlock(l) sim_read_unlock(l)
#define write_lock(l) sim_write_lock(l)
#define write_unlock(l) sim_write_unlock(l)
// The reader and writer variants below nest just as the spin lock ones do: mask first, lock
// second, and undo both in reverse.
#define read_lock_irqsave(l, flags) do { local_irq_save(flags); read_lock(l); } while (0)
#define read_unlock_irqrestore(l, flags) do { read_unlock(l); local_irq_restore(flags); } while (0)
#define write_lock_irqsave(l, flags) do { local_irq_save(flags); write_lock(l); } while (0)
#define write_unlock_irqrestore(l, flags) do { write_unlock(l); local_irq_restore(flags); } while (0)
#define read_lock_irq(l) do { local_irq_disable(); read_lock(l); } while (0)
#define read_unlock_irq(l) do { read_unlock(l); local_irq_enable(); } while (0)
#define write_lock_irq(l) do { local_irq_disable(); write_lock(l); } while (0)
#define write_unlock_irq(l) do { write_unlock(l); local_irq_enable(); } while (0)
#define read_lock_bh(l) do { local_bh_disable(); read_lock(l); } while (0)
#define read_unlock_bh(l) do { read_unlock(l); local_bh_enable(); } while (0)
#define write_lock_bh(l) do { local_bh_disable(); write_lock(l); } while (0)
#define write_unlock_bh(l) do { write_unlock(l); local_bh_enable(); } while (0)

#endif
