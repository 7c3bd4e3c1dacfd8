/*
 * Writes test archives through minizip and assembles companion files byte by byte. In ZipBuilder,
 * folders and links are ordinary entries told apart by their mode, and one sticky flag gathers
 * failures, so calls can be chained and checked once at Close. MakeAppleDouble grows a single
 * string and fills in offsets once the positions they refer to are known.
 */
#include "testing/zip_builder.h"

#include <minizip/zip.h>

namespace testing_support {

namespace {

constexpr uLong kMadeOnUnix = (3u << 8) | 20;
constexpr uLong kMadeOnDos = 20;

// Stores the highest byte first, so 0x00051607 becomes 00 05 16 07. The string must already reach
// past the field.
void Put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (24 - 8 * i));
}
void Put16(std::string& s, size_t at, uint16_t v) {
  s[at] = static_cast<char>(v >> 8);
  s[at + 1] = static_cast<char>(v);
}

}  // namespace

ZipBuilder::ZipBuilder(const std::string& path) {
  zip_ = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  ok_ = zip_ != nullptr;
}

ZipBuilder::~ZipBuilder() { Close(); }

ZipBuilder& ZipBuilder::File(const std::string& name, const std::string& data, uint32_t mode,
                             bool compress) {
  // After a failed open or a Close, adding entries does nothing and the chain carries on.
  if (!zip_) return *this;
  zip_fileinfo info{};
  // The Unix mode sits in the upper 16 bits: 0100644 is 0x81A4 and gives 0x81A40000.
  info.external_fa = static_cast<uLong>(mode) << 16;
  int rc = zipOpenNewFileInZip4(zip_, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                compress ? Z_DEFLATED : 0, compress ? Z_DEFAULT_COMPRESSION : 0, 0,
                                -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0,
                                mode ? kMadeOnUnix : kMadeOnDos, 0);
  if (rc == ZIP_OK && !data.empty())
    rc = zipWriteInFileInZip(zip_, data.data(), static_cast<unsigned>(data.size()));
  if (rc == ZIP_OK) rc = zipCloseFileInZip(zip_);
  ok_ = ok_ && rc == ZIP_OK;
  return *this;
}

ZipBuilder& ZipBuilder::Folder(const std::string& name, uint32_t mode) { return File(name, "", mode); }

ZipBuilder& ZipBuilder::Link(const std::string& name, const std::string& target, uint32_t mode) {
  // The link's target is the entry's data, stored uncompressed.
  return File(name, target, mode, false);
}

bool ZipBuilder::Close() {
  if (zip_) {
    // zipClose stands first so that it runs even after an earlier failure. Clearing the handle
    // then makes the destructor's Close harmless.
    ok_ = zipClose(zip_, nullptr) == ZIP_OK && ok_;
    zip_ = nullptr;
  }
  return ok_;
}

std::string MakeAppleDouble(const std::string& finderInfo, const std::vector<CompanionAttribute>& attributes,
                            const std::string& resourceFork) {
  // Header (26), two entries (24), Finder information at 50, padding to 84,
  // the attribute header (36), its entries, their values, the resource fork.
  std::string out(84 + 36, '\0');
  Put32(out, 0, 0x00051607);
  Put32(out, 4, 0x00020000);
  Put16(out, 24, 2);
  std::string info = finderInfo;
  // Short information is padded with zeros and longer information is cut, because the field is
  // fixed at 32 bytes.
  info.resize(32, '\0');
  out.replace(50, 32, info);
  Put32(out, 84, 0x41545452);
  Put16(out, 84 + 34, static_cast<uint16_t>(attributes.size()));
  std::vector<size_t> offsetFields;
  for (const CompanionAttribute& a : attributes) {
    size_t at = out.size();
    // Eleven fixed bytes precede the name: value offset at 0, value length at 4, name length at
    // 10.
    out.resize(at + 11);
    offsetFields.push_back(at);
    Put32(out, at + 4, static_cast<uint32_t>(a.value.size()));
    // The length counts the terminating zero and has one byte, so a name can have at most 254
    // bytes.
    out[at + 10] = static_cast<char>(a.name.size() + 1);
    out += a.name;
    out += '\0';
    // Entries start on multiples of four: a first entry named "ab" ends at 134 and is padded to
    // 136.
    out.resize((out.size() + 3) & ~size_t{3}, '\0');
  }
  for (size_t i = 0; i < attributes.size(); ++i) {
    // Value offsets count from the start of the file and are known only after the whole table is
    // laid out.
    Put32(out, offsetFields[i], static_cast<uint32_t>(out.size()));
    out += attributes[i].value;
  }
  const uint32_t finderEnd = static_cast<uint32_t>(out.size());
  Put32(out, 84 + 8, finderEnd);
  // Entry 1: Finder information with the table; entry 2: the resource fork.
  Put32(out, 26, 9);
  Put32(out, 30, 50);
  // The first entry also covers the attribute table and values; without attributes finderEnd is
  // 120 and the length 70.
  Put32(out, 34, finderEnd - 50);
  Put32(out, 38, 2);
  Put32(out, 42, finderEnd);
  Put32(out, 46, static_cast<uint32_t>(resourceFork.size()));
  out += resourceFork;
  return out;
}

}  // namespace testing_support
