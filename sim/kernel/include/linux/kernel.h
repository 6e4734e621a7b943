// Core kernel helpers: printing, formatting, assertions, arithmetic helpers.
#include_next <linux/kernel.h>
#ifndef SIM_LINUX_KERNEL_H
#define SIM_LINUX_KERNEL_H
// This header is also reached from C library headers, inside their extern "C".
extern "C++" {

#include <cstdarg>
#include <climits>
#include <linux/config.h>
#include <linux/types.h>
#include <linux/errno.h>
#include <linux/stddef.h>

#define KERN_EMERG "<0>"
#define KERN_ALERT "<1>"
#define KERN_CRIT "<2>"
#define KERN_ERR "<3>"
#define KERN_WARNING "<4>"
#define KERN_NOTICE "<5>"
#define KERN_INFO "<6>"
#define KERN_DEBUG "<7>"


int printk(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int vprintk(const char* fmt, va_list args);
[[noreturn]] void panic(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void dump_stack(void);

// The kernel's own formatting (its %p and NULL-string conventions differ from the C
// library's); the C library's functions of the same names stay untouched for host code.
#define vsnprintf sim_vsnprintf
#define snprintf sim_snprintf
#define vsprintf sim_vsprintf
#define sprintf sim_sprintf
#define sscanf sim_sscanf
#define vsscanf sim_vsscanf
int sim_vsnprintf(char* buf, size_t size, const char* fmt, va_list args);
int sim_snprintf(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int sim_vsprintf(char* buf, const char* fmt, va_list args);
int sim_sprintf(char* buf, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int vscnprintf(char* buf, size_t size, const char* fmt, va_list args);
int scnprintf(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int sim_sscanf(const char* buf, const char* fmt, ...) __attribute__((format(scanf, 2, 3)));
int sim_vsscanf(const char* buf, const char* fmt, va_list args);
unsigned long simple_strtoul(const char* cp, char** endp, unsigned int base);
long simple_strtol(const char* cp, char** endp, unsigned int base);
unsigned long long simple_strtoull(const char* cp, char** endp, unsigned int base);
long long simple_strtoll(const char* cp, char** endp, unsigned int base);

// i386 code that hands a printf-style function its arguments as packed 32-bit words (one per
// conversion, two for a 64-bit one, a 32-bit address for %s) formats them with this.
int vsnprintf_words(char* buf, size_t size, const char* fmt, const u32* words, int nwords);

// "BUG: ..." reports stop the simulated machine (they would oops the real one).
[[noreturn]] void sim_bug(const char* file, int line);
void sim_warn(const char* file, int line);
void sim_might_sleep(const char* file, int line);
#define BUG() sim_bug(__FILE__, __LINE__)
#define BUG_ON(cond) do { if (unlikely(cond)) BUG(); } while (0)
#define WARN_ON(cond) ({ int __w = !!(cond); if (unlikely(__w)) sim_warn(__FILE__, __LINE__); __w; })
#define might_sleep() sim_might_sleep(__FILE__, __LINE__)
#define might_sleep_if(cond) do { if (cond) might_sleep(); } while (0)

template <typename T>
constexpr T min(T a, T b) { return a < b ? a : b; }
template <typename T>
constexpr T max(T a, T b) { return a > b ? a : b; }
#define min_t(type, x, y) ({ type __x = (x); type __y = (y); __x < __y ? __x : __y; })
#define max_t(type, x, y) ({ type __x = (x); type __y = (y); __x > __y ? __x : __y; })

#define ARRAY_SIZE(x) (sizeof(x) / sizeof((x)[0]))
#define ALIGN(x, a) (((x) + (a) - 1) & ~((decltype(x))(a) - 1))
#define roundup(x, y) ((((x) + ((y) - 1)) / (y)) * (y))
#define container_of(ptr, type, member) \
    ((type*)((char*)(ptr) - offsetof(type, member)))

}  // extern "C++"
#endif
