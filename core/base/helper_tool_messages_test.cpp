/*
 * Checks the helper's messages from both ends: the exact text of a request, round trips of
 * requests and replies, the requests the reader must refuse, and the status each kind of exchange
 * leads to. The tables of cases carry a short label that is printed on failure. Where a decode is
 * expected to fail, the target holds the marker "kept" beforehand to show that it was left alone.
 */
#include "core/base/helper_tool_messages.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Compares the complete text, so the declaration, the two-space indent and the element order are
// all fixed. The action type and waitForFinish are left at their defaults and must still be
// written out.
TEST(HelperToolMessagesTest, TheRequestIsBuiltElementByElementInTheOrderTheHelperReads) {
  HelperToolAction action;
  action.cmdArgs = {"--pipename=0A1B2C3D-0000-4000-8000-00000000000F", "second"};
  action.processPath = "/Volumes/Kiv/Install.app/Contents/MacOS/Install";
  std::string xml;
  ASSERT_TRUE(encodeHelperToolAction(action, &xml));
  EXPECT_EQ(xml,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<action>\n"
            "  <actionType>createProcess</actionType>\n"
            "  <actionArgs>\n"
            "    <cmdArgs>\n"
            "      <cmdArg>--pipename=0A1B2C3D-0000-4000-8000-00000000000F</cmdArg>\n"
            "      <cmdArg>second</cmdArg>\n"
            "    </cmdArgs>\n"
            "    <processPath>/Volumes/Kiv/Install.app/Contents/MacOS/Install</processPath>\n"
            "    <waitForFinish>false</waitForFinish>\n"
            "  </actionArgs>\n"
            "</action>\n");
}

// What is encoded must decode to equal values. The harder cases are an empty argument, which has
// to survive as an element of its own, markup characters that need escaping, and leading, double
// and trailing spaces that must not be trimmed or joined.
TEST(HelperToolMessagesTest, RequestsComeBackAsTheyWereSent) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string path;
    bool wait;
  } cases[] = {
      {"one argument, no wait", {"--pipename=X"}, "/a.app/Contents/MacOS/b", false},
      {"waiting", {"--pipename=X"}, "/a.app/Contents/MacOS/b", true},
      {"no argument", {}, "/a.app/Contents/MacOS/b", false},
      {"XML's own characters", {"<&>\"'", "]]>", ""}, "/x & y/<z>.app/Contents/MacOS/'q'", false},
      {"spaces and other scripts", {"  two  spaces  ", "Grüße 東京"}, "/Volumes/Über Kiv/Kiv.app/Contents/MacOS/Install", true},
  };
  for (const Case& c : cases) {
    HelperToolAction sent;
    sent.cmdArgs = c.args;
    sent.processPath = c.path;
    sent.waitForFinish = c.wait;
    std::string xml;
    ASSERT_TRUE(encodeHelperToolAction(sent, &xml)) << c.what;
    HelperToolAction got;
    // Prints the generated XML on failure, since the fault may lie in the writing as well as in
    // the reading.
    ASSERT_TRUE(decodeHelperToolAction(xml, &got)) << c.what << "\n" << xml;
    EXPECT_EQ(got.actionType, "createProcess") << c.what;
    EXPECT_EQ(got.cmdArgs, c.args) << c.what;
    EXPECT_EQ(got.processPath, c.path) << c.what;
    EXPECT_EQ(got.waitForFinish, c.wait) << c.what;
  }
}

TEST(HelperToolMessagesTest, ValuesXmlCannotCarryAreNotSent) {
  // The literal is split after \x01 because a hex escape takes all hex digits that follow, and the
  // b would become part of it. The last value gives its length of 3 so the zero byte in the middle
  // is kept.
  for (const std::string& bad : {std::string("a\x01" "b"), std::string("\xff\xfe"), std::string("a\0b", 3)}) {
    HelperToolAction action;
    action.processPath = "/a.app/Contents/MacOS/b";
    action.cmdArgs = {bad};
    std::string xml = "kept";
    EXPECT_FALSE(encodeHelperToolAction(action, &xml));
    // The arguments are emptied, so the second failure can only come from the path.
    action.cmdArgs = {};
    action.processPath = bad;
    EXPECT_FALSE(encodeHelperToolAction(action, &xml));
  }
}

