// Code signatures of our own format (see signed_file.h): a CMS signature over
// the file's content, appended to the file, verified against the configured
// trust anchors. The codesign stand-in is built on these.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// The PEM file of trusted root certificates: setting "codesign.trust_anchor".
std::string CodeSignTrustAnchorPath();

struct CodeSignature {
  enum Status { kUnsigned, kVerified, kInvalid, kUnreadable };
  Status status = kUnreadable;
  // Common names of the verified chain, leaf first; empty unless verified.
  std::vector<std::string> authorities;
  uint64_t contentLength = 0;
  uint64_t signatureLength = 0;
  std::string reason;  // why it is not verified
};

// Verifies the signature block of the file. The signer's chain must lead to
// one of the anchors, and the signer's certificate must allow code signing.
CodeSignature VerifyCodeSignature(const std::string& path, const std::string& anchorsPath);

// Signs the file in place with the identity: a PEM file holding the private
// key, the signer's certificate and then the certificates of its chain. An
// existing signature is replaced only with `replace`. False with `error`.
bool SignFile(const std::string& path, const std::string& identityPath, bool replace,
              std::string& error);

}  // namespace platform
