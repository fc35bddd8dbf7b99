// Assembles what the platform is given before its event loop starts.
#pragma once

#include "config/asset_bundle.h"
#include "platform/app_context.h"

namespace vellumark::config {

// The whole application context: identity, product information, the main window, the page files
// (`assets`, moved onto the heap), the grants and the window icon. Pure data: reads no file or
// variable and cannot fail. Safe to call on any thread.
platform::AppContext build_app_context(AssetBundle assets);

// The grants alone, as build_app_context puts them into the context.
platform::Authority build_authority();

}  // namespace vellumark::config
