// Modules linked into the binary register here (module_init, module_exit, module_param) and
// are loaded and unloaded by the host.
#include <cstring>
#include <map>
#include <sstream>

#include "state.h"

#include <linux/module.h>
#include <linux/sched.h>

namespace sim::detail {
namespace {
struct Param {
    std::string name, type, desc;
    // Points at the module's own variable; `type` decides which C type SetParam writes through it.
    void* value;
    unsigned perm;
};
// Filled in piecemeal by the registration constructors, in whatever order they run, so `init` or
// `exit` may still be null.
struct ModuleRec {
    int (*init)(void) = nullptr;
    void (*exit)(void) = nullptr;
    std::vector<Param> params;
    struct module* mod = nullptr;
};

// The program's image, as the linker marks it.
extern "C" char __executable_start[];
extern "C" char _end[];

constexpr int kMaxModules = 16;
struct module g_module_structs[kMaxModules];  // non-PIE globals: low addresses
int g_module_count = 0;

// Built on first use, because registration constructors in other source files may run before this
// one's globals are initialized. It is never destroyed.
std::map<std::string, ModuleRec>& Registry() {
    static auto* r = new std::map<std::string, ModuleRec>();
    return *r;
}

// Finds or creates the record. The reference stays valid as more modules register, since std::map
// does not move its elements.
ModuleRec& Rec(const char* name) {
    ModuleRec& r = Registry()[name];
    if (!r.mod) {
        if (g_module_count == kMaxModules) Fatal("too many kernel modules in one binary");
        r.mod = &g_module_structs[g_module_count++];
        // Longer names are cut; the zeroed static struct supplies the terminator.
        std::strncpy(r.mod->name, name, MODULE_NAME_LEN - 1);
        r.mod->module_core = __executable_start;
        r.mod->core_size = static_cast<unsigned long>(_end - __executable_start);
    }
    return r;
}

// Parses `text` into the parameter, as the kernel's param_set_* would.
bool SetParam(const Param& p, const char* text) {
    char* end = nullptr;
    const std::string& t = p.type;
    // The string is copied because `text` belongs to a token that ApplyParams soon discards.
    if (t == "charp") {
        *static_cast<const char**>(p.value) = strdup(text);
        return true;
    }
    if (t == "bool" || t == "invbool") {
        bool v;
        // An empty value means true, so a bare parameter name switches a bool on. The result is
        // stored as an int, flipped for invbool: "1" stores 0 and "0" stores 1.
        if (!text[0] || !std::strcmp(text, "1") || !std::strcmp(text, "y") || !std::strcmp(text, "Y")) v = true;
        else if (!std::strcmp(text, "0") || !std::strcmp(text, "n") || !std::strcmp(text, "N")) v = false;
        else return false;
        *static_cast<int*>(p.value) = (t == "bool") == v;
        return true;
    }
    long long v = simple_strtoll(text, &end, 0);
    // Rejects text without a number and trailing characters, such as "12k".
    if (end == text || *end) return false;
    // The casts drop high bits without an error: "300" for a byte stores 44.
    if (t == "int") *static_cast<int*>(p.value) = static_cast<int>(v);
    else if (t == "uint") *static_cast<unsigned*>(p.value) = static_cast<unsigned>(v);
    else if (t == "long") *static_cast<long*>(p.value) = static_cast<long>(v);
    else if (t == "ulong") *static_cast<unsigned long*>(p.value) = static_cast<unsigned long>(v);
    else if (t == "short") *static_cast<short*>(p.value) = static_cast<short>(v);
    else if (t == "ushort") *static_cast<unsigned short*>(p.value) = static_cast<unsigned short>(v);
    else if (t == "byte") *static_cast<unsigned char*>(p.value) = static_cast<unsigned char>(v);
    else return false;
    return true;
}

int ApplyParams(const std::string& module, ModuleRec& r, const std::string& params) {
    std::istringstream in(params);
    std::string tok;
    // Splits on whitespace, so a value cannot contain spaces. Tokens apply in order: a repeated
    // name ends with its last value, and those set before a bad token stay set.
    while (in >> tok) {
        size_t eq = tok.find('=');
        std::string name = tok.substr(0, eq);
        // Only the first = separates, so "a=b=c" gives `a` the value "b=c".
        std::string value = eq == std::string::npos ? "" : tok.substr(eq + 1);
        const Param* p = nullptr;
        for (const Param& q : r.params)
            if (q.name == name) p = &q;
        if (!p) {
            printk(KERN_ERR "%s: Unknown parameter `%s'\n", module.c_str(), name.c_str());
            return -EINVAL;
        }
        if (!SetParam(*p, value.c_str())) {
            printk(KERN_ERR "%s: `%s' invalid for parameter `%s'\n", module.c_str(), value.c_str(), name.c_str());
            return -EINVAL;
        }
    }
    return 0;
}
}  // namespace

void ModulesReset() {
    for (int i = 0; i < g_module_count; ++i) {
        // States used here: 0 not loaded, 1 loaded or in init, 2 in exit. Registrations and
        // parameter values survive the reset.
        g_module_structs[i].state = 0;
        atomic_set(&g_module_structs[i].refcount, 0);
    }
}

}  // namespace sim::detail

