/*
 * Turns the helper's action request and reply into XML and back, and reduces one exchange with the
 * helper to a status. Encoding adds nodes one at a time and gives up at the first value that
 * cannot be added. Decoding works through XPath-style queries and fills a local struct that is
 * moved out only at the end, so a rejected text leaves the caller's object alone. Requests are
 * read strictly, with each element present once, while replies tolerate missing elements.
 */
#include "core/base/helper_tool_messages.h"

#include "util/xml_parser.h"

namespace {

// The texts of every node the query names, in document order.
std::vector<std::string> Values(XMLParser& doc, const std::string& query) {
  std::vector<std::string> values;
  int count = 0;
  // A failed query counts as no match and drops anything already collected, so callers that
  // require exactly one value reject it.
  if (!doc.stringValueListForXQuery(query, values, &count)) values.clear();
  return values;
}

// The one text element at `query`; false when it is missing, repeated or
// holds elements of its own.
bool OneText(XMLParser& doc, const std::string& query, std::string* text) {
  std::vector<std::string> values = Values(doc, query);
  // Counting alone would let a text element with nested elements through, hence the second query
  // for children. `text` is written only after both checks pass.
  if (values.size() != 1 || doc.nodeExistsXQuery(query + "/*")) return false;
  *text = values[0];
  return true;
}

// `word` must be given in lower case, because only `text` is folded, and only its letters A to Z.
bool EqualsIgnoringCase(const std::string& text, const char* word) {
  size_t i = 0;
  for (; i < text.size() && word[i]; ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  // Both must end together: "tru" stops at i = 3 while `word` still has its "e", so it is no
  // match.
  return i == text.size() && !word[i];
}

}  // namespace

bool encodeHelperToolAction(const HelperToolAction& action, std::string* xml) {
  XMLParser doc;
  XMLNodeHandle root = nullptr, args = nullptr, cmdArgs = nullptr;
  if (!doc.initWithXMLString("<action></action>") || !doc.getRootNode(root)) return false;
  // The argument container comes first among actionArgs' children; the
  // arguments are appended to it once the other elements are made.
  bool ok = doc.addChildToNode("actionType", action.actionType, root) &&
            doc.addChildToNode("actionArgs", "", root, args) &&
            doc.addChildToNode("cmdArgs", "", args, cmdArgs) &&
            doc.addChildToNode("processPath", action.processPath, args) &&
            doc.addChildToNode("waitForFinish", action.waitForFinish ? "true" : "false", args);
  // Once `ok` is false the remaining arguments are skipped, and the document is not written to
  // `xml` below.
  for (const auto& arg : action.cmdArgs) ok = ok && doc.addChildToNode("cmdArg", arg, cmdArgs);
  return ok && doc.getXMLString(*xml);
}

bool decodeHelperToolAction(const std::string& xml, HelperToolAction* action) {
  XMLParser doc;
  if (!doc.initWithXMLString(xml) || !doc.nodeExistsXQuery("/action")) return false;
  HelperToolAction read;
  std::string wait;
  // The containers are counted before their content is queried, so the later paths run through a
  // single parent. Only cmdArg elements may stand inside cmdArgs; a stray one directly under
  // actionArgs is not looked at.
  if (!OneText(doc, "/action/actionType", &read.actionType) ||
      Values(doc, "/action/actionArgs").size() != 1 ||
      Values(doc, "/action/actionArgs/cmdArgs").size() != 1 ||
      doc.nodeExistsXQuery("/action/actionArgs/cmdArgs/*[not(self::cmdArg)]") ||
      doc.nodeExistsXQuery("/action/actionArgs/cmdArgs/cmdArg/*") ||
      !OneText(doc, "/action/actionArgs/processPath", &read.processPath) ||
      !OneText(doc, "/action/actionArgs/waitForFinish", &wait))
    return false;
  // The text is not trimmed, so " true" is refused.
  if (EqualsIgnoringCase(wait, "true")) {
    read.waitForFinish = true;
  } else if (!EqualsIgnoringCase(wait, "false")) {
    return false;
  }
  // An empty list is valid here and means a program started without arguments.
  read.cmdArgs = Values(doc, "/action/actionArgs/cmdArgs/cmdArg");
  *action = std::move(read);
  return true;
}

bool encodeHelperToolReply(const HelperToolReply& reply, std::string* xml) {
  XMLParser doc;
  XMLNodeHandle root = nullptr;
  if (!doc.initWithXMLString("<output></output>") || !doc.getRootNode(root)) return false;
  bool ok = true;
  // An unset field produces no element at all, which the reader gives back as unset.
  if (reply.result) ok = doc.addChildToNode("result", *reply.result, root);
  if (reply.retCode) ok = ok && doc.addChildToNode("retCode", *reply.retCode, root);
  return ok && doc.getXMLString(*xml);
}

bool decodeHelperToolReply(const std::string& xml, HelperToolReply* reply) {
  XMLParser doc;
  if (!doc.initWithXMLString(xml)) return false;
  HelperToolReply read;
  std::string text;
  // An element that is present but empty is stored as empty text, so it stays distinct from a
  // missing one.
  if (doc.nodeExistsXQuery("/output/result") && doc.stringValueForXQuery("/output/result", text))
    read.result = text;
  if (doc.nodeExistsXQuery("/output/retCode") && doc.stringValueForXQuery("/output/retCode", text))
    read.retCode = text;
  *reply = std::move(read);
  return true;
}

HelperToolStatus helperToolStatusOf(const platform::HelperExchange& exchange) {
  // Only kReplied goes on to the reply text; the other outcomes decide the status by themselves.
  switch (exchange.outcome) {
    case platform::HelperExchange::kNoConnection:
      return kHelperToolNoConnection;
    case platform::HelperExchange::kCallFailed:
      return kHelperToolCallFailed;
    case platform::HelperExchange::kTimedOut:
      return kHelperToolTimedOut;
    case platform::HelperExchange::kReplied:
      break;
  }
  HelperToolReply reply;
  if (!decodeHelperToolReply(exchange.reply, &reply)) return kHelperToolBadReply;
  // The return code plays no part. A refusal gets the same status as text that is not XML, so
  // callers cannot tell the two apart.
  return reply.result && *reply.result == kHelperToolSuccess ? kHelperToolSucceeded : kHelperToolBadReply;
}
