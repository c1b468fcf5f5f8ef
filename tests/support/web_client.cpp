/*
 * Runs curl as a child process and turns its output into a WebReply. webArguments builds the
 * command line, WebCall starts curl at once, and finish() waits for the exit and splits the output
 * into status, head and body; webFetch does all three in turn. A request that gets no answer
 * leaves status 0 and throws nothing.
 */
#include "tests/support/web_client.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

namespace cdl::test {

QList<QByteArray> WebReply::headerValues(const QByteArray& name) const {
  QList<QByteArray> out;
  for (const QByteArray& line : headers.split('\n')) {
    const qsizetype colon = line.indexOf(':');
    // The status line has no colon and drops out here; trimmed() removes the '\r' that splitting
    // at '\n' leaves.
    if (colon <= 0) continue;
    if (line.left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0)
      out << line.mid(colon + 1).trimmed();
  }
  return out;
}

QByteArray WebReply::header(const QByteArray& name) const {
  const QList<QByteArray> all = headerValues(name);
  return all.isEmpty() ? QByteArray() : all.front();
}

Json WebReply::json() const {
  auto parsed = tryParseJson(body);
  return parsed ? *parsed : Json();
}

QString WebReply::error() const {
  const Json j = json();
  if (!j.is_object() || !j.contains("error") || !j["error"].is_string()) return {};
  return QString::fromStdString(j["error"].get<std::string>());
}

WebCall::WebCall(const QStringList& arguments) : process_(std::make_unique<QProcess>()) {
  process_->setProcessChannelMode(QProcess::SeparateChannels);
  // -i puts the head in the output that finish() parses, and -g keeps brackets in a URL literal.
  // The 100 seconds end curl before finish() gives up at its default 120.
  process_->start(QStringLiteral("curl"),
                  QStringList{"-s", "-i", "-g", "--max-time", "100"} + arguments);
}

WebCall::~WebCall() {
  if (process_->state() != QProcess::NotRunning) {
    process_->kill();
    process_->waitForFinished(5000);
  }
}

bool WebCall::running() const { return process_->state() != QProcess::NotRunning; }

WebReply WebCall::finish(int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  while (process_->state() != QProcess::NotRunning && !deadline.hasExpired()) {
    QEventLoop loop;
    QObject::connect(process_.get(), &QProcess::finished, &loop, &QEventLoop::quit);
    // The 50 ms tick lets the loop recheck the state and the deadline even when no finished signal
    // arrives.
    QTimer::singleShot(50, &loop, &QEventLoop::quit);
    loop.exec();
  }
  WebReply reply;
  if (process_->state() != QProcess::NotRunning) return reply;
  QByteArray out = process_->readAllStandardOutput();
  // Interim answers (100 Continue) come first; the last head is the answer.
  for (;;) {
    const qsizetype end = out.indexOf("\r\n\r\n");
    if (end < 0) break;
    QByteArray head = out.left(end);
    out = out.mid(end + 4);
    const QList<QByteArray> words = head.split(' ');
    // "HTTP/1.1 200 OK" gives words[1] = "200"; after a 100 the loop goes round again and the next
    // head overwrites status and headers.
    reply.status = words.size() > 1 ? words[1].toInt() : 0;
    reply.headers = head;
    if (reply.status != 100) break;
  }
  reply.body = out;
  return reply;
}

QStringList webArguments(const QString& method, const QString& url, const QStringList& headers,
                         const QByteArray& body, const QString& from) {
  QStringList args;
  if (method == QLatin1String("HEAD")) {
    // With -X HEAD curl would wait for a body that never comes.
    args << "-I";
  } else {
    args << "-X" << method;
  }
  for (const QString& header : headers) args << "-H" << header;
  // Null means no body; an empty but non-null array still sends one of length 0.
  if (!body.isNull()) args << "--data-binary" << QString::fromUtf8(body);
  if (!from.isEmpty()) args << "--interface" << from;
  args << url;
  return args;
}

WebReply webFetch(const QString& method, const QString& url, const QStringList& headers,
                  const QByteArray& body, const QString& from) {
  WebCall call(webArguments(method, url, headers, body, from));
  return call.finish();
}

}  // namespace cdl::test
