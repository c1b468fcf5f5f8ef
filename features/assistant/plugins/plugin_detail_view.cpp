/*
 * Shows one plugin with its capabilities, instances and state, and lets the user change settings
 * or refresh it. Widgets are not updated in place: rebuild() drops the content and builds it again
 * from the manager's current snapshot, after a change signal, a language change, or the start and
 * end of an action. Actions run as detached coroutines that share busy_, which blocks a second one
 * and disables the controls built meanwhile. Since the view can be deleted during an await, a
 * QPointer is checked before its members are used again.
 */
#include "features/assistant/plugins/plugin_detail_view.h"

#include <QClipboard>
#include <QEvent>
#include <QGuiApplication>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include "core/async/detach.h"
#include "core/capabilities/plugin_exception.h"
#include "core/util/logging.h"
#include "features/assistant/plugins/plugin_screen_kit.h"
#include "features/settings/app_theme_controller.h"
#include "l10n/plugin_screen_texts.h"
#include "ui/components/app_switch.h"
#include "ui/components/app_toast.h"
#include "ui/components/content_state.h"
#include "ui/components/settings_section.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/settings_list_view.h"

namespace cdl::assistant {

namespace {

using PDT = PluginScreenText;

// Needs both the mode switched on and its entry unlocked. Without an appearance controller for
// this context the answer is false, so internal ids stay hidden.
bool detailDeveloperMode(const QWidget* context) {
  AppThemeController* appearance = appearanceOf(context);
  return appearance && appearance->developerMode() && appearance->developerEntryUnlocked();
}

QString detailLocationText(const QWidget* context, ExecutionLocation location) {
  // There is no default branch, so a compiler that warns about unhandled enumerators points here
  // when a location is added. A value outside the listed ones gives an empty text.
  switch (location) {
    case ExecutionLocation::device:
      return pluginScreenText(context, PDT::RunsDevice);
    case ExecutionLocation::network:
      return pluginScreenText(context, PDT::RunsNetwork);
    case ExecutionLocation::selfHosted:
      return pluginScreenText(context, PDT::RunsSelfHosted);
    case ExecutionLocation::cloudApi:
      return pluginScreenText(context, PDT::RunsCloudApi);
  }
  return {};
}

SettingsRow* detailRow(const QString& label, const QString& value, const QString& key = {}) {
  SettingsRow::Options o;
  o.description = value;
  auto* row = new SettingsRow(label, o);
  if (!key.isEmpty()) row->setObjectName(key);
  return row;
}

SettingsSection* detailSection(const QString& title, QList<QWidget*> rows, const QString& key,
                               const QString& description = {}) {
  auto* section = new SettingsSection(title, std::move(rows), description);
  section->setObjectName(key);
  return section;
}

}  // namespace

// A null manager is allowed: nothing is connected and the loading state stays. The opener may be
// empty as well, in which case openEditor() returns at once. rebuild() runs here so that the view
// has content from the start.
PluginDetailView::PluginDetailView(PluginManager* manager, QString pluginId,
                                   PluginEditorOpener opener, QWidget* parent)
    : QWidget(parent), manager_(manager), pluginId_(std::move(pluginId)),
      opener_(std::move(opener)) {
  setObjectName(QStringLiteral("plugin-detail-view"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  if (manager_)
    changes_ = connect(manager_, &PluginManager::changed, this, &PluginDetailView::rebuild);
  rebuild();
}

// QObject would cut the connection too, but only after this class's members are destroyed. Doing
// it here keeps a late change signal from running rebuild() on a half-destroyed view. Without a
// manager the connection is empty and the call does nothing.
PluginDetailView::~PluginDetailView() { disconnect(changes_); }

void PluginDetailView::changeEvent(QEvent* event) {
  // Texts are looked up while the widgets are built, so a new language needs a new build.
  if (event->type() == QEvent::LanguageChange) rebuild();
  QWidget::changeEvent(event);
}

// Returns an empty line when there is nothing to report, and the caller then leaves the row out.
// With saved revision 5, applied revision 3 and one run, the parts are the revisions 5 and 3, the
// pending note, and the counts 0 and 1.
QString PluginDetailView::runtimeLine(const QWidget* context, const PluginInstanceView& instance) {
  if (!instance.savedRevision && instance.playing <= 0 && instance.running <= 0 &&
      !instance.errorCode)
    return {};
  QStringList parts;
  if (instance.savedRevision) {
    // With no applied revision the text says "not yet" in its place, and the pending note below is
    // left out, since that needs two revisions that differ.
    const QString applied = instance.appliedRevision
                                ? QString::number(*instance.appliedRevision)
                                : pluginScreenText(context, PDT::NotYet);
    parts << pluginScreenText(context, PDT::SavedRevision)
                 .replace(QStringLiteral("{saved}"), QString::number(*instance.savedRevision))
                 .replace(QStringLiteral("{applied}"), applied);
    if (instance.appliedRevision && *instance.appliedRevision != *instance.savedRevision)
      parts << pluginScreenText(context, PDT::PendingRevision);
  }
  // Once the line exists the counts are always part of it, even at zero: an instance with only an
  // error code shows 0 and 0 before the error.
  parts << pluginScreenText(context, PDT::ActiveCounts)
               .replace(QStringLiteral("{playing}"), QString::number(instance.playing))
               .replace(QStringLiteral("{running}"), QString::number(instance.running));
  if (instance.errorCode)
    parts << pluginScreenText(context, PDT::LastError)
                 .replace(QStringLiteral("{code}"), *instance.errorCode);
  return pluginJoinParts(parts);
}

void PluginDetailView::rebuild() {
  // The scroll keeper has to see the old content before it is retired; restore() below hands the
  // position to the new list. On the first run content_ is still null.
  scroll_.leave(content_);
  // This can run inside a signal of a widget in the old content: a toggled switch enters
  // runBusy(), which rebuilds before its first await. The sender therefore has to outlive this
  // call and must not be deleted on the spot.
  if (content_) retireWidget(content_);
  // A missing manager and a plugin without a snapshot end in the same loading state.
  const PluginSnapshot* snapshot = manager_ ? manager_->snapshot(pluginId_) : nullptr;
  if (!snapshot) {
    auto* loading = new ContentState(QString(), true);
    loading->setObjectName(QStringLiteral("plugin-detail-loading"));
    content_ = loading;
  } else {
    auto* list = new SettingsListView;
    for (QWidget* section : sections(*snapshot)) list->addChild(section);
    content_ = list;
    scroll_.restore(list);
  }
  layout()->addWidget(content_);
  // Unparented, it would be styled dark first; its owner themes it once it is placed.
  if (parentWidget()) broadcastTheme(content_);
}

// Runs only with a snapshot taken from manager_, so manager_ is used here without a null check. No
// handler created below keeps a reference to the snapshot, because it may have changed by the time
// of a tap; they capture the view and copied ids.
QList<QWidget*> PluginDetailView::sections(const PluginSnapshot& snapshot) {
  const PluginDefinition& d = snapshot.definition;
  const bool chinese = pluginScreenChinese(this);
  QList<QWidget*> out;

  // Overview.
  QList<QWidget*> overview;
  {
    SettingsRow::Options o;
    o.description = d.summary();
    o.icon = pluginIcon(d);
    o.trailing = new PluginStatusBadges(snapshot);
    auto* row = new SettingsRow(d.name(), o);
    row->setObjectName(QStringLiteral("plugin-overview-") + d.id);
    overview << row;
  }
  if (!pluginAvailable(snapshot))
    overview << detailRow(pluginScreenText(this, PDT::WhyUnavailable), unavailableReason(snapshot),
                          QStringLiteral("plugin-why-unavailable"));
  if (const std::optional<QString> note = d.toggleNote())
    overview << detailRow(pluginScreenText(this, PDT::PluginSwitch), *note,
                          QStringLiteral("plugin-switch-note"));
  overview << detailRow(pluginScreenText(this, PDT::RunsWhere),
                        detailLocationText(this, d.location), QStringLiteral("plugin-runs-where"));
  if (!d.dependencies.isEmpty()) {
    QStringList names;
    for (const QString& dependency : d.dependencies) {
      // An id the catalog does not know is shown as it stands, so a missing dependency remains
      // visible.
      const PluginDefinition* other = manager_->catalog()[dependency];
      const QString name = other ? other->name() : dependency;
      const QString state = pluginScreenText(
          this, manager_->pluginEnabled(dependency) ? PDT::Available : PDT::Unavailable);
      // Chinese text takes full-width brackets without a space; other languages get a form like
      // "Name (Available)".
      names << (chinese ? name + QStringLiteral("（") + state + QStringLiteral("）")
                        : name + QStringLiteral(" (") + state + QLatin1Char(')'));
    }
    overview << detailRow(pluginScreenText(this, PDT::Dependencies),
                          names.join(chinese ? QStringLiteral("、") : QStringLiteral(", ")),
                          QStringLiteral("plugin-dependencies"));
  }
  out << detailSection(pluginScreenText(this, PDT::Overview), overview,
                       QStringLiteral("plugin-overview"));

  // Capabilities.
  const bool developer = detailDeveloperMode(this);
  QList<QWidget*> capabilities;
  for (const PluginCapabilityInfo& c : d.capabilities) {
    QStringList parts{catalogText(c.descriptionKey)};
    // Developer mode adds the raw ids and tool names after the description. Their "tools:" and
    // "routed:" labels are fixed text and are not translated.
    if (developer) {
      parts << c.id;
      if (!c.tools.isEmpty()) parts << QStringLiteral("tools: ") + c.tools.join(QStringLiteral(", "));
      if (!c.routedTools.isEmpty())
        parts << QStringLiteral("routed: ") + c.routedTools.join(QStringLiteral(", "));
    }
    capabilities << detailRow(c.label(), pluginJoinParts(parts),
                              QStringLiteral("plugin-capability-") + c.id);
  }
  out << detailSection(pluginScreenText(this, PDT::Capabilities), capabilities,
                       QStringLiteral("plugin-capabilities"),
                       pluginScreenText(this, PDT::CapabilitiesDescription));

  // Instances.
  QList<QWidget*> instances;
  for (const PluginInstanceView& i : snapshot.instances) {
    QStringList parts{
        pluginScreenText(this, i.configured ? PDT::Configured : PDT::NotConfigured),
        pluginScreenText(this, pluginInstanceAvailable(i) ? PDT::Available : PDT::Unavailable),
        i.detail.value_or(QString())};
    // Idle instances get no usage part; one playback or one run is enough to show both counts.
    if (i.playing > 0 || i.running > 0)
      parts << pluginScreenText(this, PDT::InUse)
                   .replace(QStringLiteral("{playing}"), QString::number(i.playing))
                   .replace(QStringLiteral("{running}"), QString::number(i.running));
    instances << detailRow(i.label, pluginJoinParts(parts), QStringLiteral("plugin-instance-") + i.id);
  }
  // Keeps the section from being empty. The reason appears only if the platform is unsupported; on
  // a supported one the row has just its label.
  if (snapshot.instances.isEmpty())
    instances << detailRow(pluginScreenText(this, PDT::NoInstances),
                           snapshot.platformSupported ? QString() : snapshot.reason.value_or(QString()),
                           QStringLiteral("plugin-no-instances"));
  // The settings row needs all three: no source kind, the built-in group and a supported platform.
  if (!d.sourceKind && pluginGroupOf(d) == PluginGroup::builtIn && snapshot.platformSupported) {
    SettingsRow::Options o;
    o.chevron = true;
    QPointer<PluginDetailView> self(this);
    o.onTap = [self] {
      // The flag is checked at the tap as well as when the row is built, since a tap can arrive
      // after an action has begun.
      if (self && !self->busy_) detach(self->openEditor(), QStringLiteral("plugin editor"));
    };
    auto* row = new SettingsRow(pluginScreenText(this, PDT::OpenSettings), o);
    row->setObjectName(QStringLiteral("plugin-open-editor"));
    row->setEnabled(!busy_);
    instances << row;
  }
  // Counts the snapshot's instances and not the rows. A built-in plugin without instances has two
  // rows here, the placeholder and the settings entry, yet the title says 0.
  out << detailSection(pluginScreenText(this, PDT::InstancesCount)
                           .replace(QStringLiteral("{count}"),
                                    QString::number(snapshot.instances.size())),
                       instances, QStringLiteral("plugin-instances"));

  // Write new files.
  if (d.capability(QStringLiteral("source.write"))) {
    QList<QWidget*> grants;
    for (const PluginInstanceView& i : snapshot.instances) {
      // The stored grant goes in through the constructor, before the handler is connected, so
      // building the switch does not count as a change by the user.
      auto* toggle = new AppSwitch(manager_->sourceWriteGranted(i.id));
      toggle->setObjectName(QStringLiteral("source-write-switch-") + i.id);
      toggle->setAccessibleName(pluginScreenText(this, PDT::WriteNewFiles) + QStringLiteral(": ") +
                                i.label);
      toggle->setEnabled(!busy_);
      QPointer<PluginDetailView> self(this);
      // Copied because the loop variable refers into the snapshot, while the handler runs later.
      const QString id = i.id;
      connect(toggle, &QAbstractButton::toggled, this, [self, id](bool on) {
        if (!self || self->busy_) return;
        QPointer<PluginManager> manager = self->manager_;
        // The grant is written inside runBusy(), whose closing rebuild reads it again. A change
        // that failed therefore leaves the switch at the stored value and not at the position the
        // user clicked.
        detach(self->runBusy([manager, id, on] {
                 if (manager) manager->setSourceWrite(id, on);
               }),
               QStringLiteral("source write grant"));
      });
      SettingsRow::Options o;
      o.description = pluginScreenText(this, PDT::WriteNewFilesValue);
      o.trailing = toggle;
      auto* row = new SettingsRow(i.label, o);
      row->setObjectName(QStringLiteral("plugin-source-write-") + i.id);
      grants << row;
    }
    out << detailSection(pluginScreenText(this, PDT::WriteNewFiles), grants,
                         QStringLiteral("plugin-source-write"));
  }

  // Status and diagnostics.
  QList<QWidget*> runtime;
  for (const PluginInstanceView& i : snapshot.instances) {
    const QString line = runtimeLine(this, i);
    // Instances with nothing to report are skipped, so the section may hold only the two action
    // rows.
    if (!line.isEmpty())
      runtime << detailRow(i.label, line, QStringLiteral("plugin-runtime-") + i.id);
  }
  {
    SettingsRow::Options o;
    o.emphasised = true;
    QPointer<PluginDetailView> self(this);
    o.onTap = [self] {
      // The action is empty on purpose: the refresh that runBusy() does after any action is the
      // whole work.
      if (self && !self->busy_) detach(self->runBusy([] {}), QStringLiteral("plugin refresh"));
    };
    auto* row = new SettingsRow(pluginScreenText(this, PDT::RefreshStatus), o);
    row->setObjectName(QStringLiteral("plugin-refresh-status"));
    row->setEnabled(!busy_);
    runtime << row;
  }
  {
    SettingsRow::Options o;
    if (developer) o.description = pluginScreenText(this, PDT::CopyDiagnosticsNote);
    QPointer<PluginDetailView> self(this);
    // Not tied to busy_, because copying only reads from the manager and can go on beside a
    // running action.
    o.onTap = [self] {
      if (self) self->copyDiagnostics();
    };
    auto* row = new SettingsRow(pluginScreenText(this, PDT::CopyDiagnostics), o);
    row->setObjectName(QStringLiteral("plugin-copy-diagnostics"));
    runtime << row;
  }
  out << detailSection(pluginScreenText(this, PDT::StatusDiagnostics), runtime,
                       QStringLiteral("plugin-runtime"));
  return out;
}

// Runs one action at a time: mark busy, rebuild with disabled controls, act, refresh the manager,
// then rebuild with enabled controls. A call made while another is running returns without running
// its action.
QCoro::Task<void> PluginDetailView::runBusy(std::function<void()> action) {
  if (busy_) co_return;
  QPointer<PluginDetailView> self(this);
  QPointer<PluginManager> manager = manager_;
  // Set before the rebuild, as the rows read the flag when they are created.
  busy_ = true;
  rebuild();
  try {
    action();
  } catch (const PluginException& e) {
    // Only a PluginException reloads the policy and shows its own message. Other exceptions are
    // written to the log and the user gets a general text.
    if (manager) manager->reloadPolicy();
    if (self) showPluginError(this, e.message());
  } catch (const std::exception& e) {
    CDL_WARN("plugins") << "A plugin change failed:" << e.what();
    if (self) showPluginError(this, pluginScreenText(this, PDT::SomethingWrong));
  }
  // Stands after the handlers because the refresh is wanted after success and failure alike, and
  // C++ does not allow co_await inside a catch block. It needs only the manager, so it goes ahead
  // even if the view has been deleted.
  if (manager) {
    QCoro::Task<void> refreshing = manager->refresh();
    co_await std::move(refreshing);
  }
  // The view may have gone during the await; from here on its members are touched, so this check
  // has to come first.
  if (!self) co_return;
  busy_ = false;
  rebuild();
}

// Waits until the opener's task is finished and then refreshes, so edits made there are picked up.
// Unlike runBusy() it leaves busy_ unset, so the controls are not disabled while the editor is
// open.
QCoro::Task<void> PluginDetailView::openEditor() {
  if (busy_ || !opener_) co_return;
  QPointer<PluginDetailView> self(this);
  QCoro::Task<void> editing = opener_(this, pluginId_);
  co_await std::move(editing);
  // Both may have disappeared while the editor was open. After the last await nothing of the view
  // is used, so no further check is needed.
  if (!self || !manager_) co_return;
  QCoro::Task<void> refreshing = manager_->refresh();
  co_await std::move(refreshing);
}

void PluginDetailView::copyDiagnostics() {
  if (!manager_) return;
  const OrderedJson document = manager_->diagnostics(pluginId_);
  // The document goes to the clipboard as JSON text indented by two spaces.
  QGuiApplication::clipboard()->setText(QString::fromStdString(document.dump(2)));
  showAppToast(this, pluginScreenText(this, PDT::DiagnosticsCopied), FeedbackKind::Success);
}

}  // namespace cdl::assistant
