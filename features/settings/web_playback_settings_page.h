#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <optional>

#include "ui/adaptive/app_page.h"

namespace cdl {

class WebPlaybackService;

// Switches the web playback service on for one private interface, shows the browser address
// and the pairing code, chooses the shared folders and lists the browsers watching. It keeps no
// copy of the service's state: the body is rebuilt whenever the service changes.
class WebPlaybackSettingsPage : public AppPage {
  Q_OBJECT
 public:
  struct Options {
    // The private IPv4 addresses (WebPlaybackService::interfaces when unset).
    std::function<QStringList()> listInterfaces;
    // Opens an address in the system's browser; false when nothing opened.
    std::function<bool(const QUrl&)> openUrl;
  };
  explicit WebPlaybackSettingsPage(WebPlaybackService* service, Options options = {},
                                   QWidget* parent = nullptr);

  // Whole hours (two digits at least), minutes and seconds: 3723000 gives "01:02:03".
  static QString clock(qint64 ms);

  bool busy() const { return busy_; }
  const QStringList& interfaces() const { return interfaces_; }
  std::optional<QString> selected() const { return selected_; }
  std::optional<QString> error() const { return error_; }

 private:
  void loadInterfaces();
  void scheduleRebuild();
  void rebuild();
  // Runs one action at a time; a failure shows the failure text until the next action.
  QCoro::Task<void> run(std::function<QCoro::Task<void>()> action);
  void runDetached(std::function<QCoro::Task<void>()> action);
  QCoro::Task<void> copyAddress();
  QCoro::Task<void> openAddress();
  QCoro::Task<void> toggleFolder(QString id, bool on);

  QPointer<WebPlaybackService> service_;
  Options options_;
  QStringList interfaces_;
  std::optional<QString> selected_;
  bool busy_ = false;
  std::optional<QString> error_;
  std::optional<QString> errorDetail_;
  bool rebuildPending_ = false;
  QWidget* content_ = nullptr;
};

}  // namespace cdl
