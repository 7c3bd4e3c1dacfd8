// Options of the form "--name=value" into a map, and such a map as XML for
// handing arguments to another component.
#pragma once

#include <map>
#include <string>

namespace tesk {
class Logger;
}

class CommandLineParser {
 public:
  CommandLineParser() = default;

  // Adds the options of argv[1..argc-1]; the first of duplicate names wins,
  // also over a value set before. Malformed arguments are skipped. False
  // only when argc is below 1.
  bool parse(int argc, const char* const* argv);
  bool hasArgument(const std::string& name) const;
  // `value` is untouched when the name is missing.
  bool getArgumentValue(const std::string& name, std::string& value) const;
  // False when either is empty; otherwise replaces any earlier value.
  bool setArgument(const std::string& name, const std::string& value);
  // <CommandLineArguments> with one element per entry, in name order. An
  // entry that XML cannot carry is left out.
  bool toXML(std::string& xml) const;

  const std::map<std::string, std::string>& arguments() const { return arguments_; }

 private:
  std::map<std::string, std::string> arguments_;
  tesk::Logger* logger_ = nullptr;  // not owned; no caller sets one
};
