#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

#include "ui/adaptive/app_page.h"

namespace cdl {

class WebPlaybackService;
struct WebShareScope;

// Switches the web playback service on for one private interface, shows the browser address
// and the pairing code, chooses the shared folders and lists the browsers watching. It keeps no
// copy of the service's state: on each change of the service the rows are rebuilt when which
// rows there are changed, and otherwise updated in place (a progress report, a new code, a busy
// action keep the keyboard focus where it is).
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
  ~WebPlaybackSettingsPage() override;

  // Whole hours (two digits at least), minutes and seconds: 3723000 gives "01:02:03".
  static QString clock(qint64 ms);

  bool busy() const { return busy_; }
  const QStringList& interfaces() const { return interfaces_; }
  std::optional<QString> selected() const { return selected_; }
  std::optional<QString> error() const { return error_; }

 private:
  struct Controls;
  void loadInterfaces();
  QList<WebShareScope> readScopes() const;
  // What decides which rows exist: running, interfaces, failure, a code or none, the folders
  // and the sessions.
  QStringList shape(const QList<WebShareScope>& scopes) const;
  void scheduleUpdate();
  // Rebuilds when the shape changed, else refresh().
  void showState();
  void refresh();
  void rebuild();
  void rebuild(const QList<WebShareScope>& scopes);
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
  bool updatePending_ = false;
  QWidget* content_ = nullptr;
  std::unique_ptr<Controls> controls_;
  QStringList shape_;
};

}  // namespace cdl
