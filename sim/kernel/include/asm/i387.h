// Use of the FPU/MMX/SSE registers inside the kernel: the interrupted context's register
// state is saved at the start and restored (after EMMS) at the end.
#ifndef _ASM_I387_H
#define _ASM_I387_H
void kernel_fpu_begin(void);
void kernel_fpu_end(void);
#endif
