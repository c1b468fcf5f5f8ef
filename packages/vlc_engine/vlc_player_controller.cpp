/*
 * Drives one native player over a method channel and mirrors its state in value_. Commands pass
 * through attachedArgs(), which adds the view id, and invoke(), which translates platform errors;
 * events come back on a channel of the view's own and end in setValue(), which emits valueChanged.
 * attachTexturePlayer() creates the native view and must have finished before playback commands
 * work, while the source, aspect and rotation can be set earlier and are sent during the attach.
 * Coroutines here can outlive the controller, so those that use members after a wait check a
 * QPointer or take care to use locals.
 */
#include "packages/vlc_engine/vlc_player_controller.h"

#include <QPointer>
#include <cmath>

#include "platform/engine/engine.h"

namespace cdl::vlc {

namespace {
const QString kDisposed = QStringLiteral("The controller has been disposed.");
const QString kDetached = QStringLiteral("The controller is not attached to a VlcPlayer.");

// Without a given messenger and without a current engine this throws, so the controller's
// constructor fails rather than leaving a null messenger_.
platform::BinaryMessenger* engineMessenger(platform::BinaryMessenger* given) {
  if (given) return given;
  auto* engine = platform::Engine::current();
  if (!engine) throw VlcStateError(QStringLiteral("No engine to reach the vlc_player plugin"));
  return engine->messenger();
}

// A missing value gives nullopt, which the attach reports as invalid data, while a value of
// another type, such as a string, throws bad_cast. Fractions are cut toward zero: 3.9 becomes 3.
std::optional<qint64> number(const QVariant& v) {
  switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
      return v.toLongLong();
    case QMetaType::Double:
    case QMetaType::Float:
      return qint64(std::trunc(v.toDouble()));
    default:
      if (!v.isValid() || v.isNull()) return std::nullopt;
      throw std::bad_cast();
  }
}
}  // namespace

