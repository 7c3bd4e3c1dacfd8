// Actions that run on a package asset once it is on disk; "extract" is the
// one kind.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

class AssetBase;

// Results of execute() and of the asset's executeActions().
enum ActionStatus : int {
  kActionDone = 0,
  kActionWorking = 1,
  kActionFailed = 2,
};

class ActionBase {
 public:
  explicit ActionBase(uint32_t kind) : kind(kind) {}
  virtual bool initFromXml(const std::string& xml);
  virtual int execute(AssetBase* asset) = 0;
  virtual uint32_t getResult() { return result; }
  virtual uint32_t getSequenceNo() { return sequenceNo; }
  virtual ~ActionBase() = default;
  uint32_t getKind() const { return kind; }
  const std::multimap<std::string, std::string>& getActionData() const { return actionData; }

 protected:
  uint32_t sequenceNo = 0;
  std::multimap<std::string, std::string> actionData;
  uint32_t result = 0;
  uint32_t kind;
};

class ExtractAction : public ActionBase {
 public:
  static constexpr uint32_t kKind = 1;
  ExtractAction() : ActionBase(kKind) {}
  int execute(AssetBase* asset) override;
  ~ExtractAction() override = default;
};

class ActionFactory {
 public:
  virtual ~ActionFactory() = default;
  // The action the XML names, initialised, or null.
  virtual std::unique_ptr<ActionBase> createAction(const std::string& xml);
};
