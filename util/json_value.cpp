/*
 * Implements the Value tree: a tagged union holds a number, a bool, an owned string or an owned
 * map, and arrays and objects both use that map, keyed by index or by name. Constructors allocate
 * and releasePayload frees, so type_, allocated_ and the union must change together. Non-const
 * lookups insert null entries and turn a null holder into a container, while const lookups fall
 * back on one shared null. Wrong kinds and out-of-range conversions throw LogicError.
 */
#include "util/json.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

namespace Json {

namespace {

// Strings this long or longer would not fit, with their length prefix and
// NUL, in a block of at most 2147483647 bytes.
constexpr std::size_t kMaxStringLength = 2147483643u;

// Case-insensitive (ASCII, C locale) comparison of two names, each read up
// to its first NUL or its end.
int compareNames(std::string_view a, std::string_view b) {
  // A position past the end reads as 0, the same as a NUL, so "ab\0cd" and "AB" are equal: the
  // letters match after folding and both sides then read 0. Bytes are compared unsigned, which
  // puts those from 0x80 up after ASCII.
  for (std::size_t i = 0;; ++i) {
    unsigned char ca = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char cb = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    if (ca >= 'A' && ca <= 'Z') ca = static_cast<unsigned char>(ca - 'A' + 'a');
    if (cb >= 'A' && cb <= 'Z') cb = static_cast<unsigned char>(cb - 'A' + 'a');
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) return 0;
  }
}

}  // namespace

Exception::Exception(std::string message) : msg_(std::move(message)) {}
Exception::~Exception() noexcept = default;
const char* Exception::what() const noexcept { return msg_.c_str(); }
RuntimeError::~RuntimeError() noexcept = default;
LogicError::~LogicError() noexcept = default;

void throwRuntimeError(const std::string& message) { throw RuntimeError(message); }
// Must not return: conversions such as asString end their default branch here with no return
// statement after it.
void throwLogicError(const std::string& message) { throw LogicError(message); }

// ---- keys ----

Value::CZString::CZString(ArrayIndex index) : index_(index), isName_(false) {}

Value::CZString::CZString(const char* name, std::size_t length) : isName_(true) {
  try {
    name_.assign(name, length);
  } catch (const std::bad_alloc&) {
    throwRuntimeError("in Json::Value::duplicateStringValue(): Failed to allocate string value buffer");
  }
}

bool Value::CZString::operator<(const CZString& other) const {
  if (isName_ != other.isName_) return !isName_;
  if (!isName_) return index_ < other.index_;
  return compareNames(name_, other.name_) < 0;
}

// These two overloads let the map be searched by string_view without building a CZString. They
// must order entries exactly as CZString's operator< does, or lower_bound and find would miss
// existing names.
bool Value::KeyLess::operator()(const CZString& a, std::string_view b) const {
  return !a.isName() || compareNames(a.name(), b) < 0;
}

bool Value::KeyLess::operator()(std::string_view a, const CZString& b) const {
  return b.isName() && compareNames(a, b.name()) < 0;
}

// ---- comments ----

void Value::CommentInfo::setComment(const char* text, std::size_t length) {
  // The old comment is dropped before the checks, so after a throw the slot counts as empty; set_
  // turns true only once the text is stored.
  text_.clear();
  set_ = false;
  if (text == nullptr) throwLogicError("assert json failed");
  if (length > 0 && text[0] != '/') throwLogicError("in Json::Value::setComment(): Comments must start with /");
  // Comments are kept as C strings: a NUL ends them.
  try {
    text_.assign(text, strnlen(text, length));
  } catch (const std::bad_alloc&) {
    throwRuntimeError("in Json::Value::duplicateStringValue(): Failed to allocate string value buffer");
  }
  set_ = true;
}

// ---- construction ----

const Value& Value::nullSingleton() {
  // Built on first use and shared by failed const lookups, so callers can compare addresses to
  // tell a missing entry from a stored null.
  static const Value kNull;
  return kNull;
}

// Overwrites the union without freeing it, so the value must own nothing at that point. Comments
// and offsets are untouched.
void Value::initBasic(ValueType type) {
  type_ = type;
  allocated_ = false;
  value_.uint_ = 0;
}

void Value::setString(const char* bytes, std::size_t length) {
  if (length >= kMaxStringLength)
    throwLogicError("in Json::Value::duplicateAndPrefixStringValue(): length too big for prefixing");
  try {
    value_.string_ = new std::string(bytes, length);
  } catch (const std::bad_alloc&) {
    throwRuntimeError("in Json::Value::duplicateAndPrefixStringValue(): Failed to allocate string value buffer");
  }
  // Set only after the allocation succeeded, since releasePayload deletes the string on this flag.
  allocated_ = true;
}

