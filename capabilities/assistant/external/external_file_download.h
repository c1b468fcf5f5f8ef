#pragma once

#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>

#include <QCoroTask>

#include "core/capabilities/contract_types.h"

namespace cdl::assistant {

struct ExternalService;

// What a HEAD of an external file told: its strong entity tag, length and decoded file name.
struct ExternalFileMetadata {
  QString etag;
  qint64 length = 0;
  QString name;
};

// One authenticated download of a file an external service offers, for one run of a transfer:
// its metadata by HEAD, then its bytes by GET, resumed with If-Range after network failures and
// refused when anything shows the file changed. Never follows redirects. Main thread only.
class ExternalFileDownload {
 public:
  // Throws (a ToolFailure) when the task must stop.
  using TaskCheck = std::function<void()>;
  struct Options {
    std::chrono::milliseconds connectTimeout{30'000};
    std::chrono::milliseconds headerTimeout{30'000};
    std::chrono::milliseconds chunkTimeout{30'000};
    std::chrono::milliseconds retryPause{2'000};  // tests shorten it
    int maxFailures = 30;                          // consecutive attempts without a chunk
  };

  ExternalFileDownload(QUrl file, QString token, TaskCheck check, Options options);
  ExternalFileDownload(QUrl file, QString token, TaskCheck check)
      : ExternalFileDownload(std::move(file), std::move(token), std::move(check), Options{}) {}
  ~ExternalFileDownload();
  ExternalFileDownload(const ExternalFileDownload&) = delete;
  ExternalFileDownload& operator=(const ExternalFileDownload&) = delete;

  // "<base path>/files/<job>/<index>" on the service's root address; ToolFailure
  // "external_address_rejected" for a root or job that cannot give a safe address.
  static QUrl fileUri(const ExternalService& service, const QString& jobId, qint64 fileIndex);

  QCoro::Task<ExternalFileMetadata> metadata();
  // The bytes offset..length-1 exactly once, in order, chunk by chunk.
  std::shared_ptr<SourceByteStream> read(qint64 length, QString etag, qint64 offset = 0);
  // Final: closes the client and ends a pending retry pause; later steps fail "cancelled".
  void cancel();
  bool cancelled() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace cdl::assistant
