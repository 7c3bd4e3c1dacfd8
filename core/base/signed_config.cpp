// The signed configuration in the hub application's folder: K7Config.xml
// with its signature file K7Config.sig, both optional. The file is read once
// into memory; only the bytes whose signature was checked are parsed.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "core/base/application_context.h"
#include "core/base/bootstrapper_log.h"
#include "util/path_utils.h"
#include "util/signature_check.h"
#include "util/xml_parser.h"

namespace {

constexpr char kModule[] = "ApplicationContext";
// The signature check digests a file of this size or more only in samples,
// so such a file could be altered between them unnoticed.
constexpr size_t kWholeDigestLimit = 1u << 20;

// At most `limit` bytes of the file; false when it cannot be read.
bool ReadPrefix(const std::string& path, size_t limit, std::string& out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  std::vector<char> buf(65536);
  bool ok = true;
  while (out.size() < limit) {
    ssize_t n = read(fd, buf.data(), std::min(buf.size(), limit - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
  }
  close(fd);
  return ok;
}

}  // namespace

bool ApplicationContext::parseZpxConfigXml() {
  std::string xmlPath, sigPath;
  PathUtils::GetSpecialFolderPath(30, xmlPath);
  sigPath = xmlPath;
  PathUtils::AppendPathComponent(xmlPath, "K7Config.xml");
  PathUtils::AppendPathComponent(sigPath, "K7Config.sig");
  if (!PathUtils::PathExists(xmlPath) || !PathUtils::PathExists(sigPath)) return false;

  XMLParser signature;
  if (!signature.initWithXMLPath(sigPath)) {
    bootstrapperLog(40, kModule, "", "Could not initialize K7Config sig file as XML data");
    return false;
  }
  std::string sizeText, checkSum;
  signature.stringValueForXQuery("/Signature/FileSize", sizeText);
  signature.stringValueForXQuery("/Signature/CheckSum", checkSum);
  // C notation: decimal, "0x" hexadecimal or leading-"0" octal.
  const uint64_t expectedSize = std::strtoull(sizeText.c_str(), nullptr, 0);

  std::string bytes;
  int status = kSignatureAuthentic;
  if (expectedSize == 0 || checkSum.empty()) {
    status = kSignatureInputMissing;
  } else if (!ReadPrefix(xmlPath, kWholeDigestLimit + 1, bytes) || bytes.empty()) {
    status = kSignatureFileUnreadable;
  } else if (bytes.size() >= kWholeDigestLimit) {
    bootstrapperLog(40, kModule, "", "K7Config file is 1 MiB or larger and is not applied: %s", xmlPath.c_str());
    return false;
  } else if (bytes.size() != expectedSize) {
    status = kSignatureSizeMismatch;
  } else {
    std::vector<unsigned char> modulus, exponent;
    SignatureCheckContext check;
    if (getMakerPublicKey(modulus, exponent)) {
      check.modulus = modulus.data();
      check.modulusLength = static_cast<uint32_t>(modulus.size());
      check.exponent = exponent.data();
      check.exponentLength = static_cast<uint32_t>(exponent.size());
    }
    check.mode = 1;
    check.buffer = bytes;
    check.size = expectedSize;
    check.signature = checkSum;
    status = verifyConfigSignature(check);
  }
  if (status != kSignatureAuthentic) {
    bootstrapperLog(40, kModule, "", "Signature validation failed for K7Config file! TCE Return status : %lu",
                    static_cast<unsigned long>(status));
    return false;
  }

  XMLParser document;
  if (!document.initWithXMLData(bytes)) {
    bootstrapperLog(40, kModule, "", "Could not initialize K7Config xml");
    return false;
  }
  int count = 0;
  KXNodeList properties =
      document.getNodeListForXQuery("/K7Config/config/namespace[@name='kiv.bootstrapper']/property", &count);
  if (properties == nullptr || count <= 0) {
    bootstrapperLog(40, kModule, "", "No kiv property node found in K7Config xml");
    return false;
  }
  for (int i = 0; i < count; ++i) {
    XMLNodeHandle node = document.getNodeAtIndexFromNodeList(properties, i);
    std::map<std::string, std::string> attributes = document.getAttributeMapFromNode(node);
    std::string value;
    document.getNodeXMLString(node, value);
    config.setProperty(attributes["name"], value);
  }
  return true;
}