// A request with the given actionArgs body.
std::string Request(const std::string& args, const std::string& type = "<actionType>createProcess</actionType>") {
  // No declaration and no white space between elements, so the cases also show that the reader
  // does not depend on the layout the encoder produces. Passing an empty or doubled `type` gives
  // the cases with no action type or two.
  return "<action>" + type + "<actionArgs>" + args + "</actionArgs></action>";
}

// Each case changes one thing in a valid request. Order does not matter and waitForFinish may be
// in capitals, but missing, repeated or nested elements are refused. A cmdArg outside its
// container is no reason to refuse, because the reader never queries that place.
TEST(HelperToolMessagesTest, RequestsReadOnlyWhenEveryElementIsThereOnce) {
  const std::string cmd = "<cmdArgs><cmdArg>--pipename=X</cmdArg></cmdArgs>";
  const std::string path = "<processPath>/a.app/Contents/MacOS/b</processPath>";
  const std::string wait = "<waitForFinish>false</waitForFinish>";
  // The cut at 60 characters falls inside a tag: the root's opening, the action type and the
  // opening of actionArgs take 8 + 38 + 12 = 58, so two characters of the cmdArgs tag remain.
  struct Case {
    const char* what;
    std::string xml;
    bool ok;
    // Compared only when `ok` is true; in the refused cases it is a filler.
    bool wait;
  } cases[] = {
      {"the whole request on one line", Request(cmd + path + wait), true, false},
      {"elements in another order", Request(wait + path + cmd), true, false},
      {"waitForFinish in capitals", Request(cmd + path + "<waitForFinish>TRUE</waitForFinish>"), true, true},
      {"no arguments", Request("<cmdArgs/>" + path + wait), true, false},
      {"not XML", "createProcess /a.app/Contents/MacOS/b", false, false},
      {"nothing", "", false, false},
      {"cut short", Request(cmd + path + wait).substr(0, 60), false, false},
      {"another root", "<request>" + Request(cmd + path + wait).substr(8, 200), false, false},
      {"no action type", Request(cmd + path + wait, ""), false, false},
      {"two action types", Request(cmd + path + wait, "<actionType>a</actionType><actionType>b</actionType>"), false, false},
      {"no argument container", Request(path + wait), false, false},
      {"two argument containers", Request(cmd + cmd + path + wait), false, false},
      {"an argument outside its container", Request(cmd + "<cmdArg>x</cmdArg>" + path + wait), true, false},
      {"something else among the arguments", Request("<cmdArgs><cmdArg>a</cmdArg><other/></cmdArgs>" + path + wait), false, false},
      {"an argument holding an element", Request("<cmdArgs><cmdArg>a<b/></cmdArg></cmdArgs>" + path + wait), false, false},
      {"no program", Request(cmd + wait), false, false},
      {"two programs", Request(cmd + path + path + wait), false, false},
      {"a program holding an element", Request(cmd + "<processPath>/a<b/>.app</processPath>" + wait), false, false},
      {"no waitForFinish", Request(cmd + path), false, false},
      {"waitForFinish neither true nor false", Request(cmd + path + "<waitForFinish>yes</waitForFinish>"), false, false},
      {"waitForFinish with spaces", Request(cmd + path + "<waitForFinish> true</waitForFinish>"), false, false},
      {"two actionArgs", "<action><actionType>createProcess</actionType><actionArgs>" + cmd + path + wait +
                             "</actionArgs><actionArgs/></action>", false, false},
      {"an entity is not expanded into the program",
       "<!DOCTYPE action [<!ENTITY e \"/evil\">]>" + Request(cmd + "<processPath>&e;</processPath>" + wait), true, false},
  };
  for (const Case& c : cases) {
    HelperToolAction action;
    // Marks the target, so a refused request that still wrote its path would be noticed.
    action.processPath = "kept";
    EXPECT_EQ(decodeHelperToolAction(c.xml, &action), c.ok) << c.what << "\n" << c.xml;
    if (!c.ok) {
      EXPECT_EQ(action.processPath, "kept") << c.what;
    } else {
      EXPECT_EQ(action.waitForFinish, c.wait) << c.what;
      // Matters for the entity case, which decodes successfully: the path must not be the entity's
      // replacement text. What it holds instead is left open.
      EXPECT_NE(action.processPath, "/evil") << c.what;
    }
  }
}

