#pragma once
// What the product relay's tests share: the test CA trusted once per suite,
// the check that no token reaches the relay's output, and how a run of the
// relay ended.

#include <gtest/gtest.h>
#include <initializer_list>
#include <string>

#include "app/child_process.hpp"
#include "support/product_relay_process.hpp"

namespace zorvane::test {

class ProductRelayTest : public testing::Test {
 protected:
  static void SetUpTestSuite();

  // None of `tokens` in anything the relay wrote, whatever a test did.
  static void expect_no_token(const ProductRelayProcess& relay, std::initializer_list<std::string> tokens);
};

// The code a run exited with; -1 when it did not run or did not exit.
int exit_code(const ChildOutput& out);

}  // namespace zorvane::test
