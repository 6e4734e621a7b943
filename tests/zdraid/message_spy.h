// Counts the messages the driver sends the core: the mailbox's entry is pointed at a spy that
// counts each code and passes the message on.  Installed before the driver finds the mailbox.
#ifndef TESTS_ZDRAID_MESSAGE_SPY_H
#define TESTS_ZDRAID_MESSAGE_SPY_H

#include <cstdint>

namespace zd::test {

void InstallMessageSpy();
// Messages of `code` the driver sent so far.
uint64_t MessagesSent(uint32_t code);

}  // namespace zd::test

#endif
