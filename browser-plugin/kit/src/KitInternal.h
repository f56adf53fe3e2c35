// Pieces of the kit shared between its own files.
#ifndef NPKIT_SRC_KITINTERNAL_H
#define NPKIT_SRC_KITINTERNAL_H

#include "FB/BrowserHost.h"
#include "FB/JSAPI.h"
#include "npkit/npapi.h"

namespace FB {

// The browser's table, kept from NP_Initialize to NP_Shutdown.
void setBrowserFuncs(const NPNetscapeFuncs *funcs);

// The browser's object for a scriptable object of the plug-in, with one
// reference for the caller.
NPObject *createBridgeObject(const BrowserHostPtr &host, const JSAPIPtr &api);

// A name the browser gave; empty for numeric identifiers.
std::string identifierName(NPIdentifier id);

}  // namespace FB

#endif
