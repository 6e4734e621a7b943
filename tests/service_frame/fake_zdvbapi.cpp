// A stand-in service library for the binding tests: the six exports the service binds, or all
// but one of them.
#include <cstring>

#include "zdvbapi.h"

extern "C" {

uint32_t QM_DLL_ApiGetCoreInstances(uint32_t* CoreInfo, uint32_t, uint32_t* pCount) {
    CoreInfo[0] = 4;
    *pCount = 1;
    return 1;
}
uint32_t QM_DLL_ApiGetCoreConfigString(uint32_t, char*, uint32_t, uint32_t, uint32_t) { return 8; }
#ifndef WITHOUT_USER_MESSAGE
uint32_t QM_DLL_ApiGetUserMessage(uint32_t, wchar_t*, uint32_t*, uint32_t) { return 54; }
#endif
uint32_t QM_DLL_ApiCheckLogicalDeviceById(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) { return 1; }
int32_t QM_DLL_ApiWriteErrorLog(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                uint32_t) {
    return 0;
}
uint32_t QM_DLL_ApiGetSystemName(char* SystemName, uint32_t Length) {
    if (Length < 12) return 0;
    std::strcpy(SystemName, "fixturehost");
    return 1;
}
}
