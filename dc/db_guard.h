// Internal helper of the dc_db unit: runs an operation body and, when it
// throws, writes "eRRoR -- %s" under the operation's name before passing the
// exception on unchanged. Used by the implementation only; not part of the
// interface.
#pragma once

#include <exception>
#include <utility>

#include "platform/EvDebug.h"

template <class F>
auto DcGuard(EvDebug& log, const char* function, F&& body) -> decltype(body()) {
    try {
        return std::forward<F>(body)();
    } catch (const std::exception& e) {
        log.Error(function, "eRRoR -- %s", e.what());
        throw;
    }
}
