// The platform's error values are the shared ones of base/: a setup hook's Status, run()'s
// Result<int> and the program's own results are one type.
#pragma once

#include "base/result.h"

namespace platform {
using base::context;
using base::Error;
using base::ok_status;
using base::Result;
using base::Status;
}  // namespace platform
