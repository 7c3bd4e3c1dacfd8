// codesign: shows or makes the code signature that travels inside a file.
//
//   codesign -dvv <path>                 verify, then print the signature's
//                                        authorities, leaf first (stderr)
//   codesign [-f] -s <identity> <path>   sign; -f replaces a signature
//
// An identity is a PEM file (private key, certificate, chain), or the name of
// a setting "codesign.identity.<name>" that holds its path. Authorities are
// printed only for a signature that verifies against the trust anchors.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/code_signature.h"
#include "platform/settings.h"

namespace {

int Usage() {
  fprintf(stderr, "usage: codesign -dvv <path>\n       codesign [-f] -s <identity> <path>\n");
  return 2;
}

// One line whatever the name holds: a file named "x\nAuthority=..." must
// not add an authority line of its own.
std::string Printable(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

int Display(const std::string& file) {
  platform::CodeSignature signature =
      platform::VerifyCodeSignature(file, platform::CodeSignTrustAnchorPath());
  const std::string path = Printable(file);
  switch (signature.status) {
    case platform::CodeSignature::kUnreadable:
      fprintf(stderr, "%s: %s\n", path.c_str(), signature.reason.c_str());
      return 1;
    case platform::CodeSignature::kUnsigned:
      fprintf(stderr, "%s: code object is not signed at all\n", path.c_str());
      return 1;
    case platform::CodeSignature::kInvalid:
      fprintf(stderr, "%s: invalid signature (%s)\n", path.c_str(), signature.reason.c_str());
      return 1;
    case platform::CodeSignature::kVerified:
      break;
  }
  fprintf(stderr, "Executable=%s\n", path.c_str());
  fprintf(stderr, "Format=appended signature\n");
  fprintf(stderr, "Content size=%llu\n", static_cast<unsigned long long>(signature.contentLength));
  fprintf(stderr, "Signature size=%llu\n", static_cast<unsigned long long>(signature.signatureLength));
  for (const std::string& name : signature.authorities) fprintf(stderr, "Authority=%s\n", name.c_str());
  return 0;
}

std::string IdentityPath(const std::string& identity) {
  struct stat st;
  if (stat(identity.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return identity;
  return platform::Settings::Get().Value("codesign.identity." + identity, identity);
}

}  // namespace

int main(int argc, char** argv) {
  bool display = false, force = false;
  std::string identity, path;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.size() > 1 && arg[0] == '-' && arg[1] == 'd' &&
        arg.find_first_not_of('v', 2) == std::string::npos) {
      display = true;
    } else if (arg == "-v" || arg == "-vv") {
    } else if (arg == "-f") {
      force = true;
    } else if (arg == "-s" && i + 1 < argc) {
      identity = argv[++i];
    } else if (arg.empty() || arg[0] == '-' || !path.empty()) {
      return Usage();
    } else {
      path = arg;
    }
  }
  if (path.empty() || display == !identity.empty()) return Usage();
  if (display) return Display(path);
  std::string error;
  if (!platform::SignFile(path, IdentityPath(identity), force, error)) {
    fprintf(stderr, "%s: %s\n", Printable(path).c_str(), error.c_str());
    return 1;
  }
  return 0;
}
