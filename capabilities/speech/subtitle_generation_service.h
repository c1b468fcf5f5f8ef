#pragma once

#include <QCoroTask>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capabilities/speech/asr_backend.h"
#include "capabilities/speech/asr_backend_config.h"
#include "capabilities/speech/subtitle_cues.h"
#include "capabilities/speech/transcript.h"
#include "capabilities/subtitles/library_recognized_subtitles.h"
#include "core/capabilities/contract_types.h"
#include "core/util/json.h"
#include "data/storage/sqlite_database.h"

namespace cdl {

class AsrBackendRegistry;
class CapabilitySwitches;
class LibraryWriter;
class MediaProcessingService;
struct LibraryStatement;
struct SubtitleRunContext;

enum class SubtitleCaller { ai, debug };
enum class SubtitleRunStatus { running, cancelling, succeeded, failed, cancelled };

QString subtitleCallerName(SubtitleCaller caller);
QString subtitleRunStatusName(SubtitleRunStatus status);
// The bare member name ("extracting"), as stored in rows and stage maps.
QString asrStageName(AsrStage stage);

// The error of the subtitle service: a snake_case code, no message (screens translate codes).
class SubtitleException : public std::exception {
 public:
  explicit SubtitleException(QString code, bool retryable = false);
  const QString& code() const { return code_; }
  bool retryable() const { return retryable_; }
  // "SubtitleException(" + code + ")".
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  QString code_;
  bool retryable_;
  std::string text_;
};

struct SubtitleRequest {
  ResourceRef resource;
  QString resourceName;  // display name or path; the base of saved file names
  SubtitleCaller caller = SubtitleCaller::debug;
  std::optional<QString> audioTrackRef;  // none: the default track
  int64_t startMs = 0;
  std::optional<int64_t> endMs;  // required unless wholeMedia
  bool wholeMedia = false;
  std::optional<QString> backendId;  // none: the registry's default
  std::optional<QString> language;   // none: the backend's configured language
  bool transcribe = true;            // false: extract the speech audio only
  bool writeSubtitle = false;        // assistant runs: also publish an SRT artifact
};

struct AudioTrackChoice {
  QString trackRef;  // "track:<index>:<8 hex>"
  int trackIndex = 0;
  QString codec;
  std::optional<QString> language;
  std::optional<QString> title;
  int channels = 0;
  bool primary = false;
  bool decodable = false;
};

struct ResourceAudioInfo {
  std::optional<int64_t> durationMs;
  std::vector<AudioTrackChoice> tracks;
  QString fingerprint;
  // The first primary track, else the first track.
  std::optional<AudioTrackChoice> defaultTrack() const;
};

// The extracted speech audio: always 16 kHz mono.
struct AudioResult {
  QString artifactRef;
  int trackIndex = 0;
  int sampleRate = 16000;
  int channels = 1;
  int64_t durationMs = 0;
  int64_t bytes = 0;
  bool reused = false;  // an earlier task's audio was taken
};

// One snapshot of a run; a new one is made for every change.
struct SubtitleRunState {
  QString taskId;
  SubtitleRunStatus status = SubtitleRunStatus::running;
  AsrStage stage = AsrStage::preparing;
  std::optional<int64_t> processed;
  std::optional<int64_t> total;
  std::optional<QString> error;
  QMap<QString, int64_t> stageMs;
  std::optional<AudioResult> audio;
  std::optional<Transcript> transcript;
  std::optional<std::vector<SubtitleCue>> cues;
  std::optional<QString> backend;
  std::optional<QString> modelId;
  std::optional<QString> engineVersion;
  std::optional<QString> remoteJobId;
  std::optional<int64_t> completedAudioMs;
  std::optional<int64_t> totalAudioMs;

  bool active() const {
    return status == SubtitleRunStatus::running || status == SubtitleRunStatus::cancelling;
  }
};

// One running generation: its states as a signal (only those emitted after connecting), its end
// once, its cancellation token and its latest state. Main-thread use.
class SubtitleRun : public QObject {
  Q_OBJECT
 public:
  explicit SubtitleRun(QString taskId, QObject* parent = nullptr);

  const QString& taskId() const { return taskId_; }
  const SubtitleRunState& state() const { return state_; }
  const std::shared_ptr<AsrCancelToken>& token() const { return token_; }
  bool finished() const { return finished_; }
  // The final state; at once when the run has finished.
  QCoro::Task<SubtitleRunState> done();
  // Marks the run cancelling and cancels its token; nothing once it ended or was cancelled.
  void cancel();

  // Publishes a state: a final one ends the run (once).
  void publish(SubtitleRunState state);

 Q_SIGNALS:
  void stateChanged(const cdl::SubtitleRunState& state);
  void ended(const cdl::SubtitleRunState& state);

 private:
  QString taskId_;
  SubtitleRunState state_;
  std::shared_ptr<AsrCancelToken> token_ = std::make_shared<AsrCancelToken>();
  bool finished_ = false;
};

// Turns the speech of a media resource into a transcript and subtitles: one row of the library
// table transcription_tasks per request, speech audio extracted by the media processing service
// (preset "audio.speech.wav"), recognised by a backend of the registry, merged and kept as a
// work file under the storage root; ranges over 304000 ms go chunk by chunk through a cache of
// chunk transcripts. Saving writes subtitle files under "saved" and binds them to the resource
// (subtitle_bindings), where the player finds them. Everything runs on the main thread; writes go
// through the library writer and every change event follows its write.
class SubtitleGenerationService : public QObject {
  Q_OBJECT
 public:
  using RootProvider = std::function<QCoro::Task<std::optional<QString>>()>;
  using BackendFactory =
      std::function<std::unique_ptr<SpeechRecognitionModelCapability>(const QString& id)>;
  using Wait = std::function<QCoro::Task<void>(std::chrono::milliseconds)>;
  static constexpr int64_t kLongestPieceMs = 304000;
  static constexpr int64_t kChunkMs = 300000;
  static constexpr int64_t kChunkOverlapMs = 2000;

