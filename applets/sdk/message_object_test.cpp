/*
 * Checks the message record against its C form, from the defaults of a fresh record to a full
 * round trip. Most cases start from one filled record, turn it into a form and compare either the
 * texts or the addresses behind them. The address checks pin down ownership: a form borrows from
 * its own record and from no other. Hand-built zeroed forms cover the version limit for auxData
 * and null texts.
 */
#include "applets/sdk/message_object.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using VasaSDK::MessageObject;

// A null pointer becomes a visible marker, so it fails a comparison with an empty text instead of
// being passed to std::string, which must not receive null.
std::string Text(const char* p) { return p ? p : "<null>"; }

MessageObject Filled() {
  MessageObject m;
  m.messageType = "Applet";
  m.targetAppletID = "AppsPanel_BL";
  m.targetAppletVersion = "1.0";
  m.targetInstanceID = "T-1";
  m.senderAppletID = "PXIM";
  m.senderAppletVersion = "1.0";
  m.senderInstanceID = "S-1";
  m.auxData = "aux";
  m.command = "UserAction";
  m.data = "<propertyChange/>";
  // Four different values, so a flag that lands in the wrong slot shows up in the round trip.
  m.flags = {1, 0, 7, 9};
  return m;
}

TEST(MessageObject, FreshRecordAndItsForm) {
  MessageObject m;
  EXPECT_EQ(m.messageType, "Invalid");
  EXPECT_EQ(m.flags, (std::array<uint8_t, 4>{0, 1, 0, 0}));
  for (const std::string* s : {&m.targetAppletID, &m.targetAppletVersion, &m.targetInstanceID,
                               &m.senderAppletID, &m.senderAppletVersion, &m.senderInstanceID,
                               &m.auxData, &m.command, &m.data})
    EXPECT_TRUE(s->empty());

  const CoreMessage* form = m.toCoreMessage();
  EXPECT_EQ(form->version, 2u);
  EXPECT_EQ(Text(form->messageType), "Invalid");
  EXPECT_EQ(Text(form->command), "");
  EXPECT_EQ(form->flag1, 0);
  EXPECT_EQ(form->flag2, 1);
  EXPECT_EQ(form->flag3, 0);
  EXPECT_EQ(form->flag4, 0);
}

TEST(MessageObject, FormPointsIntoTheRecordAndIsRefilled) {
  MessageObject m = Filled();
  CoreMessage* first = m.toCoreMessage();
  // Both sides are const char*, so this compares addresses: the form must borrow the string's
  // buffer, not hold a copy of it.
  EXPECT_EQ(first->data, m.data.c_str());
  m.command = "Other";
  CoreMessage* second = m.toCoreMessage();
  EXPECT_EQ(first, second);  // one owned block
  EXPECT_EQ(Text(second->command), "Other");
}

TEST(MessageObject, RoundTripKeepsTextsAndFlags) {
  MessageObject original = Filled();
  MessageObject back = MessageObject::fromCoreMessage(*original.toCoreMessage());
  EXPECT_EQ(back.messageType, original.messageType);
  EXPECT_EQ(back.targetAppletID, original.targetAppletID);
  EXPECT_EQ(back.targetAppletVersion, original.targetAppletVersion);
  EXPECT_EQ(back.targetInstanceID, original.targetInstanceID);
  EXPECT_EQ(back.senderAppletID, original.senderAppletID);
  EXPECT_EQ(back.senderAppletVersion, original.senderAppletVersion);
  EXPECT_EQ(back.senderInstanceID, original.senderInstanceID);
  EXPECT_EQ(back.auxData, "aux");
  EXPECT_EQ(back.command, original.command);
  EXPECT_EQ(back.data, original.data);
  EXPECT_EQ(back.flags, original.flags);
  // The new record's form is its own, not the original's.
  EXPECT_NE(back.toCoreMessage(), original.toCoreMessage());
  // Again an address comparison: the texts are equal, but each form has to point into its own
  // record.
  EXPECT_NE(back.toCoreMessage()->data, original.data.c_str());
}

TEST(MessageObject, AuxDataOnlyFromVersionTwoOn) {
  struct Case {
    uint32_t version;
    std::string expected;
  } cases[] = {{0, ""}, {1, ""}, {2, "extra"}, {3, "extra"}};
  // The versions sit on both sides of the limit: 0 and 1 drop auxData, 2 and 3 keep it. The
  // command is checked in each row to show that the version affects auxData alone.
  for (const Case& c : cases) {
    CoreMessage form{};
    form.version = c.version;
    form.command = "Cmd";
    form.auxData = "extra";
    MessageObject m = MessageObject::fromCoreMessage(form);
    EXPECT_EQ(m.auxData, c.expected) << "version " << c.version;
    EXPECT_EQ(m.command, "Cmd");
  }
}

// A null messageType gives an empty text, not the "Invalid" of a fresh record, because
// fromCoreMessage overwrites the default.
TEST(MessageObject, NullTextsReadAsEmpty) {
  CoreMessage form{};
  form.version = 2;
  form.flag2 = 1;
  MessageObject m = MessageObject::fromCoreMessage(form);
  EXPECT_EQ(m.messageType, "");
  EXPECT_EQ(m.command, "");
  EXPECT_EQ(m.data, "");
  EXPECT_EQ(m.auxData, "");
  EXPECT_EQ(m.flags, (std::array<uint8_t, 4>{0, 1, 0, 0}));
}

TEST(MessageObject, CopiesOwnTheirForms) {
  MessageObject a = Filled();
  MessageObject b = a;
  MessageObject c;
  c = a;
  // Changing the source after both copies exist shows that neither the copy constructor nor the
  // assignment left a form tied to the source's strings.
  a.data = "changed";
  EXPECT_EQ(Text(b.toCoreMessage()->data), "<propertyChange/>");
  EXPECT_EQ(Text(c.toCoreMessage()->data), "<propertyChange/>");
  EXPECT_EQ(Text(a.toCoreMessage()->data), "changed");
}

}  // namespace
