// The program's JSON document: values, reader and writers.
//
// Object member names compare without regard to ASCII letter case: a name is
// found under any spelling, keeps the spelling of its first creation, and
// members are listed and written in case-insensitive order. Misuse throws
// Json::LogicError; text from outside the process goes through the
// non-throwing helpers of util/json_utils.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <stack>
#include <string>
#include <string_view>
#include <vector>

namespace Json {

using Int = int;
using UInt = unsigned int;
using Int64 = std::int64_t;
using UInt64 = std::uint64_t;
using LargestInt = Int64;
using LargestUInt = UInt64;
using ArrayIndex = unsigned int;

// Common base, so that one catch clause can take both error kinds below.
class Exception : public std::exception {
 public:
  explicit Exception(std::string message);
  ~Exception() noexcept override;
  const char* what() const noexcept override;

 protected:
  std::string msg_;
};

class RuntimeError : public Exception {
 public:
  using Exception::Exception;
  ~RuntimeError() noexcept override;
};

class LogicError : public Exception {
 public:
  using Exception::Exception;
  ~LogicError() noexcept override;
};

// Reader::readValue calls this when a document is nested too deeply, so a caller of Reader::parse
// must expect an exception as well as a false result.
[[noreturn]] void throwRuntimeError(const std::string& message);
[[noreturn]] void throwLogicError(const std::string& message);

// Integers have two kinds, signed and unsigned. Code that asks isInt alone misses those stored as
// uintValue; isIntegral accepts both.
enum ValueType : std::uint8_t {
  nullValue = 0,
  intValue = 1,
  uintValue = 2,
  realValue = 3,
  stringValue = 4,
  booleanValue = 5,
  arrayValue = 6,
  objectValue = 7,
};

// The reader uses the first two for comments next to a value and commentAfter for what remains
// behind the root. The last enumerator is the number of placements, not a placement.
enum CommentPlacement {
  commentBefore = 0,
  commentAfterOnSameLine = 1,
  commentAfter = 2,
  numberOfCommentPlacement = 3,
};

// One node of the document: a kind, a payload that fits it, and optional comments and source
// offsets. The payload has no separate form for arrays; map_ serves them too, with index keys in
// place of names.
class Value {
 public:
  using Members = std::vector<std::string>;

  // Key of the member map: an array index, or an owned name that compares
  // case-insensitively up to its first NUL.
  class CZString {
   public:
    explicit CZString(ArrayIndex index);
    CZString(const char* name, std::size_t length);
    bool isName() const { return isName_; }
    ArrayIndex index() const { return index_; }
    const std::string& name() const { return name_; }
    // Two keys mean the same member when neither is less than the other, so "Name" and "NAME"
    // share one entry.
    bool operator<(const CZString& other) const;

   private:
    std::string name_;
    ArrayIndex index_ = 0;
    bool isName_ = false;
  };

  // Orders names case-insensitively; lookups may use a plain view of the name.
  struct KeyLess {
    using is_transparent = void;
    bool operator()(const CZString& a, const CZString& b) const { return a < b; }
    // Together with is_transparent, the two mixed overloads let the map search by string_view
    // without building a CZString. They must give the same order as CZString::operator<, or a
    // search could miss a member that exists.
    bool operator()(const CZString& a, std::string_view b) const;
    bool operator()(std::string_view a, const CZString& b) const;
  };
  using ObjectValues = std::map<CZString, Value, KeyLess>;

  class CommentInfo {
   public:
    void setComment(const char* text, std::size_t length);
    bool has() const { return set_; }
    const std::string& text() const { return text_; }

   private:
    std::string text_;
    // Tells a comment that was set to an empty text from one that was not set.
    bool set_ = false;
  };

  static const Value& nullSingleton();

  // The argument picks the kind, so Value(arrayValue) is an empty array and not a number. The
  // reader starts its containers this way.
  Value(ValueType type = nullValue);
  // One overload for each built-in integer type from int upwards keeps calls unambiguous, whatever
  // width long has on the platform.
  Value(int value);
  Value(unsigned int value);
  Value(long value);
  Value(unsigned long value);
  Value(long long value);
  Value(unsigned long long value);
  Value(double value);
  // A pointer to something other than char converts to bool and would select this overload.
  Value(bool value);
  Value(const char* value);
  Value(const char* begin, const char* end);
  Value(const std::string& value);
  Value(const Value& other);
  Value(Value&& other) noexcept;
  ~Value();

  // Copy first, then swap: a failed copy leaves the target as it was.
  Value& operator=(Value other);
  void swap(Value& other) noexcept;
  // Exchanges kind and payload only; comments and offsets stay.
  void swapPayload(Value& other) noexcept;

