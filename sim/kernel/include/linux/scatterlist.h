#include <asm/scatterlist.h>
