// Annotations of kernel code; they carry no meaning for this compiler.
#ifndef _LINUX_COMPILER_H
#define _LINUX_COMPILER_H
// This header is also reached from C library headers, inside their extern "C".
extern "C++" {

// Kernel headers define short macros (__init, current, ...) that the C++ library uses as
// identifiers; the library headers the stand-in needs are therefore read first, here.  Kernel
// code includes C++ library headers (if any) before the kernel's.
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <signal.h>
#include <sys/types.h>

#define __user
#define __kernel
#define __iomem
#define __force
#define __bitwise
#define __nocast
#define __safe
#define __must_check __attribute__((warn_unused_result))
#ifndef __attribute_used__
#define __attribute_used__ __attribute__((used))
#endif
#ifndef __always_inline
#define __always_inline inline __attribute__((always_inline))
#endif
#define noinline __attribute__((noinline))
#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)
#define barrier() __asm__ __volatile__("" ::: "memory")
#define asmlinkage
#define fastcall
#define FASTCALL(x) x

}  // extern "C++"
#endif
