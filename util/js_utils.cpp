/*
 * Runs one function of a JavaScript source in a JavaScriptCore context made for that single run.
 * ExecuteFunction creates the context, checks the syntax and evaluates the source so that its
 * definitions become globals. It then hands the same context to CallWrappedFunction, which builds
 * a small function around the wanted one and calls it with text arguments. The returned value is
 * turned into UTF-8 before the context is released, because engine handles must not be used after
 * that. Failures are logged at the error level and end the run with false.
 */
#include "util/js_utils.h"

#include <JavaScriptCore/JavaScript.h>

#include <memory>

#include "util/logger.h"
#include "util/string_utils.h"

namespace JSUtils {

namespace {

constexpr const char* kModule = "JSUtils";
constexpr int kError = 50;
constexpr int kDebug = 20;

// Owns one engine string.
class ScriptString {
 public:
  // The engine reads a C string here, so the text ends at its first NUL byte.
  explicit ScriptString(const std::string& text) : ref_(JSStringCreateWithUTF8CString(text.c_str())) {}
  ~ScriptString() {
    if (ref_ != nullptr) JSStringRelease(ref_);
  }
  // A copy would release the same engine string twice.
  ScriptString(const ScriptString&) = delete;
  ScriptString& operator=(const ScriptString&) = delete;
  JSStringRef get() const { return ref_; }

