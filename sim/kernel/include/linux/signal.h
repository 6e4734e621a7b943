// Signals of kernel tasks.  The set type and its basic operations are the C library's.
#ifndef _LINUX_SIGNAL_H
#define _LINUX_SIGNAL_H

#include <signal.h>

struct task_struct;

#undef sigmask
#define sigmask(sig) (1UL << ((sig) - 1))
void siginitset(sigset_t* set, unsigned long mask);
void siginitsetinv(sigset_t* set, unsigned long mask);
// The kernel's own sigprocmask acts on the current task (not on the host thread).
int sigprocmask(int how, sigset_t* set, sigset_t* oldset);
void recalc_sigpending(void);
void flush_signals(struct task_struct* t);
int send_sig(int sig, struct task_struct* p, int priv);
void force_sig(int sig, struct task_struct* p);
int kill_proc(pid_t pid, int sig, int priv);
void allow_signal(int sig);
void disallow_signal(int sig);
int dequeue_signal_lock(struct task_struct* tsk, sigset_t* mask, void* info);

#endif
