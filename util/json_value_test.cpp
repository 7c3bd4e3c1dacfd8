/*
 * Pins down the behaviour of Value through its public calls: name order, inserting and plain
 * lookups, gaps in arrays, conversions, copies, swaps and comments. Two helpers carry many of the
 * checks: one renders a value to a single line so that its whole content can be compared at once,
 * the other turns a thrown LogicError into its text. Error texts are compared word for word, so
 * changing a message in the implementation breaks tests here.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "util/json.h"

namespace {

using Json::Value;

std::string Fast(const Value& v) {
  Json::FastWriter writer;
  return writer.write(v);
}

// Runs the call and returns the LogicError text ("" when nothing was thrown).
std::string LogicErrorOf(const std::function<void()>& call) {
  // Only LogicError is caught; another exception reaches the test framework and fails the test. A
  // call that throws nothing yields "", which cannot equal an expected message.
  try {
    call();
  } catch (const Json::LogicError& e) {
    return e.what();
  }
  return "";
}

TEST(JsonValueTest, NamesAreCaseInsensitiveAndKeepFirstSpelling) {
  Value v;
  v["sapCode"] = "one";
  // Finds the entry made on the line above, so the value changes while the key keeps its first
  // spelling.
  v["sapcode"] = "two";
  ASSERT_EQ(v.getMemberNames(), Value::Members{"sapCode"});
  EXPECT_EQ(v["SAPCODE"].asString(), "two");
  EXPECT_EQ(Fast(v), "{\"sapCode\":\"two\"}\n");

  Value order;
  order["Bravo"] = 1;
  order["charlie"] = 2;
  order["alpha"] = 3;
  EXPECT_EQ(order.getMemberNames(), (Value::Members{"alpha", "Bravo", "charlie"}));
  // Letters are folded to lower case before comparing, so '_' (0x5F) is measured against 'a'
  // (0x61) and comes first, although it lies above 'A' (0x41).
  order["_under"] = 4;
  EXPECT_EQ(order.getMemberNames().front(), "_under");
  // Characters between 'Z' and 'a' sort before every letter, as do digits.
  order["9"] = 5;
  order["["] = 6;
  EXPECT_EQ(order.getMemberNames(), (Value::Members{"9", "[", "_under", "alpha", "Bravo", "charlie"}));
}

TEST(JsonValueTest, LookupsThatInsertAndThoseThatDoNot) {
  Value v(Json::objectValue);
  v["present"] = 1;
  const Value& constV = v;
  // The const reference picks the lookup that returns the shared null; the same expression on v
  // would add the member.
  EXPECT_TRUE(constV["missing"].isNull());
  EXPECT_EQ(v.find("missing", "missing" + 7), nullptr);
  EXPECT_FALSE(v.isMember("missing"));
  EXPECT_EQ(Fast(v), "{\"present\":1}\n");
  v["missing"];
  EXPECT_EQ(Fast(v), "{\"missing\":null,\"present\":1}\n");
  EXPECT_TRUE(v.isMember("MISSING"));

  Value null;
  null["a"];
  EXPECT_TRUE(null.isObject());
  EXPECT_EQ(null.size(), 1u);

  Value text("s");
  EXPECT_EQ(LogicErrorOf([&] { text["a"]; }), "in Json::Value::resolveReference(key, end): requires objectValue");
  // The cast selects the const operator, which goes through find and therefore reports a different
  // message.
  EXPECT_EQ(LogicErrorOf([&] { static_cast<const Value&>(text)["a"]; }),
            "in Json::Value::find(key, end, found): requires objectValue or nullValue");
  EXPECT_FALSE(text.isMember("a"));
}

TEST(JsonValueTest, NameWithNulMatchesByItsPrefix) {
  Value v;
  // The explicit length keeps the three bytes from the NUL on. Comparison stops at the NUL, so AB
  // finds this entry, yet the stored name still has all five bytes.
  std::string withNul("ab\0cd", 5);
  v[withNul] = 1;
  ASSERT_EQ(v.getMemberNames(), Value::Members{withNul});
  EXPECT_EQ(v["AB"].asInt64(), 1);
  EXPECT_EQ(v.size(), 1u);
}

TEST(JsonValueTest, ArraysWithGaps) {
  Value v;
  // Turns the null into an array and stores index 5 alone; the indexes below it read as null but
  // hold no entry.
  v[5] = "x";
  EXPECT_TRUE(v.isArray());
  EXPECT_EQ(v.size(), 6u);
  const Value& constV = v;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(constV[i].isNull());
  EXPECT_EQ(v.append(true).asBool(), true);
  EXPECT_EQ(v.size(), 7u);

  EXPECT_EQ(LogicErrorOf([&] { v[-1]; }), "in Json::Value::operator[](int index): index cannot be negative");
  Value object(Json::objectValue);
  object["a"] = 1;
  // The object has one member, so append asks for index 1 and fails on the kind of the holder.
  EXPECT_EQ(LogicErrorOf([&] { object.append(1); }), "in Json::Value::operator[](ArrayIndex): requires arrayValue");
  EXPECT_EQ(LogicErrorOf([&] { static_cast<const Value&>(object)[0]; }),
            "in Json::Value::operator[](ArrayIndex)const: requires arrayValue");
  Value null;
  null.append(1);
  EXPECT_EQ(Fast(null), "[1]\n");
}

TEST(JsonValueTest, EmptyAndSize) {
  struct Case {
    const char* what;
    Value value;
    bool empty;
  } cases[] = {
      {"null", Value(), true},
      {"empty array", Value(Json::arrayValue), true},
      {"empty object", Value(Json::objectValue), true},
      {"empty string", Value(""), false},
      {"zero", Value(0), false},
      {"false", Value(false), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.empty(), c.empty) << c.what;
  // size() counts children, not characters.
  EXPECT_EQ(Value("abc").size(), 0u);
}

TEST(JsonValueTest, StringsKeepEmbeddedNuls) {
  std::string bytes("a\0b", 3);
  Value original(bytes);
  Value copy(original);
  Value assigned;
  assigned = copy;
  EXPECT_EQ(copy.asString(), bytes);
  EXPECT_EQ(assigned.asString(), bytes);
  // The C string view ends at the embedded NUL, whereas getString reports all three bytes.
  EXPECT_STREQ(copy.asCString(), "a");
  const char* begin = nullptr;
  const char* end = nullptr;
  ASSERT_TRUE(copy.getString(&begin, &end));
  EXPECT_EQ(end - begin, 3);

  // The type constructor gives a string with no block, which must be told apart from "".
  Value noBlock(Json::stringValue);
  EXPECT_EQ(noBlock.asCString(), nullptr);
  EXPECT_FALSE(noBlock.getString(&begin, &end));
  EXPECT_EQ(noBlock.asString(), "");
  EXPECT_EQ(LogicErrorOf([] { Value(1).asCString(); }), "in Json::Value::asCString(): requires stringValue");
}

TEST(JsonValueTest, TooLongStringIsRefused) {
  // Reserve address space only: the length check comes before any read.
  const std::size_t size = 2147483643u;
  // PROT_NONE makes a read of the range fault, so the test would crash if the length check moved
  // behind the copy. 2147483643 is the smallest length refused.
  void* space = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(space, MAP_FAILED);
  const char* begin = static_cast<const char*>(space);
  EXPECT_EQ(LogicErrorOf([&] { Value v(begin, begin + size); }),
            "in Json::Value::duplicateAndPrefixStringValue(): length too big for prefixing");
  munmap(space, size);
}

TEST(JsonValueTest, Conversions) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(Value(1.0).asString(), "1");
  EXPECT_EQ(Value(nan).asString(), "null");
  EXPECT_EQ(Value(inf).asString(), "1e+9999");
  // Seventeen significant digits are written, enough to read back the same double, so 0.1 shows
  // its rounding.
  EXPECT_EQ(Value(0.1).asString(), "0.10000000000000001");
  EXPECT_EQ(Value(-12).asString(), "-12");
  EXPECT_EQ(Value(true).asString(), "true");
  EXPECT_EQ(Value().asString(), "");

  struct Case {
    const char* what;
    std::function<void()> call;
    std::string error;
  } cases[] = {
      {"object as string", [] { Value(Json::objectValue).asString(); }, "Type is not convertible to string"},
      {"array as string", [] { Value(Json::arrayValue).asString(); }, "Type is not convertible to string"},
      {"-1 as uint", [] { Value(-1).asUInt64(); }, "LargestInt out of UInt64 range"},
      {"2^63 as int", [] { Value(Json::UInt64(1) << 63).asInt64(); }, "LargestUInt out of Int64 range"},
      {"2^63 real as int", [] { Value(9223372036854775808.0).asInt64(); }, "double out of Int64 range"},
      {"nan as int", [nan] { Value(nan).asInt64(); }, "double out of Int64 range"},
      {"-0.5 as uint", [] { Value(-0.5).asUInt64(); }, "double out of UInt64 range"},
      {"2^64 as uint", [] { Value(18446744073709551616.0).asUInt64(); }, "double out of UInt64 range"},
      {"string as int", [] { Value("1").asInt64(); }, "Value is not convertible to Int64."},
      {"string as uint", [] { Value("1").asUInt64(); }, "Value is not convertible to UInt64."},
      {"string as double", [] { Value("1").asDouble(); }, "Value is not convertible to double."},
      {"string as bool", [] { Value("true").asBool(); }, "Value is not convertible to bool."},
      {"array as bool", [] { Value(Json::arrayValue).asBool(); }, "Value is not convertible to bool."},
      {"members of array", [] { Value(Json::arrayValue).getMemberNames(); },
       "in Json::Value::getMemberNames(), value must be objectValue"},
  };
  for (const auto& c : cases) EXPECT_EQ(LogicErrorOf(c.call), c.error) << c.what;

  EXPECT_EQ(Value(-2.7).asInt64(), -2);
  EXPECT_EQ(Value(2.7).asUInt64(), 2u);
  // The result is exactly -2^63 as a double, the lowest real the conversion accepts.
  EXPECT_EQ(Value(-9223372036854775807.0 - 1).asInt64(), std::numeric_limits<Json::Int64>::min());
  EXPECT_TRUE(Value(nan).asBool());
  EXPECT_FALSE(Value(0.0).asBool());
  EXPECT_EQ(Value(true).asInt64(), 1);
  EXPECT_EQ(Value().asDouble(), 0.0);
  EXPECT_EQ(Value(Json::UInt64(7)).asDouble(), 7.0);
  EXPECT_TRUE(Value().getMemberNames().empty());
}

TEST(JsonValueTest, CopyIsDeep) {
  Value original;
  // The first access turns the null into an object, and append turns the new null member into an
  // array.
  original["list"].append("a");
  original["list"].setComment(std::string("// c"), Json::commentBefore);
  original.setOffsetStart(3);
  Value copy(original);
  // Changes the copy at two levels, inside the nested list and at the top, so a shared child would
  // show up in the original.
  copy["list"][0] = "changed";
  copy["new"] = 1;
  EXPECT_EQ(Fast(original), "{\"list\":[\"a\"]}\n");
  EXPECT_EQ(copy["list"].getComment(Json::commentBefore), "// c");
  EXPECT_EQ(copy.getOffsetStart(), 3);
}

TEST(JsonValueTest, SwapPayloadKeepsCommentsAndOffsets) {
  Value a(1);
  a.setComment(std::string("// a"), Json::commentBefore);
  a.setOffsetStart(5);
  Value b("b");
  // Exchanges kind and content only; the comment and the offset stay with a.
  a.swapPayload(b);
  EXPECT_EQ(a.asString(), "b");
  EXPECT_EQ(a.getComment(Json::commentBefore), "// a");
  EXPECT_EQ(a.getOffsetStart(), 5);
  EXPECT_FALSE(b.hasComment(Json::commentBefore));
  // The full swap moves the comment and the offset as well: b now carries "// a" together with the
  // text, and a has the 1 back.
  a.swap(b);
  EXPECT_EQ(b.getComment(Json::commentBefore), "// a");
  EXPECT_EQ(a.asInt64(), 1);
}

TEST(JsonValueTest, Comments) {
  Value v;
  EXPECT_EQ(LogicErrorOf([&] { v.setComment(std::string("# no"), Json::commentBefore); }),
            "in Json::Value::setComment(): Comments must start with /");
  EXPECT_EQ(LogicErrorOf([&] { v.setComment(nullptr, 0, Json::commentBefore); }), "assert json failed");
  v.setComment(std::string("// line\n"), Json::commentAfterOnSameLine);
  EXPECT_EQ(v.getComment(Json::commentAfterOnSameLine), "// line");
  EXPECT_TRUE(v.hasComment(Json::commentAfterOnSameLine));
  EXPECT_FALSE(v.hasComment(Json::commentAfter));
  EXPECT_EQ(v.getComment(Json::commentAfter), "");
}

TEST(JsonValueTest, AssignmentReplacesEverything) {
  Value target;
  target["a"] = 1;
  Value source(Json::arrayValue);
  source.setComment(std::string("// s"), Json::commentBefore);
  // Content, kind and comments all come from the source; nothing of the old object may remain.
  target = source;
  EXPECT_TRUE(target.isArray());
  EXPECT_EQ(target.getComment(Json::commentBefore), "// s");
  target = target;  // self-assignment keeps the value
  EXPECT_TRUE(target.isArray());
}

TEST(JsonValueTest, NullSingletonStaysNull) {
  Value array(Json::arrayValue);
  // Reading through the const operator is essential, because the non-const one would insert index
  // 3 and return that entry.
  const Value& missing = static_cast<const Value&>(array)[3];
  EXPECT_EQ(&missing, &Value::nullSingleton());
  EXPECT_TRUE(Value::nullSingleton().isNull());
}

TEST(JsonValueTest, TypesOfConstructors) {
  EXPECT_EQ(Value(1).type(), Json::intValue);
  EXPECT_EQ(Value(1u).type(), Json::uintValue);
  EXPECT_EQ(Value(Json::Int64(-1)).type(), Json::intValue);
  EXPECT_EQ(Value(1ULL).type(), Json::uintValue);
  EXPECT_EQ(Value(1.5).type(), Json::realValue);
  EXPECT_EQ(Value("s").type(), Json::stringValue);
  // A null text pointer still makes a stringValue, not a nullValue.
  EXPECT_EQ(Value(static_cast<const char*>(nullptr)).type(), Json::stringValue);
  EXPECT_EQ(Value(false).type(), Json::booleanValue);
}

}  // namespace
