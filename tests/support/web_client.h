#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <memory>

#include "core/util/json.h"

namespace cdl::test {

// One HTTP exchange made by curl, answered while this thread's event loop keeps turning (the
// server under test lives on it). Several may run at once.
struct WebReply {
  int status = 0;
  QByteArray headers;  // as received
  QByteArray body;
  // The value of the first header of that name (any case), empty when absent.
  QByteArray header(const QByteArray& name) const;
  QList<QByteArray> headerValues(const QByteArray& name) const;
  Json json() const;
  QString error() const;  // the "error" code of a JSON error answer
};

class WebCall {
 public:
  // curl with "-s -i -g" and these arguments.
  explicit WebCall(const QStringList& arguments);
  ~WebCall();
  WebReply finish(int timeoutMs = 120'000);
  bool running() const;

 private:
  std::unique_ptr<QProcess> process_;
};

// The common form: method, URL, headers ("Name: value"), an optional body, from a source address.
QStringList webArguments(const QString& method, const QString& url, const QStringList& headers,
                         const QByteArray& body = {}, const QString& from = {});
WebReply webFetch(const QString& method, const QString& url, const QStringList& headers,
                  const QByteArray& body = {}, const QString& from = {});

}  // namespace cdl::test
