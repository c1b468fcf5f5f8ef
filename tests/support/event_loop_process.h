#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace cdl::test {

// Runs a program while this thread's event loop keeps turning (for clients of servers that live
// on this thread, such as curl or mpv against a loopback server). Gives the exit code, -1 when it
// did not start, crashed or ran out of time; stdout goes to *out, stderr to *err.
int runProgramWithEvents(
    const QString& program, const QStringList& arguments, QByteArray* out = nullptr,
    QByteArray* err = nullptr, int timeoutMs = 120000,
    const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment());

// curl against a loopback address: "-s -S" plus the given arguments; gives the exit code.
int curl(const QStringList& arguments, QByteArray* out = nullptr, QByteArray* err = nullptr);

// What one curl request got: status, headers and body (kept in files under dir meanwhile).
struct CurlFetch {
  int exit = -1;
  QString status;
  QByteArray body;
  QByteArray headers;  // lower-cased

  // A header's value, "(none)" when it is absent.
  QByteArray header(const QByteArray& name) const;
};
// curl with the extra arguments and URL globbing off.
CurlFetch curlFetch(const QString& url, const QStringList& extra, const QString& dir);

}  // namespace cdl::test
