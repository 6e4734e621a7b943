#ifndef _ASM_PTRACE_H
#define _ASM_PTRACE_H
// Register image handed to interrupt and SysRq handlers.
struct pt_regs {
    long ebx, ecx, edx, esi, edi, ebp, eax;
    int xds, xes;
    long orig_eax, eip;
    int xcs;
    long eflags, esp;
    int xss;
};
#endif
