#pragma once

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QString>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include "capabilities/assistant/tool_registry.h"
#include "capabilities/assistant/tools/assistant_module.h"
#include "core/capabilities/contract_types.h"

namespace cdl {
class LibraryService;
class SourceManager;
}  // namespace cdl

namespace cdl::assistant {

// A failure of the processing service or the season detector: an error name and, sometimes, a
// reason ("invalidArgument", "season_batch_running").
class MediaToolError : public std::runtime_error {
 public:
  MediaToolError(QString name, QString reason = {})
      : std::runtime_error((name + (reason.isEmpty() ? QString() : ':' + reason)).toStdString()),
        name_(std::move(name)),
        reason_(std::move(reason)) {}
  QString code() const { return reason_.isEmpty() ? name_ : name_ + QLatin1Char(':') + reason_; }

 private:
  QString name_;
  QString reason_;
};

struct ProbedStream {
  int index = 0;
  QString type;  // video, audio, subtitle, data
  QString codec;
  bool decodable = true;
  bool attachedPicture = false;
  int width = 0;
  int height = 0;
  int frameRateNum = 0;
  int frameRateDen = 0;
  int averageRateNum = 0;
  int averageRateDen = 0;
  int rotation = 0;
  QString colorTransfer;
  int dvProfile = 0;
  int sampleRate = 0;
  int channels = 0;
  QString language;
  QString title;
  bool isDefault = false;
  bool forced = false;
};

struct ProbedMedia {
  QString container;
  qint64 durationUs = 0;
  QList<ProbedStream> streams;
};

struct ProcessingCapabilities {
  bool available = false;
  QString ffmpegVersion;
  std::optional<QString> hardwareVideoEncoder;
  bool hdrToneMapping = false;
};

// What a processing request carries besides the preset.
struct ProcessingRequest {
  std::optional<qint64> startMs;
  std::optional<qint64> endMs;
  std::optional<qint64> timeMs;
  std::optional<int> audioStream;
  std::optional<int> subtitleStream;
};

struct ProcessingTaskOutput {
  ResourceRef ref;
  QString name;
  QString artifactPath;
  std::optional<qint64> startMs;
  std::optional<qint64> endMs;
};

// The media processing service and season detector as the assistant's processing tools see
// them. The services are built by other work; until they exist the module leaves the pack out.
// Failures are MediaToolError.
class MediaProcessingToolPort {
 public:
  virtual ~MediaProcessingToolPort() = default;
  virtual bool available() = 0;
  virtual QCoro::Task<ProcessingCapabilities> capabilities() = 0;
  virtual QCoro::Task<ProbedMedia> probe(ResourceRef ref) = 0;
  // The planner's preset list for the capabilities and, when given, one probed media: maps of
  // {"preset_id", "operation", "summary", "available", "reason"?}.
  virtual QList<OrderedJson> presets(const ProcessingCapabilities& capabilities,
                                     const ProbedMedia* probe) = 0;
  // The task map; the unfinished identical task when one exists.
  virtual QCoro::Task<OrderedJson> submit(QString operation, QString presetId, int presetRevision,
                                          ResourceRef ref, ProcessingRequest request,
                                          QString name) = 0;
  virtual std::optional<OrderedJson> task(const QString& id) = 0;
  virtual QList<OrderedJson> tasks() = 0;  // newest first
  virtual QCoro::Task<OrderedJson> cancel(QString id) = 0;
  virtual QCoro::Task<OrderedJson> retry(QString id) = 0;
  virtual std::optional<ProcessingTaskOutput> taskOutput(const QString& id) = 0;
  // Keeps a task's output from eviction until the returned function is called.
  virtual std::function<void()> holdOutput(const QString& taskId) {
    Q_UNUSED(taskId);
    return [] {};
  }
  virtual QCoro::Task<OrderedJson> subtitleText(QString artifact, int offset) = 0;
  // Task ids that change go to the listener until the returned function is called.
  virtual std::function<void()> subscribe(std::function<void(const QString&)> listener) = 0;

