/*
 * Exercises the parser through its public methods, checking the resulting map, the log messages
 * and the generated XML. The XML tests compare the exact text for simple names, and read the
 * document back for names and values that contain markup.
 */
#include "util/command_line_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/utility_log_capture.h"
#include "util/xml_parser.h"

using testing::ElementsAre;
using Map = std::map<std::string, std::string>;

namespace {

// Ten arguments follow the executable path, and only "--a=1" and "--b=x=y" add entries. The others
// are two launcher arguments, a duplicate, and forms lacking the dashes, the name, the value or
// the "=".
TEST(CommandLineParserTest, KeepsWellFormedOptionsAndSkipsTheRest) {
  const char* argv[] = {"/Volumes/Installer/Install.app/Contents/MacOS/Install",
                        "-psn_0_12345",
                        "--a=1",
                        "--a=2",
                        "--b=x=y",
                        "c=3",
                        "--=v",
                        "--d=",
                        "novalue",
                        "-e=1",
                        "-psn"};
  CommandLineParser parser;
  testing_support::UtilityLogCapture log;
  EXPECT_TRUE(parser.parse(static_cast<int>(std::size(argv)), argv));
  EXPECT_EQ(parser.arguments(), (Map{{"a", "1"}, {"b", "x=y"}}));
  // A superset match ignores order and permits further messages, such as the "Argument specified"
  // line logged for each of the other arguments.
  EXPECT_THAT(
      log.messages(),
      testing::IsSupersetOf(std::vector<std::string>{
          "Parsing the command line provided. Number of command line arguments is 11",
          std::string("First command line argument is ") + argv[0] +
              ", Assuming the first argument to be executable address ignoring it.",
          "Argument specified is --a=2",
          "The argument a already sepecified",
          "The \"--\" is not there for the argument. Every argument should have \"--\"",
          "The argument key or value is empty for --=v",
          "The argument key or value is empty for --d=",
          "The argument does not contain any \"=\"",
      }));
  for (const auto& line : log.lines()) EXPECT_EQ(line.module, "CommandLineParser");
}

// A failed parse must not clear entries that were set earlier, so one is stored first and checked
// at the end.
TEST(CommandLineParserTest, CountBelowOneFailsAndKeepsTheMap) {
  CommandLineParser parser;
  ASSERT_TRUE(parser.setArgument("kept", "yes"));
  const char* argv[] = {"prog", "--x=1"};
  testing_support::UtilityLogCapture log;
  EXPECT_FALSE(parser.parse(0, argv));
  EXPECT_FALSE(parser.parse(-1, argv));
  EXPECT_TRUE(log.contains(
      "Argument count is zero. There should be at least one i.e. name of application."));
  // The count is the limit, not the array: with argc 1 the loop never starts, and "--x=1" is not
  // read although it is there.
  EXPECT_TRUE(parser.parse(1, argv));
  EXPECT_EQ(parser.arguments(), (Map{{"kept", "yes"}}));
}

TEST(CommandLineParserTest, LookupsAndSetting) {
  CommandLineParser parser;
  const char* argv[] = {"prog", "--pipename=ABC", "--mode=child"};
  // Set before parsing, so that "--mode=child" arrives as a duplicate and loses.
  ASSERT_TRUE(parser.setArgument("mode", "earlier"));
  ASSERT_TRUE(parser.parse(3, argv));
  std::string value = "untouched";
  EXPECT_FALSE(parser.hasArgument("missing"));
  EXPECT_FALSE(parser.getArgumentValue("missing", value));
  EXPECT_EQ(value, "untouched");
  EXPECT_FALSE(parser.hasArgument("PIPENAME"));  // names are case-sensitive
  EXPECT_TRUE(parser.getArgumentValue("pipename", value));
  EXPECT_EQ(value, "ABC");
  // What was set before parsing is the first occurrence.
  EXPECT_TRUE(parser.getArgumentValue("mode", value));
  EXPECT_EQ(value, "earlier");

  // Both refused calls must leave the map unchanged, which the next lookup confirms by still
  // finding "ABC".
  EXPECT_FALSE(parser.setArgument("pipename", ""));
  EXPECT_FALSE(parser.setArgument("", "v"));
  EXPECT_TRUE(parser.getArgumentValue("pipename", value));
  EXPECT_EQ(value, "ABC");
  EXPECT_TRUE(parser.setArgument("pipename", "DEF"));
  EXPECT_TRUE(parser.getArgumentValue("pipename", value));
  EXPECT_EQ(value, "DEF");
}

// The names are set in reverse order, so the expected text shows that the map's ordering decides,
// not the order of insertion.
TEST(CommandLineParserTest, XmlListsNamesInByteOrder) {
  CommandLineParser parser;
  ASSERT_TRUE(parser.setArgument("helperBridgeName", "bridge-1"));
  ASSERT_TRUE(parser.setArgument("appletID", "panel"));
  std::string xml;
  ASSERT_TRUE(parser.toXML(xml));
  EXPECT_EQ(xml,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CommandLineArguments>\n"
            "  <appletID>panel</appletID>\n  <helperBridgeName>bridge-1</helperBridgeName>\n"
            "</CommandLineArguments>\n");

  CommandLineParser empty;
  // The string still holds the previous document, so this also shows that the output is replaced
  // rather than appended to.
  ASSERT_TRUE(empty.toXML(xml));
  EXPECT_EQ(xml, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CommandLineArguments/>\n");
}

// Each argument here is acceptable to the parser, but five cannot become XML elements: a space,
// markup or a leading digit in the name, an undeclared prefix, and a control character as the
// value.
TEST(CommandLineParserTest, XmlCannotBeBrokenByNamesOrValues) {
  const char* argv[] = {"prog",
                        "--Zeta=upper sorts first",
                        "--a b=space",
                        "--x><evil/><y=tag",
                        "--1st=digit",
                        "--ns:name=prefix",
                        "--value=<b>&amp; \"q\"</b>",
                        "--ctrl=\x01"};
  CommandLineParser parser;
  ASSERT_TRUE(parser.parse(static_cast<int>(std::size(argv)), argv));
  // All seven are stored, so whatever is missing later was dropped by the export and not by
  // parsing.
  ASSERT_EQ(parser.arguments().size(), 7u);
  std::string xml;
  ASSERT_TRUE(parser.toXML(xml));
  XMLParser back;
  ASSERT_TRUE(back.initWithXMLString(xml)) << xml;
  XMLNodeHandle root = nullptr;
  ASSERT_TRUE(back.getRootNode(root));
  // The value comes back with its literal "&amp;" intact, which means the ampersand and angle
  // brackets were escaped on writing and not taken as markup.
  EXPECT_EQ(back.getMapFromNode(root),
            (Map{{"Zeta", "upper sorts first"}, {"value", "<b>&amp; \"q\"</b>"}}));
  EXPECT_FALSE(back.nodeExistsXQuery("//evil"));
  int count = 0;
  EXPECT_NE(back.getNodeListForXQuery("/CommandLineArguments/*", &count), nullptr);
  // Counting the children directly makes sure that no refused entry left an element behind, not
  // even an empty one.
  EXPECT_EQ(count, 2);
  // Upper-case letters have lower byte values than lower-case ones, so "Zeta" precedes "value".
  EXPECT_TRUE(back.nodeExistsXQuery("/CommandLineArguments/*[1][self::Zeta]"));
}

}  // namespace
