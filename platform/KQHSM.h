// HSM stand-ins. No HSM exists on this machine: isStub answers "not a stub"
// and IsFSFDriverLoaded "not loaded". Tests install other answers.
#pragma once

#include <functional>

#include "base/fsf_fid.h"
#include "platform/dc_export.h"

class DC_EXPORT KQHSMLowLevelKQFS {
public:
    // 1: stub; negative: cannot tell; anything else: not a stub.
    int isStub(unsigned long long device, const fsf_fid& fid);

    // Test steering: replaces the answer for every object; empty restores.
    static void SetStubAnswer(std::function<int(unsigned long long, const fsf_fid&)> answer);
};

class DC_EXPORT KQHSMServiceHelper {
public:
    static bool IsFSFDriverLoaded();
    static void SetDriverLoaded(bool loaded);
};
