// The KV chip code's housekeeping on the layer's periodic tick: port timers and the stages
// of newly connected drives, reconnects, I/O time-outs, the SMART status poll and the
// tracking of SMART self-tests; and the plug and unplug events of a port.
#ifndef QM_KV_PERIODIC_H
#define QM_KV_PERIODIC_H

#include <cstdint>

#include "qm_kv.h"

// SMART poll schedule, shared by all controllers (every started controller's task counts
// the timer down, so with several controllers it runs correspondingly faster).
extern uint32_t QM_KV_SmartCheckTimer;  // seconds to the next poll
extern uint32_t QM_KV_SmartCheckFail;   // countdown of the start-up SMART failure reports
extern uint32_t QM_KV_SmartCheckCtlr;   // next controller to poll
extern uint32_t QM_KV_SmartCheckPort;   // next port to poll

constexpr uint32_t QM_KV_SMART_FIRST_POLL_SECONDS = 300;
constexpr uint32_t QM_KV_SMART_RETRY_SECONDS = 30;  // after a round in which no port qualified
constexpr uint32_t QM_KV_SMART_FAIL_REPORT_COUNT = 121;
constexpr uint32_t QM_KV_SMART_FAIL_REPORT_PERIOD = 60;
// Ticks a connected drive may stay busy before its port is given up.
constexpr uint32_t QM_KV_PLUG_GIVE_UP_TICKS = 300;
constexpr uint32_t QM_KV_PLUG_RESET_TICKS = 200;  // ZA0241: hard reset of a drive still busy

// User messages of this code (the request path's and the port events' are with them).
constexpr uint16_t QM_MSG_DEVICE_CONNECTED = 1042;
constexpr uint16_t QM_MSG_SMART_THRESHOLD = 1061;
constexpr uint16_t QM_MSG_SELF_TEST_PASSED = 1065;
constexpr uint16_t QM_MSG_SELF_TEST_FAILED = 1066;

// Time allowed to a command in the ring, by the number of times it was issued.
uint32_t QM_KV_IoTimeoutSeconds(uint32_t retryCount);

// The periodic port stages.
void QM_KV_CheckDeviceTimer(QM_KV_AdapterHandle* adapter);
void QM_KV_CheckDeviceConnected(QM_KV_AdapterHandle* adapter);
void QM_KV_CheckDeviceSpinupWait(QM_KV_AdapterHandle* adapter);
void QM_KV_CheckDeviceSpinupDone(QM_KV_AdapterHandle* adapter);
void QM_KV_CheckResetPending(QM_KV_AdapterHandle* adapter);
// SMART status poll of at most one port (the cursor's); 1 when a port was polled.
uint32_t QM_KV_CheckSmartDevices(QM_KV_AdapterHandle* adapter);
// 1 while BSY stays set over about 100 polls of 1 us.
uint32_t QM_KV_PollDeviceSpinupBusy(QM_KV_AdapterHandle* adapter, uint32_t port);
// The time-out check of one ring slot: true when its command timed out (the port has then
// been reconnected).
bool QM_KV_CheckSlotTimeout(QM_KV_AdapterHandle* adapter, uint32_t port, uint32_t slot, bool ncqTags);

// Plug and unplug events of a port (the interrupt paths do the same inline).
void QM_KV_DevicePlugEvent(QM_KV_AdapterHandle* adapter, uint32_t port);
void QM_KV_DeviceUnplugEvent(QM_KV_AdapterHandle* adapter, uint32_t port);

#endif
