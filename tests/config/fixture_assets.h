// The page under tests/config/fixture-dist, embedded the way the program embeds its own page.
#pragma once

#include "config/asset_bundle.h"

namespace vellumark::config {

AssetBundle fixture_assets();

}  // namespace vellumark::config
