// The container's answers to Core's and the applets' requests: the user
// profile document, the product data, the client id, the actions of an
// action list, the hand-off of the apps panel's own messages; and the
// feature answer's actions as they are kept.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "applets/product_install_probe.h"
#include "applets/product_install_test_support.h"
#include "applets/sdk/message_object.h"
#include "util/xml_parser.h"

namespace {

using applets_test::ProductInstallWorld;
using json = nlohmann::json;
using Actions = std::map<std::string, std::map<std::string, std::string>>;

// Keeps the return value of HandleMessage apart from the reply text, because a command can be
// recognised and still be answered with an empty string.
struct Answer {
  bool handled;
  std::string text;
};

// Calls HandleMessage directly with a message built from the arguments, so no Core library takes
// part. The sender defaults to the apps panel; tests name another one where the result could
// depend on who asks. Each call has its own output object, so text from an earlier request cannot
// show up in a later answer.
Answer Ask(PXIMMessageManager& manager, const std::string& command, const std::string& data,
           const std::string& sender = "AppsPanel_BL") {
  VasaSDK::MessageObject message;
  message.messageType = VasaSDK::kMessageTypeApplet;
  message.targetAppletID = "ProcessExe";
  message.senderAppletID = sender;
  message.command = command;
  message.data = data;
  VasaSDK::AppletMessageOutput output;
  const bool handled = manager.HandleMessage(message.toCoreMessage(), &output);
  return {handled, output.text};
}

// The children of the profile document's root, name and text, in order;
// OrgIDs as "OrgIDs" with its entries joined by ",".
std::vector<std::pair<std::string, std::string>> ProfileFields(const std::string& xml) {
  std::vector<std::pair<std::string, std::string>> out;
  XMLParser doc;
  // A document that does not parse gives an empty list, which the callers' size or equality checks
  // then report as a failure.
  if (!doc.initWithXMLString(xml)) return out;
  int count = 0;
  KXNodeList list = doc.getNodeListForXQuery("/profileData/*", &count);
  for (int i = 0; i < count; ++i) {
    XMLNodeHandle node = doc.getNodeAtIndexFromNodeList(list, i);
    std::string element;
    doc.getNodeXMLStringOfNode(node, element);
    // Each child is written out and parsed again as a document of its own, so the queries below
    // can start at the child as root, as in "/OrgIDs/OrgID".
    XMLParser one;
    one.initWithXMLString(element);
    XMLNodeHandle root = nullptr;
    one.getRootNode(root);
    // Cuts the tag name out of the element's text, from after "<" up to the first ">", "/" or
    // space. "<Name>Ann</Name>" stops at index 5 and gives "Name"; an empty "<DisplayName/>" stops
    // at the slash, index 12, and gives "DisplayName".
    std::string name = element.substr(1, element.find_first_of(">/ ") - 1);
    std::string text;
    if (name == "OrgIDs") {
      std::vector<std::string> ids;
      int n = 0;
      one.stringValueListForXQuery("/OrgIDs/OrgID", ids, &n);
      // The comma goes before every entry but the first, so an empty entry stays visible: an empty
      // first id followed by "o2" reads ",o2".
      for (size_t k = 0; k < ids.size(); ++k) text += (k ? "," : "") + ids[k];
    } else {
      one.stringValueForXQuery("/" + name, text);
    }
    out.emplace_back(name, text);
  }
  return out;
}

TEST(PXIMRequestsTest, TheProfileDocumentFollowsTheSignedInProfile) {
  // The user id is cut at its last at sign: "a@b@c" gives "a@b", and an id without one gives an
  // empty UserGuid. OrgIDs appears only for a list that has entries; an entry that is not text
  // keeps its place as an empty OrgID.
  struct Case {
    const char* name;
    json profile;
    std::string userGuid;  // "-" for no reply
    const char* orgIds;    // nullptr: no OrgIDs element
  } cases[] = {
      {"one at sign", {{"userId", "A1B2@ZentuID"}, {"access_token", "t"}}, "A1B2", nullptr},
      {"two at signs", {{"userId", "a@b@c"}, {"access_token", "t"}}, "a@b", nullptr},
      {"no at sign", {{"userId", "plain"}, {"access_token", "t"}}, "", nullptr},
      {"no access token", {{"userId", "a@b"}}, "-", nullptr},
      {"an access token that is no text", {{"userId", "a@b"}, {"access_token", 17}}, "-", nullptr},
      {"an empty organisation list", {{"userId", "a@b"}, {"access_token", "t"}, {"kivAppendedOrgIds", json::array()}},
       "a", nullptr},
      {"two organisations", {{"userId", "a@b"}, {"access_token", "t"}, {"kivAppendedOrgIds", {"org1@Z", "org2@Z"}}},
       "a", "org1@Z,org2@Z"},
      {"organisations that are no list", {{"userId", "a@b"}, {"access_token", "t"}, {"kivAppendedOrgIds", "org1"}},
       "a", nullptr},
      {"an organisation that is no text", {{"userId", "a@b"}, {"access_token", "t"}, {"kivAppendedOrgIds", {7, "o2"}}},
       "a", ",o2"},
  };
  for (const Case& c : cases) {
    // A new world for each case keeps one case's profile from answering for the next.
    ProductInstallWorld world;
    world.SignIn(c.profile.dump());
    const Answer answer = Ask(world.manager(), "GetUserProfileXml", "", "SomeApplet");
    EXPECT_TRUE(answer.handled) << c.name;
    // The request still counts as handled here; only the reply is empty, so there is no document
    // to take apart.
    if (c.userGuid == "-") {
      EXPECT_EQ(answer.text, "") << c.name;
      continue;
    }
    auto fields = ProfileFields(answer.text);
    // Thirteen elements are there whatever the profile lacks. The assertion has to come before
    // fields[3] is read, since a shorter list would be indexed past its end.
    ASSERT_GE(fields.size(), 13u) << c.name << answer.text;
    EXPECT_EQ(fields[3], std::make_pair(std::string("UserGuid"), c.userGuid)) << c.name;
    if (c.orgIds) {
      // OrgIDs is the optional fourteenth element and comes last, so the exact size is asserted
      // before index 13 is read.
      ASSERT_EQ(fields.size(), 14u) << c.name;
      EXPECT_EQ(fields[13], std::make_pair(std::string("OrgIDs"), std::string(c.orgIds))) << c.name;
    } else {
      EXPECT_EQ(fields.size(), 13u) << c.name;
    }
  }
}

TEST(PXIMRequestsTest, TheProfileDocumentHasEveryElementInOrder) {
  ProductInstallWorld world;
  // The numeric displayName must come out as an empty element, not as "5", and "unused" must not
  // appear at all. The access token holds markup characters, so it only survives the round trip if
  // the document escapes it.
  world.SignIn(R"({"userId": "u@Z", "name": "Ann", "email": "ann@example.com", "first_name": "Ann",
                  "last_name": "Example", "displayName": 5, "countryCode": "DE", "mrktPermEmail": "true",
                  "mrktPerm": "false", "access_token": "at <&>", "refresh_token": "rt", "account_type": "type1",
                  "unused": "x"})");
  const Answer answer = Ask(world.manager(), "GetUserProfileXml", "");
  std::vector<std::pair<std::string, std::string>> expected = {
      {"Name", "Ann"},          {"Email", "ann@example.com"}, {"UserID", "u@Z"},        {"UserGuid", "u"},
      {"FirstName", "Ann"},     {"LastName", "Example"},      {"DisplayName", ""},      {"CountryCode", "DE"},
      {"MrktPermEmail", "true"}, {"MrktPerm", "false"},       {"AccessToken", "at <&>"}, {"RefreshToken", "rt"},
      {"AccountType", "type1"}};
  EXPECT_EQ(ProfileFields(answer.text), expected) << answer.text;