 private:
  JSStringRef ref_;
};

// The buffer has room for the worst case, and the real length comes from the count written: for
// "ok" that count is 3 and the result gets 2 bytes.
std::string ToUTF8(JSStringRef text) {
  if (text == nullptr) return "";
  size_t size = JSStringGetMaximumUTF8CStringSize(text);
  std::unique_ptr<char[]> buffer(new char[size]);
  size_t written = JSStringGetUTF8CString(text, buffer.get(), size);
  // The count includes the terminating NUL.
  return std::string(buffer.get(), written > 0 ? written - 1 : 0);
}

// The engine's to-string conversion of a value, in UTF-8.
std::string ValueText(JSContextRef context, JSValueRef value) {
  // Lets the log calls pass an exception handle that was not set.
  if (value == nullptr) return "";
  // The conversion may run script code and throw. That second exception is dropped, and the caller
  // gets an empty text.
  JSValueRef ignored = nullptr;
  JSStringRef text = JSValueToStringCopy(context, value, &ignored);
  if (text == nullptr) return "";
  std::string result = ToUTF8(text);
  JSStringRelease(text);
  return result;
}

JSValueRef EmptyString(JSContextRef context) {
  // The value retains the engine string, so releasing the local reference on return is fine.
  ScriptString empty("");
  return JSValueMakeString(context, empty.get());
}

}  // namespace

bool CallWrappedFunction(OpaqueJSContext* context, const std::string& functionName,
                         const std::vector<std::string>& arguments, const OpaqueJSValue*& result,
                         const OpaqueJSValue*& exception, tesk::Logger* logger) {
  // nameRefs only borrows its pointers. This vector owns the engine strings and must live until
  // the wrapper has been made.
  std::vector<std::unique_ptr<ScriptString>> names;
  std::vector<JSStringRef> nameRefs;
  std::vector<JSValueRef> values;
  std::string parameterList;
  for (size_t i = 0; i < arguments.size(); ++i) {
    // The same name serves as a declared parameter and in the inner call, so two arguments give
    // the list "zpxArg0,zpxArg1".
    std::string name = "zpxArg" + StringUtils::IntToString(static_cast<int32_t>(i));
    names.push_back(std::make_unique<ScriptString>(name));
    nameRefs.push_back(names.back()->get());
    ScriptString text(arguments[i]);
    JSValueRef value = JSValueMakeString(context, text.get());
    // Kept in a heap vector, out of the collector's sight: protect them.
    JSValueProtect(context, value);
    values.push_back(value);
    if (i > 0) parameterList += ",";
    parameterList += name;
  }
  // Undoes the protection on each return path below. It refers to the vector, so it has to be
  // declared after it and is destroyed before it.
  struct Unprotect {
    JSContextRef context;
    std::vector<JSValueRef>& values;
    ~Unprotect() {
      for (JSValueRef v : values) JSValueUnprotect(context, v);
    }
  } unprotect{context, values};

  // For f with two arguments the body is "try { return f(zpxArg0,zpxArg1); } catch (e) { return
  // false;}". A throw or an undefined function thus comes back as the boolean false and fails the
  // string test further down. The function name goes in as source text, so it must parse there.
  ScriptString body("try { return " + functionName + "(" + parameterList + "); } catch (e) { return false;}");
  // Set before the first early return, so that the caller holds a usable value on failure too.
  result = EmptyString(context);
  exception = nullptr;

  std::string guid;
  StringUtils::utilGenerateUUID(guid);
  // Braces and dashes cannot stand in an identifier, so they go before the UUID joins the function
  // name.
  for (const char* drop : {"}", "{", "-"}) StringUtils::ReplaceAll(guid, drop, "");
  ScriptString wrapperName(functionName + guid);

  JSValueRef makeException = nullptr;
  JSObjectRef wrapper =
      JSObjectMakeFunction(context, wrapperName.get(), static_cast<unsigned>(nameRefs.size()), nameRefs.data(),
                           body.get(), nullptr, 1, &makeException);
  if (wrapper == nullptr || makeException != nullptr) {
    exception = makeException;
    TeskUtils::UtilityLog(logger, kError, kModule,
                          "Failed in JSObjectMakeFunction.Exception: %s while creating the wrapper function.",
                          ValueText(context, makeException).c_str());
    return false;
  }

  JSValueRef callException = nullptr;
  JSValueRef returned =
      JSObjectCallAsFunction(context, wrapper, nullptr, values.size(), values.data(), &callException);
  // Ordinary throws end in the wrapper's catch block. This branch takes what still gets past it.
  if (callException != nullptr) {
    exception = callException;
    TeskUtils::UtilityLog(logger, kError, kModule,
                          "Failed in JSObjectCallAsFunction.Exception: %s while calling the wrapper function.",
                          ValueText(context, callException).c_str());
    result = EmptyString(context);
    return false;
  }
  if (returned == nullptr) {
    TeskUtils::UtilityLog(logger, kError, kModule, "Return value of JScript is NULL.");
    result = EmptyString(context);
    return false;
  }
  // The catch block's false arrives here, as do numbers, objects and undefined.
  if (!JSValueIsString(context, returned)) {
    TeskUtils::UtilityLog(
        logger, kError, kModule,
        "Return value of JScript is not a string or an exception occured in JSScript passed for execution.");
    result = EmptyString(context);
    return false;
  }
  result = returned;
  return true;
}

bool ExecuteFunction(const std::string& script, const std::string& functionName,
                     const std::vector<std::string>& arguments, std::string& result, tesk::Logger* logger) {
  result.clear();
  JSGlobalContextRef context = JSGlobalContextCreate(nullptr);
  if (context == nullptr) {
    TeskUtils::UtilityLog(logger, kError, kModule, "Failed in JSGlobalContextCreate.");
    return false;
  }
  // Releases the context on each return path, after the engine string declared below it is gone.
  struct Release {
    JSGlobalContextRef context;
    ~Release() { JSGlobalContextRelease(context); }
  } release{context};

  ScriptString source(script);
  JSValueRef exception = nullptr;
  // Checking first separates syntax errors from runtime errors in the log, before any of the
  // script has run.
  if (!JSCheckScriptSyntax(context, source.get(), nullptr, 1, &exception)) {
    TeskUtils::UtilityLog(logger, kError, kModule, "JS Error: Incorrect Syntax.");
    if (exception != nullptr)
      TeskUtils::UtilityLog(logger, kError, kModule, "JS Error: Incorrect Syntax Exception: %s ",
                            ValueText(context, exception).c_str());
    return false;
  }

  exception = nullptr;
  // The value of the script itself is not needed; only its definitions and a possible exception
  // matter.
  JSEvaluateScript(context, source.get(), nullptr, nullptr, 1, &exception);
  if (exception != nullptr) {
    TeskUtils::UtilityLog(logger, kError, kModule, "JS Error: Exception: %s while evaluating the script.",
                          ValueText(context, exception).c_str());
    return false;
  }

  JSValueRef returned = nullptr;
  JSValueRef callException = nullptr;
  if (!CallWrappedFunction(context, functionName, arguments, returned, callException, logger)) {
    TeskUtils::UtilityLog(logger, kError, kModule,
                          "JS Error: Failed in function execution. Either the return value is non-string or "
                          "function threw an exception.");
    // Set when the wrapper could not be made or an exception escaped it. A throw inside the called
    // function leaves it null.
    if (callException != nullptr)
      TeskUtils::UtilityLog(logger, kError, kModule, "JS Error: Exception: %s while executing function: %s",
                            ValueText(context, callException).c_str(), functionName.c_str());
    return false;
  }

  TeskUtils::UtilityLog(logger, kDebug, kModule, "Executed JS Function successfully.");
  JSValueRef ignored = nullptr;
  JSStringRef text = JSValueToStringCopy(context, returned, &ignored);
  result = ToUTF8(text);
  if (text != nullptr) JSStringRelease(text);
  return true;
}

}  // namespace JSUtils
