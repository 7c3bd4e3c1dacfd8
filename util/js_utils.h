// Runs a script that comes with the product's data and calls one function it
// defines with string arguments. Every failure of the script (syntax,
// exceptions, a result that is not a string) gives false, never a crash.
#pragma once

#include <string>
#include <vector>

namespace tesk {
class Logger;
}

// The engine's context and value handles (global context, value).
struct OpaqueJSContext;
struct OpaqueJSValue;

namespace JSUtils {

// A fresh context per call: checks the syntax, evaluates the script, then
// calls `functionName` through a wrapper that turns its exceptions into
// false. True only for a string result, which is then in `result` (UTF-8);
// otherwise `result` is empty.
bool ExecuteFunction(const std::string& script, const std::string& functionName,
                     const std::vector<std::string>& arguments, std::string& result,
                     tesk::Logger* logger = nullptr);

// The inner step: makes the wrapper in `context` and calls it. True when it
// returned a string value, left in `result`.
bool CallWrappedFunction(OpaqueJSContext* context, const std::string& functionName,
                         const std::vector<std::string>& arguments, const OpaqueJSValue*& result,
                         const OpaqueJSValue*& exception, tesk::Logger* logger = nullptr);

}  // namespace JSUtils
