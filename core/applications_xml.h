// The applications list of the fulfilment service, downloaded by the process
// with administrator rights (core/asset_downloader.h), and what the next
// steps take from it.
//
// The list names two applications: "PXNEV", the package of the install-manager
// library, and "Pexora", the hub application:
//   /applications/cdn                  copied into the hub application's description
//   /applications/cdn/secure           base put before a manifest URL beginning with "/"
//   /applications/application          exactly two
//   /applications/metaData/countryCode the user's country code, for analytics
// Each application is read as a document of its own: its name, its package
// sets (/packageSet/packages/package/assetSize, decimal or "0x" hexadecimal,
// summed over both applications), for PXNEV the first package's version and
// manifest URL, for Pexora its version.
//
// Lines go through the program-wide log function, module "ZpxApplication".
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// The parsed list; the workflow manager holds one.
struct ZpxApplicationInfo {
  std::string nevVersion;         // version of the PXNEV package
  std::string nevManifestUrl;     // its manifest URL, made absolute
  std::string hubApplicationXml;  // the hub application's description for the install manager
  std::string hubVersion;
  uint64_t totalAssetSize = 0;  // bytes, every package of both applications
};

// Receives the list's country code, only a non-empty one.
using CountryCodeSink = std::function<void(const std::string& countryCode)>;

// Parses the list at `path` into `info`; the country code goes to the
// analytics wrapper, which adds it to every later event (a list without one
// leaves the code it had).
bool parseApplicationsXml(ZpxApplicationInfo& info, const std::string& path);
// The same, the country code handed to `setCountryCode`. The size is set to 0 first and the
// texts are filled as the parse goes on, so a failure leaves what was read
// before it. The hub application's description gets the list's "cdn"
// element and then a "manifestUrl" element with the configuration's value.
// False, with the failure logged at 50, when the file is no XML, the list
// does not hold two applications, a part cannot be read, a package has no
// size, or the PXNEV or Pexora data are missing.
bool parseApplicationsXml(ZpxApplicationInfo& info, const std::string& path,
                          const CountryCodeSink& setCountryCode);