using namespace sim::detail;

// The function's return type picks the constructor: int registers an init, void an exit.
sim_module_hook::sim_module_hook(const char* module, int (*init)(void)) { Rec(module).init = init; }
sim_module_hook::sim_module_hook(const char* module, void (*exit)(void)) { Rec(module).exit = exit; }

sim_module_param::sim_module_param(const char* module, const char* name, const char* type, void* value,
                                   unsigned perm) {
    Rec(module).params.push_back(Param{name, type, "", value, perm});
}

sim_module_param_desc::sim_module_param_desc(const char* module, const char* name, const char* desc) {
    // Has an effect only if the parameter is already registered; otherwise the description is
    // dropped.
    for (Param& p : Rec(module).params)
        if (p.name == name) p.desc = desc;
}

struct module* sim_this_module(const char* name) { return Rec(name).mod; }

int try_module_get(struct module* m) {
    if (!m) return 1;
    // Refuses new references once unloading has begun, unlike __module_get, which does not look at
    // the state.
    if (m->state != 1) return 0;
    atomic_inc(&m->refcount);
    return 1;
}
void __module_get(struct module* m) {
    if (m) atomic_inc(&m->refcount);
}
void module_put(struct module* m) {
    if (m) atomic_dec(&m->refcount);
}
unsigned int module_refcount(struct module* m) { return m ? static_cast<unsigned>(atomic_read(&m->refcount)) : 0; }

namespace sim {

int LoadModule(const std::string& name, const std::string& params) {
    auto it = Registry().find(name);
    if (it == Registry().end()) return -ENOENT;
    ModuleRec& r = it->second;
    if (r.mod->state != 0) return -EEXIST;
    int result = 0;
    RunResult rr = UserCall("insmod", [&] {
        result = ApplyParams(name, r, params);
        // A bad parameter ends the load before init runs, with the state still 0.
        if (result) return;
        // Set before init runs, so that init can already take references with try_module_get.
        r.mod->state = 1;
        atomic_set(&r.mod->refcount, 0);
        result = r.init ? r.init() : 0;
        // Any nonzero result undoes the load, even a positive one, which is also returned to the
        // caller unchanged.
        if (result) {
            if (result > 0)
                printk(KERN_WARNING "%s: init_module: returned %d, expected 0 or a negative error\n", name.c_str(),
                       result);
            r.mod->state = 0;
        }
    });
    if (rr != RunResult::kDone) return -EIO;
    return result;
}

int UnloadModule(const std::string& name) {
    auto it = Registry().find(name);
    if (it == Registry().end() || it->second.mod->state != 1) return -ENOENT;
    ModuleRec& r = it->second;
    // A module without an exit function can never be unloaded.
    if (atomic_read(&r.mod->refcount) > 0 || !r.exit) return -EBUSY;
    RunResult rr = UserCall("rmmod", [&] {
        // While exit runs, try_module_get fails and ModuleLoaded is false. If exit does not
        // finish, the state stays 2, and later loads get -EEXIST until ModulesReset.
        r.mod->state = 2;
        r.exit();
        r.mod->state = 0;
    });
    return rr == RunResult::kDone ? 0 : -EIO;
}

bool ModuleLoaded(const std::string& name) {
    auto it = Registry().find(name);
    return it != Registry().end() && it->second.mod->state == 1;
}

std::vector<std::string> RegisteredModules() {
    std::vector<std::string> out;
    // Names come out in the map's sorted order, loaded or not.
    for (auto& [n, r] : Registry()) out.push_back(n);
    return out;
}

std::vector<ModuleParamInfo> ModuleParams(const std::string& module) {
    std::vector<ModuleParamInfo> out;
    auto it = Registry().find(module);
    // An unknown module gives an empty list, the same as one without parameters.
    if (it == Registry().end()) return out;
    for (const Param& p : it->second.params) out.push_back(ModuleParamInfo{p.name, p.type, p.desc, p.perm});
    return out;
}

}  // namespace sim
