// The kernel's string and memory functions have the C library's semantics.
#ifndef _LINUX_STRING_H
#define _LINUX_STRING_H
#include <cstring>
#include <linux/types.h>
#define strlcpy sim_strlcpy
#define strlcat sim_strlcat
size_t sim_strlcpy(char* dst, const char* src, size_t size);
size_t sim_strlcat(char* dst, const char* src, size_t size);
#endif
