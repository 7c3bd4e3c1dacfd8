#include "util/log_redaction.h"

#include <gtest/gtest.h>

namespace {

using TeskUtils::RedactForLog;

TEST(LogRedactionTest, RemovesSecretsAndKeepsTheRest) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"https://ims.example/token?client_id=app&client_secret=s3cr3t&grant_type=device",
       "https://ims.example/token?client_id=app&client_secret=[redacted]&grant_type=device"},
      {"/jump?access_token=eyJ.abc-_x&x=1", "/jump?access_token=[redacted]&x=1"},
      {"device_token=AAA%2BBBB", "device_token=[redacted]"},
      {"?code=123456#frag", "?code=[redacted]#frag"},
      {"productCode=PHSP&Password=hunter2", "productCode=PHSP&Password=[redacted]"},
      {"http://alice:pa55@proxy:3128/x", "http://alice:[redacted]@proxy:3128/x"},
      {"http://alice@host/x", "http://alice@host/x"},
      // A user part that runs into a secret field whose value held its '/'.
      {"h://r:pp@xtoken=h://,u:pp@x>", "h://r:[redacted]@x>"},
      {R"({"access_token": "abc\"def", "expires_in": 10, "user":"u"})",
       R"({"access_token": "[redacted]", "expires_in": 10, "user":"u"})"},
      {R"({"refreshToken":"r1","name":"n"})", R"({"refreshToken":"[redacted]","name":"n"})"},
      {"<a><DeviceToken>xyz</DeviceToken><b>keep</b></a>",
       "<a><DeviceToken>[redacted]</DeviceToken><b>keep</b></a>"},
      {"<ns:password type=\"x\">pw</ns:password>", "<ns:password type=\"x\">[redacted]</ns:password>"},
      {"<token/><name>n</name>", "<token/><name>n</name>"},
      {"<e session=\"s1\" id=\"7\"/>", "<e session=\"[redacted]\" id=\"7\"/>"},
      {"Authorization: Bearer abc.def\r\nHost: h", "Authorization: Bearer [redacted]\r\nHost: h"},
      {"Proxy-Authorization: NTLM TlRMTVNTUAAB\r\n", "Proxy-Authorization: NTLM [redacted]\r\n"},
      {"Authorization: abcdef", "Authorization: [redacted]"},
      {"use bearer tok123 now", "use bearer [redacted] now"},
      {"no secrets here: a=1&b=2 {\"k2\":\"v\"}", "no secrets here: a=1&b=2 {\"k2\":\"v\"}"},
      {"token=", "token="},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RedactForLog(c.in), c.out) << c.in;
    // A line redacted twice (a forwarding logger) loses nothing more.
    EXPECT_EQ(RedactForLog(c.out), c.out) << c.in;
  }
}

}  // namespace
