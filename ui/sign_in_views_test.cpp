#include "ui/sign_in_views.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using sign_in::LoadRoute;
using sign_in::Type3Route;

const std::string kBase = "https://signin.test/";

const char* Name(LoadRoute route) {
  switch (route) {
    case LoadRoute::kIgnoredInError: return "ignored in error";
    case LoadRoute::kType3: return "type3";
    case LoadRoute::kDelegationStart: return "delegation start";
    case LoadRoute::kDelegationEnd: return "delegation end";
    case LoadRoute::kDelegationError: return "delegation error";
    case LoadRoute::kDeviceToken: return "device token";
    case LoadRoute::kSignInPage: return "sign-in page";
    case LoadRoute::kNotHandled: return "not handled";
  }
  return "?";
}

TEST(SignInViewsTest, LoadsOfTheSignInViewFollowTheRulesInOrder) {
  struct Row {
    std::string url;
    bool inError, isError;
    LoadRoute route;
    std::string value, external = "";
  };
  const std::string enc = "https%3A%2F%2Fidp.test%2Fpage%3Fa%3D1%26b%3D2";
  const std::string dec = "https://idp.test/page?a=1&b=2";
  const std::vector<Row> rows = {
      // The device token, with and without what follows it, loaded or failed.
      {kBase + "?device_token=tok123&state=x", false, false, LoadRoute::kDeviceToken, "tok123"},
      {kBase + "?device_token=tok123", false, true, LoadRoute::kDeviceToken, "tok123"},
      // No value where one is needed: no redirect, whether loaded or failed.
      {kBase + "?device_token=", false, false, LoadRoute::kNotHandled, ""},
      {kBase + "?device_token=&x=1", false, true, LoadRoute::kNotHandled, ""},
      {kBase, false, true, LoadRoute::kNotHandled, ""},
      {kBase + "?error=access_denied", false, true, LoadRoute::kNotHandled, ""},
      {kBase + "static/logo-of-the-service.png", false, true, LoadRoute::kNotHandled, ""},
      {kBase + "static/logo-of-the-service.png", false, false, LoadRoute::kNotHandled, ""},
      {kBase + "type3", false, false, LoadRoute::kNotHandled, ""},
      {kBase + "type3/x?redirect_uri=" + enc, false, false, LoadRoute::kNotHandled, ""},
      {kBase + "type3?redirect_uri=", false, true, LoadRoute::kNotHandled, ""},
      {kBase + "type3?redirect_uri=%FF", false, true, LoadRoute::kNotHandled, ""},
      // The second window's page is everything after the key, decoded.
      {kBase + "type3?redirect_uri=" + enc, false, false, LoadRoute::kType3, dec},
      {kBase + "type3?redirect_uri=" + enc + "&more=1", false, true, LoadRoute::kType3, dec + "&more=1"},
      // Delegation: the query's values, decoded; absent ones are empty.
      {kBase + "delegation_start?internal_url=" + enc + "&external_url=https%3A%2F%2Fext.test%2F", false, true,
       LoadRoute::kDelegationStart, dec, "https://ext.test/"},
      {kBase + "delegation_start", false, false, LoadRoute::kDelegationStart, "", ""},
      {kBase + "delegation_start?internal_url=%C3%28", false, false, LoadRoute::kDelegationStart, "", ""},
      {kBase + "delegation_end?internal_url=" + enc, false, false, LoadRoute::kDelegationEnd, dec},
      {kBase + "delegation_end", false, true, LoadRoute::kDelegationEnd, ""},
      {kBase + "delegation_error?reason=x", false, true, LoadRoute::kDelegationError, ""},
      // Any other page: the sign-in page when it loaded, nothing when it failed.
      {"https://ims.test/sign-in?redirect_uri=" + kBase, false, false, LoadRoute::kSignInPage, ""},
      {"https://ims.test/sign-in", false, true, LoadRoute::kNotHandled, ""},
      {"https://signin.test.other/?device_token=tok", false, false, LoadRoute::kSignInPage, ""},
      {"http://signin.test/?device_token=tok", false, true, LoadRoute::kNotHandled, ""},
      {"", false, false, LoadRoute::kSignInPage, ""},
      // A view in error ignores everything, redirects included.
      {kBase + "?device_token=tok123", true, false, LoadRoute::kIgnoredInError, ""},
      {"https://ims.test/sign-in", true, false, LoadRoute::kIgnoredInError, ""},
  };
  for (const Row& row : rows) {
    sign_in::LoadDecision d = sign_in::DecideSignInLoad(row.url, kBase, row.inError, row.isError);
    const std::string where = row.url + (row.isError ? " (failed)" : " (loaded)") + (row.inError ? " in error" : "");
    EXPECT_STREQ(Name(d.route), Name(row.route)) << where;
    const std::string& value = row.route == LoadRoute::kDeviceToken ? d.deviceToken : d.url;
    if (row.route != LoadRoute::kNotHandled) {
      EXPECT_EQ(value, row.value) << where;
    }
    EXPECT_EQ(d.externalUrl, row.external) << where;
    if (row.route != LoadRoute::kDeviceToken) {
      EXPECT_EQ(d.deviceToken, "") << where;
    }
  }
}