// messenger_ is declared before channel_ and so is initialised first, which channel_ relies on.
// The messenger is held as a plain pointer and not owned.
VlcPlayerController::VlcPlayerController(QStringList options, platform::BinaryMessenger* messenger,
                                         QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      messenger_(engineMessenger(messenger)),
      channel_(QStringLiteral("vlc_player"), messenger_) {}

VlcPlayerController::~VlcPlayerController() { dispose(); }

void VlcPlayerController::throwIfDisposed() const {
  if (disposed_) throw VlcStateError(kDisposed);
}

// The disposed check comes first, so a disposed controller reports that state and not the detached
// one, although its view id is empty too. A "viewId" key already in own is overwritten.
QVariantMap VlcPlayerController::attachedArgs(QVariantMap own) const {
  throwIfDisposed();
  if (!viewId_) throw VlcStateError(kDetached);
  own.insert(QStringLiteral("viewId"), *viewId_);
  return own;
}

// Callers see plugin failures as VlcPlayerException with the code, message and details carried
// over. Other exceptions pass through unchanged.
QCoro::Task<QVariant> VlcPlayerController::invoke(QString method, QVariantMap args) {
  try {
    auto call = channel_.invokeMethod(method, args);
    co_return co_await std::move(call);
  } catch (const platform::PlatformException& e) {
    throw VlcPlayerException(VlcPlayerError{e.code(), e.message(), e.details()});
  }
}

// The view id is read when the call starts, before any wait. A disposed or detached error is
// stored in the task and appears when the caller awaits it, so a dropped task hides it.
QCoro::Task<void> VlcPlayerController::command(QString method, QVariantMap own) {
  QVariantMap args = attachedArgs(std::move(own));
  auto call = invoke(method, std::move(args));
  co_await std::move(call);
}

QCoro::Task<qint64> VlcPlayerController::attachTexturePlayer() {
  throwIfDisposed();
  // A repeated attach reuses the existing view and its texture.
  if (viewId_ && textureId_) co_return *textureId_;
  QPointer<VlcPlayerController> self(this);
  // The ids are cleared before the first wait, so a command issued meanwhile gets the detached
  // error instead of addressing a view that is going away.
  const std::optional<qint64> oldView = std::exchange(viewId_, std::nullopt);
  textureId_.reset();
  events_.reset();
  if (oldView) {
    auto dispose = channel_.invokeMethod(QStringLiteral("dispose"),
                                         QVariantMap{{QStringLiteral("viewId"), *oldView}});
    co_await std::move(dispose);
    // The pointer is tested before throwIfDisposed(), because that call reads a member and the
    // controller may have been destroyed during the wait.
    if (!self) throw VlcStateError(kDisposed);
  }
  throwIfDisposed();
  // Copied to a local because the controller may be gone when the create reply arrives, and the
  // cleanup below still needs a messenger. The messenger must therefore outlive the controller.
  platform::BinaryMessenger* messenger = messenger_;
  auto create =
      invoke(QStringLiteral("create"), QVariantMap{{QStringLiteral("options"), options_}});
  const QVariant reply = co_await std::move(create);
  const QVariantMap map = reply.toMap();
  const std::optional<qint64> viewId = number(map.value(QStringLiteral("viewId")));
  const std::optional<qint64> textureId = number(map.value(QStringLiteral("textureId")));
  // Nothing has been stored yet, so after this error the controller is still detached.
  if (!viewId || !textureId)
    throw VlcStateError(QStringLiteral("vlc_player texture creation returned invalid data."));
  if (!self || disposed_) {
    // Disposed while the view was being made: destroy it again.
    platform::MethodChannel channel(QStringLiteral("vlc_player"), messenger);
    auto dispose = channel.invokeMethod(QStringLiteral("dispose"),
                                        QVariantMap{{QStringLiteral("viewId"), *viewId}});
    co_await std::move(dispose);
    throw VlcStateError(kDisposed);
  }
  viewId_ = viewId;
  textureId_ = textureId;
  // Listening starts before the picture settings and source are sent, so that events they cause
  // have a receiver.
  subscribe(*viewId);
  if (videoAspect_ || videoRotation_ != 0) {
    auto picture = sendPicture();
    co_await std::move(picture);
    if (!self || disposed_) throw VlcStateError(kDisposed);
  }
  // A setMedia() call made while the view was being created just stored its source, and it is sent
  // here. If this fails, the ids are already stored, so the controller counts as attached until
  // detach() or dispose().
  if (source_) {
    auto send = sendSource(*source_, autoPlay_);
    co_await std::move(send);
  }
  co_return *textureId;
}

// The ratio is checked before it is stored, so a refused value leaves the previous one in place.
// None travels as 0.0, which cannot clash with a real ratio because zero is refused.
QCoro::Task<void> VlcPlayerController::setVideoAspect(std::optional<double> ratio) {
  throwIfDisposed();
  if (ratio && (!std::isfinite(*ratio) || *ratio <= 0))
    throw std::invalid_argument("aspect: Must be finite and greater than zero.");
  videoAspect_ = ratio;
  if (!viewId_) co_return;
  auto sending =
      command(QStringLiteral("setVideoAspect"), {{QStringLiteral("aspect"), ratio.value_or(0.0)}});
  co_await std::move(sending);
}

QCoro::Task<void> VlcPlayerController::setVideoRotation(int quarterTurns) {
  throwIfDisposed();
  // The remainder keeps the sign of the dividend in C++, so 4 is added before the second one: -1
  // becomes 3, and 5 becomes 1.
  videoRotation_ = ((quarterTurns % 4) + 4) % 4;
  // Being detached is no error here, unlike in command(); the stored value goes out on the next
  // attach.
  if (!viewId_) co_return;
  auto sending = command(QStringLiteral("setVideoRotation"),
                         {{QStringLiteral("quarterTurns"), videoRotation_}});
  co_await std::move(sending);
}

// The two calls run one after the other, each looking up the view id afresh, so a detach between
// them makes the second one throw.
QCoro::Task<void> VlcPlayerController::sendPicture() {
  auto aspect = command(QStringLiteral("setVideoAspect"),
                        {{QStringLiteral("aspect"), videoAspect_.value_or(0.0)}});
  co_await std::move(aspect);
  auto rotation = command(QStringLiteral("setVideoRotation"),
                          {{QStringLiteral("quarterTurns"), videoRotation_}});
  co_await std::move(rotation);
}

// The state is cleared before the wait, so a second detach finds no view id and sends nothing. It
// calls the channel directly, so a plugin failure arrives as the platform's exception and not as
// VlcPlayerException. value_, the source and the picture settings stay.
QCoro::Task<void> VlcPlayerController::detach() {
  const std::optional<qint64> oldView = std::exchange(viewId_, std::nullopt);
  textureId_.reset();
  events_.reset();
  if (oldView) {
    auto dispose = channel_.invokeMethod(QStringLiteral("dispose"),
                                         QVariantMap{{QStringLiteral("viewId"), *oldView}});
    co_await std::move(dispose);
  }
}

void VlcPlayerController::dispose() {
  if (disposed_) return;
  // Set before anything else, so that event handlers and new calls already see the final state.
  // The destructor calls dispose() as well, and the check above makes a repeat harmless.
  disposed_ = true;
  const std::optional<qint64> oldView = std::exchange(viewId_, std::nullopt);
  textureId_.reset();
  events_.reset();
  if (oldView) {
    // Nobody waits for this; the plugin destroys the view when the message arrives.
    messenger_->send(channel_.name(), platform::StandardMethodCodec::encodeMethodCall(
                                          {QStringLiteral("dispose"),
                                           QVariantMap{{QStringLiteral("viewId"), *oldView}}}));
  }
  // Cuts off the listeners of valueChanged, including those of a view that still shows this
  // controller.
  disconnect(this, &VlcPlayerController::valueChanged, nullptr, nullptr);
}

// Each view has its own channel name, for example vlc_player/events/7 for view 7, so events of an
// earlier view do not mix with these. Replacing or resetting events_ destroys the old channel
// object and with it both connections.
void VlcPlayerController::subscribe(qint64 viewId) {
  events_ = std::make_unique<platform::EventChannel>(
      QStringLiteral("vlc_player/events/") + QString::number(viewId), messenger_);
  connect(events_.get(), &platform::EventChannel::event, this, &VlcPlayerController::onEvent);
  connect(events_.get(), &platform::EventChannel::error, this, &VlcPlayerController::onEventError);
}

void VlcPlayerController::onEvent(const QVariant& event) {
  if (disposed_) return;
  // The current value is passed along as the base for decoding the event.
  setValue(VlcPlayerValue::fromEvent(event, value_));
}

// A stream error is not thrown to a caller; it becomes part of value_, and listeners learn of it
// through valueChanged.
void VlcPlayerController::onEventError(const QString& code, const QString& message,
                                       const QVariant& details) {
  if (disposed_) return;
  VlcPlayerValue::Changes changes;
  changes.error = VlcPlayerError{code, message, details};
  setValue(value_.copyWith(VlcPlaybackState::error, changes));
}

// The one place that writes value_. An equal value emits nothing, and the new one is stored before
// the signal so that slots reading value() see it.
void VlcPlayerController::setValue(VlcPlayerValue value) {
  if (value == value_) return;
  value_ = std::move(value);
  Q_EMIT valueChanged();
}

QCoro::Task<void> VlcPlayerController::sendSource(VlcMediaSource source, bool autoPlay) {
  QVariantMap headers;
  for (auto it = source.httpHeaders.begin(); it != source.httpHeaders.end(); ++it)
    headers.insert(it.key(), it.value());
  QVariantMap own{{QStringLiteral("uri"), source.uri.toString()},
                  {QStringLiteral("autoPlay"), autoPlay},
                  {QStringLiteral("httpHeaders"), headers}};
  // The key is left out altogether when there are no options.
  if (!source.mediaOptions.isEmpty())
    own.insert(QStringLiteral("mediaOptions"), source.mediaOptions);
  auto call = command(QStringLiteral("setSource"), std::move(own));
  co_await std::move(call);
}

QCoro::Task<void> VlcPlayerController::setMedia(VlcMediaSource source) {
  throwIfDisposed();
  // Kept so that a failed send can restore what the next attach would use.
  std::optional<VlcMediaSource> previous = source_;
  const bool previousAutoPlay = autoPlay_;
  source_ = source;
  autoPlay_ = true;
  // While detached, storing the source is all that is needed; value_ stays as it was and the
  // attach sends the media.
  if (!viewId_) co_return;
  QPointer<VlcPlayerController> self(this);
  // Events of the old media still queued carry no state, so until the new media's own arrive the
  // value would say the old one still plays: from here on it is the new media, opening.
  const VlcPlayerValue before = value_;
  VlcPlayerValue::Changes fresh;
  fresh.position = Micros(0);
  fresh.duration = Micros(0);
  fresh.clearError = true;
  const VlcPlayerValue opening = value_.copyWith(VlcPlaybackState::opening, fresh);
  setValue(opening);
  try {
    auto send = sendSource(source, true);
    co_await std::move(send);
  } catch (...) {
    if (self) {
      source_ = previous;
      autoPlay_ = previousAutoPlay;
      // The old value returns only if value_ is still the opening one set above. If an event has
      // changed it since, the newer state is kept.
      if (self->value_ == opening) self->setValue(before);
    }
    throw;
  }
}

QCoro::Task<void> VlcPlayerController::play() { return command(QStringLiteral("play")); }
QCoro::Task<void> VlcPlayerController::pause() { return command(QStringLiteral("pause")); }
QCoro::Task<void> VlcPlayerController::stop() { return command(QStringLiteral("stop")); }
QCoro::Task<void> VlcPlayerController::disableSubtitle() {
  return command(QStringLiteral("disableSubtitle"));
}

// The position is divided by 1000 and the rest cut off, so a count of 1500999 is sent as 1500. The
// argument check precedes the attached check, so a negative position is reported even when
// detached.
QCoro::Task<void> VlcPlayerController::seekTo(Micros position) {
  if (position.count() < 0)
    throw VlcArgumentError(QStringLiteral("position"), QStringLiteral("Must be non-negative."));
  auto call = command(QStringLiteral("seekTo"),
                      {{QStringLiteral("position"), qlonglong(position.count() / 1000)}});
  co_await std::move(call);
}

// Out-of-range volumes are clamped instead of refused: 250 is sent as 200 and -5 as 0.
QCoro::Task<void> VlcPlayerController::setVolume(int volume) {
  return command(QStringLiteral("setVolume"),
                 {{QStringLiteral("volume"), std::clamp(volume, 0, 200)}});
}

QCoro::Task<void> VlcPlayerController::setPlaybackSpeed(double speed) {
  // The finite check is needed for NaN, which would pass the comparison with zero.
  if (!std::isfinite(speed) || speed <= 0)
    throw VlcArgumentError(QStringLiteral("speed"),
                           QStringLiteral("Must be finite and greater than zero."));
  auto call = command(QStringLiteral("setPlaybackSpeed"), {{QStringLiteral("speed"), speed}});
  co_await std::move(call);
}

QCoro::Task<void> VlcPlayerController::setAudioTrack(int id) {
  if (id < 0) throw VlcArgumentError(QStringLiteral("id"), QStringLiteral("Must be non-negative."));
  auto call = command(QStringLiteral("setAudioTrack"), {{QStringLiteral("id"), id}});
  co_await std::move(call);
}

// Negative ids are refused; turning subtitles off has its own call, disableSubtitle().
QCoro::Task<void> VlcPlayerController::setSubtitleTrack(int id) {
  if (id < 0) throw VlcArgumentError(QStringLiteral("id"), QStringLiteral("Must be non-negative."));
  auto call = command(QStringLiteral("setSubtitleTrack"), {{QStringLiteral("id"), id}});
  co_await std::move(call);
}

QCoro::Task<void> VlcPlayerController::addSubtitle(QUrl uri) {
  if (uri.toString().isEmpty())
    throw VlcArgumentError(QStringLiteral("uri"), QStringLiteral("Must be non-empty."));
  auto call = command(QStringLiteral("addSubtitle"), {{QStringLiteral("uri"), uri.toString()}});
  co_await std::move(call);
}

// Unlike the position in seekTo(), the count is sent undivided, and negative delays are allowed.
QCoro::Task<void> VlcPlayerController::setAudioDelay(Micros delay) {
  return command(QStringLiteral("setAudioDelay"),
                 {{QStringLiteral("delay"), qlonglong(delay.count())}});
}

QCoro::Task<void> VlcPlayerController::setSubtitleDelay(Micros delay) {
  return command(QStringLiteral("setSubtitleDelay"),
                 {{QStringLiteral("delay"), qlonglong(delay.count())}});
}

// Calls invoke() directly because command() discards the reply. The decoding after the wait uses
// no member of the controller.
QCoro::Task<QList<VlcTrackDescription>> VlcPlayerController::getAudioTracks() {
  QVariantMap args = attachedArgs();
  auto call = invoke(QStringLiteral("getAudioTracks"), std::move(args));
  const QVariant reply = co_await std::move(call);
  co_return decodeTrackDescriptions(reply);
}

QCoro::Task<QList<VlcTrackDescription>> VlcPlayerController::getSubtitleTracks() {
  QVariantMap args = attachedArgs();
  auto call = invoke(QStringLiteral("getSubtitleTracks"), std::move(args));
  const QVariant reply = co_await std::move(call);
  co_return decodeTrackDescriptions(reply);
}

QCoro::Task<QByteArray> VlcPlayerController::takeSnapshot() {
  QVariantMap args = attachedArgs();
  auto call = invoke(QStringLiteral("takeSnapshot"), std::move(args));
  const QVariant reply = co_await std::move(call);
  const QByteArray bytes = reply.toByteArray();
  // A reply that is missing or holds no bytes converts to an empty array, so both cases end in
  // this error and a caller never receives an empty image.
  if (bytes.isEmpty())
    throw VlcStateError(QStringLiteral("vlc_player snapshot returned no image data."));
  co_return bytes;
}

QCoro::Task<VlcMediaInfo> VlcPlayerController::getMediaInfo() {
  QVariantMap args = attachedArgs();
  auto call = invoke(QStringLiteral("getMediaInfo"), std::move(args));
  const QVariant reply = co_await std::move(call);
  co_return decodeMediaInfo(reply);
}

// Asks the plugin afresh on each call; the result is returned to the caller and does not touch
// value_.
QCoro::Task<VlcMediaStats> VlcPlayerController::getMediaStats() {
  QVariantMap args = attachedArgs();
  auto call = invoke(QStringLiteral("getMediaStats"), std::move(args));
  const QVariant reply = co_await std::move(call);
  co_return decodeMediaStats(reply);
}

}  // namespace cdl::vlc