// Covers the way from an exchange to its status. Outcomes without a reply map one to one. For a
// reply only the exact text "Success" under output/result counts, so other letter case, a trailing
// space, another root or an empty text all end as a bad reply.
TEST(HelperToolMessagesTest, RepliesAndTheStatusTheyGiveTheirCaller) {
  using platform::HelperExchange;
  struct Case {
    const char* what;
    HelperExchange::Outcome outcome;
    // Looked at only when the outcome is kReplied, so the first three cases leave it empty.
    std::string reply;
    HelperToolStatus status;
  } cases[] = {
      {"no connection", HelperExchange::kNoConnection, "", kHelperToolNoConnection},
      {"the call failed", HelperExchange::kCallFailed, "", kHelperToolCallFailed},
      {"no reply in time", HelperExchange::kTimedOut, "", kHelperToolTimedOut},
      {"success", HelperExchange::kReplied, "<output><result>Success</result><retCode>42</retCode></output>",
       kHelperToolSucceeded},
      {"success without a return code", HelperExchange::kReplied, "<output><result>Success</result></output>",
       kHelperToolSucceeded},
      {"success in lower case", HelperExchange::kReplied, "<output><result>success</result><retCode>1</retCode></output>",
       kHelperToolBadReply},
      {"success with a space", HelperExchange::kReplied, "<output><result>Success </result></output>", kHelperToolBadReply},
      {"a refusal", HelperExchange::kReplied, "<output><result>Failure</result></output>", kHelperToolBadReply},
      {"no result", HelperExchange::kReplied, "<output/>", kHelperToolBadReply},
      {"the result under another root", HelperExchange::kReplied, "<reply><result>Success</result></reply>",
       kHelperToolBadReply},
      {"not XML", HelperExchange::kReplied, "Success", kHelperToolBadReply},
      {"empty", HelperExchange::kReplied, "", kHelperToolBadReply},
  };
  for (const Case& c : cases) {
    HelperExchange exchange;
    exchange.outcome = c.outcome;
    exchange.reply = c.reply;
    EXPECT_EQ(helperToolStatusOf(exchange), c.status) << c.what;
  }
}

TEST(HelperToolMessagesTest, RepliesComeBackAsTheyWereSent) {
  // The pass without a code checks that an unset retCode comes back unset and not as empty text.
  for (bool withCode : {false, true}) {
    HelperToolReply sent;
    sent.result = kHelperToolSuccess;
    if (withCode) sent.retCode = "4242";
    std::string xml;
    ASSERT_TRUE(encodeHelperToolReply(sent, &xml));
    HelperToolReply got;
    ASSERT_TRUE(decodeHelperToolReply(xml, &got));
    EXPECT_EQ(got.result, sent.result);
    EXPECT_EQ(got.retCode, sent.retCode);
  }
  HelperToolReply got;
  got.result = "kept";
  // The closing output tag is missing, so the text is not XML and the earlier result has to stay.
  EXPECT_FALSE(decodeHelperToolReply("<output><result>Success</result>", &got));
  EXPECT_EQ(got.result, "kept");
  // A successful decode replaces the whole struct, so the "kept" result disappears although this
  // reply has no result element. The empty retCode element is present and therefore reads as empty
  // text, not as unset.
  ASSERT_TRUE(decodeHelperToolReply("<output><retCode/></output>", &got));
  EXPECT_FALSE(got.result);
  EXPECT_EQ(got.retCode, "");
}

}  // namespace
