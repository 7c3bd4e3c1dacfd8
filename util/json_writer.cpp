/*
 * Turns a Value tree into JSON text in two layouts, both by walking the tree recursively and
 * appending to document_. FastWriter puts the tree on one line and ignores comments. StyledWriter
 * indents, writes comments and measures an array that might fit on one line: the element texts
 * collect in childValues_ while addChildValues_ is set, and whichever layout wins reuses them.
 * That state lives in the writer object, so one writer must not serve two calls at once.
 */
#include "util/json.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace Json {

std::string valueToString(LargestInt value) { return std::to_string(value); }

std::string valueToString(LargestUInt value) { return std::to_string(value); }

std::string valueToString(double value) {
  // JSON has no infinity, so an exponent far beyond the double range stands in for it; NaN becomes
  // null.
  if (std::isnan(value)) return "null";
  if (std::isinf(value)) return value < 0 ? "-1e+9999" : "1e+9999";
  char buffer[32];
  // Seventeen significant digits identify a double uniquely: 0.1 becomes 0.10000000000000001 and
  // 1.0 becomes 1. The longest result has 24 characters, so 32 bytes suffice.
  std::snprintf(buffer, sizeof buffer, "%.17g", value);
  // A locale with a decimal comma must not leak into the text.
  for (char* p = buffer; *p != '\0'; ++p) {
    if (*p == ',') *p = '.';
  }
  return buffer;
}

std::string valueToString(bool value) { return value ? "true" : "false"; }

namespace {

bool needsEscaping(const char* value, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    // Unsigned, or bytes from 0x80 up could turn negative, pass the test below 0x20 and be
    // escaped.
    unsigned char c = static_cast<unsigned char>(value[i]);
    if (c == '"' || c == '\\' || c < 0x20) return true;
  }
  return false;
}

}  // namespace

std::string valueToQuotedStringN(const char* value, std::size_t length) {
  if (value == nullptr) return "";
  if (!needsEscaping(value, length)) {
    std::string result;
    result.reserve(length + 2);
    result += '"';
    result.append(value, length);
    result += '"';
    return result;
  }
  static const char kHex[] = "0123456789ABCDEF";
  std::string result;
  result.reserve(length * 2 + 3);
  result += '"';
  for (std::size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    switch (c) {
      case '"':
        result += "\\\"";
        break;
      case '\\':
        result += "\\\\";
        break;
      case '\b':
        result += "\\b";
        break;
      case '\f':
        result += "\\f";
        break;
      case '\n':
        result += "\\n";
        break;
      case '\r':
        result += "\\r";
        break;
      case '\t':
        result += "\\t";
        break;
      default:
        if (c < 0x20) {
          result += "\\u00";
          result += kHex[c >> 4];
          result += kHex[c & 0xF];
        } else {
          result += static_cast<char>(c);
        }
        break;
    }
  }
  result += '"';
  return result;
}

std::string valueToQuotedString(const char* value) {
  if (value == nullptr) return "";
  return valueToQuotedStringN(value, std::strlen(value));
}

namespace {

std::string quotedBytes(const Value& value) {
  const char* begin = nullptr;
  const char* end = nullptr;
  if (!value.getString(&begin, &end)) return "";
  return valueToQuotedStringN(begin, static_cast<std::size_t>(end - begin));
}

}  // namespace

Writer::~Writer() = default;

// ---- one line ----

FastWriter::FastWriter() = default;

std::string FastWriter::write(const Value& root) {
  document_.clear();
  writeValue(root);
  if (!omitEndingLineFeed_) document_ += '\n';
  return document_;
}

