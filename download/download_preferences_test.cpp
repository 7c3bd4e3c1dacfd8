/*
 * Checks how a request becomes download settings: URL splitting, derived names, limits,
 * credentials and headers. The table tests build a new object for each row, so no row depends on
 * another. The header test does the opposite and applies several preference sets to one object,
 * because what survives from one call to the next is what it checks.
 */
#include "download/download_preferences.h"

#include <gtest/gtest.h>

namespace {

TEST(DownloadPreferencesTest, ParseUrl) {
  struct Case {
    std::string url;
    std::string host, path, target;
    uint32_t port, https;
  } cases[] = {
      {"https://dl.example.com:8443/a/b.dmg?x=1", "dl.example.com", "a/b.dmg?x=1", "b.dmg?x=1", 8443, 1},
      {"http://h/f.zip", "h", "f.zip", "f.zip", 80, 0},
      {"https://h/f.zip", "h", "f.zip", "f.zip", 443, 1},
      {"HTTPS://h/f.zip", "h", "f.zip", "f.zip", 443, 1},  // scheme case does not matter
      {"Https://h:9/f", "h", "f", "f", 9, 1},
      {"ftp://h/f", "h", "f", "f", 80, 0},
      {"h:8080/d/e/", "h", "d/e/", "", 8080, 0},  // no scheme
      {"http://h", "h", "", "", 80, 0},
      {"http://127.0.0.1:0/f", "127.0.0.1", "f", "f", 80, 0},  // no usable port: the scheme's
      {"http://[::1]:8080/f", "[::1]", "f", "f", 8080, 0},
      {"https://[::1]/f", "[::1]", "f", "f", 443, 1},
  };
  for (const auto& c : cases) {
    DownloadPreferences p;
    ASSERT_TRUE(p.parseURL(c.url)) << c.url;
    EXPECT_EQ(p.host, c.host) << c.url;
    EXPECT_EQ(p.path, c.path) << c.url;
    EXPECT_EQ(p.targetFileName, c.target) << c.url;
    EXPECT_EQ(p.tempFileName, c.target + ".kordownload") << c.url;
    EXPECT_EQ(p.port, c.port) << c.url;
    EXPECT_EQ(p.https, c.https) << c.url;
  }
}

TEST(DownloadPreferencesTest, InitNamesAndDefaults) {
  FETInputStruct in;
  in.serverfullpath = "https://h/path/pkg.dmg";
  in.targetFolder = "/tmp/dl";
  DownloadPreferences p;
  // The folder is given without a trailing slash; init adds it, which is why the paths below join
  // correctly.
  ASSERT_TRUE(p.init(in));
  EXPECT_EQ(p.tempFilePath(), "/tmp/dl/pkg.dmg.kordownload");
  EXPECT_EQ(p.targetFilePath(), "/tmp/dl/pkg.dmg");
  EXPECT_EQ(p.userAgent, "Pexora");
  EXPECT_EQ(p.referer, "Zentu.referer");
  EXPECT_EQ(p.url, in.serverfullpath);
  EXPECT_EQ(p.resume, 1);
  EXPECT_EQ(p.adaptive, 1);

  // The same input is changed and given to a new object. With no folder the paths are just the
  // names, and the given name wins over "pkg.dmg" for both files.
  in.targetFolder.clear();
  in.targetFileName = "given.bin";
  in.userAgent = "UA";
  in.resumeEnabled = 0;
  DownloadPreferences q;
  ASSERT_TRUE(q.init(in));
  EXPECT_EQ(q.tempFilePath(), "given.bin.kordownload");
  EXPECT_EQ(q.targetFilePath(), "given.bin");
  EXPECT_EQ(q.userAgent, "UA");
  EXPECT_EQ(q.resume, 0);

  // No URL, or no name from either the request or the URL.
  for (const char* url : {"", "https://h/dir/", "https://h"}) {
    // The empty URL fails inside parseURL. The other two parse, but leave an empty name and fail
    // the check that follows.
    FETInputStruct bad;
    bad.serverfullpath = url;
    DownloadPreferences r;
    EXPECT_FALSE(r.init(bad)) << url;
  }
  FETInputStruct named;
  // The directory URL rejected above is accepted once the request supplies a name.
  named.serverfullpath = "https://h/dir/";
  named.targetFileName = "x";
  DownloadPreferences r;
  EXPECT_TRUE(r.init(named));
}

TEST(DownloadPreferencesTest, ClampsAndThreadCounts) {
  struct Case {
    uint32_t segment, threads;
    uint8_t newAlgorithm;
    uint32_t wantSegment, wantThreads;
  } cases[] = {
      {1000, 0, 0, 65536, 12},        {5000000, 0, 0, 4194304, 12},
      {0x10000, 1, 0, 0x10000, 1},    {0x400000, 15, 0, 0x400000, 15},
      {0x200000, 30, 0, 0x200000, 12}, {0x200000, 16, 0, 0x200000, 12},
      {0x200000, 30, 1, 0x200000, 30}, {0x200000, 0, 1, 0x200000, 40},
      {0x200000, 60, 1, 0x200000, 40}, {0x200000, 50, 1, 0x200000, 50},
  };
  for (const auto& c : cases) {
    // A new object per row means an expected 12 comes from the constructor and not from an earlier
    // row.
    DownloadPreferences p;
    FETPrefStruct f;
    f.segmentSize = c.segment;
    f.threadCount = c.threads;
    f.useNewAdaptiveAlgorithm = c.newAlgorithm;
    p.apply(f);
    EXPECT_EQ(p.prefs.segmentSize, c.wantSegment) << c.segment;
    EXPECT_EQ(p.prefs.threadCount, c.wantThreads) << c.threads << " new " << int(c.newAlgorithm);
  }
  // An out-of-range count keeps the current one, not the default.
  DownloadPreferences p;
  FETPrefStruct f;
  // 5 is stored by the first call; 99 is above 15, so the second call assigns nothing.
  f.threadCount = 5;
  p.apply(f);
  f.threadCount = 99;
  p.apply(f);
  EXPECT_EQ(p.prefs.threadCount, 5u);
}

TEST(DownloadPreferencesTest, CredentialsAndHeaders) {
  DownloadPreferences p;
  FETPrefStruct f;
  f.proxyUserName = "DOM\\user";
  f.proxyPassword = "pw";
  f.customHeaders = {{"X-B", "1"}, {"X-A", "2"}};
  p.apply(f);

  FETPrefStruct g;  // empty credentials keep the old ones; headers merge
  g.customHeaders = {{"X-B", "changed"}, {"X-C", "3"}};
  p.apply(g);
  EXPECT_EQ(p.prefs.proxyUserName, "DOM\\user");
  EXPECT_EQ(p.prefs.proxyPassword, "pw");
  // Held across the replacement below, to show that apply builds a new array and does not alter
  // the one already handed out.
  auto before = p.headerArray();
  ASSERT_TRUE(before);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& h : *before) got.emplace_back(h->headerName(), h->headerValue());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"X-A", "2"}, {"X-B", "changed"}, {"X-C", "3"}}));  // key order

  FETPrefStruct r;  // replace
  // The whole map is assigned, so the three merged names disappear and one entry remains.
  r.replaceCustomHeaders = 1;
  r.customHeaders = {{"Only", "1"}};
  p.apply(r);
  ASSERT_TRUE(p.headerArray());
  ASSERT_EQ(p.headerArray()->size(), 1u);
  EXPECT_EQ((*p.headerArray())[0]->headerName(), "Only");
  EXPECT_EQ(before->size(), 3u);  // a request still holding the old array keeps it

  r.customHeaders.clear();  // replacing with nothing leaves no array
  // The replace flag is still set in r; merging an empty map would have kept "Only" and a non-null
  // array.
  p.apply(r);
  EXPECT_FALSE(p.headerArray());
}

}  // namespace
