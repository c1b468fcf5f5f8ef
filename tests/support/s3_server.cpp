/*
 * Runs s3rver as a child process and fills its bucket over HTTP. start() picks a port, launches
 * the server on a store inside the temporary directory and waits for the port to accept;
 * endpoint() and put() build their addresses from that port, so they are of use after start() has
 * succeeded. The destructor stops the server before the directory member is removed.
 */
#include "tests/support/s3_server.h"

#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>

#include "data/sources/s3/s3_signer.h"
#include "tests/support/loopback_port.h"

namespace cdl::test {
namespace {

QString s3rverProgram() {
  // An empty CDL_S3RVER counts as unset. With /srv/x in it, the program is
  // /srv/x/node_modules/.bin/s3rver.
  QString root = qEnvironmentVariable("CDL_S3RVER");
  if (root.isEmpty()) root = QStringLiteral("/opt/cinderlux-test/s3rver");
  return root + QStringLiteral("/node_modules/.bin/s3rver");
}

}  // namespace

S3Server::S3Server() : dir_(QDir::tempPath() + QStringLiteral("/cdl-s3-XXXXXX")) {}

S3Server::~S3Server() { stop(); }

QString S3Server::unavailableReason() {
  if (!QFileInfo::exists(s3rverProgram()))
    return QStringLiteral("s3rver is not installed (run scripts/bootstrap)");
  return {};
}

QString S3Server::endpoint() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }

bool S3Server::start() {
  error_ = unavailableReason();
  if (!error_.isEmpty()) return false;
  // A port found free can be taken by another process before s3rver binds it, so each attempt asks
  // for a new one. When the process cannot even be started, another port would not help and the
  // loop ends.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = freeLoopbackPort();
    process_ = std::make_unique<QProcess>();
    // s3rver 3.7 makes continuation tokens with a cipher that Node's OpenSSL 3 keeps in its legacy
    // provider.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("NODE_OPTIONS"), QStringLiteral("--openssl-legacy-provider"));
    process_->setProcessEnvironment(env);
    process_->setStandardOutputFile(dir_.path() + QStringLiteral("/s3rver.log"), QIODevice::Append);
    process_->setStandardErrorFile(dir_.path() + QStringLiteral("/s3rver.log"), QIODevice::Append);
    QDir(dir_.path()).mkpath(QStringLiteral("store"));
    process_->start(s3rverProgram(),
                    {"-d", dir_.path() + QStringLiteral("/store"), "-a", "127.0.0.1", "-p",
                     QString::number(port_), "--configure-bucket", kBucket, "--silent"});
    if (!process_->waitForStarted(5000)) break;
    if (waitForLoopbackPort(port_, 10000, process_.get())) return true;
    stop();
  }
  error_ = QStringLiteral("s3rver did not start");
  return false;
}

void S3Server::stop() {
  if (!process_) return;
  process_->terminate();
  if (!process_->waitForFinished(3000)) {
    process_->kill();
    process_->waitForFinished(3000);
  }
  process_.reset();
}

bool S3Server::put(const QList<QPair<QString, QByteArray>>& objects) {
  QNetworkAccessManager manager;
  int open = 0;
  int next = 0;
  bool ok = true;
  QEventLoop loop;
  // Keeps at most 8 uploads open. With 10 objects the first call sends 8, and the first two
  // replies to finish send one more each; the last reply finds none open and none left, and ends
  // the loop. A failed upload does not stop the rest, and error_ keeps the latest failure.
  std::function<void()> launch = [&]() {
    while (open < 8 && next < objects.size()) {
      const auto& [key, bytes] = objects[next++];
      const QByteArray address =
          endpoint().toLatin1() + '/' + kBucket + '/' + sources::S3Signer::encode(key, true);
      QNetworkRequest request(QUrl::fromEncoded(address, QUrl::StrictMode));
      request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/octet-stream"));
      QNetworkReply* reply = manager.put(request, bytes);
      ++open;
      QObject::connect(reply, &QNetworkReply::finished, &loop, [&, reply]() {
        if (reply->error() != QNetworkReply::NoError) {
          ok = false;
          error_ = reply->errorString();
        }
        reply->deleteLater();
        --open;
        launch();
        if (open == 0 && next >= objects.size()) loop.quit();
      });
    }
  };
  launch();
  // With an empty list no reply would ever quit the loop, so it must not be entered; the result is
  // then true.
  if (open > 0) loop.exec();
  return ok;
}

}  // namespace cdl::test
