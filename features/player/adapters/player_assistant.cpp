/*
 * Lets a caller inspect and drive the player through variant maps. A control call checks that the
 * caller names the live session, dispatches on the command string, awaits the backend or
 * controller, checks the session again, checkpoints the history and returns a fresh snapshot.
 * Either object may be destroyed while a coroutine is suspended, so the coroutines hold them in
 * QPointers and test these again after waiting. Refusals are thrown as PlayerAssistantError with a
 * short code, and arguments of the wrong numeric type as std::invalid_argument.
 */
#include "features/player/adapters/player_assistant.h"

#include <QCoroTimer>
#include <algorithm>
#include <chrono>

#include "core/util/variant_kinds.h"
#include "features/player/controller/player_controller.h"

namespace cdl::player {

using playback::PlaybackStatus;

namespace {

// Requests are matched with ==, which works because each entry is a multiple of 0.25 and so exact
// in binary. A new entry such as 1.1 would match only the identically rounded double.
const double kAssistantSpeeds[] = {0.25, 0.5, 0.75, 1.0, 1.25, 1.5, 1.75, 2.0, 3.0, 4.0};

bool isAssistantNumber(const QVariant& value) {
  return isIntegerVariant(value) || isRealVariant(value);
}

// Checks the type before converting, because toLongLong alone turns non-numeric text into 0, which
// would pass as a real position or volume.
qint64 assistantInteger(const QVariantMap& arguments, const char* name) {
  const QVariant value = arguments.value(QLatin1String(name));
  if (!isIntegerVariant(value))
    throw std::invalid_argument(std::string("\"") + name + "\" must be an integer");
  return value.toLongLong();
}

QCoro::Task<void> assistantPause() {
  QCoro::Task<void> sleeping = QCoro::sleepFor(std::chrono::milliseconds(100));
  co_await std::move(sleeping);
}

// A recognized subtitle is reported with its binding_id, the same key setSubtitle accepts, so a
// caller can hand the value back to choose it again.
QVariant assistantSubtitle(const SubtitleState& state) {
  auto kind = [](const char* name) { return QVariantMap{{"kind", QString::fromLatin1(name)}}; };
  if (std::holds_alternative<SubtitleDefault>(state.selection)) return kind("default");
  if (std::holds_alternative<SubtitleOff>(state.selection)) return kind("off");
  const SubtitleOption* option = state.selected();
  if (!option) return kind("default");  // chosen, but no longer listed
  if (option->isEmbedded()) return QVariantMap{{"kind", "embedded"}, {"name", option->name}};
  if (option->isExternal()) return QVariantMap{{"kind", "external"}, {"name", option->name}};
  if (const auto* recognized = std::get_if<RecognizedSubtitleSource>(&option->source))
    return QVariantMap{{"kind", "recognized"}, {"binding_id", recognized->subtitle.bindingId}};
  return QVariant();
}

}  // namespace

// An empty pause is replaced by the 100 ms sleep; stop has no such default.
PlayerAssistant::PlayerAssistant(PlayerController& controller, playback::PlayerBackend& backend,
                                 Stop stop, Pause pause)
    : controller_(&controller),
      backend_(&backend),
      stop_(std::move(stop)),
      pause_(pause ? std::move(pause) : Pause(assistantPause)) {}

// Gives no session while the controller is busy or closing, so control refuses commands during
// those phases too.
std::optional<QString> PlayerAssistant::liveSession() const {
  if (!controller_ || controller_->isDisposed()) return std::nullopt;
  const auto& state = controller_->state();
  if (state.busy || state.closing) return std::nullopt;
  return controller_->history().session().sessionId;
}

QVariantMap PlayerAssistant::snapshot() const {
  QVariantMap map;
  const std::optional<QString> session = liveSession();
  map.insert("session_id", session ? QVariant(*session) : QVariant());
  // Read separately from the live session: while the controller is busy, session_id is null but
  // resource_id can still be reported.
  std::optional<QString> resource;
  if (controller_ && !controller_->isDisposed())
    resource = controller_->history().session().resourceId;
  map.insert("resource_id", resource ? QVariant(*resource) : QVariant());
  const auto current = backend_ ? backend_->snapshot() : nullptr;
  // Without a backend or a current snapshot, the playback fields come from the initial snapshot,
  // so the map always has the same keys.
  const auto shown = current ? current : playback::initialSnapshot();
  map.insert("status", playback::playbackStatusName(shown->status));
  // Microseconds to whole milliseconds, dropping the remainder: 1234567 becomes 1234.
  map.insert("position_ms", qlonglong(shown->position.count() / 1000));
  map.insert("duration_ms", qlonglong(shown->duration.count() / 1000));
  map.insert("can_seek", shown->canSeek);
  map.insert("speed", shown->speed);
  map.insert("volume", shown->volume);
  map.insert("subtitle", controller_ && !controller_->isDisposed()
                             ? assistantSubtitle(controller_->subtitles().state())
                             : QVariant());
  return map;
}

QCoro::Task<QVariantMap> PlayerAssistant::control(QString command, QVariantMap arguments) {
  QPointer<PlayerAssistant> self(this);
  const QString name = command;
  const QVariantMap args = arguments;
  const std::optional<QString> session = liveSession();
  const QVariant asked = args.value(QStringLiteral("session_id"));
  // A missing or non-string session_id is refused just like a wrong one.
  if (!session || asked.typeId() != QMetaType::QString || asked.toString() != *session)
    throw PlayerAssistantError(QStringLiteral("staleSession"));
  const QString remembered = *session;
  QPointer<PlayerController> controller = controller_;
  QPointer<playback::PlayerBackend> backend = backend_;

  if (name == QStringLiteral("pause")) {
    QCoro::Task<void> pausing = backend->pause();
    co_await std::move(pausing);
  } else if (name == QStringLiteral("resume")) {
    QCoro::Task<void> playing = backend->play();
    co_await std::move(playing);
  } else if (name == QStringLiteral("stop")) {
    QCoro::Task<bool> stopping = stop_();
    const bool stopped = co_await std::move(stopping);
    if (!stopped) throw PlayerAssistantError(QStringLiteral("stopFailed"));
  } else if (name == QStringLiteral("seek")) {
    const qint64 position = assistantInteger(args, "position_ms");
    const auto current = backend->snapshot();
    // Whole milliseconds, and the end itself is allowed: with a duration of 90000500 microseconds,
    // 90000 is accepted and 90001 refused. Without a snapshot the seek is refused whatever this
    // value is.
    const qint64 duration = current ? current->duration.count() / 1000 : 0;
    // A negative position would reach the engine as a seek before the start.
    if (!current || !current->canSeek || position < 0 || position > duration)
      throw PlayerAssistantError(QStringLiteral("invalidPosition"));
    const playback::Micros target = std::chrono::milliseconds(position);
    QCoro::Task<void> seeking = controller->tools().seekAbsolute(target);
    co_await std::move(seeking);
  } else if (name == QStringLiteral("set_speed")) {
    const QVariant value = args.value(QStringLiteral("speed"));
    if (!isAssistantNumber(value)) throw std::invalid_argument("\"speed\" must be a number");
    const double speed = value.toDouble();
    if (std::find(std::begin(kAssistantSpeeds), std::end(kAssistantSpeeds), speed) ==
        std::end(kAssistantSpeeds))
      throw PlayerAssistantError(QStringLiteral("unsupportedSpeed"));
    QCoro::Task<void> setting = backend->setSpeed(speed);
    co_await std::move(setting);
    // The controller may have gone while the backend changed speed, so it is tested before being
    // told.
    if (!controller) throw PlayerAssistantError(QStringLiteral("staleSession"));
    controller->tools().speedChanged(speed);
  } else if (name == QStringLiteral("set_volume")) {
    // Held to the engine's range before it becomes an int: 2^32 + 40 is no quiet 40.
    const int volume = int(std::clamp<qint64>(assistantInteger(args, "volume"), 0, 100));
    QCoro::Task<void> setting = backend->setVolume(volume);
    co_await std::move(setting);
  } else if (name == QStringLiteral("set_subtitle")) {
    QCoro::Task<void> choosing = setSubtitle(args);
    co_await std::move(choosing);
  } else {
    throw PlayerAssistantError(QStringLiteral("unsupportedCommand"));
  }
  if (!self || !controller || !backend) throw PlayerAssistantError(QStringLiteral("staleSession"));
  // Stop is exempt because it may end the session. For other commands this error can come after
  // the command has already taken effect, for example if the controller became busy meanwhile.
  if (name != QStringLiteral("stop") && self->liveSession() != remembered)
    throw PlayerAssistantError(QStringLiteral("staleSession"));
  controller->history().checkpoint(true);
  const QVariantMap after = self->snapshot();
  co_return after;
}

// Waits for playback to become active, then turns subtitles off or picks a saved recognized one.
// It does not compare sessions itself; control does that before and after.
QCoro::Task<void> PlayerAssistant::setSubtitle(QVariantMap arguments) {
  QPointer<PlayerAssistant> self(this);
  const QVariantMap args = arguments;
  // Copied into the coroutine so that the loop does not read the member after a suspension.
  const Pause pause = pause_;
  QPointer<PlayerController> controller = controller_;
  QPointer<playback::PlayerBackend> backend = backend_;
  // With the default pause this waits about ten seconds at most (100 checks of 100 ms). Running
  // out of checks is not an error: the selection is then attempted anyway.
  for (int check = 0; check < 100; ++check) {
    if (!controller || controller->isDisposed() || !backend) break;
    const PlaybackStatus status = backend->snapshot()->status;
    if (status == PlaybackStatus::playing || status == PlaybackStatus::paused) break;
    if (status == PlaybackStatus::error || status == PlaybackStatus::ended)
      throw PlayerAssistantError(QStringLiteral("playbackNotActive"));
    QCoro::Task<void> waiting = pause();
    co_await std::move(waiting);
  }
  if (!controller || controller->isDisposed())
    throw PlayerAssistantError(QStringLiteral("staleSession"));
  bool shown = false;
  const QVariant off = args.value(QStringLiteral("off"));
  // Only a real boolean true turns subtitles off; false, or a string such as "true", falls through
  // to choosing one.
  if (off.typeId() == QMetaType::Bool && off.toBool()) {
    QCoro::Task<bool> turning = controller->subtitles().turnOff();
    shown = co_await std::move(turning);
  } else {
    QCoro::Task<QList<RecognizedSubtitle>> listing = controller->subtitles().savedSubtitles();
    const QList<RecognizedSubtitle> saved = co_await std::move(listing);
    if (!controller) throw PlayerAssistantError(QStringLiteral("staleSession"));
    if (saved.isEmpty()) throw PlayerAssistantError(QStringLiteral("noSavedSubtitle"));
    const QVariant binding = args.value(QStringLiteral("binding_id"));
    std::optional<RecognizedSubtitle> chosen;
    if (binding.typeId() == QMetaType::QString) {
      for (const auto& subtitle : saved) {
        // There is no early exit, so if two entries share a binding id the last one wins.
        if (subtitle.bindingId == binding.toString()) chosen = subtitle;
      }
      if (!chosen) throw PlayerAssistantError(QStringLiteral("subtitleNotFound"));
    } else {
      // Without a string binding_id, the first saved subtitle is taken; the list is known to be
      // non-empty here.
      chosen = saved.first();
    }
    QCoro::Task<bool> choosing = controller->subtitles().chooseRecognized(*chosen);
    shown = co_await std::move(choosing);
  }
  if (!shown) throw PlayerAssistantError(QStringLiteral("subtitleFailed"));
}

}  // namespace cdl::player
