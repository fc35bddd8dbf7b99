// Names a parameterised test after its row, so a failure says which case it was.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace vellumark::testing_support {

// For rows with a `const char* name` member.
struct CaseName {
  template <class Row>
  std::string operator()(const ::testing::TestParamInfo<Row>& row) const {
    return row.param.name;
  }
};

}  // namespace vellumark::testing_support
