// Magic SysRq keys.
#ifndef _LINUX_SYSRQ_H
#define _LINUX_SYSRQ_H

// Forward declarations are enough because only pointers to these types are passed here; a handler
// that looks inside them must include their definitions.
struct pt_regs;
struct tty_struct;

struct sysrq_key_op {
    void (*handler)(int key, struct pt_regs* regs, struct tty_struct* tty);
    const char* help_msg;
    const char* action_msg;
    int enable_mask;
};

int register_sysrq_key(int key, struct sysrq_key_op* op);
int unregister_sysrq_key(int key, struct sysrq_key_op* op);
void handle_sysrq(int key, struct pt_regs* regs, struct tty_struct* tty);
void __handle_sysrq(int key, struct pt_regs* regs, struct tty_struct* tty);

#endif
