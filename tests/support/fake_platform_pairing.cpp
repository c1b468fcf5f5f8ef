// The fake platform's device pairing routes.
#include "tests/support/fake_platform.h"

namespace cdl::test {

qint64 FakePlatform::PairingBook::now() const { return 0; }

FakePlatform::Pairing* FakePlatform::PairingBook::byCode(const QString&) { return nullptr; }

void FakePlatform::installPairingRoutes() {}

}  // namespace cdl::test
