/*
 * Fills one slot of the factory table with a matching new and delete, neither lambda capturing any
 * state.
 */
#include "applets/product_install_factory.h"

#include "applets/pxim_message_manager.h"
#include "core/base/context_factories.h"

void registerProductInstallManager(ContextFactories& factories) {
  factories.productInstallManager.make = [] { return new PXIMMessageManager; };
  factories.productInstallManager.destroy = [](PXIMMessageManager* manager) { delete manager; };
}
