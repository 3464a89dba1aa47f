#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace platform {

class Object;

// The exception the assertion handler raises: a broken precondition of a platform or application
// method, named after the platform's internal-inconsistency exception.
class InternalInconsistencyException : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// The platform's assertion handler: a failed assertion in a method is logged as
//   "*** Assertion failure in -[<class> <method>], <file>:<line>"
// followed by the description, journaled as "assertion\t<class>\t<method>\t<description>", and
// raised as InternalInconsistencyException, so the method never goes on as if the call had been
// valid.
//
// Threads: any thread.
class AssertionHandler {
public:
    static AssertionHandler& currentHandler();

    // handleFailureInMethod:object:file:lineNumber:description: with the description already
    // formatted.
    [[noreturn]] void handleFailureInMethod(std::string_view method, const Object* object, std::string_view file,
                                            int line, const std::string& description);
};

}  // namespace platform