  // No profile at all, or one that is not JSON: no reply.
  world.SignIn("{not json");
  EXPECT_EQ(Ask(world.manager(), "GetUserProfileXml", "").text, "");
}

// The id "appsActionsX" would be picked up by a prefix match, and "launch" occurs twice to show
// that the first list wins. One list has no id, and one actions element sits inside a group. The
// entry that is not XML and the one without data stand before the last good entry, so reading must
// go on past them.
const char kFeatures[] = R"(<feature-response>
  <feature-entry id="com.zentu.tesk.zpx.v1.other"><data>&lt;actionLists&gt;&lt;actionList id="other"/&gt;&lt;/actionLists&gt;</data></feature-entry>
  <feature-entry id="com.zentu.tesk.zpx.v1.appsActionsX"><data>&lt;actionLists&gt;&lt;actionList id="prefix"/&gt;&lt;/actionLists&gt;</data></feature-entry>
  <feature-entry id="com.zentu.tesk.zpx.v1.appsActions"><data><![CDATA[<actionLists>
    <actionList id="launch">
      <actions phase="postInstall" kind="open"><action>first</action></actions>
      <actions phase="postInstall"><action>second</action></actions>
      <group><actions phase="preInstall"/></group>
    </actionList>
    <actionList id="launch"><actions phase="late"/></actionList>
    <actionList id="empty"/>
    <actionList><actions phase="p"/></actionList>
  </actionLists>]]></data></feature-entry>
  <feature-entry id="com.zentu.tesk.zpx.v1.appsActions"><data>not xml</data></feature-entry>
  <feature-entry id="com.zentu.tesk.zpx.v1.appsActions"/>
  <feature-entry id="com.zentu.tesk.zpx.v1.appsActions"><data>&lt;actionLists&gt;&lt;actionList id="second"&gt;&lt;actions phase="x"&gt;y&lt;/actions&gt;&lt;/actionList&gt;&lt;/actionLists&gt;</data></feature-entry>
</feature-response>)";

