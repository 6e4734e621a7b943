#include_next <asm/errno.h>