  // Registers its change signal as the process's (setProcessSubtitleChanges) until disposed.
  SubtitleGenerationService(AsrBackendRegistry* registry, sql::Database library,
                            MediaProcessingService* media, RootProvider root,
                            CapabilitySwitches* switches, LibraryWriter* writer,
                            QObject* parent = nullptr);
  ~SubtitleGenerationService() override;

  // "subtitles" in the application support directory, or none (not created here).
  static QCoro::Task<std::optional<QString>> defaultRoot();

  AsrBackendRegistry* registry() const { return registry_; }
  MediaProcessingService* mediaProcessing() const;
  // Fires with a task id after every completed update of a task row and after a save.
  SubtitleChanges& changes() { return changes_; }
  // The registered (active) runs by task id.
  const QHash<QString, std::shared_ptr<SubtitleRun>>& runs() const { return runs_; }

  // Validates (SubtitleException "invalid_range", "backend_not_configured",
  // "backend_disabled") and gives the active run of an identical request, else a new run whose
  // pipeline starts in the background once start-up recovery is done.
  std::shared_ptr<SubtitleRun> start(const SubtitleRequest& request);
  // Cancels the task's active run, if any; its task JSON. SubtitleException "not_found".
  OrderedJson cancel(const QString& taskId);
  // The task JSON, or none without a row.
  std::optional<OrderedJson> task(const QString& taskId);
  // Probes the resource: duration, fingerprint and audio tracks. SubtitleException.
  QCoro::Task<ResourceAudioInfo> inspect(ResourceRef resource);
  // The task's work transcript; none without a row, a path or a file. A bad file throws.
  std::optional<Transcript> transcript(const QString& taskId);
  // Deletes the task's work transcript and, once no other row refers to it, its speech audio.
  QCoro::Task<void> discard(QString taskId);
  // Writes the subtitle and the transcript under "saved" and binds them to the resource:
  // {"binding_id", "subtitle_artifact_ref", "transcript_artifact_ref", "partial", "format"}.
  QCoro::Task<OrderedJson> save(QString taskId, SubtitleFormat format);
  // The task's subtitle text in the format, without saving. "transcript_unavailable".
  QString subtitleText(const QString& taskId, SubtitleFormat format);
  // Start-up recovery: interrupts running rows, discards debug leftovers, tidies "saved" and
  // "chunks" and restarts pending remote clean-ups. Starts and saves wait for it.
  QCoro::Task<void> recover();
  bool recovering() const { return recovering_ > 0; }
  // Cancels every active run and closes the change signal.
  void dispose();

  // "Cinderlux <backend>/<model> full" or "... partial <start>-<end> ms".
  static QString note(const Transcript& transcript);
  // The request key that joins identical requests.
  QString requestKey(const SubtitleRequest& request) const;

  // Test seams: how backend objects are made (the registry's by default) and how clean-up
  // waits are timed (a timer by default).
  void setBackendFactory(BackendFactory factory) { backendFactory_ = std::move(factory); }
  void setWait(Wait wait) { wait_ = std::move(wait); }

 Q_SIGNALS:
  void recoveryFinished();

 private:
  using Context = std::shared_ptr<SubtitleRunContext>;
  QCoro::Task<void> waitRecovered();
  QCoro::Task<void> pipeline(Context context);
  QCoro::Task<void> runPipeline(Context context);
  // Stage bookkeeping: a new stage books the time of the old one; both values left out clear
  // the progress.
  void enter(const Context& context, AsrStage stage, std::optional<int64_t> processed = {},
             std::optional<int64_t> total = {});
  void publish(const Context& context, const std::function<void(SubtitleRunState&)>& change);
  void finish(const Context& context, SubtitleRunStatus status);
  QCoro::Task<AudioResult> extractSpeech(Context context, AudioTrackChoice track, int64_t start,
                                         int64_t end);
  QCoro::Task<AudioResult> describeAudio(QString artifactId, int trackIndex, bool reused);
  QCoro::Task<Transcript> chunked(Context context, ResourceAudioInfo info, AudioTrackChoice track,
                                  int64_t start, int64_t end);
  QCoro::Task<void> cleanupRemote(QString taskId, QString backendId, QString jobId);
  QCoro::Task<QString> directory(QString name);
  // One UPDATE of the task row (and "updated"), then the change event.
  QCoro::Task<void> update(QString taskId, std::vector<std::pair<std::string, Json>> columns);
  // The same, not awaited, its failure ignored.
  void queueUpdate(const QString& taskId, std::vector<std::pair<std::string, Json>> columns);
  QCoro::Task<void> write(std::vector<LibraryStatement> statements);
  void announce(const QString& taskId);
  std::unique_ptr<SpeechRecognitionModelCapability> makeBackend(const QString& id);
  QCoro::Task<void> wait(std::chrono::milliseconds delay);
  QCoro::Task<void> publishForAssistant(QString taskId, SubtitleRequest request,
                                        Transcript transcript);

  AsrBackendRegistry* registry_;
  sql::Database library_;
  QPointer<MediaProcessingService> media_;
  RootProvider root_;
  CapabilitySwitches* switches_;
  LibraryWriter* writer_;
  SubtitleChanges changes_;
  QHash<QString, std::shared_ptr<SubtitleRun>> runs_;
  QHash<QString, QString> requestKeys_;
  BackendFactory backendFactory_;
  Wait wait_;
  int recovering_ = 0;
  bool closed_ = false;
};

}  // namespace cdl
