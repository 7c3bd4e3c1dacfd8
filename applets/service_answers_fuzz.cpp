// The feature and product services' answers as the manager keeps them: the
// input up to its first NUL is the feature answer, the rest the product
// answer. The product answer comes back whole for "product" and only then;
// the feature answer is kept whole as the user context data.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "applets/product_install_fuzz_support.h"
#include "applets/product_install_probe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string features = input.substr(0, nul);
  const std::string products = nul == std::string::npos ? std::string() : input.substr(nul + 1);

  PXIMMessageManager manager;
  PXIMMessageManagerProbe probe(manager);
  probe.takeFeaturesData(features);
  probe.takeProductsData(products);
  if (probe.featuresData() != features) std::abort();
  if (applets_fuzz::Ask(manager, "getDataforService", "<Service><name>product</name></Service>") != products)
    std::abort();
  if (!applets_fuzz::Ask(manager, "getDataforService", "<Service><name>features</name></Service>").empty())
    std::abort();
  // Any request text is answered without trouble.
  applets_fuzz::Ask(manager, "GetActionsForId", features);
  applets_fuzz::Ask(manager, "getDataforService", products);
  return 0;
}
