// The record through which the product installation reports to the
// workflow: progress, completion, errors and other products' contexts.
//
// Built on the sender's stack for one call; the receiver only reads it, and
// its texts are valid only during that call. A new record is all zero.
#pragma once

#include <cstddef>
#include <cstdint>

// Record types; every type not named here carries progress.
inline constexpr int32_t kProductProgressStep = 0;        // the manager's own steps
inline constexpr int32_t kProductProgressExtraction = 1;  // synthetic, while extracting
inline constexpr int32_t kProductProgressApps = 2;        // the apps panel's progress
inline constexpr int32_t kProductProgressComplete = 3;
inline constexpr int32_t kProductProgressError = 4;
inline constexpr int32_t kProductProgressOtherContext = 5;

struct ProductProgressInfo {
  float progress = 0;
  int32_t type = 0;
  int32_t errorCode = 0;
  uint8_t isErrorResumable = 0;
  const char* subErrorCode = nullptr;   // may be null
  const char* moreInfoLink = nullptr;   // may be null
  const char* errorParamXML = nullptr;  // may be null
  const char* context = nullptr;        // another product's context (type 5)
};

static_assert(offsetof(ProductProgressInfo, progress) < offsetof(ProductProgressInfo, type) &&
              offsetof(ProductProgressInfo, type) < offsetof(ProductProgressInfo, errorCode) &&
              offsetof(ProductProgressInfo, errorCode) < offsetof(ProductProgressInfo, isErrorResumable) &&
              offsetof(ProductProgressInfo, isErrorResumable) < offsetof(ProductProgressInfo, subErrorCode) &&
              offsetof(ProductProgressInfo, subErrorCode) < offsetof(ProductProgressInfo, moreInfoLink) &&
              offsetof(ProductProgressInfo, moreInfoLink) < offsetof(ProductProgressInfo, errorParamXML) &&
              offsetof(ProductProgressInfo, errorParamXML) < offsetof(ProductProgressInfo, context),
              "ProductProgressInfo keeps its field order");
