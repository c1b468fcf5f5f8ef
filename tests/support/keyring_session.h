#pragma once

#include <QByteArray>
#include <QString>

namespace cdl::test {

// True inside the private Secret Service session that runInKeyringSession starts.
bool inKeyringSession();

// Runs this test program again with a gtest filter inside its own D-Bus session with a freshly
// unlocked gnome-keyring (private HOME and runtime directory); gives the exit code. The keyring
// and the bus end with the program.
int runInKeyringSession(const QString& gtestFilter, QByteArray* output);

// Outside a keyring session: runs the current test again inside one, checks that it passed
// there and gives true, so the caller returns. Inside one: false, so the caller runs the test.
bool reranInKeyringSession();

}  // namespace cdl::test
