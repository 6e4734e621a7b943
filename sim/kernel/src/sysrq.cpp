// SysRq keys: 0-9 and a-z, each with at most one handler.
#include <cctype>

#include "state.h"

#include <linux/kernel.h>
#include <linux/sysrq.h>

namespace sim::detail {
namespace {
// Keeps a table of SysRq handlers and runs the one whose key is pressed. Registering, removing and
// pressing all find the slot through KeyIndex, so both cases of a letter share a handler. The
// table stores the caller's pointer, so a registered op must stay valid until it is unregistered
// or the table is reset.
struct sysrq_key_op* g_keys[36];

// Digits map to 0-9 and letters to 10-35, so 'b' and 'B' both give 11. Callers must reject -1
// before indexing.
int KeyIndex(int key) {
    key = std::tolower(key);
    if (key >= '0' && key <= '9') return key - '0';
    if (key >= 'a' && key <= 'z') return key - 'a' + 10;
    return -1;
}
}  // namespace

void SysrqReset() {
    for (auto& k : g_keys) k = nullptr;
}
}  // namespace sim::detail

using namespace sim::detail;

int register_sysrq_key(int key, struct sysrq_key_op* op) {
    int i = KeyIndex(key);
    if (i < 0 || !op || g_keys[i]) return -1;
    g_keys[i] = op;
    LeakAdjust(&sim::LeakCounters::sysrq_keys, 1);
    return 0;
}

int unregister_sysrq_key(int key, struct sysrq_key_op* op) {
    int i = KeyIndex(key);
    if (i < 0 || g_keys[i] != op) return -1;
    g_keys[i] = nullptr;
    LeakAdjust(&sim::LeakCounters::sysrq_keys, -1);
    return 0;
}

// The handler receives the key as pressed, not lowercased. A key without a handler lists the help
// texts instead.
void __handle_sysrq(int key, struct pt_regs* regs, struct tty_struct* tty) {
    printk(KERN_INFO "SysRq : ");
    int i = KeyIndex(key);
    struct sysrq_key_op* op = i >= 0 ? g_keys[i] : nullptr;
    if (op) {
        printk("%s\n", op->action_msg ? op->action_msg : "");
        op->handler(key, regs, tty);
        return;
    }
    printk("HELP : ");
    for (struct sysrq_key_op* k : g_keys)
        if (k && k->help_msg) printk("%s ", k->help_msg);
    printk("\n");
}

void handle_sysrq(int key, struct pt_regs* regs, struct tty_struct* tty) { __handle_sysrq(key, regs, tty); }

namespace sim {
void PressSysRq(char key) { PostKeyboardSysRq(key); }
}  // namespace sim
