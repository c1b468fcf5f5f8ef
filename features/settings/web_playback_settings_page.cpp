#include "features/settings/web_playback_settings_page.h"

#include <QClipboard>
#include <QComboBox>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QTimer>
#include <QVBoxLayout>

#include "capabilities/web_playback/web_playback_service.h"
#include "core/async/detach.h"
#include "core/util/logging.h"
#include "l10n/web_playback_texts.h"
#include "ui/components/app_alert.h"
#include "ui/components/app_button.h"
#include "ui/components/app_switch.h"
#include "ui/components/app_text.h"
#include "ui/components/app_toast.h"
#include "ui/components/follow_language.h"
#include "ui/components/settings_section.h"
#include "ui/theme/settings_list_view.h"

namespace cdl {

namespace {

using WT = WebPlaybackText;

// The outline icon font's "refresh" mark.
constexpr char32_t kWebRefreshIcon = 57669;

// Texts from browsers and the library are shown as they are, never as markup.
AppText* webPlainText(const QString& text, AppTextRole role, const QString& name) {
  auto* label = new AppText(text, role);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setObjectName(name);
  label->setAccessibleName(text);
  return label;
}

SettingsRow* webPlainRow(const QString& label, SettingsRow::Options options, const QString& name) {
  auto* row = new SettingsRow(label, std::move(options));
  row->labelView()->setTextFormat(Qt::PlainText);
  if (row->descriptionView()) row->descriptionView()->setTextFormat(Qt::PlainText);
  row->setObjectName(name);
  return row;
}

AppSwitch* webSwitch(bool on, bool enabled, const QString& name, const QString& label) {
  auto* toggle = new AppSwitch(on);
  toggle->setObjectName(name);
  toggle->setAccessibleName(label);
  toggle->setEnabled(enabled);
  return toggle;
}

}  // namespace

WebPlaybackSettingsPage::WebPlaybackSettingsPage(WebPlaybackService* service, Options options,
                                                 QWidget* parent)
    : AppPage([](const QWidget* w) { return webPlaybackText(w, WT::Title); }, new SettingsListView,
              PageContextData{QStringLiteral("web_playback_settings")}, {}, true, parent),
      service_(service),
      options_(std::move(options)) {
  setObjectName(QStringLiteral("WebPlaybackSettingsPage"));
  if (!options_.listInterfaces)
    options_.listInterfaces = [] { return WebPlaybackService::interfaces(); };
  if (!options_.openUrl)
    options_.openUrl = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
  if (service_)
    connect(service_, &WebPlaybackService::changed, this, [this] { scheduleRebuild(); });
  loadInterfaces();
  rebuild();
  followLanguage(this, [this] {
    if (error_) error_ = webPlaybackText(this, WT::Failure);
    rebuild();
  });
}

QString WebPlaybackSettingsPage::clock(qint64 ms) {
  const qint64 total = std::max<qint64>(0, ms) / 1000;
  return QStringLiteral("%1:%2:%3")
      .arg(total / 3600, 2, 10, QLatin1Char('0'))
      .arg((total / 60) % 60, 2, 10, QLatin1Char('0'))
      .arg(total % 60, 2, 10, QLatin1Char('0'));
}

void WebPlaybackSettingsPage::loadInterfaces() {
  try {
    interfaces_ = options_.listInterfaces();
    selected_ = interfaces_.isEmpty() ? std::nullopt : std::optional<QString>(interfaces_.front());
  } catch (const std::exception& e) {
    CDL_WARN("web") << "The network interfaces could not be listed:" << e.what();
    error_ = webPlaybackText(this, WT::Failure);
    errorDetail_ = QString::fromUtf8(e.what());
  }
}

void WebPlaybackSettingsPage::scheduleRebuild() {
  // After the change's own handlers have run: the control that started it may be on the stack.
  if (rebuildPending_) return;
  rebuildPending_ = true;
  QTimer::singleShot(0, this, [this] {
    rebuildPending_ = false;
    rebuild();
  });
}

void WebPlaybackSettingsPage::runDetached(std::function<QCoro::Task<void>()> action) {
  detach(run(std::move(action)), QStringLiteral("web playback settings"));
}

QCoro::Task<void> WebPlaybackSettingsPage::run(std::function<QCoro::Task<void>()> action) {
  if (busy_) co_return;
  busy_ = true;
  error_.reset();
  errorDetail_.reset();
  scheduleRebuild();
  QPointer<WebPlaybackSettingsPage> self(this);
  std::optional<QString> failure;
  QCoro::Task<void> acting = action();
  try {
    co_await std::move(acting);
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  }
  if (!self) co_return;
  if (failure) {
    CDL_WARN("web") << "A web playback action failed:" << *failure;
    error_ = webPlaybackText(this, WT::Failure);
    errorDetail_ = failure;
  }
  busy_ = false;
  scheduleRebuild();
}

QCoro::Task<void> WebPlaybackSettingsPage::copyAddress() {
  const QString address = service_ ? service_->address().value_or(QString()) : QString();
  if (address.isEmpty()) throw std::runtime_error("the service is not running");
  QGuiApplication::clipboard()->setText(address);
  showAppToast(this, webPlaybackText(this, WT::AddressCopied), FeedbackKind::Success);
  co_return;
}

QCoro::Task<void> WebPlaybackSettingsPage::openAddress() {
  const QString address = service_ ? service_->address().value_or(QString()) : QString();
  if (address.isEmpty() || !options_.openUrl(QUrl(address)))
    throw std::runtime_error("no browser opened the address");
  co_return;
}

QCoro::Task<void> WebPlaybackSettingsPage::toggleFolder(QString id, bool on) {
  if (!service_) co_return;
  QSet<QString> shared = service_->sharedScopes();
  if (on) {
    shared.insert(id);
  } else {
    shared.remove(id);
  }
  QCoro::Task<void> saving = service_->setSharedScopes(shared);
  co_await std::move(saving);
}

void WebPlaybackSettingsPage::rebuild() {
  auto* list = static_cast<SettingsListView*>(body());
  QWidget* old = content_;
  content_ = new QWidget;
  auto* column = new QVBoxLayout(content_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  WebPlaybackService* service = service_.data();
  const bool running = service && service->running();
  auto t = [this](WT id) { return webPlaybackText(this, id); };

  // The service.
  QList<QWidget*> serviceRows;
  {
    auto* toggle = webSwitch(running, !busy_ && (running || selected_.has_value()),
                             QStringLiteral("web-playback-toggle"), t(WT::Enable));
    connect(toggle, &QAbstractButton::clicked, this, [this, running] {
      WebPlaybackService* s = service_.data();
      if (!s) return;
      if (running) {
        runDetached([s] { return s->stop(); });
      } else if (selected_) {
        const QString address = *selected_;
        runDetached([s, address] { return s->start(address); });
      }
    });
    SettingsRow::Options o;
    o.description = running ? t(WT::ServiceOn) : t(WT::ServiceOff);
    o.trailing = toggle;
    serviceRows << webPlainRow(t(WT::Enable), o, QStringLiteral("web-playback-enable"));
  }
  if (!running) {
    SettingsRow::Options o;
    if (interfaces_.isEmpty()) {
      o.description = t(WT::NoInterface);
      auto* retry = new AppButton(t(WT::Retry), AppButtonVariant::Link);
      retry->setObjectName(QStringLiteral("web-playback-retry"));
      retry->setAccessibleName(t(WT::Retry));
      retry->setEnabled(!busy_);
      connect(retry, &QAbstractButton::clicked, this, [this] {
        loadInterfaces();
        scheduleRebuild();
      });
      o.trailing = retry;
    } else {
      auto* combo = new QComboBox;
      combo->setObjectName(QStringLiteral("web-playback-interface"));
      combo->setAccessibleName(t(WT::NetworkInterface));
      combo->addItems(interfaces_);
      if (selected_) combo->setCurrentText(*selected_);
      combo->setEnabled(!busy_);
      connect(combo, &QComboBox::currentTextChanged, this,
              [this](const QString& text) { selected_ = text; });
      o.trailing = combo;
      o.stacked = true;
    }
    serviceRows << webPlainRow(t(WT::NetworkInterface), o,
                               QStringLiteral("web-playback-interfaces"));
  } else {
    auto* box = new QWidget;
    auto* line = new QHBoxLayout(box);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    auto* address = webPlainText(service->address().value_or(QString()), AppTextRole::P,
                                 QStringLiteral("web-playback-address"));
    address->setTextInteractionFlags(Qt::TextSelectableByMouse);
    address->setWordWrap(false);
    line->addWidget(address, 1);
    auto* copy = new AppButton(t(WT::Copy), AppButtonVariant::Secondary);
    copy->setObjectName(QStringLiteral("web-playback-copy"));
    copy->setAccessibleName(t(WT::Copy));
    copy->setEnabled(!busy_);
    connect(copy, &QAbstractButton::clicked, this,
            [this] { runDetached([this] { return copyAddress(); }); });
    auto* open = new AppButton(t(WT::OpenBrowser), AppButtonVariant::Primary);
    open->setObjectName(QStringLiteral("web-playback-open"));
    open->setAccessibleName(t(WT::OpenBrowser));
    open->setEnabled(!busy_);
    connect(open, &QAbstractButton::clicked, this,
            [this] { runDetached([this] { return openAddress(); }); });
    line->addWidget(copy);
    line->addWidget(open);
    SettingsRow::Options o;
    o.trailing = box;
    o.stacked = true;
    serviceRows << webPlainRow(t(WT::BrowserAddress), o, QStringLiteral("web-playback-browser"));
  }
  auto* serviceSection = new SettingsSection(t(WT::Title), serviceRows, t(WT::SectionDescription));
  serviceSection->setObjectName(QStringLiteral("web-playback-service"));
  column->addWidget(serviceSection);

  if (error_) {
    auto* alert = new AppAlert(*error_, errorDetail_.value_or(QString()));
    alert->setObjectName(QStringLiteral("web-playback-error"));
    alert->setAccessibleName(*error_);
    column->addWidget(alert);
  }

  // Pairing.
  if (running) {
    SettingsRow::Options o;
    const auto code = service->pairingCode();
    AppText* shown = nullptr;
    if (code) {
      shown = webPlainText(code->left(3) + QLatin1Char(' ') + code->mid(3), AppTextRole::H3,
                           QStringLiteral("web-playback-code"));
      shown->setTextInteractionFlags(Qt::TextSelectableByMouse);
      shown->setWordWrap(false);
    } else {
      shown =
          webPlainText(t(WT::CodeExpired), AppTextRole::Muted, QStringLiteral("web-playback-code"));
    }
    o.trailing = shown;
    o.stacked = !code;
    auto* codeRow = webPlainRow(t(WT::PairingCode), o, QStringLiteral("web-playback-pairing"));
    SettingsRow::Options refresh;
    refresh.icon = kWebRefreshIcon;
    QPointer<WebPlaybackService> target(service);
    refresh.onTap = [target] {
      if (target) target->refreshPairingCode();
    };
    auto* refreshRow =
        webPlainRow(t(WT::NewPairingCode), refresh, QStringLiteral("web-playback-new-code"));
    auto* pairing =
        new SettingsSection(t(WT::ConnectDevice), {codeRow, refreshRow}, t(WT::ConnectDescription));
    pairing->setObjectName(QStringLiteral("web-playback-connect"));
    column->addWidget(pairing);
  }

  // Shared folders.
  QList<QWidget*> folderRows;
  QList<WebShareScope> scopes;
  if (service) {
    try {
      scopes = service->catalog().scopes();
    } catch (const std::exception& e) {
      CDL_WARN("web") << "The shareable folders could not be read:" << e.what();
    }
  }
  if (scopes.isEmpty()) {
    folderRows << webPlainText(t(WT::NoFolders), AppTextRole::Muted,
                               QStringLiteral("web-playback-no-folders"));
  }
  for (const WebShareScope& scope : scopes) {
    const bool on = service->sharedScopes().contains(scope.id);
    auto* toggle =
        webSwitch(on, !busy_, QStringLiteral("web-playback-folder-") + scope.id, scope.name);
    const QString id = scope.id;
    connect(toggle, &QAbstractButton::clicked, this,
            [this, id, on] { runDetached([this, id, on] { return toggleFolder(id, !on); }); });
    SettingsRow::Options o;
    o.trailing = toggle;
    folderRows << webPlainRow(scope.name, o, QStringLiteral("web-playback-folder-row-") + scope.id);
  }
  auto* folders = new SettingsSection(t(WT::SharedFolders), folderRows, t(WT::SharedDescription));
  folders->setObjectName(QStringLiteral("web-playback-folders"));
  column->addWidget(folders);

  // Sessions.
  QList<QWidget*> sessionRows;
  const auto sessions =
      service ? service->sessions() : QList<std::shared_ptr<const WebPlaybackSession>>{};
  if (sessions.isEmpty()) {
    sessionRows << webPlainText(t(WT::NobodyWatching), AppTextRole::Muted,
                                QStringLiteral("web-playback-nobody"));
  }
  int index = 0;
  for (const auto& session : sessions) {
    auto* end = new AppButton(t(WT::EndSession), AppButtonVariant::Outline);
    end->setObjectName(QStringLiteral("web-playback-end-%1").arg(index));
    end->setAccessibleName(t(WT::EndSession) + QStringLiteral(" · ") + session->deviceName);
    end->setEnabled(!busy_);
    const QString id = session->id;
    QPointer<WebPlaybackService> target(service);
    connect(end, &QAbstractButton::clicked, this, [this, target, id] {
      runDetached([target, id]() -> QCoro::Task<void> {
        return target ? target->endSession(id) : []() -> QCoro::Task<void> { co_return; }();
      });
    });
    SettingsRow::Options o;
    o.description = session->media.title + QLatin1Char('\n') + t(WT::DirectPlay) +
                    QStringLiteral(" · ") + clock(session->positionMs) + QStringLiteral(" / ") +
                    clock(session->durationMs);
    o.trailing = end;
    sessionRows << webPlainRow(session->deviceName, o,
                               QStringLiteral("web-playback-session-%1").arg(index));
    ++index;
  }
  auto* watching = new SettingsSection(t(WT::NowWatching), sessionRows, t(WT::WatchingDescription));
  watching->setObjectName(QStringLiteral("web-playback-sessions"));
  column->addWidget(watching);
  column->addStretch(1);

  list->addChild(content_);
  broadcastTheme(content_);
  if (old) retireWidget(old);
}

}  // namespace cdl
