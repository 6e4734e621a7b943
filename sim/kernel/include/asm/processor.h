// The processor: CPUID (answered by the real processor unless a test overrides a leaf) and
// the spin-wait hint.
#ifndef _ASM_PROCESSOR_H
#define _ASM_PROCESSOR_H

void sim_cpuid(unsigned int op, unsigned int* eax, unsigned int* ebx, unsigned int* ecx, unsigned int* edx);
static inline void cpuid(unsigned int op, unsigned int* eax, unsigned int* ebx, unsigned int* ecx,
                         unsigned int* edx) {
    sim_cpuid(op, eax, ebx, ecx, edx);
}
static inline unsigned int cpuid_eax(unsigned int op) {
    unsigned int a, b, c, d;
    sim_cpuid(op, &a, &b, &c, &d);
    return a;
}
static inline unsigned int cpuid_ebx(unsigned int op) {
    unsigned int a, b, c, d;
    sim_cpuid(op, &a, &b, &c, &d);
    return b;
}
static inline unsigned int cpuid_ecx(unsigned int op) {
    unsigned int a, b, c, d;
    sim_cpuid(op, &a, &b, &c, &d);
    return c;
}
static inline unsigned int cpuid_edx(unsigned int op) {
    unsigned int a, b, c, d;
    sim_cpuid(op, &a, &b, &c, &d);
    return d;
}

// A spin-wait step: takes a little virtual time so busy loops see time pass.
void cpu_relax(void);

#endif
