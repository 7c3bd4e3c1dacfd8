// Outside signed configurations and signature files. The first byte picks
// whether the rest is signed with the test key or comes with a signature
// file of its own (the bytes before the first NUL); an unsigned or altered
// file never reaches the store.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/base/application_context.h"
#include "testing/config_signer.h"
#include "testing/temp_root.h"

namespace {

struct Setup {
  testing_support::ConfigSigner signer;
  testing_support::TempRoot root{signer.settings()};
  std::string folder = root.Path("/Applications/Utilities/Zentu Pexora");
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup* setup = new Setup;
  if (size == 0) return 0;
  const bool signedByUs = (data[0] & 1) != 0;
  std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string config = rest, signature;
  if (!signedByUs) {
    size_t nul = rest.find('\0');
    signature = rest.substr(0, nul);
    config = nul == std::string::npos ? "" : rest.substr(nul + 1);
  } else if (!config.empty()) {
    signature = testing_support::ConfigSigner::SignatureXml(std::to_string(config.size()), setup->signer.Sign(config));
  }
  testing_support::WriteFile(setup->folder + "/K7Config.xml", config);
  testing_support::WriteFile(setup->folder + "/K7Config.sig", signature);

  ApplicationContext* context = ApplicationContext::getInstance();
  context->config.initWithConfigXml("");
  bool applied = context->parseZpxConfigXml();
  if (!signedByUs && applied) std::abort();
  if (!applied && !context->config.findValue("sapCode").empty()) std::abort();
  return 0;
}
