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

std::string BlobBytes(uint64_t seed, uint64_t offset, uint64_t length) {
  std::string out;
  out.reserve(length);
  for (uint64_t i = offset; i < offset + length; ++i) {
    out.push_back(char((SplitMix(seed * 0x100000001b3ULL + i / 8) >> (8 * (i % 8))) & 0xff));
  }
  return out;
}

std::shared_ptr<DownloadSpec> ParseDownload(const nlohmann::json& j, const DownloadSpec* base) {
  auto spec = std::make_shared<DownloadSpec>();
  if (base) {
    *spec = *base;
    spec->faults.clear();
  }
  Take(j, "file", &spec->file);
  Take(j, "folder", &spec->folder);
  if (auto blob = j.find("blob"); blob != j.end()) {
    spec->blobSize = blob->at("size").get<uint64_t>();
    Take(*blob, "seed", &spec->blobSeed);
  }
  if (auto etag = j.find("etag"); etag != j.end()) {
    spec->hasEtag = !etag->is_null();
    if (spec->hasEtag) spec->etag = etag->get<std::string>();
  }
  Take(j, "set_cookie", &spec->setCookies);
  Take(j, "gzip", &spec->gzip);
  Take(j, "ignore_range", &spec->ignoreRange);
  Take(j, "probe_only", &spec->probeOnly);
  Take(j, "wrong_length", &spec->wrongLength);
  Take(j, "short_body", &spec->shortBody);
  Take(j, "drop_after", &spec->dropAfter);
  Take(j, "stall_after_headers", &spec->stallAfterHeaders);
  Take(j, "stall_ms", &spec->stallMs);
  Take(j, "etag_change_after", &spec->etagChangeAfter);
  Take(j, "throttle_bps", &spec->throttleBps);
  Take(j, "total_bps", &spec->totalBps);
  Take(j, "max_connections", &spec->maxConnections);
  Take(j, "status", &spec->status);
  Take(j, "body", &spec->body);
  if (auto h = j.find("headers"); h != j.end()) {
    spec->headers.clear();
    for (const auto& pair : *h) spec->headers.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
  }
  if (auto faults = j.find("faults"); faults != j.end()) {
    for (auto& [number, fault] : faults->items()) {
      spec->faults[std::stoi(number)] = ParseDownload(fault, spec.get());
    }
  }
  return spec;
}

}  // namespace fake_services
