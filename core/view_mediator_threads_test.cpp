// The welcome rows may be posted in any state: the thread that delivers page
// messages writes the sign-in fields while the workflow thread's sign-in
// page reads them and the sign-in views clear the provider id. Also built
// under ThreadSanitizer (view_mediator_tsan_tests), where a race fails the
// run.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/view_mediator_test_support.h"

namespace {

TEST(ViewMediatorThreadsTest, WelcomeRowsPostedWhileTheSignInPageReadsTheProvider) {
  core_test::WorkflowWorld world(core_test::MediatorSettings());
  core_test::DispatchingMediator view;
  world.app()->viewMediator = &view;
  // Long enough that a torn copy would show.
  const std::vector<std::string> providers = {
      std::string(200, 'a') + "-provider", std::string(300, 'b') + "-provider", "", "short"};
  const std::set<std::string> allowed(providers.begin(), providers.end());
  constexpr int kRounds = 300;

  std::atomic<bool> done{false};
  std::vector<std::string> torn;
  std::thread signInPage([&] {
    while (!done.load()) {
      const std::string id = view.getSocialProviderId();
      if (allowed.count(id) == 0) torn.push_back(id);
      (void)view.createAccount.load();
      (void)world.workflow->getState();
      view.setSocialProviderId("");  // the social flow reported an error
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    view.processMessageFromView("welcomeSocialSignInButtonClick", providers[i % providers.size()]);
    if (i == kRounds / 2) view.processMessageFromView("welcomeSignUpButtonClick", "");
    view.processMessageFromView("welcomeSignInButtonClick", "");
  }
  done = true;
  signInPage.join();

  EXPECT_TRUE(torn.empty()) << torn.size() << " reads saw a provider that was never posted";
  EXPECT_TRUE(view.createAccount.load());
  EXPECT_EQ(world.workflow->getState(), WFState_ShowSignIn);
  EXPECT_EQ(view.dataOf("showSpinnerScreen").size(), static_cast<size_t>(kRounds));
}

}  // namespace
