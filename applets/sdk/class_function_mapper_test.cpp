/*
 * Checks how the command table separates entries with an object of their own from those without,
 * and what a call writes to the output. Replies from Base and Derived name the object and the
 * function that ran, as in "given:derived:x", so the tests read the dispatch from the text.
 */
#include "applets/sdk/class_function_mapper.h"

#include <gtest/gtest.h>

#include <string>

#include "applets/sdk/applet_message_output.h"

namespace {

using VasaSDK::AppletMessageOutput;

struct Base {
  explicit Base(std::string n) : name(std::move(n)) {}
  virtual ~Base() = default;
  virtual AppletMessageOutput Who(const std::string& arg) { return {name + ":base:" + arg}; }
  std::string name;
};

struct Derived : Base {
  using Base::Base;
  AppletMessageOutput Who(const std::string& arg) override { return {name + ":derived:" + arg}; }
  AppletMessageOutput Own(const std::string& arg) { return {name + ":own:" + arg}; }
};

// Answers through cText and leaves text empty, the reverse of Base, whose replies leave cText
// null.
struct Static {
  virtual ~Static() = default;
  static const char kText[];
  AppletMessageOutput Reply(const std::string&) {
    AppletMessageOutput out;
    out.cText = kText;
    return out;
  }
};
const char Static::kText[] = "static";

using Mapper = TeskUtils::ClassFunctionMapper<AppletMessageOutput, const std::string&, Base>;

TEST(ClassFunctionMapper, InvokeCallsUnboundEntriesOnTheObjectGiven) {
  Mapper m;
  m.add("who", &Base::Who);
  Derived given("given");
  AppletMessageOutput out;
  ASSERT_TRUE(m.invoke("who", "x", out, &given));
  EXPECT_EQ(out.text, "given:derived:x");  // virtual, looked up at the call
  EXPECT_FALSE(m.invokeBound("who", "x", out));
}

TEST(ClassFunctionMapper, BoundEntriesAreOnlyForInvokeBound) {
  Mapper m;
  Derived own("own");
  // Own exists only in Derived, so add casts it to a Base member. Calling it is valid because the
  // bound object is a Derived. The table keeps just the pointer, so the object must outlive the
  // call.
  m.add("own", &Derived::Own, &own);
  Derived given("given");
  AppletMessageOutput out;
  // A marker: a refused call must leave the output as it was.
  out.text = "untouched";
  EXPECT_FALSE(m.invoke("own", "x", out, &given));
  EXPECT_EQ(out.text, "untouched");
  ASSERT_TRUE(m.invokeBound("own", "x", out));
  EXPECT_EQ(out.text, "own:own:x");
}

TEST(ClassFunctionMapper, MissingCommandOrObjectTakesNothing) {
  Mapper m;
  m.add("who", &Base::Who);
  AppletMessageOutput out;
  out.text = "untouched";
  Base b("b");
  EXPECT_FALSE(m.invoke("WHO", "x", out, &b));  // names compare byte-wise
  EXPECT_FALSE(m.invoke("who", "x", out, nullptr));
  EXPECT_EQ(out.text, "untouched");
}

TEST(ClassFunctionMapper, ResultCopiesTextAndCText) {
  TeskUtils::ClassFunctionMapper<AppletMessageOutput, const std::string&, Static> m;
  m.add("r", &Static::Reply);
  Static s;
  AppletMessageOutput out;
  // Both fields start filled, so the test also shows that an empty text overwrites an old one.
  out.text = "old";
  out.cText = "old";
  ASSERT_TRUE(m.invoke("r", "", out, &s));
  EXPECT_EQ(out.text, "");
  EXPECT_EQ(out.cText, Static::kText);
}

TEST(ClassFunctionMapper, AddingAgainReplacesTheEntry) {
  Mapper m;
  Derived first("first"), second("second");
  m.add("x", &Base::Who, &first);
  // Same name, other object: the entry is overwritten, the size stays 1 and only "second" is
  // called.
  m.add("x", &Base::Who, &second);
  EXPECT_EQ(m.size(), 1u);
  AppletMessageOutput out;
  ASSERT_TRUE(m.invokeBound("x", "a", out));
  EXPECT_EQ(out.text, "second:derived:a");
}

}  // namespace
