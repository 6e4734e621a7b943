#include_next <linux/stddef.h>
#include <cstddef>
