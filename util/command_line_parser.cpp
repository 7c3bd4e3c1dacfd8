/*
 * Turns argument strings into map entries that the lookups and the XML export then read. Parsing
 * and direct setting both refuse empty names and values, so the map holds neither. They differ on
 * duplicates: parsing keeps the existing entry, while setting replaces it.
 */
#include "util/command_line_parser.h"

#include <cstring>

#include "util/logger.h"
#include "util/xml_parser.h"

namespace {
constexpr const char* kModule = "CommandLineParser";
}

bool CommandLineParser::parse(int argc, const char* const* argv) {
  TeskUtils::UtilityLog(logger_, 30,
                        kModule, "Parsing the command line provided. Number of command line arguments is %d",
                        argc);
  // This check comes before argv[0] is read, and a failure leaves the map as it was.
  if (argc < 1 || !argv) {
    TeskUtils::UtilityLog(logger_, 50, kModule,
                          "Argument count is zero. There should be at least one i.e. name of application.");
    return false;
  }
  TeskUtils::UtilityLog(logger_, 20, kModule,
                        "First command line argument is %s, Assuming the first argument to be "
                        "executable address ignoring it.",
                        argv[0] ? argv[0] : "");
  for (int i = 1; i < argc; ++i) {
    // Constructing a std::string from a null pointer is undefined, so null entries are passed over
    // first.
    if (!argv[i]) continue;
    const std::string argument = argv[i];
    TeskUtils::UtilityLog(logger_, 20, kModule, "Argument specified is %s", argument.c_str());
    // The process serial number that the system's launcher adds.
    if (argument.compare(0, 4, "-psn") == 0) continue;
    // Only the first "=" separates, so "--b=x=y" gives the name "b" and the value "x=y".
    size_t equals = argument.find('=');
    if (equals == std::string::npos) {
      TeskUtils::UtilityLog(logger_, 50, kModule, "The argument does not contain any \"=\"");
      continue;
    }
    std::string name = argument.substr(0, equals);
    std::string value = argument.substr(equals + 1);
    // A name shorter than two characters is compared as it stands, so "=v" fails here without
    // reading out of range.
    if (name.compare(0, 2, "--") != 0) {
      TeskUtils::UtilityLog(logger_, 50, kModule,
                            "The \"--\" is not there for the argument. Every argument should have \"--\"");
      continue;
    }
    name.erase(0, 2);
    if (name.empty() || value.empty()) {
      TeskUtils::UtilityLog(logger_, 50, kModule, "The argument key or value is empty for %s",
                            argument.c_str());
      continue;
    }
    // emplace leaves an existing entry alone, so a repeated name costs only a log line and parsing
    // still succeeds.
    if (!arguments_.emplace(name, value).second) {
      TeskUtils::UtilityLog(logger_, 50, kModule, "The argument %s already sepecified", name.c_str());
    }
  }
  return true;
}

bool CommandLineParser::hasArgument(const std::string& name) const {
  return arguments_.count(name) != 0;
}

bool CommandLineParser::getArgumentValue(const std::string& name, std::string& value) const {
  auto it = arguments_.find(name);
  if (it == arguments_.end()) return false;
  value = it->second;
  return true;
}

bool CommandLineParser::setArgument(const std::string& name, const std::string& value) {
  if (name.empty() || value.empty()) return false;
  arguments_[name] = value;
  return true;
}

bool CommandLineParser::toXML(std::string& xml) const {
  XMLParser parser;
  parser.initWithXMLString("<CommandLineArguments/>");
  XMLNodeHandle root = nullptr;
  parser.getRootNode(root);
  // The result of each add is not checked, so one refused entry does not stop the ones after it.
  for (const auto& [name, value] : arguments_) parser.addChildToNode(name, value, root);
  parser.getXMLString(xml);
  return true;
}
