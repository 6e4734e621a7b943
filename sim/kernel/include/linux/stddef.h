#include_next <linux/stddef.h>
extern "C++" {
#include <cstddef>
}
