/*
 * Exercises XMLParser through its public calls on small documents, checking results, untouched
 * outputs, node handles and log lines. Most tests build a parser with Load, take the root or a
 * query result as a handle, and read back through Value, the map calls or serialised text.
 * UtilityLogCapture gathers the log, and a test clears it right before the call whose lines it
 * wants to compare exactly. TempRoot gives the file tests a folder. Building tests often serialise
 * and load again, so they check the tree in memory and its written form.
 */
#include "util/xml_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libxml/parserInternals.h>
#include <sys/stat.h>
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <memory>

#include "testing/temp_root.h"
#include "testing/utility_log_capture.h"

using testing::ElementsAre;
using testing::IsEmpty;
using testing_support::UtilityLogCapture;

namespace {

using Map = std::map<std::string, std::string>;

// A failed load is recorded with its text but does not stop the test, and the pointer returned is
// not null, so callers may dereference it without a check.
std::unique_ptr<XMLParser> Load(const std::string& text) {
  auto parser = std::make_unique<XMLParser>();
  EXPECT_TRUE(parser->initWithXMLString(text)) << text;
  return parser;
}

// The success flag is dropped on purpose: a failing query leaves "<unset>" in place, and that
// shows up as a mismatch in the caller's comparison.
std::string Value(XMLParser& parser, const std::string& query) {
  std::string value = "<unset>";
  parser.stringValueForXQuery(query, value);
  return value;
}

// The two asset_size elements sit at different depths to tell an absolute path from "//":
// /channels/asset/asset_size finds 120 alone, while //asset/asset_size finds 120 and then 7.
const char* const kCatalogue = R"(<?xml version="1.0"?>
<channels>
  <channel name="one">
    <products>
      <product id="a" version="1.0"><title>Alpha</title></product>
      <product id="b" version="2.5"><title>Beta</title></product>
    </products>
  </channel>
  <asset><asset_size>120</asset_size></asset>
  <group><asset><asset_size>7</asset_size></asset></group>
</channels>)";

