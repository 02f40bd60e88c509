// Exception types of the platform: UDCException (derived from std::exception,
// carries a type code and the system/SQLite/pthread result code) and
// QzException (the platform's own type, not derived from std::exception).
#pragma once

#include <exception>
#include <string>
#include <vector>

#include "platform/dc_export.h"

enum UDCExceptionTypes {
    UDCE_SYSTEM = 0,    // failed system call; code is errno
    UDCE_LOGIC = 1,     // inconsistency or misuse; code 0
    UDCE_UNUSED = 2,    // not used by the library
    UDCE_SQLITE = 3,    // failed SQLite call; code is the SQLite result code
    UDCE_PTHREAD = 4,   // failed mutex/condition call; code is the pthread result
    UDCE_RETHROWN = 5,  // another exception passed on with its text; code 0
};

class DC_EXPORT UDCException : public std::exception {
public:
    UDCException(const char* function, UDCExceptionTypes type, const char* message, int code);
    UDCException(const char* function, UDCExceptionTypes type, int code, const char* message);
    // System and thread failures: systemText is strerror(code); message is the
    // message or, for a failed folder removal, the path.
    UDCException(const char* function, UDCExceptionTypes type, int code, const char* systemText,
                 const char* message);

    // The message, followed by ": <systemText>" for the three-text form.
    const char* what() const noexcept override;
    // The message alone.
    const char* GetErrorMsg() const;
    // Appends a function name to the call trail.
    void AddFunction(const char* function);
    // Writes trail, type, code and texts to the log as one Error line.
    void LogErrors() const;

    UDCExceptionTypes GetType() const { return type_; }
    int GetCode() const { return code_; }
    const std::string& GetSystemText() const { return systemText_; }
    const std::vector<std::string>& GetFunctions() const { return functions_; }

private:
    std::vector<std::string> functions_;
    UDCExceptionTypes type_;
    int code_;
    std::string message_;
    std::string systemText_;
    std::string what_;
};

class DC_EXPORT QzException {
public:
    QzException(const char* function, const std::string& message, const char* sourceFile, int line,
                int code);

    const std::string& getMessage() const { return message_; }
    const std::string& getFunction() const { return function_; }
    const std::string& getSourceFile() const { return sourceFile_; }
    int getLine() const { return line_; }
    int getCode() const { return code_; }

private:
    std::string function_;
    std::string message_;
    std::string sourceFile_;
    int line_;
    int code_;
};
