// A table from command name to a member function, for dispatching messages.
//
// An entry without an object of its own is called on the object handed to
// invoke; an entry with one is called only by invokeBound, on that object.
// Virtual member functions dispatch through the object's class at the call.
#pragma once

#include <map>
#include <string>
#include <type_traits>

namespace TeskUtils {

template <class Output, class Argument, class Class>
class ClassFunctionMapper {
 public:
  using Method = Output (Class::*)(Argument);
  struct ClassData {
    Method method = nullptr;
    Class* object = nullptr;
  };

  // Replaces an entry of the same name. A member of a derived class may be
  // entered; it is then called only on objects of that class.
  template <class Derived>
  void add(const std::string& command, Output (Derived::*method)(Argument),
           Class* object = nullptr) {
    static_assert(std::is_base_of_v<Class, Derived>);
    entries_[command] = ClassData{static_cast<Method>(method), object};
  }
  bool remove(const std::string& command) { return entries_.erase(command) > 0; }
  bool contains(const std::string& command) const { return entries_.count(command) > 0; }
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }

  // Calls an entry without an object of its own on `object`; false when the
  // command has no such entry or no object is given.
  bool invoke(const std::string& command, Argument argument, Output& output, Class* object) const {
    auto it = entries_.find(command);
    if (it == entries_.end() || it->second.object || !object || !it->second.method) return false;
    Copy((object->*(it->second.method))(argument), output);
    return true;
  }

  // Calls an entry that has an object of its own, on that object.
  bool invokeBound(const std::string& command, Argument argument, Output& output) const {
    auto it = entries_.find(command);
    if (it == entries_.end() || !it->second.object || !it->second.method) return false;
    Copy((it->second.object->*(it->second.method))(argument), output);
    return true;
  }

 private:
  static void Copy(const Output& result, Output& output) {
    output.text = result.text;
    output.cText = result.cText;
  }

  std::map<std::string, ClassData> entries_;
};

}  // namespace TeskUtils
