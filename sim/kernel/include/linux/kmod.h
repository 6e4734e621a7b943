// Starting user-mode programs from the kernel.  Nothing runs on the host: the stand-in records
// each call and hands it to its handler (see sim::SetUserModeHelperHandler).
#ifndef _LINUX_KMOD_H
#define _LINUX_KMOD_H

struct key;

// With wait != 0 the caller sleeps until the program has finished and gets its wait status
// (exit code << 8); otherwise it gets 0 once the program is started.
int call_usermodehelper_keys(char* path, char** argv, char** envp, struct key* session_keyring, int wait);
static inline int call_usermodehelper(char* path, char** argv, char** envp, int wait) {
    return call_usermodehelper_keys(path, argv, envp, nullptr, wait);
}
int request_module(const char* name, ...);

#endif
