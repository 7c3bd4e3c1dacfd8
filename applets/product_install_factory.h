// How the application context comes to own the product-installation
// manager: the program's entry enters it in the context's factory table
// before the context is made (core/base/context_factories.h).
#pragma once

struct ContextFactories;

// Sets the table's productInstallManager entry: a new PXIMMessageManager,
// deleted through its virtual destructor.
void registerProductInstallManager(ContextFactories& factories);
