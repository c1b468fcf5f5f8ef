/*
 * Shows how the device reaches its sources through the relay, rebuilt as a whole from a few
 * members whenever something changes. The constructor starts a load that fills service_ and
 * remote_ and then sets loaded_. run() wraps that load and the refresh, dialog and node-test
 * actions: busy_ locks out a second action and error_ keeps the last failure. build() reads these
 * members and the source manager's state and returns a new widget tree, which rebuild() puts in
 * place of the old one. State that must outlast a rebuild belongs in a member, like expanded_.
 */
#include "features/settings/connector_connection_details.h"

#include <QVBoxLayout>
#include <stdexcept>

#include "capabilities/sources/remote_access_service.h"
#include "capabilities/sources/source_manager.h"
#include "core/async/detach.h"
#include "core/util/format_error.h"
#include "core/util/logging.h"
#include "data/remote_access/api_contract.h"
#include "features/sources/view/hidden_connector_sources.h"
#include "l10n/connection_details_texts.h"
#include "ui/components/app_icons.h"
#include "ui/components/app_text.h"
#include "ui/components/follow_language.h"
#include "ui/components/form_actions.h"
#include "ui/components/settings_section.h"
#include "ui/theme/app_theme.h"

namespace cdl {

namespace {

using CDT = ConnectionDetailsText;

constexpr char32_t kDetailsExpandMore = 0xE06D;  // chevron down
constexpr char32_t kDetailsExpandLess = 0xE070;  // chevron up

// Reads a string or an integer as text, so 443 becomes "443". A non-object, a missing key and a
// value of another type, such as null or a fraction, all give an empty string, so callers need no
// checks of their own.
QString detailsJsonText(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  if (it == object.end()) return {};
  if (it->is_string()) return fromStd(it->get<std::string>());
  if (it->is_number_integer()) return QString::number(it->get<qint64>());
  return {};
}

QString detailsOrderedText(const OrderedJson& object, const char* key) {
  return detailsJsonText(Json(object), key);
}

// The expand glyph of the connection details row, in the muted text colour of the theme.
class DetailsToggleIcon : public IconView, public ThemeAware {
 public:
  explicit DetailsToggleIcon(bool expanded)
      : IconView(AppIcon(expanded ? kDetailsExpandLess : kDetailsExpandMore), 20) {
    applyTheme(AppTheme::of(this));
  }
  void applyTheme(const AppTheme& theme) override { setColor(theme.colors.mutedForeground); }
};

// A row with only a title, named for tests.
SettingsRow* noticeRow(const QString& title, const QString& name) {
  auto* row = new SettingsRow(title);
  row->setObjectName(name);
  return row;
}

}  // namespace

ConnectorConnectionDetails::ConnectorConnectionDetails(SourceManager* sources, QWidget* parent)
    : QWidget(parent), sources_(sources) {
  setObjectName(QStringLiteral("connector-connection-details"));
  followLanguage(this, [this] { setAccessibleName(connectionDetailsText(this, CDT::Title)); });
  setAccessibleName(connectionDetailsText(this, CDT::Title));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(12);
  rebuild();
  // A refreshed profile re-attaches the routes, which the manager announces.
  if (sources_)
    connect(
        sources_, &SourceManager::changed, this,
        [this] {
          // Tested when the queued call arrives, not when the signal was sent. While an action
          // runs the change can be skipped, because run() rebuilds at its end and reads the
          // manager's state afresh.
          if (!busy_) rebuild();
        },
        Qt::QueuedConnection);
  detach(run(connectionDetailsText(this, CDT::Loading), [this] { return start(); }),
         QStringLiteral("connection details load"));
}

ConnectorConnectionDetails::~ConnectorConnectionDetails() = default;

// Loads the sources first and asks for the remote service after that. An exception from either
// step leaves loaded_ false, so build() shows the status line alone, with the failure run()
// recorded.
QCoro::Task<void> ConnectorConnectionDetails::start() {
  QPointer self(this);
  QPointer<SourceManager> sources = sources_;
  if (!sources) throw std::runtime_error("no sources");
  QCoro::Task<void> loading = sources->load();
  co_await std::move(loading);
  // The view or the manager may have been destroyed during the wait, so both are tested again
  // before use.
  if (!self || !sources) co_return;
  QCoro::Task<std::shared_ptr<SourceRemoteAccess>> getting = sources->remoteService();
  std::shared_ptr<SourceRemoteAccess> service = co_await std::move(getting);
  if (!self) co_return;
  service_ = service;
  // A borrowed pointer to the object service_ owns, so the two must be assigned together. It is
  // null when the service is of another type; build() then leaves out the node row and tells a
  // signed-in user that there is no profile.
  remote_ = dynamic_cast<RemoteAccessService*>(service.get());
  loaded_ = true;
}

// Runs one action at a time and turns its outcome into the status line. A call made while another
// action is running returns without effect or error. The task starts at once, so busy_ is set
// before the first suspension and a quick second tap finds it set.
QCoro::Task<void> ConnectorConnectionDetails::run(QString label,
                                                  std::function<QCoro::Task<void>()> action) {
  if (busy_) co_return;
  QPointer self(this);
  busy_ = label;
  // A new action drops the failure of the last one, so busy_ and error_ are not both set when
  // build() runs.
  error_.reset();
  rebuild();
  std::optional<QString> failure;
  try {
    QCoro::Task<void> acting = action();
    co_await std::move(acting);
  } catch (const FormatError& e) {
    failure = e.message();
  } catch (const RelayApiException& e) {
    // The platform's code is shown after a translated prefix, as in "Platform request failed:
    // profile_conflict".
    failure = connectionDetailsText(CDT::PlatformFailedPrefix, {}) + e.code();
  } catch (const std::exception& e) {
    // The exception's own text is English and for the log.
    CDL_WARN("connector") << "A connection details action failed:" << e.what();
    failure = connectionDetailsText(this, CDT::ActionFailed);
  }
  // The view may have gone while the action was suspended; there is then no status left to write.
  if (!self) co_return;
  if (failure) error_ = failure;
  // Cleared before the rebuild, otherwise the new buttons would be built disabled and stay so.
  busy_.reset();
  rebuild();
}

bool ConnectorConnectionDetails::signedIn() const { return service_ && service_->signedIn(); }

// Replaces the whole content, so a pointer to a row or button is good until the next rebuild at
// most and must be looked up again after it.
void ConnectorConnectionDetails::rebuild() {
  replaceContent(this, content_, build());
  emit rebuilt();
}

// Builds the content from the current state. The sections come in a fixed order: platform status,
// connection details, sources whose service has vanished, and last the status line, the one part
// that needs no loaded service.
QWidget* ConnectorConnectionDetails::build() {
  const auto text = [this](CDT id) { return connectionDetailsText(this, id); };
  auto* root = new QWidget;
  auto* column = new QVBoxLayout(root);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  const bool idle = !busy_;
  // The handlers below can fire after the view has gone, so they capture this guarded pointer
  // instead of the raw one.
  QPointer<ConnectorConnectionDetails> self(this);

  if (loaded_ && service_ && sources_) {
    const bool session = signedIn();
    QList<QWidget*> platformRows;
    const RelayDeviceProfile* profile =
        remote_ && remote_->profile() ? remote_->profile().get() : nullptr;
    if (session) {
      if (!profile)
        platformRows << noticeRow(text(CDT::NoProfile),
                                  QStringLiteral("relay-platform-no-profile"));
      else {
        if (!profile->valid())
          platformRows << noticeRow(text(CDT::ProfileStale),
                                    QStringLiteral("relay-platform-stale"));
        if (profile->nodes().isEmpty())
          platformRows << noticeRow(text(CDT::NoNodes), QStringLiteral("relay-platform-no-nodes"));
        if (profile->services().isEmpty())
          platformRows << noticeRow(text(CDT::NoServices),
                                    QStringLiteral("relay-platform-no-services"));
      }
      if (remote_)
        if (const std::optional<Json> node = remote_->activeNode()) {
          QString label = detailsJsonText(*node, "name");
          const QString id = detailsJsonText(*node, "nodeId");
          const auto& latency = remote_->nodeLatency();
          // Three outcomes: no entry leaves the name alone, an entry with a value adds it, as in
          // "Node east · 37 ms", and an entry without a value adds the unreachable text.
          if (latency.contains(id)) {
            const std::optional<int> ms = latency.value(id);
            label +=
                QStringLiteral(" · ") + (ms ? QString::number(*ms) + text(CDT::MillisecondsSuffix)
                                            : text(CDT::Unreachable));
          }
          SettingsRow::Options options;
          options.description =
              label + QStringLiteral(" · ") +
              text(remote_->followsConnector() ? CDT::FollowsConnector : CDT::WaitingForConnector);
          auto* row = new SettingsRow(text(CDT::RelayNode), options);
          row->setObjectName(QStringLiteral("relay-platform-node"));
          platformRows << row;
        }
    }
    // Outside the session check, so a failed refresh is reported even when no session is left.
    if (const std::optional<QString> failed = service_->refreshError())
      platformRows << noticeRow(text(CDT::PlatformFailedPrefix) + *failed,
                                QStringLiteral("relay-platform-error"));
    if (session) {
      // Counted anew in each build, so the rebuild that ends run() shows what the user changed in
      // the dialog.
      int hidden = 0;
      for (const DiscoveredSource& source : sources_->discoveredSources())
        if (sources_->sourceHidden(source)) ++hidden;
      SettingsRow::Options options;
      auto* count = new AppText(QString::number(hidden), AppTextRole::Muted);
      count->setObjectName(QStringLiteral("remote-hidden-sources-count"));
      options.trailing = count;
      options.chevron = true;
      options.onTap = [self] {
        if (!self || self->busy_) return;
        detach(self->run(connectionDetailsText(self, CDT::Loading),
                         [self]() -> QCoro::Task<void> {
                           if (self->hiddenDialog_) return self->hiddenDialog_();
                           return showHiddenConnectorSources(self, self->sources_);
                         }),
               QStringLiteral("hidden sources"));
      };
      auto* row = new SettingsRow(text(CDT::HiddenSources), options);
      row->setObjectName(QStringLiteral("remote-hidden-sources"));
      row->setEnabled(idle);
      platformRows << row;
    }
    QList<FormAction> platformActions;
    // Without a session the action list stays empty. While busy the button gets an empty callback,
    // which leaves it visible but disabled.
    if (session)
      platformActions << FormAction{
          text(CDT::Refresh),
          idle ? std::function<void()>([self] {
            if (!self || self->busy_) return;
            detach(self->run(
                       connectionDetailsText(self, CDT::Loading),
                       [self]() -> QCoro::Task<void> { return self->service_->refreshPlatform(); }),
                   QStringLiteral("platform refresh"));
          })
               : std::function<void()>(),
          FormActionKind::secondary, QStringLiteral("relay-platform-refresh")};
    platformRows << new FormActions(platformActions);
    column->addWidget(new SettingsSection({}, platformRows));

    const RemoteNetwork network = sources_->remoteNetwork();
    // Both are needed to reach the relay; the dereference of network.outbound below relies on this
    // test.
    const bool relayed = network.outbound && network.credential;
    if (session && relayed) {
      QList<QWidget*> rows;
      SettingsRow::Options toggle;
      auto* icon = new DetailsToggleIcon(expanded_);
      icon->setObjectName(QStringLiteral("remote-connection-details-icon"));
      toggle.trailing = icon;
      toggle.onTap = [self] {
        if (!self) return;
        // Does not go through run(), so the section can be opened and shut while an action is
        // running.
        self->expanded_ = !self->expanded_;
        self->rebuild();
      };
      auto* header = new SettingsRow(text(CDT::ConnectionDetails), toggle);
      header->setObjectName(QStringLiteral("remote-connection-details"));
      rows << header;
      if (expanded_) {
        const OrderedJson& outbound = *network.outbound;
        SettingsRow::Options server;
        // Gives, for example, "east.relay.example.org:443"; a missing field leaves its side of the
        // colon empty.
        server.description = detailsOrderedText(outbound, "server") + QLatin1Char(':') +
                             detailsOrderedText(outbound, "server_port");
        auto* serverRow = new SettingsRow(text(CDT::Server), server);
        serverRow->setObjectName(QStringLiteral("remote-server"));
        rows << serverRow;
        SettingsRow::Options name;
        // The server name sits in the nested tls object; without one the row stays, with an empty
        // description.
        const auto tls = outbound.find("tls");
        name.description =
            tls != outbound.end() ? detailsOrderedText(*tls, "server_name") : QString();
        auto* nameRow = new SettingsRow(text(CDT::ServerName), name);
        nameRow->setObjectName(QStringLiteral("remote-server-name"));
        rows << nameRow;
        SettingsRow::Options credential;
        credential.description = text(CDT::SavedSecurely);
        auto* credentialRow = new SettingsRow(text(CDT::Credentials), credential);
        credentialRow->setObjectName(QStringLiteral("remote-credentials"));
        rows << credentialRow;
        for (const RemoteProxy& proxy : network.proxies) {
          QStringList users;
          // Sources refer to a proxy by name, so a proxy that changes its name loses its sources
          // here, and they move to the unavailable section below.
          for (const SourceConfig& config : sources_->configs())
            if (config.remote && config.remote->proxy == proxy.name) users << config.titleName();
          SettingsRow::Options options;
          options.description = users.isEmpty()
                                    ? text(CDT::NotUsed)
                                    : text(CDT::SourcesPrefix) + users.join(QStringLiteral(", "));
          auto* port = new AppText(text(CDT::PortPrefix) + QString::number(proxy.remotePort),
                                   AppTextRole::Muted);
          port->setObjectName(QStringLiteral("remote-proxy-port-") + proxy.name);
          options.trailing = port;
          auto* row = new SettingsRow(proxy.label.value_or(proxy.name), options);
          row->setObjectName(QStringLiteral("remote-proxy-") + proxy.name);
          rows << row;
        }
        // Offered when there is a node to test. The rebuild at the end of run() brings the new
        // latencies into the node row.
        if (profile && !profile->nodes().isEmpty()) {
          auto* note = new AppText(text(CDT::TestNote), AppTextRole::Muted);
          note->setObjectName(QStringLiteral("relay-platform-test-note"));
          note->setWordWrap(true);
          rows << note;
          rows << new FormActions(
              {FormAction{text(CDT::TestNodes),
                          idle ? std::function<void()>([self] {
                            if (!self || self->busy_ || !self->remote_) return;
                            detach(self->run(connectionDetailsText(self, CDT::Loading),
                                             [self]() -> QCoro::Task<void> {
                                               return self->remote_->testPlatformNodes();
                                             }),
                                   QStringLiteral("node test"));
                          })
                               : std::function<void()>(),
                          FormActionKind::secondary, QStringLiteral("relay-platform-test")}});
        }
      }
      column->addWidget(new SettingsSection({}, rows));
    }
    // Needs no session, unlike the details above. Without the outbound and the credential the
    // proxies are not consulted, so sources are not reported as vanished then.
    if (relayed) {
      QList<QWidget*> vanished;
      for (const SourceConfig& config : sources_->configs())
        if (config.remote && !network.proxy(config.remote->proxy)) {
          SettingsRow::Options options;
          options.description = text(CDT::ServiceUnavailable);
          auto* row = new SettingsRow(config.titleName(), options);
          row->setObjectName(QStringLiteral("remote-unavailable-") + config.id);
          vanished << row;
        }
      if (!vanished.isEmpty()) column->addWidget(new SettingsSection({}, vanished));
    }
  }

  FormStatus status;
  if (busy_)
    status = {FormStatusKind::busy, *busy_};
  else if (error_)
    status = {FormStatusKind::error, *error_};
  auto* bar = new FormActions({}, status);
  bar->setObjectName(QStringLiteral("connection-details-status"));
  bar->setAccessibleName(text(CDT::Status));
  column->addWidget(bar);
  column->addStretch(1);
  return root;
}

}  // namespace cdl
