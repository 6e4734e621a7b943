// Circular doubly linked lists threaded through the containing structures.
#ifndef _LINUX_LIST_H
#define _LINUX_LIST_H

#include <linux/kernel.h>

struct list_head {
    struct list_head *next, *prev;
};

// An empty list is a head that points at itself both ways, so inserting and unlinking need no null
// checks.
#define LIST_HEAD_INIT(name) { &(name), &(name) }
#define LIST_HEAD(name) struct list_head name = LIST_HEAD_INIT(name)

static inline void INIT_LIST_HEAD(struct list_head* l) { l->next = l->prev = l; }
// prev and next must be neighbours. The callers' arguments are evaluated before the first store,
// so changing next->prev here cannot disturb them.
static inline void __list_add(struct list_head* n, struct list_head* prev, struct list_head* next) {
    next->prev = n;
    n->next = next;
    n->prev = prev;
    prev->next = n;
}
// Inserting right after the head gives last-in, first-out order; list_add_tail inserts just before
// the head and keeps arrival order.
static inline void list_add(struct list_head* n, struct list_head* head) { __list_add(n, head, head->next); }
static inline void list_add_tail(struct list_head* n, struct list_head* head) { __list_add(n, head->prev, head); }
static inline void __list_del(struct list_head* prev, struct list_head* next) {
    next->prev = prev;
    prev->next = next;
}
// The null links mark the entry as off any list. It is not an empty list to list_empty, and it
// must be added or initialized again before another unlink; list_del_init leaves it ready for
// both.
static inline void list_del(struct list_head* e) {
    __list_del(e->prev, e->next);
    e->next = nullptr;
    e->prev = nullptr;
}
static inline void list_del_init(struct list_head* e) {
    __list_del(e->prev, e->next);
    INIT_LIST_HEAD(e);
}
static inline void list_move(struct list_head* e, struct list_head* head) {
    __list_del(e->prev, e->next);
    list_add(e, head);
}
static inline void list_move_tail(struct list_head* e, struct list_head* head) {
    __list_del(e->prev, e->next);
    list_add_tail(e, head);
}
static inline int list_empty(const struct list_head* head) { return head->next == head; }
// Moves the entries to the front of head in their order: A, B spliced before X gives A, B, X. The
// old first entry is saved in "at" before head->next is overwritten, and list ends up empty and
// reusable.
static inline void list_splice_init(struct list_head* list, struct list_head* head) {
    if (!list_empty(list)) {
        struct list_head* first = list->next;
        struct list_head* last = list->prev;
        struct list_head* at = head->next;
        first->prev = head;
        head->next = first;
        last->next = at;
        at->prev = last;
        INIT_LIST_HEAD(list);
    }
}

#define list_entry(ptr, type, member) container_of(ptr, type, member)
#define list_for_each(pos, head) for (pos = (head)->next; pos != (head); pos = pos->next)
// n is read before the body runs, so the body may unlink or free pos, but must leave n on the
// list.
#define list_for_each_safe(pos, n, head) \
    for (pos = (head)->next, n = pos->next; pos != (head); pos = n, n = pos->next)
// When the loop runs to its end, pos is computed from the head itself and is no real entry, so it
// must not be used afterwards.
#define list_for_each_entry(pos, head, member)                                  \
    for (pos = list_entry((head)->next, __typeof__(*pos), member); &pos->member != (head); \
         pos = list_entry(pos->member.next, __typeof__(*pos), member))
#define list_for_each_entry_safe(pos, n, head, member)                           \
    for (pos = list_entry((head)->next, __typeof__(*pos), member),               \
        n = list_entry(pos->member.next, __typeof__(*pos), member);              \
         &pos->member != (head); pos = n, n = list_entry(n->member.next, __typeof__(*n), member))
#define list_for_each_entry_reverse(pos, head, member)                          \
    for (pos = list_entry((head)->prev, __typeof__(*pos), member); &pos->member != (head); \
         pos = list_entry(pos->member.prev, __typeof__(*pos), member))

#endif