void FastWriter::writeValue(const Value& value) {
  switch (value.type()) {
    case nullValue:
      // With this option on, [null,1] is written as [,1], since the commas do not depend on the
      // text of an element.
      if (!dropNullPlaceholders_) document_ += "null";
      break;
    case intValue:
      document_ += valueToString(value.asLargestInt());
      break;
    case uintValue:
      document_ += valueToString(value.asLargestUInt());
      break;
    case realValue:
      document_ += valueToString(value.asDouble());
      break;
    case stringValue:
      document_ += quotedBytes(value);
      break;
    case booleanValue:
      document_ += valueToString(value.asBool());
      break;
    case arrayValue: {
      document_ += '[';
      ArrayIndex size = value.size();
      for (ArrayIndex index = 0; index < size; ++index) {
        if (index > 0) document_ += ',';
        // value is const, so a gap reads as the shared null and nothing is inserted: an array with
        // only index 2 set to 7 gives [null,null,7].
        writeValue(value[index]);
      }
      document_ += ']';
      break;
    }
    case objectValue: {
      document_ += '{';
      bool first = true;
      for (const std::string& name : value.getMemberNames()) {
        if (!first) document_ += ',';
        first = false;
        document_ += valueToQuotedStringN(name.data(), name.size());
        document_ += yamlCompatibilityEnabled_ ? ": " : ":";
        writeValue(*value.find(name.data(), name.data() + name.size()));
      }
      document_ += '}';
      break;
    }
  }
}

// ---- indented ----

StyledWriter::StyledWriter() = default;

std::string StyledWriter::write(const Value& root) {
  document_.clear();
  indentString_.clear();
  // Reset in case an exception ended an earlier write while measuring; the flag would otherwise
  // divert the text into childValues_.
  addChildValues_ = false;
  writeCommentBeforeValue(root);
  writeValue(root);
  writeCommentAfterValueOnSameLine(root);
  document_ += '\n';
  return document_;
}

void StyledWriter::writeValue(const Value& value) {
  switch (value.type()) {
    case nullValue:
      pushValue("null");
      break;
    case intValue:
      pushValue(valueToString(value.asLargestInt()));
      break;
    case uintValue:
      pushValue(valueToString(value.asLargestUInt()));
      break;
    case realValue:
      pushValue(valueToString(value.asDouble()));
      break;
    case stringValue:
      pushValue(quotedBytes(value));
      break;
    case booleanValue:
      pushValue(valueToString(value.asBool()));
      break;
    case arrayValue:
      writeArrayValue(value);
      break;
    case objectValue: {
      Value::Members members = value.getMemberNames();
      if (members.empty()) {
        // Goes through pushValue so that an empty object can be measured as an array element. A
        // filled one writes to document_ directly and is not reached while measuring, because
        // isMultilineArray rules such arrays out first.
        pushValue("{}");
        break;
      }
      writeWithIndent("{");
      indent();
      for (std::size_t i = 0; i < members.size(); ++i) {
        const std::string& name = members[i];
        const Value& child = *value.find(name.data(), name.data() + name.size());
        writeCommentBeforeValue(child);
        writeWithIndent(valueToQuotedString(name.c_str()));
        document_ += " : ";
        writeValue(child);
        if (i + 1 == members.size()) {
          writeCommentAfterValueOnSameLine(child);
          break;
        }
        // The comma precedes the same-line comment, since behind a // comment it would be read as
        // part of it.
        document_ += ',';
        writeCommentAfterValueOnSameLine(child);
      }
      unindent();
      writeWithIndent("}");
      break;
    }
  }
}

void StyledWriter::writeArrayValue(const Value& value) {
  ArrayIndex size = value.size();
  if (size == 0) {
    pushValue("[]");
    return;
  }
  if (isMultilineArray(value)) {
    writeWithIndent("[");
    indent();
    // Filled texts mean that the elements were measured and are scalars or empty containers.
    // Decided once before the loop, because in the other case writing a nested array can clear and
    // refill childValues_.
    bool hasChildValue = !childValues_.empty();
    for (ArrayIndex index = 0;; ++index) {
      const Value& child = value[index];
      writeCommentBeforeValue(child);
      if (hasChildValue) {
        writeWithIndent(childValues_[index]);
      } else {
        writeIndent();
        writeValue(child);
      }
      if (index + 1 == size) {
        writeCommentAfterValueOnSameLine(child);
        break;
      }
      document_ += ',';
      writeCommentAfterValueOnSameLine(child);
    }
    unindent();
    writeWithIndent("]");
  } else {
    document_ += "[ ";
    for (ArrayIndex index = 0; index < size; ++index) {
      if (index > 0) document_ += ", ";
      document_ += childValues_[index];
    }
    document_ += " ]";
  }
}

