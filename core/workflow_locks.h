// The cross-process lock numbers the workflow takes or probes. Sibling
// installers of the maker use the same numbers with the same key rule
// (util/inter_process_lock.h), so none of them may change.
#pragma once

#include <cstdint>

// Taken at start: only one bootstrapper runs (binary lock).
inline constexpr int32_t kBootstrapperLockId = 36875944;
// Taken after the bootstrapper lock (counting lock, initial value 1).
inline constexpr int32_t kNevLockId = 1133816989;
// Held while the product installs (counting lock, initial value 1).
inline constexpr int32_t kZpxInstallationLockId = 19791198;
// Probed only: the older installer framework's binary lock.
inline constexpr int32_t kMossWorkflowLockId = 2097308744;
// Probed only: the older application manager's counting lock.
inline constexpr int32_t kKorWorkflowLockId = 8744545;
inline constexpr int32_t kKorWorkflowLockInitialValue = 255;