  ValueType type() const { return type_; }
  bool isNull() const { return type_ == nullValue; }
  bool isBool() const { return type_ == booleanValue; }
  bool isInt() const { return type_ == intValue; }
  bool isUInt() const { return type_ == uintValue; }
  bool isIntegral() const { return type_ == intValue || type_ == uintValue; }
  bool isDouble() const { return type_ == realValue; }
  bool isNumeric() const { return isIntegral() || isDouble(); }
  bool isString() const { return type_ == stringValue; }
  bool isArray() const { return type_ == arrayValue; }
  bool isObject() const { return type_ == objectValue; }

  ArrayIndex size() const;
  bool empty() const;

  const char* asCString() const;
  bool getString(const char** begin, const char** end) const;
  std::string asString() const;
  Int64 asInt64() const;
  UInt64 asUInt64() const;
  LargestInt asLargestInt() const { return asInt64(); }
  LargestUInt asLargestUInt() const { return asUInt64(); }
  double asDouble() const;
  bool asBool() const;

  Members getMemberNames() const;
  std::string toStyledString() const;

  Value& operator[](ArrayIndex index);
  // Needed for literals: without it, value[0] would be ambiguous between the unsigned index and a
  // null const char*.
  Value& operator[](int index);
  const Value& operator[](ArrayIndex index) const;
  const Value& operator[](int index) const;

  // Non-read-only lookups create a missing member as null.
  Value& operator[](const char* name);
  Value& operator[](const std::string& name);
  // Takes the name as a range from key up to, not including, end, so it needs no terminating NUL.
  Value& resolveReference(const char* key, const char* end);
  const Value& operator[](const char* name) const;
  const Value& operator[](const std::string& name) const;
  const Value* find(const char* begin, const char* end) const;
  bool isMember(const std::string& name) const;

  Value& append(const Value& value);

  void setComment(const char* comment, std::size_t length, CommentPlacement placement);
  void setComment(const std::string& comment, CommentPlacement placement);
  bool hasComment(CommentPlacement placement) const;
  std::string getComment(CommentPlacement placement) const;

  // The reader sets both offsets as byte positions from the start of the text, with the limit
  // exclusive. In "[1, 22]" the second element has start 4 and limit 6. A container's range
  // includes its brackets.
  void setOffsetStart(std::ptrdiff_t start) { start_ = start; }
  void setOffsetLimit(std::ptrdiff_t limit) { limit_ = limit; }
  std::ptrdiff_t getOffsetStart() const { return start_; }
  std::ptrdiff_t getOffsetLimit() const { return limit_; }

 private:
  // Only the member that fits type_ may be read. The union does not free what its pointers refer
  // to, so strings and maps have to be released explicitly.
  union ValueHolder {
    LargestInt int_;
    LargestUInt uint_;
    double real_;
    bool bool_;
    std::string* string_;
    ObjectValues* map_;
  };

  void initBasic(ValueType type);
  void setString(const char* bytes, std::size_t length);
  void releasePayload() noexcept;

  ValueHolder value_;
  ValueType type_;
  bool allocated_ = false;
  std::unique_ptr<CommentInfo[]> comments_;
  std::ptrdiff_t start_ = 0;
  std::ptrdiff_t limit_ = 0;
};

// Number and string texts shared by the writers and asString.
std::string valueToString(LargestInt value);
std::string valueToString(LargestUInt value);
std::string valueToString(double value);
std::string valueToString(bool value);
std::string valueToQuotedString(const char* value);
// The explicit length allows for NUL bytes inside the text, where the C string form would stop at
// the first one.
std::string valueToQuotedStringN(const char* value, std::size_t length);

// The virtual destructor lets a concrete writer be deleted through this type.
class Writer {
 public:
  virtual ~Writer();
  virtual std::string write(const Value& root) = 0;
};

// One line, no spaces, comments left out, then "\n".
class FastWriter : public Writer {
 public:
  FastWriter();
  std::string write(const Value& root) override;

 private:
  void writeValue(const Value& value);

  // The output is built in a member, so one writer object must not serve two threads at the same
  // time.
  std::string document_;
  // This and the next two switches have no setter, so users of the class cannot change them.
  bool yamlCompatibilityEnabled_ = false;
  bool dropNullPlaceholders_ = false;
  bool omitEndingLineFeed_ = false;
};

// Indented by three spaces a level; short arrays of scalars on one line.
class StyledWriter : public Writer {
 public:
  StyledWriter();
  std::string write(const Value& root) override;

