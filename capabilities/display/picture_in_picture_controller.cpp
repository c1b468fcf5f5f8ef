/*
 * Mirrors the runner's picture-in-picture state in a few flags and sends it requests over one
 * channel name with a messenger per direction. initialize installs the handler and asks for
 * support; from then on handleCall turns the runner's reports into flags, while enter and exit
 * merely ask. Changes to those flags are announced through notify, which falls silent once the
 * controller is disposed. Coroutines that touch the controller after a wait hold a QPointer to it,
 * because the page may delete it meanwhile.
 */
#include "capabilities/display/picture_in_picture_controller.h"

#include <QPointer>
#include <QVariantMap>
#include <stdexcept>

#include "core/async/detach.h"
#include "core/util/logging.h"
#include "platform/channels/method_channel.h"
#include "platform/engine/engine.h"

namespace cdl {

namespace {

// Returns null when no engine is running. The controller copes with that: initialize skips the
// handler or the question, and enter and exit fail with MissingPluginException.
platform::BinaryMessenger* engineMessenger(bool fromHost) {
  auto* engine = platform::Engine::current();
  if (!engine) return nullptr;
  return fromHost ? engine->hostMessenger() : engine->messenger();
}

}  // namespace

PictureInPictureController::PictureInPictureController(platform::BinaryMessenger* toHost,
                                                       platform::BinaryMessenger* fromHost,
                                                       QObject* parent)
    : QObject(parent),
      toHost_(toHost ? toHost : engineMessenger(false)),
      fromHost_(fromHost ? fromHost : engineMessenger(true)) {}

PictureInPictureController::~PictureInPictureController() { dispose(); }

void PictureInPictureController::notify() {
  if (!disposed_) emit changed();
}

QCoro::Task<void> PictureInPictureController::initialize() {
  QPointer<PictureInPictureController> self(this);
  if (disposed_) co_return;
  if (fromHost_) {
    platform::MethodChannel incoming(kPictureInPictureChannel, fromHost_);
    // The handler goes in before the question below is sent, so reports arriving during that wait
    // are not lost. It captures the QPointer, not this, because it is stored outside the
    // controller.
    incoming.setMethodCallHandler(
        [self](const platform::MethodCall& call, std::shared_ptr<platform::MethodResult> result) {
          if (self) self->handleCall(call.method, call.arguments);
          result->success();
        });
    handlerInstalled_ = true;
  }
  bool supported = false;
  if (toHost_) {
    platform::MethodChannel channel(kPictureInPictureChannel, toHost_);
    const QString method = QStringLiteral("isSupported");
    QCoro::Task<QVariant> asking = channel.invokeMethod(method);
    QVariant reply;
    // These two failures count as unsupported. Any other exception leaves here before supported_
    // is set or changed is emitted, though the handler stays installed.
    try {
      reply = co_await std::move(asking);
    } catch (const platform::MissingPluginException&) {
      reply = QVariant();
    } catch (const platform::PlatformException&) {
      reply = QVariant();
    }
    // The type check matters because QVariant converts text too: the string "yes" would give
    // toBool() true.
    supported = reply.typeId() == QMetaType::Bool && reply.toBool();
  }
  // After the wait the controller may be deleted or disposed; the answer is then dropped without a
  // signal.
  if (!self || self->disposed_) co_return;
  self->supported_ = supported;
  self->notify();
}

// After a recognised report at most one of the three flags is set. "changed" with false, or with
// something that is not a bool, clears them all, just as "closed" does.
void PictureInPictureController::handleCall(const QString& method, const QVariant& arguments) {
  if (disposed_) return;
  if (method == QLatin1String("changed")) {
    pictureInPicture_ = arguments.typeId() == QMetaType::Bool && arguments.toBool();
    entering_ = false;
    restoring_ = false;
  } else if (method == QLatin1String("restoring")) {
    pictureInPicture_ = false;
    entering_ = false;
    restoring_ = true;
  } else if (method == QLatin1String("closed")) {
    pictureInPicture_ = false;
    entering_ = false;
    restoring_ = false;
  } else {
    // Unknown methods return before notify, so listeners hear nothing.
    return;
  }
  notify();
}

// Sends nothing to the runner. enter does not set the flag itself, so a caller that wants it shown
// must call this first.
void PictureInPictureController::prepare() {
  if (disposed_) return;
  entering_ = true;
  notify();
}

QCoro::Task<void> PictureInPictureController::enter(std::optional<QVariant> handle,
                                                    double aspectRatio) {
  QPointer<PictureInPictureController> self(this);
  QVariantMap arguments{{QStringLiteral("aspectRatio"), aspectRatio}};
  // The handle travels as text, so 42 is sent as "42"; without a handle the key is left out.
  if (handle) arguments.insert(QStringLiteral("handle"), handle->toString());
  // A missing messenger, a failed call and a refusal all end up here, so the cleanup at the end is
  // written once.
  std::exception_ptr failure;
  if (!toHost_) {
    failure = std::make_exception_ptr(
        platform::MissingPluginException(kPictureInPictureChannel, QStringLiteral("enter")));
  } else {
    platform::MethodChannel channel(kPictureInPictureChannel, toHost_);
    const QString method = QStringLiteral("enter");
    const QVariant argument(arguments);
    QCoro::Task<QVariant> entering = channel.invokeMethod(method, argument);
    QVariant reply;
    try {
      reply = co_await std::move(entering);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure && !(reply.typeId() == QMetaType::Bool && reply.toBool())) {
      failure = std::make_exception_ptr(std::runtime_error("Picture in picture unavailable"));
    }
  }
  if (!failure) co_return;
  // The caller gets the failure even if the controller is gone; just the flag update depends on
  // it.
  if (self) {
    self->entering_ = false;
    self->notify();
  }
  std::rethrow_exception(failure);
}

QCoro::Task<void> PictureInPictureController::exit() {
  if (!toHost_) {
    throw platform::MissingPluginException(kPictureInPictureChannel, QStringLiteral("exit"));
  }
  platform::MethodChannel channel(kPictureInPictureChannel, toHost_);
  const QString method = QStringLiteral("exit");
  QCoro::Task<QVariant> leaving = channel.invokeMethod(method);
  co_await std::move(leaving);
}

void PictureInPictureController::completeRestore() {
  if (disposed_ || !restoring_) return;
  restoring_ = false;
  notify();
}

// Static, with its inputs passed by value, because it keeps running after the destructor has
// called dispose. The messenger may itself go away during the first wait, hence the check before
// "exit".
QCoro::Task<void> PictureInPictureController::disposeCalls(platform::BinaryMessenger* toHost,
                                                           bool autoEnter, bool leave) {
  QPointer<platform::BinaryMessenger> messenger(toHost);
  platform::MethodChannel channel(kPictureInPictureChannel, toHost);
  if (autoEnter) {
    const QString method = QStringLiteral("setAutoEnter");
    const QVariant argument(QVariantMap{{QStringLiteral("enabled"), false}});
    QCoro::Task<QVariant> call = channel.invokeMethod(method, argument);
    try {
      co_await std::move(call);
    } catch (const std::exception&) {
      // The runner answers no "setAutoEnter": nothing to undo then.
    }
  }
  if (leave && messenger) {
    const QString method = QStringLiteral("exit");
    QCoro::Task<QVariant> call = channel.invokeMethod(method);
    try {
      co_await std::move(call);
    } catch (const std::exception&) {
      CDL_DEBUG("display") << "Picture in picture exit at dispose failed:" << currentExceptionText();
    }
  }
}

void PictureInPictureController::dispose() {
  if (disposed_) return;
  const bool autoEnter = autoEnter_;
  disposed_ = true;
  // An enter under way or a restore not yet completed also counts: prepare followed by dispose
  // still sends "exit".
  const bool leave = pictureInPicture_ || entering_ || restoring_;
  if (toHost_ && (autoEnter || leave)) {
    detach(disposeCalls(toHost_, autoEnter, leave), QStringLiteral("Picture in picture dispose"));
  }
  if (handlerInstalled_ && fromHost_) {
    fromHost_->setMessageHandler(kPictureInPictureChannel, {});
    handlerInstalled_ = false;
  }
}

}  // namespace cdl