TEST(XMLParserTest, QueryFormsTheCallersUse) {
  auto p = Load(kCatalogue);
  // The last case selects the document node itself, which is one match whose value joins all text
  // below it: Alpha, Beta, 120 and 7 give AlphaBeta1207. The indentation of kCatalogue does not
  // appear in that value.
  struct Case {
    const char* query;
    std::vector<std::string> values;
  } cases[] = {
      {"/channels/asset/asset_size", {"120"}},
      {"//asset/asset_size", {"120", "7"}},
      {"/channels/channel/products/product/@version", {"1.0", "2.5"}},
      {"/channels/channel/products/product[@id='b']/title", {"Beta"}},
      {"/channels/channel/products/product[@id='a' or @id='b']/@id", {"a", "b"}},
      {"/channels/channel/products/product[@id='x' or @id='b']/@id", {"b"}},
      {"/", {"AlphaBeta1207"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> values;
    // No query can give -1, so a count that was not written would be noticed.
    int count = -1;
    EXPECT_TRUE(p->stringValueListForXQuery(c.query, values, &count)) << c.query;
    EXPECT_EQ(values, c.values) << c.query;
    EXPECT_EQ(count, static_cast<int>(c.values.size())) << c.query;
    EXPECT_TRUE(p->nodeExistsXQuery(c.query)) << c.query;
    // With several matches the single-value call takes the first in document order, the same as
    // the front of the list.
    EXPECT_EQ(Value(*p, c.query), c.values.front()) << c.query;
  }
}

// Text is gathered at every depth in document order, CDATA counts as text and the comment is left
// out: x, y, z, w and <v> give xyzw<v>.
TEST(XMLParserTest, StringValueJoinsNestedTextWithoutSeparators) {
  auto p = Load("<a>x<b>y<c>z</c><!-- no --></b>w<![CDATA[<v>]]></a>");
  EXPECT_EQ(Value(*p, "/a"), "xyzw<v>");
  EXPECT_EQ(Value(*p, "/a/b"), "yz");
}

// No match is an ordinary answer, not a failure of the query. The list call therefore returns true
// with count 0 and leaves entries already in the vector alone, while the single-value call returns
// false and keeps the caller's string.
TEST(XMLParserTest, QueryThatMatchesNothingGivesNoneResults) {
  auto p = Load(kCatalogue);
  UtilityLogCapture log;
  const std::string query = "/channels/nothing";
  EXPECT_FALSE(p->nodeExistsXQuery(query));
  std::string value = "kept";
  EXPECT_FALSE(p->stringValueForXQuery(query, value));
  EXPECT_EQ(value, "kept");
  std::vector<std::string> values{"old"};
  int count = 9;
  EXPECT_TRUE(p->stringValueListForXQuery(query, values, &count));
  EXPECT_THAT(values, ElementsAre("old"));
  EXPECT_EQ(count, 0);
  EXPECT_EQ(p->getNodeForXQuery(query), nullptr);
  // Drops whatever the earlier calls logged, so the check for an empty log covers
  // getNodeListForXQuery alone.
  log.clear();
  count = 9;
  EXPECT_EQ(p->getNodeListForXQuery(query, &count), nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST(XMLParserTest, MalformedQueryFailsEveryQueryOperation) {
  auto p = Load(kCatalogue);
  // Not all of these are syntax errors. count(/channels) is valid XPath but yields a number
  // instead of a node set, and nosuch(1) parses but names an unknown function; both must fail like
  // the rest.
  for (const char* query : {"/channels[", "///", "/channels/@", "", "count(/channels)", "nosuch(1)",
                            "/channels/channel[@name='one]"}) {
    UtilityLogCapture log;
    EXPECT_FALSE(p->nodeExistsXQuery(query)) << query;
    std::string value = "kept";
    EXPECT_FALSE(p->stringValueForXQuery(query, value)) << query;
    EXPECT_EQ(value, "kept");
    std::vector<std::string> values{"old"};
    int count = 9;
    EXPECT_FALSE(p->stringValueListForXQuery(query, values, &count)) << query;
    EXPECT_THAT(values, ElementsAre("old"));
    // On failure this call leaves count as it was, whereas getNodeListForXQuery below sets it to
    // 0. Code that reads count after a failed call depends on this difference.
    EXPECT_EQ(count, 9);
    EXPECT_EQ(p->getNodeForXQuery(query), nullptr) << query;
    log.clear();
    count = 9;
    EXPECT_EQ(p->getNodeListForXQuery(query, &count), nullptr) << query;
    EXPECT_EQ(count, 0);
    // A bad query and a query without matches both give null and count 0 here, so this one log
    // line is what tells them apart.
    ASSERT_EQ(log.lines().size(), 1u) << query;
    EXPECT_THAT(log.lines()[0].message,
                testing::StartsWith(std::string("Node Not found in getNodeListForXQuery for query - ") +
                                    query + " - err( "));
    EXPECT_EQ(log.lines()[0].module, "XMLParser");
  }
}

// A refused load must neither replace nor free the first document. The file is written before the
// attempt, so the refusal by path cannot come from a missing file.
TEST(XMLParserTest, SecondInitialisationIsRefusedAndTheFirstDocumentStays) {
  testing_support::TempRoot root;
  const std::string other = root.dir() + "/other.xml";
  testing_support::WriteFile(other, "<other/>");
  auto p = Load("<first><v>1</v></first>");
  UtilityLogCapture log;
  EXPECT_FALSE(p->initWithXMLString("<second><v>2</v></second>"));
  EXPECT_FALSE(p->initWithXMLPath(other));
  // The string and path loaders word this message differently, and the comparison is exact, so
  // changing either text fails here.
  EXPECT_THAT(log.messages(),
              ElementsAre("Error Description : XML is already initialized, tring to initilize again.",
                          "Error Description : XML is already initialized, trying to initilize again."));
  EXPECT_EQ(log.lines()[0].level, 40);
  EXPECT_TRUE(p->isInitialized());
  EXPECT_EQ(Value(*p, "/first/v"), "1");
  EXPECT_FALSE(p->nodeExistsXQuery("/second"));
}

TEST(XMLParserTest, TextThatIsNotAWellFormedDocumentLeavesTheParserEmpty) {
  // The inputs fail for different reasons: nothing to parse, unclosed or crossed tags, two roots,
  // an unquoted attribute, an undeclared entity, a control character, bytes that are not UTF-8.
  // "<p:a/>" breaks only the namespace rules, so an undeclared prefix has to count as a load
  // failure too.
  for (const char* text : {"", "   ", "<a>", "<a></b>", "<a/><b/>", "plain text", "<a x=1/>",
                           "<a>&undefined;</a>", "<p:a/>", "<a>\x01</a>", "<a>\xff\xfe</a>"}) {
    XMLParser p;
    UtilityLogCapture log;
    EXPECT_FALSE(p.initWithXMLString(text)) << text;
    EXPECT_FALSE(p.isInitialized());
    ASSERT_EQ(log.lines().size(), 1u) << text;
    EXPECT_THAT(log.lines()[0].message,
                testing::StartsWith("Error in initWithXMLString, error description - "));
    // Text that fails to parse is logged at level 20, while a second load onto a filled parser is
    // logged at 40.
    EXPECT_EQ(log.lines()[0].level, 20);
    log.clear();
    EXPECT_FALSE(p.nodeExistsXQuery("/a"));
    // A read of an empty parser logs two lines in this order: the cause, then the operation with
    // its query.
    EXPECT_THAT(log.messages(), ElementsAre("XML Not initialized", "Error in nodeExistsXQuery for query - /a"));
    XMLNodeHandle root = nullptr;
    EXPECT_FALSE(p.getRootNode(root));
    std::string xml = "kept";
    EXPECT_FALSE(p.getXMLString(xml));
    EXPECT_EQ(xml, "kept");
  }
}

// Null handles are passed along with the empty parser, so each operation has to refuse them before
// it looks inside. Output strings keep their value throughout.
TEST(XMLParserTest, EveryReadOfAnEmptyParserFails) {
  XMLParser p;
  UtilityLogCapture log;
  std::string s = "kept";
  std::vector<std::string> list;
  int count = 5;
  EXPECT_FALSE(p.stringValueForXQuery("/a", s));
  EXPECT_FALSE(p.stringValueListForXQuery("/a", list, &count));
  // The string list leaves count at 5, but the node list sets it to 0, the same split as for a
  // malformed query.
  EXPECT_EQ(count, 5);
  EXPECT_EQ(p.getNodeForXQuery("/a"), nullptr);
  EXPECT_EQ(p.getNodeListForXQuery("/a", &count), nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(p.getNodeAtIndexFromNodeList(nullptr, 0), nullptr);
  EXPECT_FALSE(p.getNodeXMLString(nullptr, s));
  EXPECT_FALSE(p.getNodeXMLStringOfNode(nullptr, s));
  EXPECT_THAT(p.getMapFromNode(nullptr), IsEmpty());
  EXPECT_THAT(p.getMapOfNode(nullptr), IsEmpty());
  EXPECT_THAT(p.getAttributeMapFromNode(nullptr), IsEmpty());
  EXPECT_FALSE(p.saveToFile("/nonexistent/never"));
  EXPECT_EQ(s, "kept");
  // A superset match is used because the calls log other lines as well, such as the cause that
  // precedes an operation's own message.
  EXPECT_THAT(log.messages(),
              testing::IsSupersetOf({"Error in stringValueForXQuery for query - /a",
                                     "Error in stringValueListForXQuery - /a",
                                     "Error in getNodeForXQuery for query - /a",
                                     "Error in getNodeListForXQuery for query - /a",
                                     "Error in getNodeAtIndexFromNodeList", "Error in getNodeXMLString",
                                     "Error invalid access in getNodeXMLStringOfNode",
                                     "Error in getMapFromNode", "Error in getMapOfNode"}));
}

TEST(XMLParserTest, NodeListIndexIsBoundsChecked) {
  auto p = Load("<l><i>0</i><i>1</i><i>2</i></l>");
  int count = 0;
  KXNodeList list = p->getNodeListForXQuery("/l/i", &count);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(count, 3);
  UtilityLogCapture log;
  // Valid indexes run from 0 to count - 1. With three nodes, 2 is the last good one and 3 the
  // first bad one; -1 and 1 << 30 check both far sides.
  struct Case {
    int index;
    const char* value;  // null: no node
  } cases[] = {{-1, nullptr}, {0, "0"}, {2, "2"}, {3, nullptr}, {1 << 30, nullptr}};
  for (const Case& c : cases) {
    XMLNodeHandle node = p->getNodeAtIndexFromNodeList(list, c.index);
    if (!c.value) {
      EXPECT_EQ(node, nullptr) << c.index;
      continue;
    }
    ASSERT_NE(node, nullptr) << c.index;
    EXPECT_EQ(p->getMapOfNode(node), (Map{{"i", c.value}}));
  }
  EXPECT_TRUE(log.contains("Error in getNodeAtIndexFromNodeList, invalid index - -1 "));
  EXPECT_TRUE(log.contains("Error in getNodeAtIndexFromNodeList, invalid index - 3 "));
  EXPECT_EQ(p->getNodeAtIndexFromNodeList(nullptr, 0), nullptr);
  EXPECT_TRUE(log.contains("Error in getNodeAtIndexFromNodeList, KXNodeList is NULL"));
}

// A node list is a snapshot. The second <i> is added after the query ran, so index 1 of the old
// list stays out of range, while a new query counts 2.
TEST(XMLParserTest, NodeListIsTakenWhenTheQueryRan) {
  auto p = Load("<l><i>0</i></l>");
  int count = 0;
  KXNodeList list = p->getNodeListForXQuery("/l/i", &count);
  XMLNodeHandle root = nullptr;
  ASSERT_TRUE(p->getRootNode(root));
  ASSERT_TRUE(p->addChildToNode("i", "1", root));
  EXPECT_EQ(p->getNodeAtIndexFromNodeList(list, 1), nullptr);
  EXPECT_EQ(p->getNodeListForXQuery("/l/i", &count) != nullptr, true);
  EXPECT_EQ(count, 2);
}

// Each child element becomes one entry, and its value is all the text below it: b holds 2 and 3,
// which gives "23". The second <a> does not overwrite the first, so a stays "1".
TEST(XMLParserTest, ChildMapKeepsFirstOfDuplicatesAndIgnoresTextAndComments) {
  const char* compact = "<r><a>1</a>loose text<!-- c --><b><x>2</x><y>3</y></b><a>dup</a></r>";
  const char* pretty = "<r>\n  <a>1</a>\n  <!-- c -->\n  <b>\n    <x>2</x>\n    <y>3</y>\n  </b>\n  <a>dup</a>\n</r>\n";
  // Both layouts must give the same map, so the whitespace between elements in the pretty form
  // must not add or change an entry.
  for (const char* text : {compact, pretty}) {
    auto p = Load(text);
    XMLNodeHandle root = nullptr;
    ASSERT_TRUE(p->getRootNode(root));
    EXPECT_EQ(p->getMapFromNode(root), (Map{{"a", "1"}, {"b", "23"}})) << text;
  }
}

// getMapOfNode describes the node itself, whereas getMapFromNode describes its children.
// Attributes and elements give one name and value pair; text and comment nodes are found and have
// valid handles but give an empty map. The text "tail" belongs to <r>, so it is not part of the
// value of <e>.
TEST(XMLParserTest, MapOfNodeByKind) {
  auto p = Load("<r k=\"v\"><e>text<i>x</i></e><!--note-->tail</r>");
  struct Case {
    const char* query;
    Map expected;
  } cases[] = {
      {"/r/@k", {{"k", "v"}}},
      {"/r/e", {{"e", "textx"}}},
      {"/r/text()", {}},
      {"/r/comment()", {}},
  };
  for (const Case& c : cases) {
    XMLNodeHandle node = p->getNodeForXQuery(c.query);
    ASSERT_NE(node, nullptr) << c.query;
    EXPECT_EQ(p->getMapOfNode(node), c.expected) << c.query;
  }
  EXPECT_EQ(p->getAttributeMapFromNode(p->getNodeForXQuery("/r")), (Map{{"k", "v"}}));
  EXPECT_THAT(p->getAttributeMapFromNode(p->getNodeForXQuery("/r/e")), IsEmpty());
}

// Values arrive decoded, so "1 &amp; &lt;" reads as "1 & <", and a prefixed attribute keeps its
// prefix in the key. The xmlns:q declaration is not listed, because libxml2 keeps namespace
// declarations apart from attributes.
TEST(XMLParserTest, AttributeMapListsEveryAttribute) {
  auto p = Load(R"(<r xmlns:q="urn:q" b="2" a="1 &amp; &lt;" q:c="3"/>)");
  EXPECT_EQ(p->getAttributeMapFromNode(p->getNodeForXQuery("/r")),
            (Map{{"a", "1 & <"}, {"b", "2"}, {"q:c", "3"}}));
}

TEST(XMLParserTest, NodeXmlStringSkipsLeadingComments) {
  auto p = Load("<props><p1><!-- a --><v x=\"1\">one &amp; two</v></p1><p2>a &amp; b</p2>"
                "<p3><!-- only --><!-- comments --></p3><p4/></props>");
  UtilityLogCapture log;
  std::string xml;
  EXPECT_TRUE(p->getNodeXMLString(p->getNodeForXQuery("/props/p1"), xml));
  EXPECT_EQ(xml, "<v x=\"1\">one &amp; two</v>");
  EXPECT_TRUE(p->getNodeXMLString(p->getNodeForXQuery("/props/p2"), xml));
  // The result is XML text, not a plain value, so the ampersand stays escaped even when the child
  // is a text node.
  EXPECT_EQ(xml, "a &amp; b");
  // The next two cases both return false but differ in the log: <p3> has children that are all
  // comments and logs nothing, while <p4> has no child at all and logs one line. The clear
  // separates them from the calls above.
  log.clear();
  xml = "kept";
  EXPECT_FALSE(p->getNodeXMLString(p->getNodeForXQuery("/props/p3"), xml));
  EXPECT_EQ(xml, "kept");
  EXPECT_THAT(log.lines(), IsEmpty());
  EXPECT_FALSE(p->getNodeXMLString(p->getNodeForXQuery("/props/p4"), xml));
  EXPECT_THAT(log.messages(), ElementsAre("Error in getNodeXMLString, current node is null"));
  EXPECT_FALSE(p->getNodeXMLString(nullptr, xml));
  // This call serialises the node it is given, so asking for <v> directly gives the same text that
  // getNodeXMLString gave for its parent <p1>.
  EXPECT_TRUE(p->getNodeXMLStringOfNode(p->getNodeForXQuery("/props/p1/v"), xml));
  EXPECT_EQ(xml, "<v x=\"1\">one &amp; two</v>");
  EXPECT_TRUE(p->getNodeXMLStringOfNode(p->getNodeForXQuery("/props/p2/text()"), xml));
  EXPECT_EQ(xml, "a &amp; b");
}

TEST(XMLParserTest, BuiltValuesAreTextAndReadBackUnchanged) {
  auto p = Load("<msg/>");
  XMLNodeHandle root = nullptr;
  ASSERT_TRUE(p->getRootNode(root));
  ASSERT_TRUE(p->addChildToNode("msgId", "7", root));
  // Each part would change if the value were treated as markup: "&amp;" must stay five characters,
  // "<" and "]]>" must not act as syntax, both quote kinds matter for the attribute, and the last
  // two bytes are one UTF-8 character.
  const std::string tricky = "a < b && c &amp; d ]]> \"q\" 'x' \xc3\xa9";
  XMLNodeHandle data = nullptr;
  ASSERT_TRUE(p->addChildToNode("data", tricky, root, data));
  ASSERT_NE(data, nullptr);
  ASSERT_TRUE(p->addAttributeToNode(data, "kind", tricky));
  ASSERT_TRUE(p->addChildToNode("empty", "", root));
  EXPECT_EQ(Value(*p, "/msg/msgId"), "7");
  EXPECT_EQ(Value(*p, "/msg/data"), tricky);
  EXPECT_EQ(Value(*p, "/msg/data/@kind"), tricky);

  std::string xml;
  ASSERT_TRUE(p->getXMLString(xml));
  // The "&amp;" in the value is written as "&amp;amp;", which reads back as "&amp;". Leaving it
  // alone on writing would turn it into a bare "&" after loading.
  EXPECT_THAT(xml, testing::HasSubstr("a &lt; b &amp;&amp; c &amp;amp; d"));
  auto again = Load(xml);
  EXPECT_EQ(Value(*again, "/msg/msgId"), "7");
  EXPECT_EQ(Value(*again, "/msg/data"), tricky);
  EXPECT_EQ(Value(*again, "/msg/data/@kind"), tricky);
  // An empty value still creates the element, so a reader can tell an empty field from an absent
  // one.
  EXPECT_TRUE(again->nodeExistsXQuery("/msg/empty"));
}

// Every refusal must leave the document untouched and the output handle null. The exact output
// compared after the loops shows that none of the refused names or values got in.
TEST(XMLParserTest, NamesAndValuesThatXmlCannotCarryAreRefused) {
  auto p = Load("<msg/>");
  XMLNodeHandle root = nullptr;
  ASSERT_TRUE(p->getRootNode(root));
  UtilityLogCapture log;
  for (const char* name : {"", "1a", "a b", "a:b", "<x>", "a>b/<c", "x=\"1\"", "-a", "\xff", "a\x92\x90"}) {
    XMLNodeHandle node = nullptr;
    EXPECT_FALSE(p->createNodeWithNameAndValue(name, "v", node)) << name;
    EXPECT_EQ(node, nullptr);
    EXPECT_FALSE(p->addChildToNode(name, "v", root)) << name;
    EXPECT_FALSE(p->addAttributeToNode(root, name, "v")) << name;
  }
  // Stray continuation bytes, long forms and five-byte forms are no UTF-8.
  for (const char* value : {"\x01", "a\x1f", "\xc3", "\xed\xa0\x80", "\xef\xbf\xbe", "r_\xc3\xad\x92\x90" "de",
                            "\xbf\xbf", "\xc1\xbf", "\xe0\x80\xaf", "\xf0\x80\x80\xaf", "\xf8\x88\x80\x80\x80"}) {
    // Some values are well-shaped byte sequences for characters XML excludes: ed a0 80 stands for
    // U+D800, a surrogate, and ef bf be for U+FFFE. Others are badly formed: c1 bf spends two
    // bytes on U+007F, which fits in one. The lone c3 is a sequence cut short.
    EXPECT_FALSE(p->addChildToNode("ok", value, root)) << value;
    EXPECT_FALSE(p->addAttributeToNode(root, "ok", value)) << value;
  }
  EXPECT_TRUE(log.contains("createNodeWithNameAndValue fails inside addChildToNode!"));
  EXPECT_FALSE(p->addChildToNode("x", "1", nullptr));
  EXPECT_FALSE(p->addAttributeToNode(nullptr, "x", "1"));
  EXPECT_TRUE(log.contains("Error in addAttributeToNode, node is null!"));
  std::string xml;
  ASSERT_TRUE(p->getXMLString(xml));
  EXPECT_EQ(xml, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<msg/>\n");
  // Names that are fine.
  EXPECT_TRUE(p->addChildToNode("a-b.c_d\xc3\xa9", "tab\tnl\n", root));
  EXPECT_TRUE(p->addAttributeToNode(root, "xml:lang", "en"));
  EXPECT_TRUE(p->addAttributeToNode(root, "xmlns:k", "urn:k"));
}

// XML forbids two attributes of one name on an element, so a second call has to overwrite; adding
// another would make the output impossible to load.
TEST(XMLParserTest, AttributeGivenTwiceTakesTheLastValue) {
  auto p = Load("<e/>");
  XMLNodeHandle root = nullptr;
  ASSERT_TRUE(p->getRootNode(root));
  ASSERT_TRUE(p->addAttributeToNode(root, "a", "1"));
  ASSERT_TRUE(p->addAttributeToNode(root, "a", "2"));
  EXPECT_EQ(p->getAttributeMapFromNode(root), (Map{{"a", "2"}}));
}

// The event-list wrapping of the online services: one parser's root moved
// under another parser's root, then the first parser goes away.
TEST(XMLParserTest, MovedNodeOutlivesItsFirstParser) {
  XMLParser target;
  ASSERT_TRUE(target.initWithXMLString("<HostedServicesEvents version=\"1\"/>"));
  XMLNodeHandle targetRoot = nullptr;
  ASSERT_TRUE(target.getRootNode(targetRoot));
  // Declared outside the block because the handle is used again after the parser that made the
  // node is gone. Once moved, the node lives as long as target does.
  XMLNodeHandle created = nullptr;
  {
    XMLParser source;
    // The source root brings a default namespace, a prefixed namespace and an entity reference.
    // Their declarations sit in the source document or on its root, so the move must leave nothing
    // in the moved tree pointing back into a document about to be freed.
    ASSERT_TRUE(source.initWithXMLString(
        "<!DOCTYPE ev [<!ENTITY who \"someone\">]>"
        "<ev xmlns:m=\"urn:m\" xmlns=\"urn:default\"><m:name kind=\"k\">start</m:name>"
        "<by>&who;</by><list><i>1</i><i>2</i></list></ev>"));
    XMLNodeHandle sourceRoot = nullptr;
    ASSERT_TRUE(source.getRootNode(sourceRoot));
    // This result is kept by source while its nodes move away, so destroying source later must not
    // touch them. The query uses local-name() because a plain name in XPath 1.0 matches only
    // elements without a namespace, and these are in urn:default.
    KXNodeList items = source.getNodeListForXQuery("//*[local-name()='i']", nullptr);
    ASSERT_NE(items, nullptr);
    ASSERT_TRUE(target.addChildToNode(sourceRoot, targetRoot));
    // The root was moved, not copied, so the source document no longer has an element.
    EXPECT_FALSE(source.nodeExistsXQuery("/*"));
    // Made by a second short-lived parser, never put anywhere else first.
    XMLParser maker;
    ASSERT_TRUE(maker.createNodeWithNameAndValue("made", "by maker", created));
    // This node is never attached to a tree, so the maker has to free it itself; a leak check
    // would show it otherwise.
    XMLNodeHandle dropped = nullptr;
    ASSERT_TRUE(maker.createNodeWithNameAndValue("dropped", "never used", dropped));
    ASSERT_TRUE(target.addChildToNode(created, targetRoot));
  }
  std::string xml;
  ASSERT_TRUE(target.getXMLString(xml));
  // Loading the output proves that the namespace declarations came along, since an undeclared
  // prefix makes a load fail.
  auto reread = Load(xml);
  EXPECT_EQ(Value(*reread, "/HostedServicesEvents/*[local-name()='ev']/*[local-name()='name']"), "start");
  EXPECT_EQ(Value(*reread, "/HostedServicesEvents/*[local-name()='ev']/*[local-name()='name']/@kind"), "k");
  EXPECT_TRUE(reread->nodeExistsXQuery("/HostedServicesEvents/made"));
  std::vector<std::string> items;
  EXPECT_TRUE(reread->stringValueListForXQuery("//*[local-name()='i']", items, nullptr));
  EXPECT_THAT(items, ElementsAre("1", "2"));
  EXPECT_THAT(xml, testing::HasSubstr("xmlns:m=\"urn:m\""));
  // The entity is declared only in the first document: its reference goes.
  EXPECT_THAT(xml, testing::Not(testing::HasSubstr("&who;")));
  EXPECT_THAT(xml, testing::HasSubstr("by maker"));
  EXPECT_EQ(target.getMapOfNode(created), (Map{{"made", "by maker"}}));
}

// A node found by a query moves into a parser that goes first; the source
// parser's kept results must not touch it when it goes (a sanitizer or
// valgrind run sees the read of freed memory).
TEST(XMLParserTest, SourceParserOutlivesTheDocumentItsNodeMovedInto) {
  XMLParser source;
  ASSERT_TRUE(source.initWithXMLString("<list xmlns:m=\"urn:m\"><cdn><secure>s</secure></cdn><m:x/></list>"));
  XMLNodeHandle cdn = source.getNodeForXQuery("/list/cdn");
  ASSERT_NE(cdn, nullptr);
  int count = 0;
  // The union mixes an ordinary node with namespace nodes. libxml2 puts copies of namespace nodes
  // into a result and, when freeing it, reads each node's type to find those copies. A result
  // still holding cdn after the other document was freed would therefore read freed memory.
  ASSERT_NE(source.getNodeListForXQuery("/list/cdn | /list/namespace::*", &count), nullptr);
  EXPECT_EQ(count, 3);  // cdn, m and xml
  {
    // The inner scope makes target go first and take cdn with it, the reverse of the destruction
    // order in the test before.
    XMLParser target;
    ASSERT_TRUE(target.initWithXMLString("<application/>"));
    XMLNodeHandle root = nullptr;
    ASSERT_TRUE(target.getRootNode(root));
    ASSERT_TRUE(target.addChildToNode(cdn, root));
    std::string xml;
    ASSERT_TRUE(target.getNodeXMLStringOfNode(root, xml));
    EXPECT_EQ(xml, "<application><cdn><secure>s</secure></cdn></application>");
  }
  // The source stays usable after the move: cdn is gone from it, while its sibling <m:x> can still
  // be found.
  EXPECT_FALSE(source.nodeExistsXQuery("/list/cdn"));
  EXPECT_TRUE(source.nodeExistsXQuery("/list/*[local-name()='x']"));
}

TEST(XMLParserTest, MovesThatWouldBreakTheTreeAreRefused) {
  auto p = Load("<a><b><c/></b>text</a>");
  XMLNodeHandle a = p->getNodeForXQuery("/a"), b = p->getNodeForXQuery("/a/b");
  XMLNodeHandle c = p->getNodeForXQuery("/a/b/c"), text = p->getNodeForXQuery("/a/text()");
  XMLNodeHandle attr = nullptr;
  // Adding an attribute gives no handle back, so the attribute node has to be fetched with a query
  // afterwards.
  ASSERT_TRUE(p->addAttributeToNode(b, "k", "v"));
  attr = p->getNodeForXQuery("/a/b/@k");
  UtilityLogCapture log;
  EXPECT_FALSE(p->addChildToNode(a, c));     // into its own descendant
  EXPECT_FALSE(p->addChildToNode(b, b));     // into itself
  EXPECT_FALSE(p->addChildToNode(c, text));  // under a text node
  EXPECT_FALSE(p->addChildToNode(attr, c));  // an attribute is not a child
  EXPECT_FALSE(p->addChildToNode(nullptr, a));
  EXPECT_FALSE(p->addChildToNode(a, nullptr));
  EXPECT_TRUE(log.contains("Error in addChildToNode, newNode or node is null!"));
  std::string xml;
  ASSERT_TRUE(p->getNodeXMLStringOfNode(a, xml));
  // After all the refusals the tree has its old shape, with only the attribute that was added on
  // purpose; a refused move must not detach the node first.
  EXPECT_EQ(xml, "<a><b k=\"v\"><c/></b>text</a>");
  // Moving a text node beside another keeps both handles usable.
  ASSERT_TRUE(p->addChildToNode("t", "x", c));
  XMLNodeHandle other = p->getNodeForXQuery("/a/b/c/t/text()");
  // libxml2's own child-adding call merges a text node into a neighbouring one and frees the node
  // passed in, which would leave that handle dangling. Here the two must stay separate: the
  // element reads "xtext", yet each handle still serialises to its own part.
  ASSERT_TRUE(p->addChildToNode(text, p->getNodeForXQuery("/a/b/c/t")));
  EXPECT_EQ(p->getMapOfNode(p->getNodeForXQuery("/a/b/c/t")), (Map{{"t", "xtext"}}));
  ASSERT_TRUE(p->getNodeXMLStringOfNode(text, xml));
  EXPECT_EQ(xml, "text");
  ASSERT_TRUE(p->getNodeXMLStringOfNode(other, xml));
  EXPECT_EQ(xml, "x");
}

TEST(XMLParserTest, OutputIsPrettyUtf8WhateverTheDeclaredEncoding) {
  testing_support::TempRoot root;
  const std::string latin = root.dir() + "/latin.xml";
  testing_support::WriteFile(latin, "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r><n>caf\xe9</n></r>");
  XMLParser p;
  ASSERT_TRUE(p.initWithXMLPath(latin));
  // The single Latin-1 byte e9 becomes the two UTF-8 bytes c3 a9, so values come out as UTF-8
  // whatever the file uses.
  EXPECT_EQ(Value(p, "/r/n"), "caf\xc3\xa9");
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r>\n  <n>caf\xc3\xa9</n>\n</r>\n";
  std::string xml;
  ASSERT_TRUE(p.getXMLString(xml));
  EXPECT_EQ(xml, expected);
  const std::string out = root.dir() + "/out.xml";
  ASSERT_TRUE(p.saveToFile(out));
  EXPECT_EQ(testing_support::ReadFile(out), expected);
  // Saving again (the declared encoding was put back) gives the same bytes.
  ASSERT_TRUE(p.saveToFile(out));
  EXPECT_EQ(testing_support::ReadFile(out), expected);

  // A string is UTF-8 whatever it declares.
  auto s = Load("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r>caf\xc3\xa9</r>");
  // If the declaration were followed here, c3 and a9 would be read as two Latin-1 characters and
  // the value would grow to four bytes for that one letter.
  EXPECT_EQ(Value(*s, "/r"), "caf\xc3\xa9");

  // Bytes read as a file are: the declaration decides, and malformed bytes fail.
  XMLParser data;
  ASSERT_TRUE(data.initWithXMLData(testing_support::ReadFile(latin)));
  EXPECT_EQ(Value(data, "/r/n"), "caf\xc3\xa9");
  // The rule of one successful load holds for this loader too.
  EXPECT_FALSE(data.initWithXMLData("<r/>"));
  XMLParser utf8;
  // Without a declaration or byte-order mark, XML bytes count as UTF-8. That is also why the bare
  // e9 in the list below fails: the "<" after it cannot continue a sequence.
  EXPECT_TRUE(utf8.initWithXMLData("<r>caf\xc3\xa9</r>"));
  EXPECT_EQ(Value(utf8, "/r"), "caf\xc3\xa9");
  for (const std::string& bad : {std::string(), std::string("<r>caf\xe9</r>"), std::string("<r><x></r>")}) {
    XMLParser p2;
    EXPECT_FALSE(p2.initWithXMLData(bad)) << bad;
  }
}

TEST(XMLParserTest, SaveReplacesTheFileAtomically) {
  testing_support::TempRoot root;
  const std::string folder = root.dir() + "/save";
  const std::string path = folder + "/prefs.xml";
  // The old contents are longer than the new, so writing over the start of the file without
  // cutting the rest would leave a tail that fails the load below.
  testing_support::WriteFile(path, "old contents that are longer than the new ones, by far");
  auto p = Load("<prefs><property key=\"a\">1</property></prefs>");
  ASSERT_TRUE(p->saveToFile(path));
  auto back = std::make_unique<XMLParser>();
  ASSERT_TRUE(back->initWithXMLPath(path));
  EXPECT_EQ(Value(*back, "/prefs/property[@key='a']"), "1");
  // No temporary file is left beside it.
  std::vector<std::string> names;
  DIR* d = opendir(folder.c_str());
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  closedir(d);
  EXPECT_THAT(names, ElementsAre("prefs.xml"));

  EXPECT_FALSE(p->saveToFile(""));
  // A missing parent folder is an error; saving does not create it.
  EXPECT_FALSE(p->saveToFile(root.dir() + "/missing/folder/x.xml"));
  XMLParser empty;
  EXPECT_FALSE(empty.saveToFile(root.dir() + "/empty.xml"));
  // Saving an empty parser must not leave a file behind, not even an empty one.
  EXPECT_NE(access((root.dir() + "/empty.xml").c_str(), F_OK), 0);
}

TEST(XMLParserTest, PathThatCannotBeReadFailsWithItsMessages) {
  testing_support::TempRoot root;
  XMLParser p;
  UtilityLogCapture log;
  const std::string missing = root.dir() + "/missing.xml";
  EXPECT_FALSE(p.initWithXMLPath(missing));
  // The first line carries the path and the second the system's reason. Both are compared exactly,
  // including their order.
  EXPECT_THAT(log.messages(),
              ElementsAre("ERROR invalid xml file path. Could not read data from path " + missing,
                          "Error Description No such file or directory"));
  log.clear();
  const std::string broken = root.dir() + "/broken.xml";
  testing_support::WriteFile(broken, "<a><b></a>");
  EXPECT_FALSE(p.initWithXMLPath(broken));
  ASSERT_EQ(log.lines().size(), 2u);
  // An earlier failed load does not use up the parser: this attempt gets its own parse error and
  // not the message for a parser that is already initialised.
  EXPECT_EQ(log.lines()[0].message, "Error in initWithXMLPath " + broken);
  EXPECT_THAT(log.lines()[1].message, testing::StartsWith("Error Description "));
  // A directory exists as a path but holds no document, so it must fail like a missing file and
  // leave the parser empty.
  EXPECT_FALSE(p.initWithXMLPath(root.dir()));
  EXPECT_FALSE(p.isInitialized());
}

// Counts every attempt of the parser to load something from outside.
int gExternalLoads = 0;
// Returning null tells libxml2 that nothing could be loaded, so even an attempt opens no file or
// connection; the counter alone reveals it.
xmlParserInputPtr CountingLoader(const char*, const char*, xmlParserCtxtPtr) {
  ++gExternalLoads;
  return nullptr;
}

TEST(XMLParserTest, OutsideDocumentsReachNoFileAndNoNetwork) {
  testing_support::TempRoot root;
  const std::string secret = root.dir() + "/secret.txt";
  testing_support::WriteFile(secret, "TOPSECRET");
  const std::string dtd = root.dir() + "/evil.dtd";
  testing_support::WriteFile(dtd, "<!ENTITY leak \"TOPSECRET\">");
  // Each document reaches outside by another route: an entity with a file URL, a plain path or an
  // HTTP address, an external DTD, a parameter entity that pulls in a DTD, and an XInclude
  // element.
  const std::string documents[] = {
      "<!DOCTYPE r [<!ENTITY x SYSTEM \"file://" + secret + "\">]><r><v>&x;</v><w>ok</w></r>",
      "<!DOCTYPE r [<!ENTITY x SYSTEM \"" + secret + "\">]><r a=\"1\"><v>&x;</v><w>ok</w></r>",
      "<!DOCTYPE r [<!ENTITY x SYSTEM \"http://127.0.0.1:9/x\">]><r><v>&x;</v><w>ok</w></r>",
      "<!DOCTYPE r SYSTEM \"file://" + dtd + "\"><r><v>&leak;</v><w>ok</w></r>",
      "<!DOCTYPE r [<!ENTITY % p SYSTEM \"file://" + dtd + "\"> %p;]><r><v>&leak;</v><w>ok</w></r>",
      "<r xmlns:xi=\"http://www.w3.org/2001/XInclude\"><v><xi:include href=\"file://" + secret +
          "\" parse=\"text\"/></v><w>ok</w></r>",
  };
  // The loader is a setting of the whole process, so the previous one is kept and put back at the
  // end for the tests that follow.
  xmlExternalEntityLoader previous = xmlGetExternalEntityLoader();
  xmlSetExternalEntityLoader(CountingLoader);
  for (const std::string& doc : documents) {
    gExternalLoads = 0;
    XMLParser p;
    // Refusing such a document is as good as loading it. If it loads, the ordinary content must be
    // readable and the outside text absent from values and output; the load counter must be zero
    // in both cases.
    if (p.initWithXMLString(doc)) {
      EXPECT_EQ(Value(p, "/r/w"), "ok") << doc;
      std::string v = Value(p, "/r/v");
      EXPECT_EQ(v.find("TOPSECRET"), std::string::npos) << doc;
      std::string xml;
      ASSERT_TRUE(p.getXMLString(xml));
      EXPECT_EQ(xml.find("TOPSECRET"), std::string::npos) << doc;
    }
    EXPECT_EQ(gExternalLoads, 0) << doc;
  }
  // The external entity of the first document stays a reference.
  XMLParser p;
  ASSERT_TRUE(p.initWithXMLString(documents[0]));
  std::string xml;
  ASSERT_TRUE(p.getNodeXMLStringOfNode(p.getNodeForXQuery("/r/v"), xml));
  EXPECT_EQ(xml, "<v>&x;</v>");
  EXPECT_EQ(gExternalLoads, 0);
  xmlSetExternalEntityLoader(previous);
}

TEST(XMLParserTest, EntityExpansionBombsDoNotExplode) {
  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">";
  laughs += "<!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">";
  // Each level repeats the one below ten times. lol1 is ten copies of "lol", so lol9 would be a
  // billion copies, or three billion characters, from a document of a few hundred bytes per level.
  for (int i = 2; i <= 9; ++i) {
    std::string prev = "&lol" + std::to_string(i - 1) + ";";
    std::string body;
    for (int k = 0; k < 10; ++k) body += prev;
    laughs += "<!ENTITY lol" + std::to_string(i) + " \"" + body + "\">";
  }
  std::string inText = laughs + "]><lolz><v>&lol9;</v></lolz>";
  // Attribute values are tested separately because a parser handles entity references there by
  // another path than in element text.
  std::string inAttribute = laughs + "]><lolz><v a=\"&lol9;\"/></lolz>";
  // Quadratic: one big entity referenced many times.
  std::string big(20000, 'x');
  std::string quadratic = "<!DOCTYPE q [<!ENTITY big \"" + big + "\">]><q><v>";
  for (int i = 0; i < 20000; ++i) quadratic += "&big;";
  quadratic += "</v></q>";
  for (const std::string* doc : {&inText, &inAttribute, &quadratic}) {
    auto start = std::chrono::steady_clock::now();
    XMLParser p;
    // A document that is refused passes as well; the point is that neither loading nor reading
    // takes much time or memory.
    if (p.initWithXMLString(*doc)) {
      // Loaded unexpanded: reading it stays small.
      std::string xml;
      ASSERT_TRUE(p.getXMLString(xml));
      EXPECT_LT(xml.size(), doc->size() * 2);
      std::vector<std::string> values;
      EXPECT_TRUE(p.stringValueListForXQuery("//v | //v/@a", values, nullptr));
      for (const std::string& v : values) EXPECT_LT(v.size(), 1000u);
    }
    // The clock covers parsing, writing and the query together, so expansion delayed until a later
    // read would be caught too.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
}

TEST(XMLParserTest, XPathLiteralKeepsOutsideTextFromChangingTheQuery) {
  // XPath 1.0 has no escape inside a literal, so the quoting depends on the text. Without an
  // apostrophe it is put in apostrophes; with an apostrophe but no double quote, in double quotes;
  // with both, it is split into concat pieces. For x''"y' the pieces are x, then '' as one run,
  // then "y, then '; no empty piece is made at the end.
  struct Case {
    std::string text, literal;
  } cases[] = {
      {"piiNoticeShown", "'piiNoticeShown'"},
      {"", "''"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"a'b\"c", "concat('a',\"'\",'b\"c')"},
      {"'\"", "concat(\"'\",'\"')"},
      {"x''\"y'", "concat('x',\"''\",'\"y',\"'\")"},
  };
  for (const Case& c : cases) EXPECT_EQ(XMLParser::xpathLiteral(c.text), c.literal) << c.text;

  // Each key selects its own property and nothing else, hostile ones too.
  const std::vector<std::string> keys = {"a", "b", "a' or '1'='1", "a\" or \"1\"=\"1",
                                         "x'] | //secret | /p[@k='", "'\"'\"", "]"};
  auto p = Load("<prefs/>");
  XMLNodeHandle root = nullptr;
  ASSERT_TRUE(p->getRootNode(root));
  // Each property's value is its key's index, so the result shows exactly which key matched. A
  // literal that let its text act as query syntax would return extra indexes, or "hidden" from the
  // element added below.
  for (size_t i = 0; i < keys.size(); ++i) {
    XMLNodeHandle prop = nullptr;
    ASSERT_TRUE(p->addChildToNode("property", std::to_string(i), root, prop));
    ASSERT_TRUE(p->addAttributeToNode(prop, "key", keys[i]));
  }
  ASSERT_TRUE(p->addChildToNode("secret", "hidden", root));
  for (size_t i = 0; i < keys.size(); ++i) {
    std::vector<std::string> values;
    const std::string query = "/prefs/property[@key=" + XMLParser::xpathLiteral(keys[i]) + "]";
    EXPECT_TRUE(p->stringValueListForXQuery(query, values, nullptr)) << query;
    EXPECT_THAT(values, ElementsAre(std::to_string(i))) << query;
  }
  // This text equals none of the stored keys. If its apostrophe ended the literal, '1'='1' would
  // be true for each property and all seven would come back instead of none.
  std::vector<std::string> values;
  EXPECT_TRUE(p->stringValueListForXQuery(
      "/prefs/property[@key=" + XMLParser::xpathLiteral("zz' or '1'='1") + "]", values, nullptr));
  EXPECT_THAT(values, IsEmpty());
}

// Each thread builds and uses its own parsers, so this covers the state that libxml2 shares
// between documents. It says nothing about using one parser from several threads.
TEST(XMLParserTest, ManyParsersOnManyThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while threads run; good is shared by
    // reference, which works because it is atomic and the threads are joined before it goes away.
    threads.emplace_back([&good, t] {
      for (int i = 0; i < 50; ++i) {
        XMLParser p;
        // A failed load ends the thread early, so its remaining rounds are missing from the total
        // and the final check fails.
        if (!p.initWithXMLString("<m><t>" + std::to_string(t) + "</t></m>")) return;
        XMLNodeHandle root = nullptr;
        p.getRootNode(root);
        p.addChildToNode("i", std::to_string(i), root);
        std::string v;
        if (p.stringValueForXQuery("/m/i", v) && v == std::to_string(i)) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  // Eight threads of 50 rounds give 400, so a single lost or wrong value shows.
  EXPECT_EQ(good.load(), 400);
}

}  // namespace
