// A command line from the input (arguments split at NUL bytes): whatever is
// kept reads back as given, and its XML form is a well-formed document.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "util/command_line_parser.h"
#include "util/xml_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words{"kiv"};
  std::string word;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      words.push_back(word);
      word.clear();
    } else {
      word += static_cast<char>(data[i]);
    }
  }
  words.push_back(word);
  std::vector<const char*> argv;
  for (const std::string& w : words) argv.push_back(w.c_str());

  CommandLineParser parser;
  if (!parser.parse(static_cast<int>(argv.size()), argv.data())) std::abort();
  for (const auto& [name, value] : parser.arguments()) {
    std::string got;
    if (name.empty() || value.empty() || !parser.hasArgument(name) ||
        !parser.getArgumentValue(name, got) || got != value)
      std::abort();
  }
  std::string xml;
  if (!parser.toXML(xml)) std::abort();
  XMLParser written;
  if (!written.initWithXMLString(xml)) std::abort();
  return 0;
}
