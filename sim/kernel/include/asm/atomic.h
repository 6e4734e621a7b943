// Atomic counters.  One CPU runs kernel code at a time, so plain operations suffice.
#ifndef _ASM_ATOMIC_H
#define _ASM_ATOMIC_H

// Wraps an int in a struct, so a plain int cannot be passed by mistake, and changes it with
// ordinary arithmetic that takes no lock.
typedef struct {
    int counter;
} atomic_t;

#define ATOMIC_INIT(i) { (i) }
#define atomic_read(v) ((v)->counter)
#define atomic_set(v, i) (((v)->counter) = (i))
static inline void atomic_add(int i, atomic_t* v) { v->counter += i; }
static inline void atomic_sub(int i, atomic_t* v) { v->counter -= i; }
static inline void atomic_inc(atomic_t* v) { v->counter++; }
static inline void atomic_dec(atomic_t* v) { v->counter--; }
// The test is on the new value: a count of 1 returns true, a count of 2 returns false.
static inline int atomic_dec_and_test(atomic_t* v) { return --v->counter == 0; }
static inline int atomic_inc_and_test(atomic_t* v) { return ++v->counter == 0; }
static inline int atomic_sub_and_test(int i, atomic_t* v) { return (v->counter -= i) == 0; }
// Returns the value after the addition, not the one before.
static inline int atomic_add_return(int i, atomic_t* v) { return v->counter += i; }
static inline int atomic_sub_return(int i, atomic_t* v) { return v->counter -= i; }
#define atomic_inc_return(v) atomic_add_return(1, v)
#define atomic_dec_return(v) atomic_sub_return(1, v)

#endif
