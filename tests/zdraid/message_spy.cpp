/*
 * Counts by the first word of send_args, read before QM_STH_SendRaw hands the message on, and
 * answers zero for codes it has not seen.
 */
#include "message_spy.h"

#include <map>

#include "qm_sth_mailbox.h"

namespace zd::test {

namespace {
std::map<uint32_t, uint64_t>* g_sent = nullptr;

extern "C" void ZdMessageSpy() {
    (*g_sent)[QM_OurInterfaceStruct.send_args.get()[0]]++;
    QM_STH_SendRaw();
}
}  // namespace

void InstallMessageSpy() {
    // Installing again keeps the earlier counts.
    if (g_sent == nullptr) g_sent = new std::map<uint32_t, uint64_t>();
    QM_OurInterfaceStruct.send_function = &ZdMessageSpy;
}

uint64_t MessagesSent(uint32_t code) {
    if (g_sent == nullptr) return 0;
    auto it = g_sent->find(code);
    return it == g_sent->end() ? 0 : it->second;
}

}  // namespace zd::test