Value::Value(ValueType type) {
  initBasic(type);
  switch (type) {
    case realValue:
      value_.real_ = 0.0;
      break;
    case booleanValue:
      value_.bool_ = false;
      break;
    case stringValue:
      // A string value without a block is distinct from an empty string: getString returns false
      // for it and asCString returns null.
      value_.string_ = nullptr;
      break;
    case arrayValue:
    case objectValue:
      value_.map_ = new ObjectValues();
      break;
    default:
      break;
  }
}

Value::Value(int value) { initBasic(intValue); value_.int_ = value; }
Value::Value(unsigned int value) { initBasic(uintValue); value_.uint_ = value; }
Value::Value(long value) { initBasic(intValue); value_.int_ = value; }
Value::Value(unsigned long value) { initBasic(uintValue); value_.uint_ = value; }
Value::Value(long long value) { initBasic(intValue); value_.int_ = value; }
Value::Value(unsigned long long value) { initBasic(uintValue); value_.uint_ = value; }
Value::Value(double value) { initBasic(realValue); value_.real_ = value; }
Value::Value(bool value) { initBasic(booleanValue); value_.bool_ = value; }

Value::Value(const char* value) {
  initBasic(stringValue);
  value_.string_ = nullptr;
  // No text gives a string value without a block rather than a crash.
  if (value != nullptr) setString(value, std::strlen(value));
}

Value::Value(const char* begin, const char* end) {
  initBasic(stringValue);
  value_.string_ = nullptr;
  setString(begin, static_cast<std::size_t>(end - begin));
}

Value::Value(const std::string& value) {
  initBasic(stringValue);
  value_.string_ = nullptr;
  setString(value.data(), value.size());
}

Value::Value(const Value& other) : type_(other.type_), start_(other.start_), limit_(other.limit_) {
  allocated_ = false;
  switch (type_) {
    case stringValue:
      value_.string_ = nullptr;
      if (other.value_.string_ != nullptr) setString(other.value_.string_->data(), other.value_.string_->size());
      break;
    case arrayValue:
    case objectValue:
      // Copying the map copies its child values through this same constructor, so the result
      // shares no children with the source.
      value_.map_ = new ObjectValues(*other.value_.map_);
      break;
    default:
      value_ = other.value_;
      break;
  }
  if (other.comments_) {
    // When a constructor throws, the destructor of its object does not run, so a payload already
    // copied has to be freed here by hand.
    try {
      comments_ = std::make_unique<CommentInfo[]>(numberOfCommentPlacement);
      for (int i = 0; i < numberOfCommentPlacement; ++i) comments_[i] = other.comments_[i];
    } catch (...) {
      releasePayload();
      throw;
    }
  }
}

Value::Value(Value&& other) noexcept
    : value_(other.value_),
      type_(other.type_),
      allocated_(other.allocated_),
      comments_(std::move(other.comments_)),
      start_(other.start_),
      limit_(other.limit_) {
  // The source must forget the pointer it handed over, or both destructors would delete it.
  // Nothing is freed here.
  other.initBasic(nullValue);
}

Value::~Value() { releasePayload(); }

// Deleting the map destroys its children, so release recurses once per nesting level. The value
// ends as null, which makes a second call harmless.
void Value::releasePayload() noexcept {
  switch (type_) {
    case stringValue:
      if (allocated_) delete value_.string_;
      break;
    case arrayValue:
    case objectValue:
      delete value_.map_;
      break;
    default:
      break;
  }
  initBasic(nullValue);
}

// The parameter is already a full copy, so a failed copy leaves the target as it was,
// self-assignment works, and the old content is freed when other goes out of scope.
Value& Value::operator=(Value other) {
  swap(other);
  return *this;
}

// Leaves comments and offsets where they are. The inserting lookups rely on this to turn a null
// into a container without losing its comments.
void Value::swapPayload(Value& other) noexcept {
  std::swap(value_, other.value_);
  std::swap(type_, other.type_);
  std::swap(allocated_, other.allocated_);
}

void Value::swap(Value& other) noexcept {
  swapPayload(other);
  std::swap(comments_, other.comments_);
  std::swap(start_, other.start_);
  std::swap(limit_, other.limit_);
}

// ---- reading ----

