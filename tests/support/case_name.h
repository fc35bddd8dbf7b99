// Names a parameterised test after its row, so a failure says which case it was.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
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

// Prints a table row as its name in test listings (instead of its bytes). Use inside the row's
// struct: VELLUMARK_PRINT_AS_NAME(RowType)
#define VELLUMARK_PRINT_AS_NAME(Row) \
  friend void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }
