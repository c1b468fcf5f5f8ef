#pragma once

// What running-program tests of the sync space share: the test server environment, the fake
// platform the programs talk to, a signed-in space session with sync on in a program's home, and
// read-only looks into the sync store a program keeps.

#include <QElapsedTimer>
#include <QList>
#include <QString>
#include <vector>

#include "core/util/json.h"
#include "tests/support/fake_https_server.h"
#include "tests/support/fake_platform.h"

namespace cdl::test {

// Selects the test server environment in this process's home, where a program started with
// the same home reads it.
void selectTestServers();

// The fake platform on loopback with its CA, named to the programs this process starts next
// (CDL_TEST_EXTRA_CA_FILE and CDL_TEST_PLATFORM_ORIGIN).
class ProgramPlatform {
 public:
  ProgramPlatform();
  // Listens and names itself to the programs; false with error() otherwise.
  bool start();
  QString error() const { return error_; }
  FakePlatform& operator*() { return platform_; }
  FakePlatform* operator->() { return &platform_; }
  // The CA the programs are told to trust, for other test servers they should reach.
  const TestCa& ca() const { return ca_; }

 private:
  TestCa ca_;
  FakePlatform platform_;
  QString error_;
};

// A space session of `space` with sync switched on, in this process's home, in the plain form
// of an older installation (the program moves its tokens into the keyring at start).
void seedSpaceSession(const QString& space, const QString& accessToken,
                      const QString& refreshToken);

// A space of the fake platform whose session, with sync on, is seeded in this home, and when
// each of a program's cycles began there (each begins by resolving the space), in ms since this
// was made. Lives no longer than the platform.
struct ProgramSyncedSpace {
  explicit ProgramSyncedSpace(FakePlatform& platform);
  ProgramSyncedSpace(const ProgramSyncedSpace&) = delete;
  ProgramSyncedSpace& operator=(const ProgramSyncedSpace&) = delete;
  QString space;
  QList<qint64> cycles;
  QElapsedTimer clock;
};

// One record of a program's sync store.
struct ProgramSyncRecord {
  QString account;
  QString id;
  OrderedJson data;
};
// The records of a kind in the sync store of the configuration database at `file`, by account
// and id, read while the program writes (its write locks are waited out); none before the file
// or its table exists.
std::vector<ProgramSyncRecord> programSyncRecords(const QString& file, const QString& kind);

}  // namespace cdl::test
