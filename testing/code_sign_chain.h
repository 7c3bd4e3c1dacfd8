// Certificates and signing identities for code-signature tests: a trusted
// root, an intermediate and two leaves under it (one of the organisation the
// tests treat as the maker, one of another organisation), and a separate,
// untrusted root with a leaf that also bears the maker's name.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace testing_support {

class CodeSignChain {
 public:
  static constexpr const char* kRootName = "Kiv Test Root CA";
  static constexpr const char* kIntermediateName = "Kiv Test Code Signing CA";
  // Capitals, a comma before the legal suffix and a point after it.
  static constexpr const char* kMakerLeafName = "Code Signing: KIVTEST WORKS, INC. (K7Q2X9)";
  static constexpr const char* kOtherLeafName = "Code Signing: Otherfirm Labs Ltd (Z1Y2X3)";
  static constexpr const char* kUntrustedRootName = "Kiv Untrusted Root CA";

  // Writes the PEM files into `folder` (which must exist).
  explicit CodeSignChain(const std::string& folder);

  const std::string& anchorsPath() const { return anchors_; }
  const std::string& makerIdentity() const { return maker_; }
  const std::string& otherIdentity() const { return other_; }
  const std::string& untrustedIdentity() const { return untrusted_; }

  // Settings for a TempRoot: the trust anchor, and the maker's organisation
  // names in both forms ("kivtest works incorporated", "kivtest works inc").
  std::map<std::string, std::string> settings() const;

  // Signs the file with the codesign tool (replacing a signature).
  static bool Sign(const std::string& path, const std::string& identity);

 private:
  std::string anchors_, maker_, other_, untrusted_;
};

}  // namespace testing_support
