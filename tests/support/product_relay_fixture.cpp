/*
 * Holds the product relay suite's shared pieces: the test CA is trusted once before the suite
 * runs, a token search covers the relay's whole output, and a child's wait status is read as an
 * exit code.
 */
#include "support/product_relay_fixture.hpp"

#include <sys/wait.h>

#include "support/relay_process.hpp"

namespace zorvane::test {

void ProductRelayTest::SetUpTestSuite() { trust_test_ca(); }

void ProductRelayTest::expect_no_token(const ProductRelayProcess& relay, std::initializer_list<std::string> tokens) {
  const std::string output = relay.output();
  for (const std::string& token : tokens)
    EXPECT_EQ(output.find(token), std::string::npos) << "token " << token << " in:\n" << output;
}

// A child killed by a signal is not WIFEXITED, so it gives -1, the same as a child that never ran.
int exit_code(const ChildOutput& out) { return out.ran && WIFEXITED(out.exit_status) ? WEXITSTATUS(out.exit_status) : -1; }

}  // namespace zorvane::test
