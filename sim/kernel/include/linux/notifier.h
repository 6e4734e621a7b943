/*
 * Declares chains of callbacks linked through next and called with an event number and a data
 * pointer; a result carrying NOTIFY_STOP_MASK, such as NOTIFY_BAD, ends the walk.
 */
#ifndef _LINUX_NOTIFIER_H
#define _LINUX_NOTIFIER_H
struct notifier_block {
    int (*notifier_call)(struct notifier_block* self, unsigned long event, void* data);
    struct notifier_block* next;
    int priority;
};
#define NOTIFY_DONE 0x0000
#define NOTIFY_OK 0x0001
#define NOTIFY_STOP_MASK 0x8000
#define NOTIFY_BAD (NOTIFY_STOP_MASK | 0x0002)
int notifier_chain_register(struct notifier_block** list, struct notifier_block* n);
int notifier_chain_unregister(struct notifier_block** nl, struct notifier_block* n);
int notifier_call_chain(struct notifier_block** n, unsigned long val, void* v);
#endif
