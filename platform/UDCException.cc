// The platform's exception types.
#include "platform/UDCException.h"

#include <string>

#include "platform/EvDebug.h"

// Builds the platform's exceptions and turns a caught one into a single log line. A UDCException
// starts its call trail with the function that raised it; handlers further up can append their
// names with AddFunction before LogErrors prints the trail. The what() text is composed once
// during construction, so what() and GetErrorMsg() only hand out pointers into the object, which
// must outlive their use.
static EvDebug g_log;

// what_ copies message_, which works because the class declares message_ first and members are
// initialised in declaration order.
UDCException::UDCException(const char* function, UDCExceptionTypes type, const char* message,
                           int code)
    : type_(type), code_(code), message_(message ? message : ""), what_(message_) {
    functions_.emplace_back(function ? function : "");
}

UDCException::UDCException(const char* function, UDCExceptionTypes type, int code,
                           const char* message)
    : UDCException(function, type, message, code) {}

UDCException::UDCException(const char* function, UDCExceptionTypes type, int code,
                           const char* systemText, const char* message)
    : type_(type), code_(code), message_(message ? message : ""),
      systemText_(systemText ? systemText : "") {
    functions_.emplace_back(function ? function : "");
    // "/a/b" with system text "Not empty" gives "/a/b: Not empty"; an empty system text adds no
    // separator.
    what_ = systemText_.empty() ? message_ : message_ + ": " + systemText_;
}

const char* UDCException::what() const noexcept { return what_.c_str(); }

const char* UDCException::GetErrorMsg() const { return message_.c_str(); }

void UDCException::AddFunction(const char* function) {
    functions_.emplace_back(function ? function : "");
}

void UDCException::LogErrors() const {
    std::string trail;
    // The raising function comes first: A, then B added by its caller, gives "A <- B".
    for (const auto& f : functions_) {
        if (!trail.empty()) trail += " <- ";
        trail += f;
    }
    g_log.Error("UDCException :: LogErrors", "trail[%s] type[%d] code[%d] msg[%s]", trail.c_str(),
                static_cast<int>(type_), code_, what_.c_str());
}

QzException::QzException(const char* function, const std::string& message, const char* sourceFile,
                         int line, int code)
    : function_(function ? function : ""), message_(message),
      sourceFile_(sourceFile ? sourceFile : ""), line_(line), code_(code) {}
