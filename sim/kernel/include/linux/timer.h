// Kernel timers: run in softirq context once jiffies reaches `expires`.
#ifndef _LINUX_TIMER_H
#define _LINUX_TIMER_H

#include <linux/list.h>
#include <linux/jiffies.h>

struct timer_list {
    struct list_head entry;
    unsigned long expires;
    void (*function)(unsigned long);
    unsigned long data;
    unsigned long sim_magic;     // set by init_timer
    unsigned long long sim_seq;  // order among timers of the same expiry; 0 = not pending
};

#define TIMER_INITIALIZER(fn, exp, d) {{nullptr, nullptr}, (exp), (fn), (d), 0x54494d52UL, 0}

void init_timer(struct timer_list* timer);
void add_timer(struct timer_list* timer);
int mod_timer(struct timer_list* timer, unsigned long expires);
int del_timer(struct timer_list* timer);
int del_timer_sync(struct timer_list* timer);
#define del_singleshot_timer_sync del_timer_sync
static inline int timer_pending(const struct timer_list* timer) { return timer->sim_seq != 0; }
static inline void setup_timer(struct timer_list* timer, void (*function)(unsigned long), unsigned long data) {
    timer->function = function;
    timer->data = data;
    init_timer(timer);
}

#endif
