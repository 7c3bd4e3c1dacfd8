/*
 * Checks how a scenario in JSON is parsed and how one of its steps becomes a message for the
 * container. Refused scenarios are compared by their error text, accepted ones by the counts and
 * conditions that come out. The step tests build a message and read its data back with XPath, so
 * they pin paths and values, not the layout of the XML. Steps are built here but not sent or
 * timed, so no Core library and no thread is needed.
 */
#include "fakes/libs/apps_panel/scenario.h"

#include <gtest/gtest.h>

#include "util/xml_parser.h"

namespace {

using fake_apps_panel::BuildStep;
using fake_apps_panel::Message;
using fake_apps_panel::ParseScenario;
using fake_apps_panel::Scenario;
using json = nlohmann::json;

// Each row breaks one rule, and the error must match word for word, so rewording a message in the
// parser fails here. A count has to be a number that is not negative: -1 and "soon" are refused,
// while 0 is accepted in the next test.
TEST(AppsPanelScenario, MalformedScenariosAreRefusedWithAReason) {
  struct Case {
    // nlohmann::json makes an object of a braced list whose elements are all pairs starting with a
    // text, and an array of other lists. The depth of the braces therefore decides what a row
    // tests.
    json scenario;
    const char* reason;
  } cases[] = {
      {json::array(), "the scenario is not an object"},
      {{{"context", 5}}, "\"context\" is not a text"},
      {{{"product_info", {{{"version", 22}}}}}, "product_info values are texts"},
      {{{"reactions", {{{"steps", json::array()}}}}}, "a reaction has no \"on\""},
      {{{"reactions", {{{"on", "x"}}}}}, "a reaction has no \"steps\""},
      {{{"reactions", {{{"on", "x"}, {"where", {{"a", 1}}}, {"steps", json::array()}}}}},
       "\"where\" values are texts"},
      {{{"reactions", {{{"on", "x"}, {"skip", -1}, {"steps", json::array()}}}}}, "\"skip\" is not a count"},
      {{{"reactions", {{{"on", "x"}, {"steps", {{{"after_ms", "soon"}, {"send", "header"}}}}}}}},
       "\"after_ms\" is not a count"},
      {{{"reactions", {{{"on", "x"}, {"steps", {{{"value", 1}}}}}}}}, "a step has no \"send\""},
      {{{"reactions", {{{"on", "x"}, {"steps", {{{"send", "progress"}}}}}}}}, "a progress step has no \"value\""},
      {{{"reactions", {{{"on", "x"}, {"steps", {{{"send", "progress"}, {"value", {1}}}}}}}}},
       "\"value\" is not a text or number"},
      {{{"reactions", {{{"on", "x"}, {"steps", {{{"send", "other_product"}}}}}}}},
       "an other_product step has no \"context\""},
      {{{"reactions", {{{"on", "x"}, {"steps", {{{"send", "error"}, {"params", "disk"}}}}}}}},
       "\"params\" is not an array"},
      {{{"reactions", {{{"on", "x"}, {"steps", {{{"send", "request"}}}}}}}}, "a request step has no \"command\""},
  };
  for (const Case& c : cases) {
    // Fresh for each row, so an error left by one row cannot satisfy the next.
    Scenario s;
    std::string error;
    EXPECT_FALSE(ParseScenario(c.scenario, &s, &error)) << c.scenario;
    EXPECT_EQ(error, c.reason) << c.scenario;
  }
}

// A count of 0 for "times" must arrive as 0, neither refused nor replaced by a default.
TEST(AppsPanelScenario, ReactionsKeepTheirCounts) {
  Scenario s;
  std::string error;
  ASSERT_TRUE(ParseScenario({{"reactions",
                              {{{"on", "UserAction"},
                                {"where", {{"componentMode", "retry"}}},
                                {"skip", 2},
                                {"times", 0},
                                {"steps", {{{"after_ms", 50}, {"send", "header"}}}}}}}},
                            &s, &error))
      << error;
  // Ends the test before reactions[0] is read from an empty vector, which would be undefined
  // behaviour.
  ASSERT_EQ(s.reactions.size(), 1u);
  EXPECT_EQ(s.reactions[0].skip, 2);
  EXPECT_EQ(s.reactions[0].times, 0);
  EXPECT_EQ(s.reactions[0].where.at("componentMode"), "retry");
  EXPECT_EQ(s.reactions[0].steps[0].afterMs, 50);
}

// One step, the command its message must carry and what to read from its data. With no queries, as
// for the header step, the command, the target and the parsing of the data are still checked.
struct Read {
  json step;
  std::string command;
  std::vector<std::pair<std::string, std::string>> queries;  // XPath -> text, or kAbsent
};
// Marks a node that must not exist. That differs from a node with empty text, which is what the
// refresh_all row expects of RefreshAll.
const std::string kAbsent = "<absent>";

TEST(AppsPanelScenario, StepsSendWhatTheInstallerReads) {
  // Where product values are expected. The global error row looks for its type and code under
  // data/object instead, and requires that errType is missing here.
  const std::string o = "/xmldata/propertyChange/data/productsInfo/objects/object";
  const Read cases[] = {
      {{{"send", "error"}, {"global", true}, {"type", "InvalidUrl"}, {"code", 3}, {"recoverable", "false"},
        {"link", "https://help/x"}},
       "UpdateUI",
       {{"/xmldata/propertyChange/propertyID", "productsAppErrorGlobal"},
        {"/xmldata/propertyChange/data/object/errType", "InvalidUrl"},
        {"/xmldata/propertyChange/data/object/errCode", "3"},
        {"/xmldata/propertyChange/data/object/isRecoverable", "false"},
        {o + "/errorLink", "https://help/x"},
        {o + "/errType", kAbsent}}},
      {{{"send", "error"}, {"type", "DiskFullError"}, {"params", {"Disk A", "Disk B"}}},
       "UpdateUI",
       {{o + "/mode", "error"},
        {o + "/errDescParameters/parameter", "Disk A"},
        {o + "/isRecoverable", kAbsent},
        {o + "/errCode", kAbsent},
        {o + "/context", "CTX_1"}}},
      {{{"send", "popup"}, {"body", "x.y: z"}},
       "ShowPopup",
       {{"/xmldata/data/bodyText", "x.y: z"}, {"/xmldata/data/style", kAbsent}, {"/xmldata/data/popupContext", kAbsent}}},
      {{{"send", "other_product"}, {"context", "ILST"}, {"cancel_enabled", false}},
       "UpdateUI",
       {{o + "/context", "ILST"}, {o + "/isCanceledEnabled", "false"}}},
      {{{"send", "complete"}, {"mode", "buyNow"}}, "UpdateUI", {{o + "/mode", "buyNow"}, {o + "/progress", "100"}}},
      {{{"send", "refresh_all"}},
       "UpdateUI",
       {{"/xmldata/propertyChange/data/productsInfo/actionDetails/RefreshAll", ""},
        {o + "/context", "CTX_1"}}},
      {{{"send", "request"}, {"command", "GetActionsForId"}, {"action_list", "L1"}, {"phase", "p"}},
       "GetActionsForId",
       {{"//data/actionListID", "L1"}, {"//data/phase", "p"}}},
      {{{"send", "header"}, {"context", "ignored"}}, "UpdateHeaderBar", {}},
  };
  for (const Read& c : cases) {
    SCOPED_TRACE(c.step.dump());
    Message m;
    std::string error;
    // CTX_1 is the context for steps that name none; the other_product step names ILST and its
    // message must carry that instead.
    ASSERT_TRUE(BuildStep(c.step, "CTX_1", &m, &error)) << error;
    EXPECT_EQ(m.command, c.command);
    EXPECT_EQ(m.target, "ProcessExe");
    XMLParser xml;
    // Parsing has to succeed first, as the checks for absent nodes prove nothing about data that
    // is not XML.
    ASSERT_TRUE(xml.initWithXMLString(m.data)) << m.data;
    for (const auto& [query, text] : c.queries) {
      std::string value;
      // Kept apart from the value, so that a missing node does not pass for one with empty text.
      bool found = xml.stringValueForXQuery(query, value);
      if (text == kAbsent) {
        EXPECT_FALSE(xml.nodeExistsXQuery(query)) << query << " in " << m.data;
      } else {
        EXPECT_TRUE(found) << query << " in " << m.data;
        EXPECT_EQ(value, text) << query;
      }
    }
  }
}

// A raw step is passed on unchanged: its data need not be XML, and its own target replaces the
// ProcessExe that the other steps get.
TEST(AppsPanelScenario, RawStepsSendAnyText) {
  Message m;
  std::string error;
  ASSERT_TRUE(BuildStep({{"send", "raw"}, {"command", "UpdateHeaderBar"}, {"data", "not xml"}, {"target", "X"}},
                        "", &m, &error));
  EXPECT_EQ(m.command, "UpdateHeaderBar");
  EXPECT_EQ(m.data, "not xml");
  EXPECT_EQ(m.target, "X");
}

}  // namespace