  virtual QCoro::Task<OrderedJson> skipStart(QList<std::pair<ResourceRef, QString>> items) = 0;
  virtual std::optional<OrderedJson> skipTask(const QString& id) = 0;
  virtual QCoro::Task<std::optional<OrderedJson>> skipCancel(QString id) = 0;
  // The store reads its file off the main thread.
  virtual QCoro::Task<QList<OrderedJson>> skipSegments(ResourceRef ref) = 0;
  virtual QCoro::Task<void> skipCorrect(ResourceRef ref, QString kind, qint64 startMs,
                                        qint64 endMs) = 0;
};

struct MediaProcessingToolsInputs {
  AssistantPluginAccess* plugins = nullptr;
  std::function<bool()> accepting;
  std::function<std::optional<SourceEntry>(const QString&)> entryFor;
  std::function<OrderedJson(const SourceEntry&)> issue;
  LibraryService* library = nullptr;
  ToolRegistry* registry = nullptr;
  MediaProcessingToolPort* service = nullptr;
  SourceManager* sources = nullptr;
  ExternalFileTransferPort* transfers = nullptr;
  std::chrono::milliseconds second = std::chrono::seconds(1);  // tests shorten the waits
};

// The assistant's on-device processing tools: probing, preset tasks, subtitle text, the shared
// task tools, saving a clip to its share and intro/outro detection.
class MediaProcessingTools {
 public:
  static constexpr int kMaxTrackReferences = 2000;
  static constexpr const char* kTaskNote =
      "Task runs in the background; its card shows progress. Do not claim completion until "
      "task_get reports succeeded.";

  explicit MediaProcessingTools(MediaProcessingToolsInputs inputs);
  ~MediaProcessingTools();

  // (reference, display name); "staleReference", "unavailable" or "permissionDenied".
  std::pair<ResourceRef, QString> resource(const QString& reference);
  // No text: no index; "staleReference" for a track of another resource.
  std::optional<int> trackIndex(const std::optional<QString>& reference, const ResourceRef& ref);
  QString issueTrack(const ResourceRef& ref, int stream);

  static QString clipName(const QString& name, std::optional<qint64> startMs,
                          std::optional<qint64> endMs, const QString& extension);

  // Where media_save_to_source would write: the succeeded output, the target source and the new
  // file's name. ToolFailure for every refusal the write would meet, so none waits for the user.
  struct ClipSaveTarget {
    ProcessingTaskOutput output;
    SourceConfig config;
    QString name;
  };
  ClipSaveTarget saveTarget(const OrderedJson& arguments) const;

 private:
  using Body = std::function<QCoro::Task<OrderedJson>(OrderedJson, ToolExecution)>;
  struct AddOptions {
    bool always = false;
    bool confirmation = false;
    bool readOnly = true;
    std::optional<OrderedJson> schema;
    std::optional<std::chrono::milliseconds> timeout;
    std::function<std::optional<QString>(const OrderedJson&)> precheck;
  };
  void add(const QString& name, const QString& description,
           std::vector<std::pair<QString, ToolField>> fields, Body body, AddOptions options);
  bool active(const ToolExecution& execution) const;
  void gate(const ToolExecution& execution) const;
  bool ai(const QString& pluginId, const QString& capability, const QString& instanceId) const;
  QCoro::Task<OrderedJson> wait(QString taskId, std::optional<double> seconds,
                                ToolExecution execution);

  QCoro::Task<OrderedJson> submitTask(QString operation, OrderedJson arguments,
                                      ToolExecution execution, bool waits);
  QCoro::Task<OrderedJson> probeTool(OrderedJson arguments, ToolExecution execution);
  QCoro::Task<OrderedJson> capabilitiesTool(OrderedJson arguments, ToolExecution execution);
  QCoro::Task<OrderedJson> taskGet(OrderedJson arguments, ToolExecution execution);
  QCoro::Task<OrderedJson> taskList(OrderedJson arguments, ToolExecution execution);
  QCoro::Task<OrderedJson> taskCancel(OrderedJson arguments, ToolExecution execution);
  QCoro::Task<OrderedJson> taskRetry(OrderedJson arguments, ToolExecution execution);
  QCoro::Task<OrderedJson> saveToSource(OrderedJson arguments, ToolExecution execution);
  QCoro::Task<OrderedJson> readSubtitle(OrderedJson arguments, ToolExecution execution);
  QCoro::Task<OrderedJson> detectSkips(OrderedJson arguments, ToolExecution execution);
  QCoro::Task<OrderedJson> skipTaskGet(OrderedJson arguments, ToolExecution execution);
  QCoro::Task<OrderedJson> skipTaskCancel(OrderedJson arguments, ToolExecution execution);
  QCoro::Task<OrderedJson> skipSegments(OrderedJson arguments, ToolExecution execution);
  QCoro::Task<OrderedJson> skipCorrect(OrderedJson arguments, ToolExecution execution);
  OrderedJson presetsJson(const ProcessingCapabilities& capabilities, const ProbedMedia* probe);

  MediaProcessingToolsInputs inputs_;
  std::deque<QString> trackOrder_;
  QHash<QString, std::pair<QString, int>> tracks_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace cdl::assistant
