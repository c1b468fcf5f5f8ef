#include "tests/support/cloud_fixture.h"

namespace cdl::test {
namespace {

// Before main, while the process has one thread: a namespace entered later would hold only the
// calling thread. Only this program links this file, so no other test leaves the host network.
const bool kEnteredPrivateNetwork = [] {
  privateNetworkError() = enterPrivateNetwork();
  return true;
}();

}  // namespace
}  // namespace cdl::test