ArrayIndex Value::size() const {
  switch (type_) {
    case arrayValue:
      if (value_.map_->empty()) return 0;
      // Keys are sorted, so the last one holds the highest index. An array with only index 5 set
      // has size 6, gaps included.
      return value_.map_->rbegin()->first.index() + 1;
    case objectValue:
      return static_cast<ArrayIndex>(value_.map_->size());
    default:
      return 0;
  }
}

bool Value::empty() const {
  // Scalars and strings are not empty, even 0 and "", though size() is 0 for them.
  if (isNull() || isArray() || isObject()) return size() == 0;
  return false;
}

const char* Value::asCString() const {
  if (type_ != stringValue) throwLogicError("in Json::Value::asCString(): requires stringValue");
  return value_.string_ == nullptr ? nullptr : value_.string_->c_str();
}

bool Value::getString(const char** begin, const char** end) const {
  // On failure the two outputs keep their old values. The range may contain NULs, so its length
  // must come from the pointers and not from strlen.
  if (type_ != stringValue || value_.string_ == nullptr) return false;
  *begin = value_.string_->data();
  *end = value_.string_->data() + value_.string_->size();
  return true;
}

std::string Value::asString() const {
  switch (type_) {
    case nullValue:
      return "";
    case stringValue:
      return value_.string_ == nullptr ? std::string() : *value_.string_;
    case booleanValue:
      return value_.bool_ ? "true" : "false";
    case intValue:
      return valueToString(value_.int_);
    case uintValue:
      return valueToString(value_.uint_);
    case realValue:
      return valueToString(value_.real_);
    default:
      throwLogicError("Type is not convertible to string");
  }
}

Int64 Value::asInt64() const {
  switch (type_) {
    case intValue:
      return value_.int_;
    case uintValue:
      if (value_.uint_ > static_cast<UInt64>(std::numeric_limits<Int64>::max()))
        throwLogicError("LargestUInt out of Int64 range");
      return static_cast<Int64>(value_.uint_);
    case realValue:
      // Written as a negated range so that NaN, for which both comparisons are false, is refused
      // too. The upper bound is exclusive: 2^63 is exact as a double but one above the Int64
      // maximum. The cast then drops the fraction, so -2.7 gives -2.
      if (!(value_.real_ >= -9223372036854775808.0 && value_.real_ < 9223372036854775808.0))
        throwLogicError("double out of Int64 range");
      return static_cast<Int64>(value_.real_);
    case nullValue:
      return 0;
    case booleanValue:
      return value_.bool_ ? 1 : 0;
    default:
      throwLogicError("Value is not convertible to Int64.");
  }
}

UInt64 Value::asUInt64() const {
  switch (type_) {
    case intValue:
      if (value_.int_ < 0) throwLogicError("LargestInt out of UInt64 range");
      return static_cast<UInt64>(value_.int_);
    case uintValue:
      return value_.uint_;
    case realValue:
      // A negative fraction such as -0.5 is refused, even though cutting it would give 0.
      if (!(value_.real_ >= 0.0 && value_.real_ < 18446744073709551616.0))
        throwLogicError("double out of UInt64 range");
      return static_cast<UInt64>(value_.real_);
    case nullValue:
      return 0;
    case booleanValue:
      return value_.bool_ ? 1 : 0;
    default:
      throwLogicError("Value is not convertible to UInt64.");
  }
}

double Value::asDouble() const {
  switch (type_) {
    case intValue:
      return static_cast<double>(value_.int_);
    case uintValue:
      return static_cast<double>(value_.uint_);
    case realValue:
      return value_.real_;
    case nullValue:
      return 0.0;
    case booleanValue:
      return value_.bool_ ? 1.0 : 0.0;
    default:
      throwLogicError("Value is not convertible to double.");
  }
}

bool Value::asBool() const {
  switch (type_) {
    case booleanValue:
      return value_.bool_;
    case nullValue:
      return false;
    case intValue:
      return value_.int_ != 0;
    case uintValue:
      return value_.uint_ != 0;
    case realValue:
      // NaN differs from 0.0 and therefore counts as true.
      return value_.real_ != 0.0;
    default:
      throwLogicError("Value is not convertible to bool.");
  }
}

Value::Members Value::getMemberNames() const {
  if (type_ == nullValue) return Members();
  if (type_ != objectValue) throwLogicError("in Json::Value::getMemberNames(), value must be objectValue");
  Members members;
  members.reserve(value_.map_->size());
  // Names come out in the map's case-insensitive order with the spelling first stored, not in
  // insertion order.
  for (const auto& entry : *value_.map_) members.push_back(entry.first.name());
  return members;
}

std::string Value::toStyledString() const {
  StyledWriter writer;
  return writer.write(*this);
}

