// How the application context, which sits below the services, the applets,
// the workflow, the gateway and the UI, makes, calls and deletes the objects
// of those layers: one table of functions, registered once before the
// context is made. The program's entry, which links every layer, fills it;
// a test sets its own recorders or leaves entries empty.
//
// An empty `make` leaves its field null; `destroy` is called only for a
// field that is not null (an entry with `make` needs `destroy`). The
// constructor makes the owned objects in the order of the table; the view
// mediator is made by initMessageGateway. The calls take the context, so
// that the registering code checks the objects it needs; an empty call does
// nothing and reports failure where it has a result.
#pragma once

#include <functional>
#include <string>

class ApplicationContext;
class UMAUserProfile;
class MessageGateway;
class WorkflowManager;
class SurveyManager;
class ViewMediatorBase;
class PXIMMessageManager;
class CompatibilityCheck;
class ProductsData;

template <class T>
struct ContextObjectFactory {
  std::function<T*()> make;
  std::function<void(T*)> destroy;
};

struct ContextFactories {
  // Made by the constructor, in this order, and deleted by the destructor.
  ContextObjectFactory<UMAUserProfile> userProfile;
  ContextObjectFactory<MessageGateway> messageGateway;
  ContextObjectFactory<WorkflowManager> workflowManager;
  ContextObjectFactory<SurveyManager> surveyManager;
  ContextObjectFactory<PXIMMessageManager> productInstallManager;
  ContextObjectFactory<CompatibilityCheck> compatibilityCheck;
  ContextObjectFactory<ProductsData> productsData;

  // The silent mediator in the elevated child, the UI one (with the
  // command line) otherwise.
  std::function<ViewMediatorBase*(bool child, int argc, const char* const* argv)> makeViewMediator;
  std::function<void(ViewMediatorBase*)> destroyViewMediator;

  // The identity profile's environment (init's last step).
  std::function<void(ApplicationContext&, const std::string& environment)> setUserProfileEnvironment;
  // The gateway's set-up with the command line; may elevate and start the child.
  std::function<bool(ApplicationContext&)> initMessageGateway;
  // The workflow manager's StartWorkflow.
  std::function<bool(ApplicationContext&)> startWorkflow;
  // Deletes the analytics wrapper, which flushes its queue (first step of
  // the teardown).
  std::function<void()> releaseAnalytics;
};

// Replaces the table; call it before the context is made (main does, on the
// main thread, before any other thread starts).
void setContextFactories(ContextFactories factories);
const ContextFactories& contextFactories();
