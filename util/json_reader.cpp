/*
 * Builds a Value tree from JSON text by recursive descent. parse resets the state, puts the root
 * on nodes_ and calls readValue, which takes one token and either decodes it into the value on top
 * of the stack or enters readObject or readArray. These push each child before reading it and pop
 * it afterwards. Scanning a token only finds its extent; numbers and strings are decoded in a
 * second step. An error is recorded with its position and false travels up through the open
 * containers, while comments met between tokens are attached to nearby values.
 */
#include "util/json.h"

#include <cstring>
#include <istream>
#include <limits>
#include <locale>
#include <sstream>

namespace Json {

namespace {

// Deeper documents throw instead of running the stack out.
constexpr int kStackLimit = 1000;

// Picks the length by range: U+20AC lies above 0x7FF, so it takes three bytes, E2 82 AC. Values
// above 0x10FFFF give an empty string.
std::string codePointToUTF8(unsigned int cp) {
  std::string result;
  if (cp <= 0x7F) {
    result += static_cast<char>(cp);
  } else if (cp <= 0x7FF) {
    result += static_cast<char>(0xC0 | (cp >> 6));
    result += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp <= 0xFFFF) {
    result += static_cast<char>(0xE0 | (cp >> 12));
    result += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    result += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp <= 0x10FFFF) {
    result += static_cast<char>(0xF0 | (cp >> 18));
    result += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    result += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    result += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return result;
}

bool containsNewLine(const char* begin, const char* end) {
  for (; begin < end; ++begin) {
    if (*begin == '\n' || *begin == '\r') return true;
  }
  return false;
}

// Turns "\r\n" and a lone "\r" into "\n", so "a\r\nb\rc" becomes "a\nb\nc". The look ahead tests
// for the end first, since the range need not be terminated.
std::string normalizeEOL(const char* begin, const char* end) {
  std::string normalized;
  normalized.reserve(static_cast<std::size_t>(end - begin));
  for (const char* current = begin; current != end; ++current) {
    char c = *current;
    if (c == '\r') {
      if (current + 1 != end && current[1] == '\n') ++current;
      normalized += '\n';
    } else {
      normalized += c;
    }
  }
  return normalized;
}

}  // namespace

Features::Features()
    : allowComments_(true), strictRoot_(false), allowDroppedNullPlaceholders_(false), allowNumericKeys_(false) {}

Reader::Reader() : features_() {}

Reader::Reader(const Features& features) : features_(features) {}

bool Reader::parse(const std::string& document, Value& root, bool collectComments) {
  // The copy keeps the positions stored in errors_ valid after the caller's string is gone, until
  // the next parse.
  document_.assign(document.begin(), document.end());
  const char* begin = document_.c_str();
  return parse(begin, begin + document_.length(), root, collectComments);
}

bool Reader::parse(const char* beginDoc, const char* endDoc, Value& root, bool collectComments) {
  if (!features_.allowComments_) collectComments = false;
  begin_ = beginDoc;
  end_ = endDoc;
  collectComments_ = collectComments;
  current_ = begin_;
  lastValueEnd_ = nullptr;
  lastValue_ = nullptr;
  commentsBefore_.clear();
  errors_.clear();
  while (!nodes_.empty()) nodes_.pop();
  // Put in place before readValue, which writes its result to the top of the stack.
  nodes_.push(&root);
  stackDepth_ = 0;

  bool successful = readValue();
  Token token;
  // Reads on past the root value so that trailing comments are collected; those not on the value's
  // own line end up in commentsBefore_.
  skipCommentTokens(token);
  if (collectComments_ && !commentsBefore_.empty()) root.setComment(commentsBefore_, commentAfter);
  // The error spans the whole document, as no single token is to blame.
  if (features_.strictRoot_ && !root.isArray() && !root.isObject()) {
    token.type_ = tokenError;
    token.start_ = beginDoc;
    token.end_ = endDoc;
    addError("A valid JSON document must be either an array or an object value.", token);
    return false;
  }
  return successful;
}

// Fills the value on top of nodes_ from the next token. The root is level 1; level 1000 is still
// read and level 1001 throws.
bool Reader::readValue() {
  if (stackDepth_ >= kStackLimit) throwRuntimeError("Exceeded stackLimit in readValue().");
  ++stackDepth_;
  // Restores the depth on each way out, exceptions and the early return included.
  struct DepthGuard {
    int& depth;
    ~DepthGuard() { --depth; }
  } guard{stackDepth_};

  Token token;
  skipCommentTokens(token);
  bool successful = true;

  // Has to happen after the token search, which gathers these comments, and before any child is
  // read. Otherwise the container's comments would go to its first child.
  if (collectComments_ && !commentsBefore_.empty()) {
    currentValue().setComment(commentsBefore_, commentBefore);
    commentsBefore_.clear();
  }

  switch (token.type_) {
    case tokenObjectBegin:
      successful = readObject(token);
      // The children have been popped by now, so the current value is the container again, and
      // current_ stands behind its closing bracket.
      currentValue().setOffsetLimit(current_ - begin_);
      break;
    case tokenArrayBegin:
      successful = readArray(token);
      currentValue().setOffsetLimit(current_ - begin_);
      break;
    case tokenNumber:
      successful = decodeNumber(token);
      break;
    case tokenString:
      successful = decodeString(token);
      break;
    case tokenTrue:
    case tokenFalse:
    case tokenNull: {
      Value v = token.type_ == tokenNull ? Value() : Value(token.type_ == tokenTrue);
      // Swapping only the payload keeps the comment that was attached above; a full assignment
      // would replace it.
      currentValue().swapPayload(v);
      currentValue().setOffsetStart(token.start_ - begin_);
      currentValue().setOffsetLimit(token.end_ - begin_);
      break;
    }
    // End of input lands here too, so an empty document fails with this error. So does "[1,]",
    // where the closing bracket stands in the place of a value.
    default:
      currentValue().setOffsetStart(token.start_ - begin_);
      currentValue().setOffsetLimit(token.end_ - begin_);
      return addError("Syntax error: value, object or array expected.", token);
  }

  if (collectComments_) {
    // A container gets here after its children, so a comment behind its closing bracket on the
    // same line belongs to the container and not to its last element.
    lastValueEnd_ = current_;
    lastValue_ = &currentValue();
  }
  return successful;
}

// Moves to the next token that is not a comment. With comments disabled the comment token itself
// is returned, and the caller reports it as a syntax error.
void Reader::skipCommentTokens(Token& token) {
  if (features_.allowComments_) {
    do {
      readToken(token);
    } while (token.type_ == tokenComment);
  } else {
    readToken(token);
  }
}

// The first character decides the kind. On failure the kind becomes tokenError, but the range
// still covers what was consumed, so that an error can point at it.
bool Reader::readToken(Token& token) {
  skipSpaces();
  token.start_ = current_;
  char c = getNextChar();
  bool ok = true;
  switch (c) {
    case '{':
      token.type_ = tokenObjectBegin;
      break;
    case '}':
      token.type_ = tokenObjectEnd;
      break;
    case '[':
      token.type_ = tokenArrayBegin;
      break;
    case ']':
      token.type_ = tokenArrayEnd;
      break;
    case '"':
      token.type_ = tokenString;
      ok = readString();
      break;
    case '/':
      token.type_ = tokenComment;
      ok = readComment();
      break;
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
    case '-':
      token.type_ = tokenNumber;
      readNumber();
      break;
    case 't':
      token.type_ = tokenTrue;
      // The first letter is already consumed, so only the rest is compared.
      ok = match("rue", 3);
      break;
    case 'f':
      token.type_ = tokenFalse;
      ok = match("alse", 4);
      break;
    case 'n':
      token.type_ = tokenNull;
      ok = match("ull", 3);
      break;
    case ',':
      token.type_ = tokenArraySeparator;
      break;
    case ':':
      token.type_ = tokenMemberSeparator;
      break;
    // getNextChar returns 0 at the end of the text, and a NUL byte within the text is taken as the
    // end as well.
    case 0:
      token.type_ = tokenEndOfStream;
      break;
    default:
      ok = false;
      break;
  }
  if (!ok) token.type_ = tokenError;
  token.end_ = current_;
  return ok;
}

void Reader::skipSpaces() {
  while (current_ != end_) {
    char c = *current_;
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
    ++current_;
  }
}

bool Reader::match(const char* pattern, int length) {
  // Tested first so that memcmp does not read beyond the text. A failed match consumes nothing.
  if (end_ - current_ < length) return false;
  if (std::memcmp(current_, pattern, static_cast<std::size_t>(length)) != 0) return false;
  current_ += length;
  return true;
}

bool Reader::readComment() {
  // The slash has been consumed already and is part of the comment.
  const char* commentBegin = current_ - 1;
  char c = getNextChar();
  bool successful = false;
  if (c == '*')
    successful = readCStyleComment();
  else if (c == '/')
    successful = readCppStyleComment();
  if (!successful) return false;

  if (collectComments_) {
    CommentPlacement placement = commentBefore;
    // A comment that starts on the line where the last value ended belongs to that value: in "[1,
    // // x" it goes to 1 even though a comma lies between. A block comment that runs over several
    // lines waits for the next value instead.
    if (lastValueEnd_ != nullptr && !containsNewLine(lastValueEnd_, commentBegin)) {
      if (c != '*' || !containsNewLine(commentBegin, current_)) placement = commentAfterOnSameLine;
    }
    addComment(commentBegin, current_, placement);
  }
  return true;
}

void Reader::addComment(const char* begin, const char* end, CommentPlacement placement) {
  const std::string normalized = normalizeEOL(begin, end);
  if (placement == commentAfterOnSameLine) {
    // lastValue_ is set here, since this placement is chosen only when lastValueEnd_ is not null
    // and both are set together.
    lastValue_->setComment(normalized, commentAfterOnSameLine);
  } else {
    commentsBefore_ += normalized;
  }
}

bool Reader::readCStyleComment() {
  while (end_ - current_ >= 2) {
    if (current_[0] == '*' && current_[1] == '/') {
      current_ += 2;
      return true;
    }
    ++current_;
  }
  current_ = end_;
  return false;
}

// The line end is part of the comment, with "\r\n" taken as one. End of input closes the comment
// too, so this form does not fail.
bool Reader::readCppStyleComment() {
  while (current_ != end_) {
    char c = getNextChar();
    if (c == '\n') break;
    if (c == '\r') {
      if (current_ != end_ && *current_ == '\n') getNextChar();
      break;
    }
  }
  return true;
}

// Only finds how far the number reaches, as in "2.5e-3", and asks for no digits in any of its
// parts. Conversion is left to decodeNumber.
void Reader::readNumber() {
  auto digits = [this] {
    while (current_ != end_ && *current_ >= '0' && *current_ <= '9') ++current_;
  };
  digits();
  if (current_ != end_ && *current_ == '.') {
    ++current_;
    digits();
  }
  if (current_ != end_ && (*current_ == 'e' || *current_ == 'E')) {
    ++current_;
    if (current_ != end_ && (*current_ == '+' || *current_ == '-')) ++current_;
    digits();
  }
}

bool Reader::readString() {
  while (current_ != end_) {
    char c = *current_++;
    if (c == '\\') {
      // Skips the escaped character, so that \" does not end the string. Whether the escape is a
      // known one is decided in decodeString.
      if (current_ != end_) ++current_;
    } else if (c == '"') {
      return true;
    }
  }
  return false;
}

bool Reader::readObject(Token& tokenStart) {
  Token tokenName;
  std::string name;
  Value init(objectValue);
  // The current value must be an object before members are looked up in it. The swap leaves its
  // comments alone.
  currentValue().swapPayload(init);
  currentValue().setOffsetStart(tokenStart.start_ - begin_);
  while (readToken(tokenName)) {
    bool initialTokenOk = true;
    while (tokenName.type_ == tokenComment && initialTokenOk) initialTokenOk = readToken(tokenName);
    if (!initialTokenOk) break;
    // name still holds the previous member's name at this point, so "{}" is accepted while
    // {"a":1,} is not: there name is "a", and the closing brace falls through to the error at the
    // end.
    if (tokenName.type_ == tokenObjectEnd && name.empty()) return true;
    name.clear();
    if (tokenName.type_ == tokenString) {
      if (!decodeString(tokenName, name)) return recoverFromError(tokenObjectEnd);
    } else {
      break;
    }

    Token colon;
    if (!readToken(colon) || colon.type_ != tokenMemberSeparator)
      return addErrorAndRecover("Missing ':' after object member name", colon, tokenObjectEnd);
    // Creates the member, or finds the one already there under any letter case. A repeated name
    // thus overwrites: {"a":1,"A":2} leaves one member, spelled "a", with the value 2.
    Value& value = currentValue()[name];
    nodes_.push(&value);
    bool ok = readValue();
    nodes_.pop();
    // The error is already recorded by the inner call; only the skipping remains to be done.
    if (!ok) return recoverFromError(tokenObjectEnd);

    Token comma;
    if (!readToken(comma) ||
        (comma.type_ != tokenObjectEnd && comma.type_ != tokenArraySeparator && comma.type_ != tokenComment))
      return addErrorAndRecover("Missing ',' or '}' in object declaration", comma, tokenObjectEnd);
    bool finalizeTokenOk = true;
    while (comma.type_ == tokenComment && finalizeTokenOk) finalizeTokenOk = readToken(comma);
    if (comma.type_ == tokenObjectEnd) return true;
  }
  return addErrorAndRecover("Missing '}' or object member name", tokenName, tokenObjectEnd);
}

bool Reader::readArray(Token& tokenStart) {
  Value init(arrayValue);
  currentValue().swapPayload(init);
  currentValue().setOffsetStart(tokenStart.start_ - begin_);
  // The empty array is handled apart because the loop below expects a value at each position.
  skipSpaces();
  if (current_ != end_ && *current_ == ']') {
    Token endArray;
    readToken(endArray);
    return true;
  }
  for (ArrayIndex index = 0;; ++index) {
    // The lookup adds a null element, which readValue then fills through nodes_.
    Value& value = currentValue()[index];
    nodes_.push(&value);
    bool ok = readValue();
    nodes_.pop();
    if (!ok) return recoverFromError(tokenArrayEnd);

    Token currentToken;
    ok = readToken(currentToken);
    while (currentToken.type_ == tokenComment && ok) ok = readToken(currentToken);
    bool badTokenType = currentToken.type_ != tokenArraySeparator && currentToken.type_ != tokenArrayEnd;
    if (!ok || badTokenType)
      return addErrorAndRecover("Missing ',' or ']' in array declaration", currentToken, tokenArrayEnd);
    if (currentToken.type_ == tokenArrayEnd) break;
  }
  return true;
}

bool Reader::decodeNumber(Token& token) {
  // Decoding goes to a temporary, so a failure leaves the current value as it was.
  Value decoded;
  if (!decodeNumber(token, decoded)) return false;
  currentValue().swapPayload(decoded);
  currentValue().setOffsetStart(token.start_ - begin_);
  currentValue().setOffsetLimit(token.end_ - begin_);
  return true;
}

// Collects digits as an unsigned integer and turns to decodeDouble at the first other character or
// when the next digit would not fit.
bool Reader::decodeNumber(Token& token, Value& decoded) {
  const char* current = token.start_;
  bool isNegative = *current == '-';
  if (isNegative) ++current;
  const LargestUInt maxIntegerValue = isNegative
                                          ? static_cast<LargestUInt>(std::numeric_limits<LargestInt>::max()) + 1
                                          : std::numeric_limits<LargestUInt>::max();
  // Without a sign the bound is 18446744073709551615 and the threshold 1844674407370955161, so a
  // last digit up to 5 still fits, while a number ending in 616 becomes a double. With a minus the
  // bound is 9223372036854775808.
  const LargestUInt threshold = maxIntegerValue / 10;
  LargestUInt value = 0;
  while (current < token.end_) {
    char c = *current++;
    if (c < '0' || c > '9') return decodeDouble(token, decoded);
    auto digit = static_cast<unsigned int>(c - '0');
    if (value >= threshold) {
      // Only the last digit may reach the bound, and only when it fits.
      if (value > threshold || current != token.end_ || digit > maxIntegerValue % 10)
        return decodeDouble(token, decoded);
    }
    value = value * 10 + digit;
  }
  // Negation is done in unsigned arithmetic because 9223372036854775808 has no positive signed
  // form; the cast then gives the smallest signed value. Numbers up to 2147483647 are passed on as
  // signed, larger ones as unsigned.
  if (isNegative)
    decoded = Value(static_cast<LargestInt>(0 - value));
  else if (value <= static_cast<LargestUInt>(std::numeric_limits<Int>::max()))
    decoded = Value(static_cast<LargestInt>(value));
  else
    decoded = Value(value);
  return true;
}

bool Reader::decodeDouble(Token& token, Value& decoded) {
  double value = 0;
  const std::string buffer(token.start_, token.end_);
  std::istringstream is(buffer);
  // Keeps the point as decimal separator, whatever locale the process has set.
  is.imbue(std::locale::classic());
  // Also fails for numbers out of range of a double, such as 1e999.
  if (!(is >> value)) return addError("'" + buffer + "' is not a number.", token);
  decoded = Value(value);
  return true;
}

bool Reader::decodeString(Token& token) {
  std::string decoded;
  if (!decodeString(token, decoded)) return false;
  Value decodedValue(decoded);
  currentValue().swapPayload(decodedValue);
  currentValue().setOffsetStart(token.start_ - begin_);
  currentValue().setOffsetLimit(token.end_ - begin_);
  return true;
}

bool Reader::decodeString(Token& token, std::string& decoded) {
  // The token holds both quotes, because readString succeeds only after the closing one. The
  // length is therefore at least 2 and the difference not negative.
  decoded.reserve(static_cast<std::size_t>(token.end_ - token.start_ - 2));
  const char* current = token.start_ + 1;  // skip '"'
  const char* end = token.end_ - 1;        // do not include '"'
  while (current != end) {
    char c = *current++;
    if (c == '"') break;
    if (c != '\\') {
      decoded += c;
      continue;
    }
    if (current == end) return addError("Empty escape sequence in string", token, current);
    char escape = *current++;
    switch (escape) {
      case '"':
        decoded += '"';
        break;
      case '/':
        decoded += '/';
        break;
      case '\\':
        decoded += '\\';
        break;
      case 'b':
        decoded += '\b';
        break;
      case 'f':
        decoded += '\f';
        break;
      case 'n':
        decoded += '\n';
        break;
      case 'r':
        decoded += '\r';
        break;
      case 't':
        decoded += '\t';
        break;
      case 'u': {
        unsigned int unicode;
        // current is passed by reference and moves past the digits, and past a second escape when
        // the first is half of a pair.
        if (!decodeUnicodeCodePoint(token, current, end, unicode)) return false;
        decoded += codePointToUTF8(unicode);
        break;
      }
      default:
        return addError("Bad escape sequence in string", token, current);
    }
  }
  return true;
}

bool Reader::decodeUnicodeCodePoint(Token& token, const char*& current, const char* end, unsigned int& unicode) {
  if (!decodeUnicodeEscapeSequence(token, current, end, unicode)) return false;
  if (unicode >= 0xD800 && unicode <= 0xDBFF) {
    // Six characters are a backslash, the letter u and four digits.
    if (end - current < 6)
      return addError("additional six characters expected to parse unicode surrogate pair.", token, current);
    if (*(current++) == '\\' && *(current++) == 'u') {
      unsigned int surrogatePair;
      if (!decodeUnicodeEscapeSequence(token, current, end, surrogatePair)) return false;
      unicode = 0x10000 + ((unicode & 0x3FF) << 10) + (surrogatePair & 0x3FF);
    } else {
      return addError("expecting another \\u token to begin the second half of a unicode surrogate pair", token,
                      current);
    }
  }
  return true;
}

// Reads four hexadecimal digits in either case, the highest first: "00e9" goes 0, 0, 14, 233. The
// length test before the loop keeps it inside the string.
bool Reader::decodeUnicodeEscapeSequence(Token& token, const char*& current, const char* end,
                                         unsigned int& unicode) {
  if (end - current < 4)
    return addError("Bad unicode escape sequence in string: four digits expected.", token, current);
  unicode = 0;
  for (int index = 0; index < 4; ++index) {
    char c = *current++;
    unicode *= 16;
    if (c >= '0' && c <= '9')
      unicode += static_cast<unsigned int>(c - '0');
    else if (c >= 'a' && c <= 'f')
      unicode += static_cast<unsigned int>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      unicode += static_cast<unsigned int>(c - 'A' + 10);
    else
      return addError("Bad unicode escape sequence in string: hexadecimal digit expected.", token, current);
  }
  return true;
}

// Returns false so that callers can record an error and fail in one statement.
bool Reader::addError(const std::string& message, Token& token, const char* extra) {
  ErrorInfo info;
  info.token_ = token;
  info.message_ = message;
  info.extra_ = extra;
  errors_.push_back(info);
  return false;
}

// Skips to the given closing token without counting nesting. As the result is false, each
// enclosing container does the same in turn, and no further values are read after the first error.
bool Reader::recoverFromError(TokenType skipUntilToken) {
  std::size_t errorCount = errors_.size();
  Token skip;
  for (;;) {
    if (!readToken(skip)) errors_.resize(errorCount);  // discard errors caused by recovery
    // Truncated text may lack the closing token, so the end of input has to stop the loop too.
    if (skip.type_ == skipUntilToken || skip.type_ == tokenEndOfStream) break;
  }
  errors_.resize(errorCount);
  return false;
}

bool Reader::addErrorAndRecover(const std::string& message, Token& token, TokenType skipUntilToken) {
  addError(message, token);
  return recoverFromError(skipUntilToken);
}

Value& Reader::currentValue() { return *(nodes_.top()); }

// Returns 0 at the end without moving, so repeated calls there do no harm.
char Reader::getNextChar() {
  if (current_ == end_) return 0;
  return *current_++;
}

void Reader::getLocationLineAndColumn(const char* location, int& line, int& column) const {
  const char* current = begin_;
  const char* lastLineStart = current;
  line = 0;
  while (current < location && current != end_) {
    char c = *current++;
    if (c == '\r') {
      if (current != end_ && *current == '\n') ++current;
      lastLineStart = current;
      ++line;
    } else if (c == '\n') {
      lastLineStart = current;
      ++line;
    }
  }
  column = static_cast<int>(location - lastLineStart) + 1;
  ++line;
}

std::string Reader::getFormattedErrorMessages() const {
  std::string formatted;
  for (const ErrorInfo& error : errors_) {
    int line = 0;
    int column = 0;
    getLocationLineAndColumn(error.token_.start_, line, column);
    formatted += "* Line " + std::to_string(line) + ", Column " + std::to_string(column) + "\n";
    formatted += "  " + error.message_ + "\n";
    if (error.extra_ != nullptr) {
      // Errors inside a string point to its opening quote first; this second position tells where
      // decoding stopped.
      getLocationLineAndColumn(error.extra_, line, column);
      formatted += "See Line " + std::to_string(line) + ", Column " + std::to_string(column) + " for detail.\n";
    }
  }
  return formatted;
}

std::vector<Reader::StructuredError> Reader::getStructuredErrors() const {
  std::vector<StructuredError> result;
  for (const ErrorInfo& error : errors_) {
    StructuredError structured;
    // Pointers are turned into offsets here, so the result stays usable when the text is gone.
    structured.offset_start = error.token_.start_ - begin_;
    structured.offset_limit = error.token_.end_ - begin_;
    structured.message = error.message_;
    result.push_back(structured);
  }
  return result;
}

}  // namespace Json