// ---- elements and members ----

Value& Value::operator[](ArrayIndex index) {
  if (type_ == nullValue) {
    Value array(arrayValue);
    swapPayload(array);
  }
  if (type_ != arrayValue) throwLogicError("in Json::Value::operator[](ArrayIndex): requires arrayValue");
  CZString key(index);
  auto it = value_.map_->lower_bound(key);
  if (it != value_.map_->end() && it->first.index() == index) return it->second;
  // Just the wanted entry is added, as null; lower missing indexes stay absent and are counted by
  // size() only.
  return value_.map_->emplace_hint(it, std::move(key), Value())->second;
}

Value& Value::operator[](int index) {
  if (index < 0) throwLogicError("in Json::Value::operator[](int index): index cannot be negative");
  return (*this)[static_cast<ArrayIndex>(index)];
}

const Value& Value::operator[](ArrayIndex index) const {
  if (type_ == nullValue) return nullSingleton();
  if (type_ != arrayValue) throwLogicError("in Json::Value::operator[](ArrayIndex)const: requires arrayValue");
  auto it = value_.map_->find(CZString(index));
  return it == value_.map_->end() ? nullSingleton() : it->second;
}

const Value& Value::operator[](int index) const {
  if (index < 0) throwLogicError("in Json::Value::operator[](int index): index cannot be negative");
  return (*this)[static_cast<ArrayIndex>(index)];
}

Value& Value::operator[](const char* name) { return resolveReference(name, name + std::strlen(name)); }

Value& Value::operator[](const std::string& name) {
  return resolveReference(name.data(), name.data() + name.size());
}

Value& Value::resolveReference(const char* key, const char* end) {
  if (type_ == nullValue) {
    Value object(objectValue);
    swapPayload(object);
  }
  if (type_ != objectValue) throwLogicError("in Json::Value::resolveReference(key, end): requires objectValue");
  std::string_view wanted(key, static_cast<std::size_t>(end - key));
  auto it = value_.map_->lower_bound(wanted);
  // lower_bound gives the first key not below the wanted name; if the name is not below that key
  // either, they are equal. With "sapCode" stored, "sapcode" returns that entry and its spelling
  // stays.
  if (it != value_.map_->end() && !KeyLess()(wanted, it->first)) return it->second;
  return value_.map_->emplace_hint(it, CZString(key, wanted.size()), Value())->second;
}

const Value* Value::find(const char* begin, const char* end) const {
  if (type_ == nullValue) return nullptr;
  if (type_ != objectValue) throwLogicError("in Json::Value::find(key, end, found): requires objectValue or nullValue");
  auto it = value_.map_->find(std::string_view(begin, static_cast<std::size_t>(end - begin)));
  return it == value_.map_->end() ? nullptr : &it->second;
}

const Value& Value::operator[](const char* name) const {
  const Value* found = find(name, name + std::strlen(name));
  return found == nullptr ? nullSingleton() : *found;
}

const Value& Value::operator[](const std::string& name) const {
  const Value* found = find(name.data(), name.data() + name.size());
  return found == nullptr ? nullSingleton() : *found;
}

bool Value::isMember(const std::string& name) const {
  if (type_ != objectValue) return false;
  return find(name.data(), name.data() + name.size()) != nullptr;
}

// size() is one past the highest index, so after v[5] the new element lands at 6. On null it is 0
// and operator[] makes the array; on an object operator[] throws.
Value& Value::append(const Value& value) { return (*this)[size()] = value; }

// ---- comments ----

void Value::setComment(const char* comment, std::size_t length, CommentPlacement placement) {
  if (placement < commentBefore || placement >= numberOfCommentPlacement) throwLogicError("assert json failed");
  if (!comments_) comments_ = std::make_unique<CommentInfo[]>(numberOfCommentPlacement);
  // One trailing newline is dropped, so "// line\n" is stored as "// line"; the writer adds its
  // own breaks. A null comment skips this test and is refused by the slot.
  if (comment != nullptr && length > 0 && comment[length - 1] == '\n') --length;
  comments_[placement].setComment(comment, length);
}

void Value::setComment(const std::string& comment, CommentPlacement placement) {
  setComment(comment.c_str(), comment.size(), placement);
}

bool Value::hasComment(CommentPlacement placement) const {
  return comments_ && placement >= commentBefore && placement < numberOfCommentPlacement &&
         comments_[placement].has();
}

std::string Value::getComment(CommentPlacement placement) const {
  return hasComment(placement) ? comments_[placement].text() : std::string();
}

}  // namespace Json
