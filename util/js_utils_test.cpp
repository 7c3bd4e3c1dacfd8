/*
 * Exercises ExecuteFunction from outside with small scripts and a logger that keeps its lines.
 * Each test fills an Outcome through Execute and checks the flag and the result text. Most also
 * check the logged lines, since these alone tell at which stage a run failed. The cases go from
 * accepted string results through rejected results, syntax errors and exceptions to the isolation
 * between two runs.
 */
#include "util/js_utils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/recording_logger.h"

namespace {

// Lines as "<level> <message>", each checked for the module's columns.
class Recorder : public testing_support::RecordingLogger {
 public:
  // Rebuilt on each call, so the column checks run again with every HasLine or HasPrefix.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      EXPECT_EQ(l.module, "");
      EXPECT_EQ(l.context, "JSUtils");
      out.push_back(std::to_string(l.level) + " " + l.message);
    }
    return out;
  }
  // Compares the whole line including the level, as in "20 Executed JS Function successfully."
  bool HasLine(const std::string& line) const {
    for (const auto& l : Lines())
      if (l == line) return true;
    return false;
  }
  // For lines whose tail is worded by the engine and may differ between its releases.
  bool HasPrefix(const std::string& prefix) const {
    for (const auto& l : Lines())
      if (l.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
  }
};

// Expected for plain non-string results and also when the wrapper caught an exception, since both
// reach the same check.
const char* kNotString =
    "50 Return value of JScript is not a string or an exception occured in JSScript passed for execution.";
const char* kFailed =
    "50 JS Error: Failed in function execution. Either the return value is non-string or function threw an "
    "exception.";

struct Outcome {
  bool ok;
  std::string result;
  Recorder log;
};

void Execute(Outcome& o, const std::string& script, const std::string& function,
             const std::vector<std::string>& args = {}) {
  // A leftover text shows whether a failed run really clears the result.
  o.result = "stale";
  o.ok = JSUtils::ExecuteFunction(script, function, args, o.result, &o.log);
}

TEST(JSUtilsTest, StringResultsCount) {
  struct Case {
    const char* what;
    std::string script;
    std::vector<std::string> args;
    std::string result;
  } cases[] = {
      {"plain", "function f() { return 'ok'; }", {}, "ok"},
      {"empty string", "function f() { return ''; }", {}, ""},
      {"three args in order", "function f(a, b, c) { return a + '|' + b + '|' + c; }", {"x", "{\"k\":1}", ""},
       "x|{\"k\":1}|"},
      {"arguments are strings", "function f(a) { return typeof a + ':' + JSON.parse(a).k; }", {"{\"k\":7}"},
       "string:7"},
      {"no arguments given", "function f() { return String(arguments.length); }", {}, "0"},
      {"non-ASCII both ways", "function f(a) { return a + '\\u00e9\\u20ac\\ud83d\\ude00'; }", {"\xC3\xA5\xE2\x82\xAC"},
       "\xC3\xA5\xE2\x82\xAC\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    Outcome o;
    Execute(o, c.script, "f", c.args);
    EXPECT_TRUE(o.ok) << c.what;
    EXPECT_EQ(o.result, c.result) << c.what;
    EXPECT_TRUE(o.log.HasLine("20 Executed JS Function successfully.")) << c.what;
  }
}

// An undefined function passes evaluation and only fails inside the wrapper, whose catch block
// turns the error into false. It therefore logs the same lines as a function that returns a
// boolean.
TEST(JSUtilsTest, OtherResultsAndMissingOrThrowingFunctionsFail) {
  struct Case {
    const char* what;
    std::string script;
    std::string function;
  } cases[] = {
      {"true", "function f() { return true; }", "f"},
      {"number", "function f() { return 42; }", "f"},
      {"object", "function f() { return {a: 'b'}; }", "f"},
      {"nothing", "function f() {}", "f"},
      {"throws", "function f() { throw new Error('inside'); }", "f"},
      {"not defined", "var g = 1;", "f"},
      {"empty script", "", "f"},
  };
  for (const auto& c : cases) {
    Outcome o;
    Execute(o, c.script, c.function);
    EXPECT_FALSE(o.ok) << c.what;
    EXPECT_EQ(o.result, "") << c.what;
    EXPECT_TRUE(o.log.HasLine(kNotString)) << c.what;
    EXPECT_TRUE(o.log.HasLine(kFailed)) << c.what;
    // The wrapper swallowed any exception: none is reported.
    EXPECT_FALSE(o.log.HasPrefix("50 JS Error: Exception:")) << c.what;
  }
}

TEST(JSUtilsTest, SyntaxError) {
  Outcome o;
  Execute(o, "function f( { return 'x'; }", "f");
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.result, "");
  EXPECT_TRUE(o.log.HasLine("50 JS Error: Incorrect Syntax."));
  EXPECT_TRUE(o.log.HasPrefix("50 JS Error: Incorrect Syntax Exception: SyntaxError"));
  // No debug line means that the run did not reach its successful end.
  EXPECT_FALSE(o.log.HasPrefix("20 "));
}

// f is already defined when the script throws, yet the run stops there. The absence of the
// non-string message shows that f was not called.
TEST(JSUtilsTest, ExceptionWhileEvaluating) {
  Outcome o;
  Execute(o, "function f() { return 'x'; }\nthrow new Error('late');", "f");
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.result, "");
  EXPECT_TRUE(o.log.HasLine("50 JS Error: Exception: Error: late while evaluating the script."));
  EXPECT_FALSE(o.log.HasLine(kNotString));
}

// The script itself is valid, but the wrapper body would contain "f g()", which does not parse.
// Making the wrapper fails, and unlike a throw inside the function this exception is handed out
// and reported by both layers.
TEST(JSUtilsTest, BlankInFunctionName) {
  Outcome o;
  Execute(o, "function f() { return 'x'; }", "f g");
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.result, "");
  EXPECT_TRUE(o.log.HasPrefix("50 Failed in JSObjectMakeFunction.Exception: SyntaxError"));
  EXPECT_TRUE(o.log.HasLine(kFailed));
  EXPECT_TRUE(o.log.HasPrefix("50 JS Error: Exception: SyntaxError"));
  bool namesFunction = false;
  for (const auto& l : o.log.Lines())
    if (l.find("while executing function: f g") != std::string::npos) namesFunction = true;
  EXPECT_TRUE(namesFunction);
}

// If globals survived, the second pass would find leaked defined and return "100" instead of "1".
TEST(JSUtilsTest, EveryCallHasFreshGlobals) {
  const std::string script =
      "var counter = (typeof counter === 'undefined') ? 1 : counter + 1;\n"
      "if (typeof leaked !== 'undefined') counter = 100;\n"
      "leaked = true;\n"
      "function f() { return String(counter); }";
  for (int i = 0; i < 2; ++i) {
    Outcome o;
    Execute(o, script, "f");
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.result, "1");
  }
}

TEST(JSUtilsTest, CompatibilityCallShape) {
  Outcome o;
  Execute(o, "function checkCompatibility(a, b) { return b + a; }", "checkCompatibility", {"1", "2"});
  EXPECT_TRUE(o.ok);
  // "21" proves both the argument order and that they are strings; numbers would add up to 3.
  EXPECT_EQ(o.result, "21");
}

}  // namespace