TEST(SignInViewsTest, LoadsOfTheSecondWindow) {
  struct Row {
    std::string url;
    bool inError;
    Type3Route route;
    std::string token;
  };
  const std::vector<Row> rows = {
      {"https://idp.test/login", false, Type3Route::kShowWindow, ""},
      {kBase + "?device_token=t-3&x=1", false, Type3Route::kDeviceToken, "t-3"},
      {kBase + "?device_token=t-3", false, Type3Route::kDeviceToken, "t-3"},
      {kBase + "?error=denied", false, Type3Route::kNotHandled, ""},
      {kBase + "type3?redirect_uri=x", false, Type3Route::kNotHandled, ""},
      {kBase + "?device_token=t-3", true, Type3Route::kIgnoredInError, ""},
  };
  for (const Row& row : rows) {
    sign_in::Type3Decision d = sign_in::DecideType3Load(row.url, kBase, row.inError);
    EXPECT_EQ(static_cast<int>(d.route), static_cast<int>(row.route)) << row.url;
    EXPECT_EQ(d.deviceToken, row.token) << row.url;
  }
}

TEST(SignInViewsTest, LoggedUrlsCarryNoToken) {
  struct Row {
    std::string url, logged;
  };
  const std::vector<Row> rows = {
      {kBase + "?device_token=secret-tok&state=x", kBase},
      {"https://ims.test/x?a=1?device_token=secret-tok", "https://ims.test/x"},
      {"https://ims.test/page?next=1&device_token=secret-tok", "https://ims.test/page?next=1&device_token=[redacted]"},
      {"https://ims.test/page?access_token=secret-tok#top", "https://ims.test/page?access_token=[redacted]#top"},
      {"https://ims.test/sign-in?locale=en_US", "https://ims.test/sign-in?locale=en_US"},
  };
  for (const Row& row : rows) EXPECT_EQ(sign_in::LoggableUrl(row.url), row.logged) << row.url;
}

TEST(SignInViewsTest, FailuresBecomeAlertsByTheirType) {
  EXPECT_EQ(sign_in::LoadFailureErrorCode(1), 212);
  EXPECT_EQ(sign_in::LoadFailureErrorCode(2), 206);
  EXPECT_EQ(sign_in::LoadFailureErrorCode(0), 206);
  using sign_in::MainPageFailure;
  EXPECT_EQ(sign_in::DecideMainPageFailure(1, "https://content.test/p"), MainPageFailure::kProxyAlert);
  EXPECT_EQ(sign_in::DecideMainPageFailure(2, "https://content.test/p"), MainPageFailure::kDefaultContent);
  EXPECT_EQ(sign_in::DecideMainPageFailure(1, "file:///bundle/main.html"), MainPageFailure::kLogOnly);
  EXPECT_EQ(sign_in::DecideMainPageFailure(2, "file:///bundle/main.html"), MainPageFailure::kLogOnly);
}

}  // namespace
