/*
 * Makes download bodies and reads the download entries of a scenario. BlobBytes computes content
 * from a seed and a position, so a body needs no stored file. ParseDownload lays JSON fields over
 * defaults, or over a parent entry when it calls itself for numbered faults.
 */
#include "fakes/services/download.h"

namespace fake_services {

namespace {

uint64_t SplitMix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

template <typename T>
void Take(const nlohmann::json& obj, const char* key, T* out) {
  auto it = obj.find(key);
  if (it != obj.end() && !it->is_null()) *out = it->get<T>();
}

}  // namespace

// Eight neighbouring bytes come from one mixed word, lowest byte first: byte 10 is word 1 shifted
// right by 16. Each byte depends on the seed and its own position alone, so a range equals the
// same slice of the whole blob.
std::string BlobBytes(uint64_t seed, uint64_t offset, uint64_t length) {
  std::string out;
  out.reserve(length);
  for (uint64_t i = offset; i < offset + length; ++i) {
    out.push_back(char((SplitMix(seed * 0x100000001b3ULL + i / 8) >> (8 * (i % 8))) & 0xff));
  }
  return out;
}

std::shared_ptr<DownloadRoute> ParseDownload(const nlohmann::json& j, const DownloadRoute* base) {
  auto served = std::make_shared<DownloadRoute>();
  if (base) {
    *served = *base;
    // A fault inherits the other fields, but not the faults its parent has parsed so far.
    served->faults.clear();
  }
  Take(j, "file", &served->file);
  Take(j, "folder", &served->folder);
  if (auto blob = j.find("blob"); blob != j.end()) {
    served->blobSize = blob->at("size").get<uint64_t>();
    Take(*blob, "seed", &served->blobSeed);
  }
  if (auto etag = j.find("etag"); etag != j.end()) {
    // An explicit null turns the ETag off, while a missing key keeps the inherited or default
    // setting.
    served->hasEtag = !etag->is_null();
    if (served->hasEtag) served->etag = etag->get<std::string>();
  }
  Take(j, "set_cookie", &served->setCookies);
  Take(j, "gzip", &served->gzip);
  Take(j, "ignore_range", &served->ignoreRange);
  Take(j, "probe_only", &served->probeOnly);
  Take(j, "wrong_length", &served->wrongLength);
  Take(j, "short_body", &served->shortBody);
  Take(j, "drop_after", &served->dropAfter);
  Take(j, "stall_after_headers", &served->stallAfterHeaders);
  Take(j, "stall_ms", &served->stallMs);
  Take(j, "etag_change_after", &served->etagChangeAfter);
  Take(j, "throttle_bps", &served->throttleBps);
  Take(j, "total_bps", &served->totalBps);
  Take(j, "max_connections", &served->maxConnections);
  Take(j, "status", &served->status);
  Take(j, "body", &served->body);
  if (auto h = j.find("headers"); h != j.end()) {
    // Given headers replace inherited ones instead of adding to them.
    served->headers.clear();
    for (const auto& pair : *h) served->headers.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
  }
  // Must stay last: each fault starts as a copy of this entry, which has to be complete by now.
  if (auto faults = j.find("faults"); faults != j.end()) {
    for (auto& [number, fault] : faults->items()) {
      served->faults[std::stoi(number)] = ParseDownload(fault, served.get());
    }
  }
  return served;
}

}  // namespace fake_services