 private:
  void writeValue(const Value& value);
  void writeArrayValue(const Value& value);
  bool isMultilineArray(const Value& value);
  void pushValue(const std::string& value);
  void writeIndent();
  void writeWithIndent(const std::string& value);
  void indent();
  void unindent();
  void writeCommentBeforeValue(const Value& root);
  void writeCommentAfterValueOnSameLine(const Value& root);
  static bool hasCommentForValue(const Value& value);

  std::vector<std::string> childValues_;
  std::string document_;
  std::string indentString_;
  unsigned int rightMargin_ = 74;
  unsigned int indentSize_ = 3;
  bool addChildValues_ = false;
};

// Options read by Reader; the default constructor allows comments and leaves the rest off.
class Features {
 public:
  Features();
  // When off, a comment is a syntax error and comment collection is disabled as well.
  bool allowComments_;
  // When on, a document whose root is neither an array nor an object is refused.
  bool strictRoot_;
  bool allowDroppedNullPlaceholders_;
  bool allowNumericKeys_;
};

// A recursive parser that can be used again, since each parse resets its state. The state includes
// pointers into the text, so one object handles one document at a time.
class Reader {
 public:
  // Byte positions from the start of the text, with the limit exclusive.
  struct StructuredError {
    std::ptrdiff_t offset_start;
    std::ptrdiff_t offset_limit;
    std::string message;
  };

  Reader();
  explicit Reader(const Features& features);

  bool parse(const std::string& document, Value& root, bool collectComments = true);
  // Does not copy the text. The buffer must stay alive as long as error messages are asked for,
  // because errors point into it. The string overload keeps its own copy in document_.
  bool parse(const char* beginDoc, const char* endDoc, Value& root, bool collectComments = true);

  // "* Line L, Column C\n  message\n" per error, oldest first.
  std::string getFormattedErrorMessages() const;
  std::vector<StructuredError> getStructuredErrors() const;

 private:
  enum TokenType {
    tokenEndOfStream = 0,
    tokenObjectBegin,
    tokenObjectEnd,
    tokenArrayBegin,
    tokenArrayEnd,
    tokenString,
    tokenNumber,
    tokenTrue,
    tokenFalse,
    tokenNull,
    tokenArraySeparator,
    tokenMemberSeparator,
    tokenComment,
    tokenError,
  };

  // Marks the range from start_ up to, not including, end_ in the source; no text is copied.
  struct Token {
    TokenType type_ = tokenError;
    const char* start_ = nullptr;
    const char* end_ = nullptr;
  };

  struct ErrorInfo {
    Token token_;
    std::string message_;
    // A second position that the formatted message refers to, or null when there is none.
    const char* extra_ = nullptr;
  };

  bool readToken(Token& token);
  void skipSpaces();
  bool match(const char* pattern, int length);
  bool readComment();
  bool readCStyleComment();
  bool readCppStyleComment();
  bool readString();
  void readNumber();
  bool readValue();
  bool readObject(Token& token);
  bool readArray(Token& token);
  bool decodeNumber(Token& token);
  bool decodeNumber(Token& token, Value& decoded);
  bool decodeString(Token& token);
  bool decodeString(Token& token, std::string& decoded);
  bool decodeDouble(Token& token, Value& decoded);
  bool decodeUnicodeCodePoint(Token& token, const char*& current, const char* end, unsigned int& unicode);
  bool decodeUnicodeEscapeSequence(Token& token, const char*& current, const char* end, unsigned int& unicode);
  bool addError(const std::string& message, Token& token, const char* extra = nullptr);
  bool recoverFromError(TokenType skipUntilToken);
  bool addErrorAndRecover(const std::string& message, Token& token, TokenType skipUntilToken);
  Value& currentValue();
  char getNextChar();
  void getLocationLineAndColumn(const char* location, int& line, int& column) const;
  void addComment(const char* begin, const char* end, CommentPlacement placement);
  void skipCommentTokens(Token& token);

  // The values being filled, with the root at the bottom and the current one on top. The pointers
  // stay valid while siblings are added, because inserting into a std::map does not move its
  // existing entries.
  std::stack<Value*, std::vector<Value*>> nodes_;
  std::vector<ErrorInfo> errors_;
  std::string document_;
  const char* begin_ = nullptr;
  const char* end_ = nullptr;
  const char* current_ = nullptr;
  // Where the last finished value ended. It is set together with lastValue_, and both stay null
  // until a value is finished with comment collection on.
  const char* lastValueEnd_ = nullptr;
  Value* lastValue_ = nullptr;
  // Comments waiting for the next value; what is left at the end of the document goes to the root.
  std::string commentsBefore_;
  Features features_;
  bool collectComments_ = false;
  int stackDepth_ = 0;
};

}  // namespace Json
