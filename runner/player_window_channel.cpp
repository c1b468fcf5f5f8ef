/*
 * Turns the user's wish to close a player window into a question to the application.
 * closeRequested refuses and sends "windowClosing" until the application has called "close", which
 * sets a flag for good and closes the window through the event loop. A second channel answers
 * "show" by revealing the window. The table owns one state per window, and dropping a state takes
 * its two handlers off the messenger.
 */
#include "runner/player_window_channel.h"

#include <QTimer>

#include "core/async/detach.h"

namespace cdl::runner {

namespace {

// Takes the channel by value, so the coroutine keeps its own after closeRequested has returned.
QCoro::Task<void> sendWindowClosing(platform::MethodChannel channel) {
  // Nobody may listen yet; the window then simply stays open.
  QCoro::Task<QVariant> sending = channel.invokeMethod(QStringLiteral("windowClosing"));
  try {
    co_await std::move(sending);
  } catch (const std::exception&) {
  }
}

}  // namespace

PlayerWindowState::PlayerWindowState(platform::BinaryMessenger* toHost,
                                     platform::BinaryMessenger* fromHost,
                                     std::function<void()> closeWindow,
                                     std::function<void()> showWindow)
    : channel_(kPlayerWindowChannel, toHost),
      multiWindowChannel_(kMultiWindowChannel, toHost),
      toApplication_(kPlayerWindowChannel, fromHost),
      closeWindow_(std::move(closeWindow)),
      showWindow_(std::move(showWindow)) {
  channel_.setMethodCallHandler(
      [this](const platform::MethodCall& call, std::shared_ptr<platform::MethodResult> result) {
        if (call.method != QStringLiteral("close")) {
          result->notImplemented();
          return;
        }
        // Set before the close runs, because a close that comes back through closeRequested would
        // otherwise ask the application again.
        closeAllowed_ = true;
        // Closed on the next pass of the event loop, after the answer went out.
        auto close = closeWindow_;
        QTimer::singleShot(0, [close] {
          if (close) close();
        });
        result->success();
      });
  multiWindowChannel_.setMethodCallHandler(
      [this](const platform::MethodCall& call, std::shared_ptr<platform::MethodResult> result) {
        if (call.method != QStringLiteral("show")) {
          result->notImplemented();
          return;
        }
        if (showWindow_) showWindow_();
        result->success();
      });
}

PlayerWindowState::~PlayerWindowState() {
  // Both handlers capture this and must not be reachable once the object is gone.
  channel_.setMethodCallHandler({});
  multiWindowChannel_.setMethodCallHandler({});
}

bool PlayerWindowState::closeRequested() {
  if (closeAllowed_) return true;
  detach(sendWindowClosing(toApplication_), QStringLiteral("Player window closing"));
  return false;
}

PlayerWindowTable& PlayerWindowTable::instance() {
  static PlayerWindowTable table;
  return table;
}

PlayerWindowState* PlayerWindowTable::attach(const void* window,
                                             std::unique_ptr<PlayerWindowState> state) {
  // A null window gets no entry.
  if (!window) return nullptr;
  auto it = states_.find(window);
  if (it != states_.end()) return it->second.get();
  return states_.emplace(window, std::move(state)).first->second.get();
}

// Erasing destroys the state, whose destructor removes its handlers; an unknown window is ignored.
void PlayerWindowTable::remove(const void* window) { states_.erase(window); }

PlayerWindowState* PlayerWindowTable::find(const void* window) {
  auto it = states_.find(window);
  return it == states_.end() ? nullptr : it->second.get();
}

void PlayerWindowTable::clear() { states_.clear(); }

}  // namespace cdl::runner
