// Copies between kernel memory and the memory of the user process making the call.
#ifndef _ASM_UACCESS_H
#define _ASM_UACCESS_H

#include <type_traits>
#include <linux/kernel.h>

#define VERIFY_READ 0
#define VERIFY_WRITE 1

int sim_user_access_fault(void);
int sim_user_access_ok(const void __user* addr, unsigned long size);
// The type argument is dropped, so VERIFY_READ and VERIFY_WRITE lead to the same check.
#define access_ok(type, addr, size) sim_user_access_ok((const void __user*)(addr), (size))

// Both return the number of bytes NOT copied.
unsigned long copy_from_user(void* to, const void __user* from, unsigned long n);
unsigned long copy_to_user(void __user* to, const void* from, unsigned long n);
unsigned long clear_user(void __user* to, unsigned long n);
long strncpy_from_user(char* dst, const char __user* src, long count);
// The underscored names are the same functions, so they skip no check.
#define __copy_from_user copy_from_user
#define __copy_to_user copy_to_user

// The size copied comes from the type ptr points to, not from x. The temporary loses const so it
// can be filled, and starts zeroed because x is assigned even when the copy fails. A partial copy
// also yields -EFAULT.
#define get_user(x, ptr)                                                                 \
    ({                                                                                   \
        std::remove_cv_t<std::remove_reference_t<decltype(*(ptr))>> __gu_v{};            \
        int __gu_e = copy_from_user(&__gu_v, (ptr), sizeof(__gu_v)) ? -EFAULT : 0;       \
        (x) = __gu_v;                                                                    \
        __gu_e;                                                                          \
    })
// Converts x to the pointed-to type before copying, so an int 5 stored through a char pointer
// writes one byte.
#define put_user(x, ptr)                                                                 \
    ({                                                                                   \
        std::remove_cv_t<std::remove_reference_t<decltype(*(ptr))>> __pu_v = (x);        \
        copy_to_user((ptr), &__pu_v, sizeof(__pu_v)) ? -EFAULT : 0;                      \
    })
#define __get_user get_user
#define __put_user put_user

#endif
