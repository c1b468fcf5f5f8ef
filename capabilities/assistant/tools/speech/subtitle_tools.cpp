/*
 * Registers the assistant's speech recognition, subtitle and transcript tools and runs their calls
 * against the subtitle port. Each tool body goes through add(), which wraps it so that port errors
 * reach the registry as ToolFailure. A generation call resolves its resource, picks a backend,
 * settles upload consent, starts the task and then waits for it; the other tools work on the task
 * id it returned. Coroutines that need the object again after a suspension keep a copy of the
 * shared alive_ flag and check it first, since the destructor may have run in between.
 */
#include "capabilities/assistant/tools/speech/subtitle_tools.h"

#include "capabilities/assistant/tool_gateway.h"
#include "core/util/logging.h"

namespace cdl::assistant {

namespace {

constexpr const char* kLanguageHelp =
    "Omit language for automatic detection, or use ISO 639-1 (en, zh), never track codes such as "
    "eng.";
// Sent along with the staleReference failure so the model can correct its next call.
constexpr const char* kAudioTrackHint =
    "Call media_probe on this resource_ref and use one of its audio track_ref values, or omit "
    "audio_track_ref.";

// A missing argument and one that is not a string both give nullopt; an empty string is still a
// value.
std::optional<QString> subtitleText(const OrderedJson& arguments, const char* name) {
  const auto it = arguments.find(name);
  if (it == arguments.end() || !it->is_string()) return std::nullopt;
  return QString::fromStdString(it->get<std::string>());
}

// Accepts only JSON integers: 8000 gives 8000, while 8000.0 and "8000" count as missing.
std::optional<qint64> subtitleInteger(const OrderedJson& arguments, const char* name) {
  const auto it = arguments.find(name);
  if (it == arguments.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<qint64>();
}

// Runs a tool body and turns SubtitleToolError into a ToolFailure with the same code. A
// ToolFailure thrown by the body passes through untouched. The parameters are taken by value so
// that the coroutine frame owns them while the body is suspended.
QCoro::Task<OrderedJson> subtitleGuarded(
    std::function<QCoro::Task<OrderedJson>(OrderedJson, ToolExecution)> body, OrderedJson arguments,
    ToolExecution execution) {
  // The bodies are coroutines, so their exceptions surface at the co_await inside the try, not at
  // this call.
  QCoro::Task<OrderedJson> running = body(std::move(arguments), std::move(execution));
  std::optional<OrderedJson> result;
  std::optional<QString> code;
  try {
    result = co_await std::move(running);
  } catch (const SubtitleToolError& e) {
    code = e.code();
  }
  // Past this check the body has finished normally, so result holds a value and can be
  // dereferenced.
  if (code) throw ToolFailure(*code);
  OrderedJson answer = std::move(*result);
  co_return answer;
}

}  // namespace

SubtitleTools::SubtitleTools(ToolRegistry& registry, SubtitleToolPort& service,
                             MediaProcessingTools& processing, std::function<bool()> accepting,
                             AssistantPluginAccess* plugins, std::chrono::milliseconds second)
    : registry_(registry),
      service_(service),
      processing_(processing),
      accepting_(std::move(accepting)),
      plugins_(plugins),
      second_(second) {
  // Both generating tools share these fields. The bounds on start_ms and end_ms are 24 hours in
  // milliseconds, 24 * 60 * 60 * 1000 = 86400000. No field here can express that end_ms is needed
  // unless whole_media is true; generate() checks that itself.
  const std::vector<std::pair<QString, ToolField>> generation{
      {"resource_ref", ToolField::string(true, 1, 200)},
      {"language", ToolField::string(false, 1, 8)},
      {"audio_track_ref", ToolField::string(false, 1, 64)},
      {"start_ms", ToolField::integer(false, 0, 86400000)},
      {"end_ms", ToolField::integer(false, 0, 86400000)},
      {"whole_media", ToolField::boolean()},
      {"wait_seconds", ToolField::integer(false, 0, 120)}};
  const auto shortLimit = std::chrono::seconds(20);
  // Must stay above the 120 second maximum of wait_seconds, so that the longest permitted wait can
  // still return its task before the tool times out. The 15 seconds left over cover the work
  // around the wait.
  const auto longLimit = std::chrono::seconds(135);
  const ToolField taskId = ToolField::string(true, 1, 64);
  add("speech_recognition_status", "Whether speech recognition can run now, and its limits.", {},
      [this](OrderedJson a, ToolExecution e) { return status(std::move(a), std::move(e)); }, true,
      shortLimit);
  // Audio goes to a user-added service only once the user has said yes to it.
  auto asksConsent = [this](const OrderedJson& arguments) -> std::optional<QString> {
    try {
      // Only the existence of a question matters here. generate() checks consent again for the
      // backend it has picked, so returning nullopt does not authorize an upload.
      if (!uploadQuestion(arguments)) return std::nullopt;
    } catch (const std::exception& e) {
      // No question: without a yes the call uploads nothing.
      CDL_WARN("assistant") << "The upload could not be described:" << e.what();
      return std::nullopt;
    }
    // The same code that generate() throws when consent is needed and the call was not confirmed.
    return QStringLiteral("upload_not_authorized");
  };
  // Differs from transcript_generate only in its text and in the true passed to generate(), which
  // asks for a subtitle file besides the transcript.
  add(
      "subtitle_generate",
      QStringLiteral("Generate subtitles (original language, no translation) for an explicit range "
                     "of a resource (start_ms/end_ms, or whole_media=true). ") +
          kLanguageHelp +
          " Returns task_id; on success the task lists subtitle_artifact_ref and "
          "transcript_artifact_ref.",
      generation,
      [this](OrderedJson a, ToolExecution e) { return generate(std::move(a), std::move(e), true); },
      false, longLimit, asksConsent);
  add(
      "transcript_generate",
      QStringLiteral("Generate a timestamped transcript for an explicit range of a resource. ") +
          kLanguageHelp + " Returns task_id; on success the task lists transcript_artifact_ref.",
      generation,
      [this](OrderedJson a, ToolExecution e) {
        return generate(std::move(a), std::move(e), false);
      },
      false, longLimit, asksConsent);
  // Read-only, yet it needs the long limit because wait_seconds can hold the call for up to 120
  // seconds.
  add("subtitle_task_get",
      "Get a subtitle/transcript task: status, stage, error, artifact refs. wait_seconds (max 120) "
      "waits for it to finish; the task keeps running if the wait ends first.",
      {{"task_id", taskId}, {"wait_seconds", ToolField::integer(false, 0, 120)}},
      [this](OrderedJson a, ToolExecution e) { return taskGet(std::move(a), std::move(e)); }, true,
      longLimit);
  add("subtitle_task_cancel", "Request cancellation of a subtitle/transcript task.",
      {{"task_id", taskId}},
      [this](OrderedJson a, ToolExecution e) { return taskCancel(std::move(a), std::move(e)); },
      false, shortLimit);
  add("subtitle_save",
      "Save a finished task's subtitle and bind it to its resource version as a new subtitle "
      "(never overwrites). Only when the user asked to keep it.",
      {{"task_id", taskId}, {"format", ToolField::string(false, 1, 200, QStringList{"srt", "vtt"})}},
      [this](OrderedJson a, ToolExecution e) { return save(std::move(a), std::move(e)); }, false,
      shortLimit);
}

// Suspended coroutines hold their own copy of this shared flag, so they can still read it after
// the object is gone. They then throw "cancelled" instead of touching members.
SubtitleTools::~SubtitleTools() { *alive_ = false; }

void SubtitleTools::add(const QString& name, const QString& description,
                        std::vector<std::pair<QString, ToolField>> fields, Body body, bool readOnly,
                        std::chrono::milliseconds timeout, ToolAsks asks) {
  ToolOptions options;
  options.readOnly = readOnly;
  options.timeout = timeout;
  options.asks = std::move(asks);
  // The availability check captures the port itself, so it does not depend on this object.
  SubtitleToolPort* service = &service_;
  // Asked again whenever the registry evaluates it, so the tools follow the current state of media
  // processing and not the state at registration.
  options.available = [service] { return service->processingAvailable(); };
  // The handler keeps its own copy of the body, because the registry calls it long after add() has
  // returned.
  ToolHandler handler = [body](OrderedJson arguments, ToolExecution execution) {
    return subtitleGuarded(body, std::move(arguments), std::move(execution));
  };
  registry_.add(RegisteredTool(name, description, std::move(fields), std::move(handler), options));
}

// Builds the question to put to the user before audio leaves for a service, or nullopt when none
// is needed. It looks at the default backend because that is the only one pickBackend() will
// choose.
std::optional<UploadQuestion> SubtitleTools::uploadQuestion(const OrderedJson& arguments) {
  const QString id = service_.defaultBackendId();
  // A backend closed to the assistant needs no question: pickBackend() applies the same test and
  // the call ends with backend_not_configured. Without plugin access no such limit applies.
  if (plugins_ && !plugins_->aiAllows("asr.whisper", "speech.transcribe", id)) return std::nullopt;
  const std::optional<SubtitleToolPort::UploadTarget> target = service_.uploadConsentNeeded(id);
  if (!target) return std::nullopt;
  UploadQuestion question;
  question.service = MediaTools::safeText(target->name);
  question.host = target->host;
  question.plainHttp = target->plainHttp;
  try {
    question.media = MediaTools::safeText(
        processing_.resource(subtitleText(arguments, "resource_ref").value_or(QString())).second);
  } catch (const ToolFailure&) {
    return std::nullopt;  // the call fails on its reference before anything is uploaded
  }
  const std::optional<qint64> end = subtitleInteger(arguments, "end_ms");
  // The range is set only for a bounded request: end_ms 8000 without start_ms gives (0, 8000).
  // With whole_media, or without an end, it stays unset.
  if (!arguments.value("whole_media", false) && end)
    question.rangeMs =
        std::pair<qint64, qint64>(subtitleInteger(arguments, "start_ms").value_or(0), *end);
  return question;
}

// Both the call and the host must still allow work. An unset accepting_ function counts as a
// refusal.
bool SubtitleTools::active(const ToolExecution& execution) const {
  return execution.active() && accepting_ && accepting_();
}

// Chooses the default backend if the plugin rules allow it and it reports itself available.
// Another configured backend is never used in its place. The result holds either a backend or a
// reason, not both.
QCoro::Task<SubtitleTools::Choice> SubtitleTools::pickBackend() {
  std::shared_ptr<bool> alive = alive_;
  const QString defaultId = service_.defaultBackendId();
  QList<SpeechBackendInfo> kept;
  for (const SpeechBackendInfo& backend : service_.backends())
    if (backend.id == defaultId &&
        (!plugins_ || plugins_->aiAllows("asr.whisper", "speech.transcribe", backend.id)))
      kept.append(backend);
  Choice choice;
  if (kept.isEmpty()) {
    choice.reason = QStringLiteral("backend_not_configured");
    co_return choice;
  }
  std::optional<QString> firstReason;
  for (const SpeechBackendInfo& backend : kept) {
    QCoro::Task<SpeechBackendState> asking = service_.backendStatus(backend.id);
    const SpeechBackendState state = co_await std::move(asking);
    // The next pass of the loop reads service_ again, so the flag has to be checked straight after
    // the suspension.
    if (!*alive) throw ToolFailure(QStringLiteral("cancelled"));
    if (state.available) {
      choice.backend = backend;
      co_return choice;
    }
    // Empty reasons are skipped: a state of {false, ""} ends as speech_recognition_unavailable,
    // while {false, "backend_unavailable"} keeps its own code.
    if (!firstReason && !state.reason.isEmpty()) firstReason = state.reason;
  }
  choice.reason = firstReason.value_or(QStringLiteral("speech_recognition_unavailable"));
  co_return choice;
}

QCoro::Task<OrderedJson> SubtitleTools::status(OrderedJson, ToolExecution) {
  QCoro::Task<Choice> picking = pickBackend();
  const Choice choice = co_await std::move(picking);
  OrderedJson result = OrderedJson::object();
  result["available"] = choice.backend.has_value();
  if (choice.reason) result["reason"] = choice.reason->toStdString();
  // An empty string here means the backend has no fixed language, since the port reports "auto"
  // that way.
  if (choice.backend) result["default_language"] = choice.backend->language.toStdString();
  result["limits"] = {
      {"translation", false},
      {"timestamp_level", "segment"},
      {"language_format", "ISO 639-1 (e.g. en, zh) or auto; not media track codes such as eng or zho"}};
  co_return result;
}

// Waits through TaskWait for a task to finish or for the time to run out, and returns the task as
// last read. Members are used only before the co_await, so no alive_ check is needed after it.
QCoro::Task<OrderedJson> SubtitleTools::wait(QString taskId, double seconds,
                                             ToolExecution execution) {
  // The callbacks capture the port pointer and not this, so they stay usable during the wait even
  // if this object is destroyed. The port must outlive the wait.
  SubtitleToolPort* service = &service_;
  TaskWait::Subscribe changes = [service](std::function<void(const QString&)> listener) {
    return service->subscribe(std::move(listener));
  };
  TaskWait::Read read = [service](const QString& id) -> OrderedJson {
    // An unknown task id reads as JSON null, which tells it apart from a task with few fields.
    if (std::optional<OrderedJson> task = service->task(id)) return *task;
    return nullptr;
  };
  QCoro::Task<OrderedJson> waiting = TaskWait::until(changes, read, seconds, taskId, execution, second_);
  OrderedJson task = co_await std::move(waiting);
  co_return task;
}

// The order matters: the cheap checks on the arguments come first, then the backend, then consent,
// and only then the start, so a refused call leaves no task behind.
QCoro::Task<OrderedJson> SubtitleTools::generate(OrderedJson arguments, ToolExecution execution,
                                                 bool subtitles) {
  if (!active(execution)) throw ToolFailure(QStringLiteral("cancelled"));
  std::shared_ptr<bool> alive = alive_;
  const std::pair<ResourceRef, QString> resolved =
      processing_.resource(subtitleText(arguments, "resource_ref").value_or(QString()));
  const bool whole = arguments.value("whole_media", false);
  const std::optional<qint64> end = subtitleInteger(arguments, "end_ms");
  // The range has to be explicit. end_ms 60000 alone means 0 to 60000, whereas start_ms alone is
  // refused unless whole_media is true.
  if (!whole && !end) throw ToolFailure(QStringLiteral("end_ms_required"));
  QCoro::Task<Choice> picking = pickBackend();
  const Choice choice = co_await std::move(picking);
  if (!*alive) throw ToolFailure(QStringLiteral("cancelled"));
  if (!choice.backend)
    throw ToolFailure(choice.reason.value_or(QStringLiteral("speech_recognition_unavailable")));

  // Asked again for the backend actually chosen, because the earlier question may have been
  // skipped or the settings changed since.
  if (service_.uploadConsentNeeded(choice.backend->id)) {
    // Only a yes to this call records the consent; without one nothing is uploaded.
    if (!execution.confirmed()) throw ToolFailure(QStringLiteral("upload_not_authorized"));
    // Must come before start(), since the backends apply the same consent rule when they upload.
    service_.grantUploadConsent(choice.backend->id);
  }

  SubtitleToolRequest request;
  request.ref = resolved.first;
  request.name = resolved.second;
  if (const std::optional<QString> trackRef = subtitleText(arguments, "audio_track_ref")) {
    // The argument is a media_probe reference, while the service has track references of its own.
    // The index links the two: if the argument stands for index 1, the request gets the trackRef
    // of the inspected track whose index is 1.
    const std::optional<int> index = processing_.trackIndex(trackRef, resolved.first);
    QCoro::Task<QList<SubtitleAudioTrack>> inspecting = service_.inspect(resolved.first);
    const QList<SubtitleAudioTrack> tracks = co_await std::move(inspecting);
    if (!*alive) throw ToolFailure(QStringLiteral("cancelled"));
    for (const SubtitleAudioTrack& track : tracks)
      if (index && track.index == *index) request.audioTrack = track.trackRef;
    // Reached when the reference gave no index or no inspected track has it. Failing here avoids
    // transcribing a different track from the one asked for.
    if (!request.audioTrack) {
      OrderedJson data = {{"argument", "audio_track_ref"}, {"hint", kAudioTrackHint}};
      throw ToolFailure(QStringLiteral("staleReference"), data);
    }
  }
  request.startMs = subtitleInteger(arguments, "start_ms").value_or(0);
  request.endMs = end;
  request.wholeMedia = whole;
  request.backendId = choice.backend->id;
  request.language = subtitleText(arguments, "language");
  request.writeSubtitle = subtitles;
  QCoro::Task<OrderedJson> starting = service_.start(request);
  const OrderedJson started = co_await std::move(starting);
  if (!*alive) throw ToolFailure(QStringLiteral("cancelled"));
  // Waits 90 seconds unless told otherwise; 0 asks for no waiting. The task goes on when this time
  // runs out.
  const double seconds = double(subtitleInteger(arguments, "wait_seconds").value_or(90));
  const QString taskId = QString::fromStdString(started.value("task_id", std::string()));
  QCoro::Task<OrderedJson> waiting = wait(taskId, seconds, execution);
  OrderedJson task = co_await std::move(waiting);
  // A call stopped while it waited takes its task with it: nothing runs on under "Cancelled".
  if (*alive && !execution.active() && !TaskWait::terminal(task)) {
    // Applies only when the call itself was stopped and the task has not finished. A wait that
    // merely ran out leaves the execution active, so the task is returned in its current state and
    // can be followed with subtitle_task_get.
    QCoro::Task<OrderedJson> cancelling = service_.cancel(taskId);
    task = co_await std::move(cancelling);
  }
  if (task.value("status", std::string()) == "succeeded")
    task["next"] = "Not attached to the video until subtitle_save.";
  co_return task;
}

QCoro::Task<OrderedJson> SubtitleTools::taskGet(OrderedJson arguments, ToolExecution execution) {
  const QString id = subtitleText(arguments, "task_id").value_or(QString());
  // The default is 0 here, unlike the 90 in generate(), so a plain query reports the present
  // state.
  const double seconds = double(subtitleInteger(arguments, "wait_seconds").value_or(0));
  QCoro::Task<OrderedJson> waiting = wait(id, seconds, execution);
  OrderedJson task = co_await std::move(waiting);
  co_return task;
}

// Has no active() check, so a task can be cancelled even while new work is not being accepted.
QCoro::Task<OrderedJson> SubtitleTools::taskCancel(OrderedJson arguments, ToolExecution) {
  QCoro::Task<OrderedJson> cancelling =
      service_.cancel(subtitleText(arguments, "task_id").value_or(QString()));
  OrderedJson task = co_await std::move(cancelling);
  co_return task;
}

QCoro::Task<OrderedJson> SubtitleTools::save(OrderedJson arguments, ToolExecution execution) {
  // Saving writes a new subtitle, so a call that was already stopped must not get as far as the
  // service.
  if (!active(execution)) throw ToolFailure(QStringLiteral("cancelled"));
  // A missing format compares unequal to "vtt" and so becomes "srt".
  const QString format = subtitleText(arguments, "format") == QStringLiteral("vtt")
                             ? QStringLiteral("vtt")
                             : QStringLiteral("srt");
  QCoro::Task<OrderedJson> saving =
      service_.save(subtitleText(arguments, "task_id").value_or(QString()), format);
  OrderedJson saved = co_await std::move(saving);
  co_return saved;
}

}  // namespace cdl::assistant
