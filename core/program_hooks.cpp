/*
 * Keeps one process-wide hook table, made on first use and never destroyed; registering replaces
 * the whole table at once.
 */
#include "core/program_hooks.h"

namespace {

ProgramHooks& hookTable() {
  static auto* table = new ProgramHooks;
  return *table;
}

}  // namespace

void setProgramHooks(ProgramHooks hooks) { hookTable() = std::move(hooks); }

const ProgramHooks& programHooks() { return hookTable(); }

void sendProgramEvent(const std::string& eventName) {
  if (hookTable().sendServiceEvent) hookTable().sendServiceEvent(eventName);
}
