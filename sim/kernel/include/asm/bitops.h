// Bit operations on unsigned long words.
#ifndef _ASM_BITOPS_H
#define _ASM_BITOPS_H

// Treats an array of unsigned longs as one run of bits, splitting a bit number into a word index
// and a position inside that word. Updates are plain reads followed by writes, and the searches go
// upwards through test_bit.
#define BITS_PER_LONG (8 * (int)sizeof(long))

// With 64-bit longs, bit 70 is bit 6 of word 1.
static inline void set_bit(int nr, volatile unsigned long* addr) {
    addr[nr / BITS_PER_LONG] = addr[nr / BITS_PER_LONG] | (1UL << (nr % BITS_PER_LONG));
}
static inline void clear_bit(int nr, volatile unsigned long* addr) {
    addr[nr / BITS_PER_LONG] = addr[nr / BITS_PER_LONG] & ~(1UL << (nr % BITS_PER_LONG));
}
static inline void change_bit(int nr, volatile unsigned long* addr) {
    addr[nr / BITS_PER_LONG] = addr[nr / BITS_PER_LONG] ^ (1UL << (nr % BITS_PER_LONG));
}
static inline int test_bit(int nr, const volatile unsigned long* addr) {
    return (addr[nr / BITS_PER_LONG] >> (nr % BITS_PER_LONG)) & 1;
}
// The old value is read before the update and returned as 0 or 1.
static inline int test_and_set_bit(int nr, volatile unsigned long* addr) {
    int old = test_bit(nr, addr);
    set_bit(nr, addr);
    return old;
}
static inline int test_and_clear_bit(int nr, volatile unsigned long* addr) {
    int old = test_bit(nr, addr);
    clear_bit(nr, addr);
    return old;
}
static inline int test_and_change_bit(int nr, volatile unsigned long* addr) {
    int old = test_bit(nr, addr);
    change_bit(nr, addr);
    return old;
}
#define __set_bit set_bit
#define __clear_bit clear_bit
#define __test_and_set_bit test_and_set_bit
#define __test_and_clear_bit test_and_clear_bit
// The word must have a zero bit, since the builtin is undefined for 0; 0x7 gives 3.
static inline unsigned long ffz(unsigned long w) { return __builtin_ctzl(~w); }
// The word must not be 0, for the same reason.
static inline unsigned long __ffs(unsigned long w) { return __builtin_ctzl(w); }
// Counts from one: 1 gives 1, 0x80 gives 8, and 0 means no bit is set.
static inline int fls(int x) { return x ? 32 - __builtin_clz((unsigned)x) : 0; }
static inline int hweight32(unsigned int w) { return __builtin_popcount(w); }
// The size is in bits, and getting it back means nothing was found.
static inline unsigned long find_first_zero_bit(const unsigned long* addr, unsigned long size) {
    for (unsigned long i = 0; i < size; ++i)
        if (!test_bit((int)i, addr)) return i;
    return size;
}
static inline unsigned long find_first_bit(const unsigned long* addr, unsigned long size) {
    for (unsigned long i = 0; i < size; ++i)
        if (test_bit((int)i, addr)) return i;
    return size;
}

#endif
