// Outside dictionaries as the UI mediator reads them: the bytes before the
// first NUL are a key, the rest the dictionary file. The page's
// "initialize" data stays JSON, its title is the key "WindowTitle" or the
// product name, and a lookup never changes what the next one finds.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/base/application_context.h"
#include "testing/temp_root.h"
#include "testing/test_bundle.h"
#include "ui/view_mediator_ui.h"
#include "util/json_utils.h"
#include "util/string_utils.h"

namespace {

struct Setup {
  testing_support::TempRoot root;
  testing_support::TestBundle bundle{root};
  std::string file = bundle.resources() + "/Dictionary/en_US.json";
  ViewMediatorUI* mediator = new ViewMediatorUI(0, nullptr);
  std::string sent;
  Setup() {
    ApplicationContext* context = ApplicationContext::getInstance();
    context->config.setProperty("productName", "Photo Pro");
    context->locale = "en_US";
    mediator->setPageForTesting([this](const std::string& message, const std::string& data) {
      if (message == "initialize") sent = data;
    });
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup* setup = new Setup;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string key = nul == std::string::npos ? "WindowTitle" : input.substr(0, nul);
  testing_support::WriteFile(setup->file, nul == std::string::npos ? input : input.substr(nul + 1));

  setup->sent.clear();
  setup->mediator->initialize();
  Json::Value page;
  if (!JsonUtils::Parse(setup->sent, page) || !page.isObject()) std::abort();
  std::string title = setup->mediator->getLocalizedString("WindowTitle");
  StringUtils::ReplaceAll(title, "{0}", "Photo Pro");
  if (title.empty()) title = "Photo Pro";
  if (JsonUtils::MemberText(page, "applicationName") != title) std::abort();

  const std::string first = setup->mediator->getLocalizedString(key);
  if (setup->mediator->getLocalizedString(key) != first) std::abort();
  return 0;
}
