#pragma once

#include <QCoroTask>
#include <QList>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include "capabilities/assistant/tool_registry.h"
#include "capabilities/assistant/tools/media/media_tools.h"
#include "capabilities/assistant/tools/media_processing/media_processing_tools.h"

namespace cdl::assistant {

// A failure of the subtitle service, with its short code ("invalid_range", "not_found").
class SubtitleToolError : public std::runtime_error {
 public:
  explicit SubtitleToolError(const QString& code) : std::runtime_error(code.toStdString()), code_(code) {}
  const QString& code() const { return code_; }

 private:
  QString code_;
};

struct SpeechBackendInfo {
  QString id;
  QString language;  // the backend's own language setting; empty: automatic
};

struct SpeechBackendState {
  bool available = false;
  QString reason;
};

struct SubtitleAudioTrack {
  int index = 0;
  QString trackRef;  // the service's own reference of the track
};

struct SubtitleToolRequest {
  ResourceRef ref;
  QString name;
  QString caller = QStringLiteral("ai");
  std::optional<QString> audioTrack;
  qint64 startMs = 0;
  std::optional<qint64> endMs;
  bool wholeMedia = false;
  QString backendId;
  std::optional<QString> language;
  bool transcribe = true;
  bool writeSubtitle = true;
};

// The subtitle generation service and its backend registry as the subtitle tools see them.
// The service is built by other work; until it exists the module leaves the pack out.
class SubtitleToolPort {
 public:
  virtual ~SubtitleToolPort() = default;
  virtual bool processingAvailable() = 0;
  virtual QList<SpeechBackendInfo> backends() = 0;
  virtual QString defaultBackendId() = 0;
  virtual QCoro::Task<SpeechBackendState> backendStatus(QString id) = 0;
  virtual QCoro::Task<QList<SubtitleAudioTrack>> inspect(ResourceRef ref) = 0;
  // The running task of an identical request, else a new one.
  virtual QCoro::Task<OrderedJson> start(SubtitleToolRequest request) = 0;
  virtual std::optional<OrderedJson> task(const QString& id) = 0;
  virtual std::function<void()> subscribe(std::function<void(const QString&)> listener) = 0;
  virtual QCoro::Task<OrderedJson> cancel(QString id) = 0;
  // `format` is "vtt" or "srt".
  virtual QCoro::Task<OrderedJson> save(QString id, QString format) = 0;
  // A user-added backend that uploads audio and has no upload consent: its name, host and
  // whether it speaks plain HTTP; none when recognition through it needs no consent.
  struct UploadTarget {
    QString name;
    QString host;
    bool plainHttp = false;
  };
  virtual std::optional<UploadTarget> uploadConsentNeeded(const QString& backendId) {
    Q_UNUSED(backendId);
    return std::nullopt;
  }
  virtual void grantUploadConsent(const QString& backendId) { Q_UNUSED(backendId); }
};

// Subtitles and transcripts by speech recognition, as background tasks the model follows.
class SubtitleTools {
 public:
  SubtitleTools(ToolRegistry& registry, SubtitleToolPort& service, MediaProcessingTools& processing,
                std::function<bool()> accepting, AssistantPluginAccess* plugins = nullptr,
                std::chrono::milliseconds second = std::chrono::seconds(1));
  ~SubtitleTools();

  // What a generation call would upload to a backend that still needs the user's consent; none
  // when it needs no question.
  std::optional<UploadQuestion> uploadQuestion(const OrderedJson& arguments);

 private:
  struct Choice {
    std::optional<SpeechBackendInfo> backend;
    std::optional<QString> reason;
  };
  using Body = std::function<QCoro::Task<OrderedJson>(OrderedJson, ToolExecution)>;
  using ToolAsks = std::function<std::optional<QString>(const OrderedJson&)>;
  void add(const QString& name, const QString& description,
           std::vector<std::pair<QString, ToolField>> fields, Body body, bool readOnly,
           std::chrono::milliseconds timeout, ToolAsks asks = {});
  bool active(const ToolExecution& execution) const;
  QCoro::Task<Choice> pickBackend();
  QCoro::Task<OrderedJson> status(OrderedJson arguments, ToolExecution execution);
  QCoro::Task<OrderedJson> generate(OrderedJson arguments, ToolExecution execution, bool subtitles);
  QCoro::Task<OrderedJson> wait(QString taskId, double seconds, ToolExecution execution);
  QCoro::Task<OrderedJson> taskGet(OrderedJson arguments, ToolExecution execution);
  QCoro::Task<OrderedJson> taskCancel(OrderedJson arguments, ToolExecution execution);
  QCoro::Task<OrderedJson> save(OrderedJson arguments, ToolExecution execution);

  ToolRegistry& registry_;
  SubtitleToolPort& service_;
  MediaProcessingTools& processing_;
  std::function<bool()> accepting_;
  AssistantPluginAccess* plugins_;
  std::chrono::milliseconds second_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace cdl::assistant
