/*
 * Converts a message between a record of C++ strings and the plain C struct CoreMessage. Each
 * constructor allocates one zeroed struct, which the record owns until its destructor frees it.
 * Outgoing messages go through toCoreMessage, which lends pointers to the record's strings.
 * Incoming ones go through fromCoreMessage, which copies the texts, so the source form may go away
 * afterwards.
 */
#include "applets/sdk/message_object.h"

#include <cstdlib>
#include <new>

namespace VasaSDK {

namespace {

// calloc leaves the text pointers null and the flags zero, so only the version needs a value. The
// block must be released with free, as the destructor does.
CoreMessage* NewFreshForm() {
  auto* form = static_cast<CoreMessage*>(calloc(1, sizeof(CoreMessage)));
  if (!form) throw std::bad_alloc();
  form->version = CORE_MESSAGE_VERSION_FRESH;
  return form;
}

std::string TextOrEmpty(const char* text) { return text ? std::string(text) : std::string(); }

}  // namespace

MessageObject::MessageObject() : cForm_(NewFreshForm()) {}

MessageObject::~MessageObject() { free(cForm_); }

// cForm_ is allocated after the strings are copied, so if that allocation throws, the finished
// members are destroyed and nothing leaks.
MessageObject::MessageObject(const MessageObject& other)
    : messageType(other.messageType),
      targetAppletID(other.targetAppletID),
      targetAppletVersion(other.targetAppletVersion),
      targetInstanceID(other.targetInstanceID),
      senderAppletID(other.senderAppletID),
      senderAppletVersion(other.senderAppletVersion),
      senderInstanceID(other.senderInstanceID),
      auxData(other.auxData),
      command(other.command),
      data(other.data),
      flags(other.flags),
      cForm_(NewFreshForm()) {}

// Assigning can reallocate the strings, so a form filled earlier must be refilled through
// toCoreMessage before it is read again.
MessageObject& MessageObject::operator=(const MessageObject& other) {
  // The form keeps pointing at this record's own strings; only the texts move.
  messageType = other.messageType;
  targetAppletID = other.targetAppletID;
  targetAppletVersion = other.targetAppletVersion;
  targetInstanceID = other.targetInstanceID;
  senderAppletID = other.senderAppletID;
  senderAppletVersion = other.senderAppletVersion;
  senderInstanceID = other.senderInstanceID;
  auxData = other.auxData;
  command = other.command;
  data = other.data;
  flags = other.flags;
  return *this;
}

MessageObject MessageObject::fromCoreMessage(const CoreMessage& form) {
  MessageObject m;
  m.messageType = TextOrEmpty(form.messageType);
  m.targetAppletID = TextOrEmpty(form.targetAppletID);
  m.targetAppletVersion = TextOrEmpty(form.targetAppletVersion);
  m.targetInstanceID = TextOrEmpty(form.targetInstanceID);
  m.senderAppletID = TextOrEmpty(form.senderAppletID);
  m.senderAppletVersion = TextOrEmpty(form.senderAppletVersion);
  m.senderInstanceID = TextOrEmpty(form.senderInstanceID);
  m.command = TextOrEmpty(form.command);
  m.data = TextOrEmpty(form.data);
  m.flags = {form.flag1, form.flag2, form.flag3, form.flag4};
  if (form.version >= CORE_MESSAGE_VERSION_CURRENT) m.auxData = TextOrEmpty(form.auxData);
  return m;
}

// Texts cross as C strings, so one with an embedded NUL reads back only up to that NUL.
CoreMessage* MessageObject::toCoreMessage() {
  CoreMessage* f = cForm_;
  f->version = CORE_MESSAGE_VERSION_CURRENT;
  f->messageType = messageType.c_str();
  f->targetAppletID = targetAppletID.c_str();
  f->targetAppletVersion = targetAppletVersion.c_str();
  f->targetInstanceID = targetInstanceID.c_str();
  f->senderAppletID = senderAppletID.c_str();
  f->senderAppletVersion = senderAppletVersion.c_str();
  f->senderInstanceID = senderInstanceID.c_str();
  f->command = command.c_str();
  f->data = data.c_str();
  f->flag1 = flags[0];
  f->flag2 = flags[1];
  f->flag3 = flags[2];
  f->auxData = auxData.c_str();
  f->flag4 = flags[3];
  return f;
}

}  // namespace VasaSDK
