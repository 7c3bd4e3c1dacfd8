// A flat JSON object of string values for the small data texts of page
// messages. It is not a parser: reading splits at commas and the last colon
// of each pair and strips double quotes.
#pragma once

#include <map>
#include <string>

class JsonStringMap {
 public:
  JsonStringMap();
  ~JsonStringMap();

  // Adds the pair when the key is new; false (and no change) otherwise.
  bool set(const std::string& key, const std::string& value);
  // The same for a value written as it stands (JSON text made by the program).
  bool setRaw(const std::string& key, const std::string& value);
  // The quoted value under the key, or the empty text.
  std::string get(const std::string& key) const;

  // "{...}" with the quoted pairs, then the raw ones; empty without quoted pairs.
  std::string toString() const;
  // Stores every pair of the text, replacing earlier values; always true.
  bool parse(const std::string& text);

  static void splitPair(const std::string& pair, std::string& key, std::string& value);
  static void unquote(std::string& text);

 private:
  std::map<std::string, std::string> quoted_;
  std::map<std::string, std::string> raw_;
};