TEST(PXIMRequestsTest, TheFeatureAnswersActionsAreKeptFirstIdAndPhaseWinning) {
  ProductInstallWorld world;
  PXIMMessageManagerProbe probe(world.manager());
  probe.takeFeaturesData(kFeatures);
  // The whole map is compared, so a stray "other", "prefix" or "late" would fail. A list without
  // actions is kept with no phases, and the list without an id is filed under the empty string.
  const Actions expected = {
      {"launch",
       {{"postInstall", "<actions phase=\"postInstall\" kind=\"open\"><action>first</action></actions>"},
        {"preInstall", "<actions phase=\"preInstall\"/>"}}},
      {"empty", {}},
      {"", {{"p", "<actions phase=\"p\"/>"}}},
      {"second", {{"x", "<actions phase=\"x\">y</actions>"}}},
  };
  EXPECT_EQ(probe.appsActions(), expected);
  EXPECT_EQ(probe.featuresData(), kFeatures);

  // An answer that is not XML keeps what was read before.
  probe.takeFeaturesData("<feature-response>");
  // The raw answer is replaced even when it does not parse, while the actions stay, so the two can
  // come from different answers.
  EXPECT_EQ(probe.appsActions(), expected);
  EXPECT_EQ(probe.featuresData(), "<feature-response>");
}

TEST(PXIMRequestsTest, TheActionsOfAListAndPhaseAreLookedUp) {
  ProductInstallWorld world;
  PXIMMessageManager& m = world.manager();
  auto query = [](const std::string& id, const std::string& phase) {
    return "<data><actionListID>" + id + "</actionListID><phase>" + phase + "</phase></data>";
  };
  // Nothing kept: empty, whatever is asked.
  EXPECT_EQ(Ask(m, "GetActionsForId", query("launch", "postInstall")).text, "");

  // The probe may be a temporary, because the data it hands over is kept in the manager.
  PXIMMessageManagerProbe(m).takeFeaturesData(kFeatures);
  // A query without an actionListID looks under the empty id and so finds the list that had none.
  // "late" stood only in the second "launch" list, which was dropped whole, so it gives nothing.
  struct Case {
    std::string data;
    std::string reply;
  } cases[] = {
      {query("launch", "postInstall"), "<actions phase=\"postInstall\" kind=\"open\"><action>first</action></actions>"},
      {query("second", "x"), "<actions phase=\"x\">y</actions>"},
      {query("launch", "late"), ""},
      {query("unknown", "postInstall"), ""},
      {query("empty", ""), ""},
      {"<data><phase>p</phase></data>", "<actions phase=\"p\"/>"},
      {"not xml", ""},
  };
  for (const Case& c : cases) {
    const Answer a = Ask(m, "GetActionsForId", c.data, "AnyApplet");
    EXPECT_TRUE(a.handled) << c.data;
    EXPECT_EQ(a.text, c.reply) << c.data;
  }
}

TEST(PXIMRequestsTest, ServiceDataClientIdAndThePanelsOwnMessages) {
  ProductInstallWorld world;
  PXIMMessageManager& m = world.manager();
  PXIMMessageManagerProbe(m).takeProductsData("<products><product id=\"PHSP\"/></products>");
  // The service name counts only below a Service root; the same name under Other, or as bare text,
  // gets an empty reply but is still handled. An unknown command from a sender other than the
  // panel is not handled.
  struct Case {
    const char* command;
    std::string data;
    const char* sender;
    bool handled;
    std::string reply;
  } cases[] = {
      {"getDataforService", "<Service><name>product</name></Service>", "Other", true,
       "<products><product id=\"PHSP\"/></products>"},
      {"getDataforService", "<Service><name>features</name></Service>", "AppsPanel_BL", true, ""},
      {"getDataforService", "<Other><name>product</name></Other>", "AppsPanel_BL", true, ""},
      {"getDataforService", "product", "AppsPanel_BL", true, ""},
      {"getUMAClientID", "", "Other", true, "PexoraInstaller_v1_0"},
      {"SomethingElse", "<x/>", "Other", false, ""},
      {"UpdateHeaderBar", "<x/>", "Other", false, ""},
  };
  for (const Case& c : cases) {
    const Answer a = Ask(m, c.command, c.data, c.sender);
    EXPECT_EQ(a.handled, c.handled) << c.command << " " << c.data;
    EXPECT_EQ(a.text, c.reply) << c.command << " " << c.data;
  }
  // Must come before the next request. It shows that the panel's getDataforService requests above
  // were answered without reaching the apps-panel interface, and that UpdateHeaderBar from "Other"
  // did not reach it either.
  EXPECT_FALSE(world.panel().hasReported());
  const Answer header = Ask(m, "UpdateHeaderBar", "<x/>", "AppsPanel_BL");
  EXPECT_TRUE(header.handled);
  EXPECT_EQ(header.text, "");
  EXPECT_TRUE(world.panel().hasReported());
  // Four getDataforService requests were made, yet one entry is expected: only the request that
  // got the product data is logged this way.
  EXPECT_EQ(world.log().Messages(30, "PXIMMessageManager"), std::vector<std::string>{"Sending product data to apps panel"});
}

}  // namespace