bool StyledWriter::isMultilineArray(const Value& value) {
  ArrayIndex size = value.size();
  // An element is taken as at least one character plus a two-character separator, so once size * 3
  // reaches the margin the single line is given up without measuring and childValues_ stays empty.
  bool isMultiLine = size * 3 >= rightMargin_;
  childValues_.clear();
  for (ArrayIndex index = 0; index < size && !isMultiLine; ++index) {
    const Value& child = value[index];
    isMultiLine = (child.isArray() || child.isObject()) && child.size() > 0;
  }
  if (!isMultiLine) {
    // Measure the single line with the element texts, kept for reuse.
    childValues_.reserve(size);
    addChildValues_ = true;
    // Four for the brackets with their inner spaces, two for each separator: 1, 2, 3 gives 4 + 4 +
    // 3 = 11, the length of "[ 1, 2, 3 ]". size is at least 1 here, as writeArrayValue handles
    // zero; otherwise size - 1 would wrap.
    std::size_t lineLength = 4 + (size - 1) * 2;
    for (ArrayIndex index = 0; index < size; ++index) {
      // The one-line layout writes no comments, so a single commented element forces the long one.
      // Measuring still goes on, as the long layout then uses all the texts.
      if (hasCommentForValue(value[index])) isMultiLine = true;
      // Adds exactly one entry to childValues_, which is why index is valid on the next line.
      writeValue(value[index]);
      lineLength += childValues_[index].length();
    }
    addChildValues_ = false;
    isMultiLine = isMultiLine || lineLength >= rightMargin_;
  }
  return isMultiLine;
}

void StyledWriter::pushValue(const std::string& value) {
  if (addChildValues_)
    childValues_.push_back(value);
  else
    document_ += value;
}

void StyledWriter::writeIndent() {
  if (!document_.empty()) {
    char last = document_.back();
    if (last == ' ') return;  // already placed, as after " : "
    if (last != '\n') document_ += '\n';
  }
  document_ += indentString_;
}

void StyledWriter::writeWithIndent(const std::string& value) {
  writeIndent();
  document_ += value;
}

void StyledWriter::indent() { indentString_ += std::string(indentSize_, ' '); }

void StyledWriter::unindent() { indentString_.resize(indentString_.size() - indentSize_); }

void StyledWriter::writeCommentBeforeValue(const Value& root) {
  if (!root.hasComment(commentBefore)) return;
  document_ += '\n';
  writeIndent();
  const std::string comment = root.getComment(commentBefore);
  for (std::size_t i = 0; i < comment.size(); ++i) {
    document_ += comment[i];
    // Only continuation lines that start with a slash are indented; the inner lines of a block
    // comment keep their own spacing.
    if (comment[i] == '\n' && i + 1 < comment.size() && comment[i + 1] == '/') writeIndent();
  }
  document_ += '\n';
}

void StyledWriter::writeCommentAfterValueOnSameLine(const Value& root) {
  if (root.hasComment(commentAfterOnSameLine)) document_ += " " + root.getComment(commentAfterOnSameLine);
  if (root.hasComment(commentAfter)) {
    document_ += '\n';
    document_ += root.getComment(commentAfter);
    document_ += '\n';
  }
}

bool StyledWriter::hasCommentForValue(const Value& value) {
  return value.hasComment(commentBefore) || value.hasComment(commentAfterOnSameLine) ||
         value.hasComment(commentAfter);
}

}  // namespace Json
