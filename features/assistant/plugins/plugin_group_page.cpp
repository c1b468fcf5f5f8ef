/*
 * Builds the page of one capability group and rebuilds it as its data changes. Manager changes,
 * registry changes, a tap, a language change and a resize across the split width end in rebuild(),
 * which replaces the list but keeps the detail view while its key stays the same. The string in
 * selection_ ties the parts together: rows highlight by it, detailKey() turns it into a key,
 * detailPane() builds from both. Wide pages show the detail beside the list, narrow ones push it
 * on the navigator. The model and whisper groups skip all this and show one settings body, built
 * once.
 */
#include "features/assistant/plugins/plugin_group_page.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include "core/async/detach.h"
#include "core/util/logging.h"
#include "features/assistant/plugins/external_service_screens.h"
#include "features/assistant/plugins/plugin_detail_view.h"
#include "l10n/l10n.h"
#include "l10n/plugin_screen_texts.h"
#include "l10n/app_localizations.h"
#include "l10n/ui_texts.h"
#include "ui/adaptive/app_navigator.h"
#include "ui/components/app_button.h"
#include "ui/components/app_text.h"
#include "ui/components/content_state.h"
#include "ui/components/settings_section.h"
#include "ui/theme/settings_list_view.h"

namespace cdl::assistant {

namespace {

using PGT = PluginScreenText;
// Marks a service in selection_, which otherwise holds a plugin id, so the two kinds cannot be
// confused. Service "7" is selected as "ext:7", and mid(4) gives "7" back.
const QString kExternalPrefix = QStringLiteral("ext:");

AppText* groupHint(const QString& text, const QString& key) {
  auto* hint = new AppText(text, AppTextRole::Muted);
  hint->setWordWrap(true);
  hint->setObjectName(key);
  return hint;
}

// The equal stretches above and below take the spare height, which keeps the child in the middle.
// The object name goes on the box, not on the child.
QWidget* groupCentred(QWidget* child, const QString& key) {
  auto* box = new QWidget;
  box->setObjectName(key);
  auto* layout = new QVBoxLayout(box);
  layout->addStretch(1);
  layout->addWidget(child, 0, Qt::AlignHCenter);
  layout->addStretch(1);
  return box;
}

// The header's add-service button of the external group.
QList<QWidget*> groupHeaderActions(PluginGroup group) {
  // The button is made while the base class is still being constructed, so nothing can be
  // connected to the page here. The constructor finds it again by its object name and connects it
  // then.
  if (group != PluginGroup::external) return {};
  const QString label = pluginScreenText(PGT::SetUpExternal, l10n().localeName());
  auto* add = new AppButton(AppIcon::Plus, label, AppButtonVariant::Ghost);
  add->setObjectName(QStringLiteral("external-configure"));
  add->setToolTip(label);
  add->setButtonHeight(40);
  add->setFixedSize(40, 40);
  return {add};
}

}  // namespace

// The base class is initialised first and reads inputs.group, so inputs may be moved into inputs_
// only after it. From there on the body has to read inputs_, not the parameter.
PluginGroupPage::PluginGroupPage(PluginGroupPageInputs inputs, QWidget* parent)
    : AppPage(pluginGroupLabel(inputs.group), new QWidget, PageContextData{},
              groupHeaderActions(inputs.group), true, parent),
      inputs_(std::move(inputs)) {
  setObjectName(QStringLiteral("plugin-group-page-") + pluginGroupName(inputs_.group));
  setTitle(LocalizedText([group = inputs_.group](const QWidget*) { return pluginGroupLabel(group); }));
  panes_ = body();
  auto* row = new QHBoxLayout(panes_);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  listHolder_ = new QWidget;
  listHolder_->setObjectName(QStringLiteral("plugin-list-pane"));
  new QVBoxLayout(listHolder_);
  listHolder_->layout()->setContentsMargins(0, 0, 0, 0);
  divider_ = new QFrame;
  divider_->setObjectName(QStringLiteral("plugin-pane-divider"));
  divider_->setFixedWidth(1);
  divider_->setFrameShape(QFrame::NoFrame);
  divider_->setAutoFillBackground(true);
  detailHolder_ = new QWidget;
  detailHolder_->setObjectName(QStringLiteral("plugin-detail-pane"));
  new QVBoxLayout(detailHolder_);
  detailHolder_->layout()->setContentsMargins(0, 0, 0, 0);
  row->addWidget(listHolder_, 1);
  row->addWidget(divider_);
  row->addWidget(detailHolder_, 1);

  // Groups other than the external one have no such button; findChild then returns null and
  // nothing is connected.
  if (auto* add = findChild<AppButton*>(QStringLiteral("external-configure")))
    connect(add, &QAbstractButton::clicked, this, &PluginGroupPage::openConfiguration);

  // The connection comes before the refresh, so a change reported during the refresh already
  // reaches rebuild(). Without a manager the page still builds, and the built-in list stays at its
  // loading state.
  if (inputs_.manager) {
    managerChanges_ =
        connect(inputs_.manager, &PluginManager::changed, this, &PluginGroupPage::rebuild);
    detach(inputs_.manager->refresh(), QStringLiteral("plugin page refresh"));
  }
  if (inputs_.setup) {
    ExternalServiceRegistry& registry = inputs_.setup->registry();
    registryChanges_ =
        connect(&registry, &ExternalServiceRegistry::changes, this, &PluginGroupPage::rebuild);
    // The registry is shared through the setup, so it may be loaded already. A failed load is
    // logged and the page goes on with whatever services the registry then holds.
    if (!registry.loaded()) {
      try {
        registry.load();
      } catch (const std::exception& e) {
        CDL_WARN("plugins") << "The external services did not load:" << e.what();
      }
    }
  }
  // Has to be set before rebuild(), which decides by it whether rows get a chevron and whether a
  // detail is built. The width here is the one before any layout; resizeEvent() corrects it later.
  wide_ = splits(width(), inputs_.group);
  publishContext();
  rebuild();
}

// Cut here while the members still exist. QObject would drop the connections by itself only at the
// end of destruction, when rebuild() would already find its members gone.
PluginGroupPage::~PluginGroupPage() {
  disconnect(managerChanges_);
  disconnect(registryChanges_);
}

// The limit is inclusive: 840 splits and 839.9 does not. The model and whisper groups stay in one
// pane at any width, as they have no members to choose from.
bool PluginGroupPage::splits(double width, PluginGroup group) {
  return width >= kWideWidth && (group == PluginGroup::external || group == PluginGroup::builtIn);
}

void PluginGroupPage::resizeEvent(QResizeEvent* event) {
  AppPage::resizeEvent(event);
  const bool wide = splits(width(), inputs_.group);
  // Rebuilds only when the limit is crossed. Going from 900 to 1000 leaves the widgets alone,
  // while going from 850 to 800 drops the detail and gives the rows their chevrons.
  if (wide != wide_) {
    wide_ = wide;
    rebuild();
  }
}

void PluginGroupPage::changeEvent(QEvent* event) {
  // Before the first rebuild() there is nothing to translate, and the constructor will build in
  // the current language anyway.
  if (event->type() == QEvent::LanguageChange && built_) {
    // The model and whisper bodies follow the language themselves.
    if (inputs_.group == PluginGroup::external || inputs_.group == PluginGroup::builtIn) rebuild();
  }
  AppPage::changeEvent(event);
}

// Describes the page to readers of its context. With nothing selected, selectedId is present but
// holds a null value. It must run after each change of selection_, which is why select() calls it.
void PluginGroupPage::publishContext() {
  PageContextData context{QStringLiteral("plugin_group")};
  context.state = OrderedJson{{"group", pluginGroupName(inputs_.group).toStdString()},
                              {"selectedId", selection_.isEmpty()
                                                 ? OrderedJson()
                                                 : OrderedJson(selection_.toStdString())}};
  setPageContext(context);
}

// Brings the panes in line with inputs_, selection_ and wide_. It can run at any time and
// repeatedly. A tap on a wide row arrives here through select(), so the list being retired may be
// the one whose row is still handling that tap.
void PluginGroupPage::rebuild() {
  const bool listGroup =
      inputs_.group == PluginGroup::external || inputs_.group == PluginGroup::builtIn;
  if (!listGroup) {
    // The settings forms keep their own state: built once.
    if (!list_) {
      list_ = modelEntry();
      listHolder_->layout()->addWidget(list_);
      broadcastTheme(list_);
    }
    built_ = true;
    layoutPanes();
    return;
  }
  // The scroll position must be taken from the old list before it is retired, and given back once
  // the new one is in the layout. On the first run list_ is still null.
  scroll_.leave(list_);
  if (list_) retireWidget(list_);
  list_ = listPane();
  listHolder_->layout()->addWidget(list_);
  broadcastTheme(list_);
  scroll_.restore(list_);
  if (wide_) {
    // The key is compared so that a refresh does not throw away a detail view with its own state.
    // If the chosen plugin disappears, the key becomes "plugin-detail-empty" and the placeholder
    // replaces the view.
    const QString key = detailKey();
    if (!detail_ || key != shownDetailKey_) {
      if (detail_) retireWidget(detail_);
      detail_ = detailPane(key);
      shownDetailKey_ = key;
      detailHolder_->layout()->addWidget(detail_);
      broadcastTheme(detail_);
    }
  } else if (detail_) {
    // The page has become narrow. selection_ is left as it is, so widening the window again brings
    // back the same detail; the cleared key matches the absent view.
    retireWidget(detail_);
    detail_ = nullptr;
    shownDetailKey_.clear();
  }
  built_ = true;
  layoutPanes();
}

void PluginGroupPage::layoutPanes() {
  if (wide_) {
    // setFixedWidth() sets both the minimum and the maximum, so the narrow branch has to undo both
    // or the list would stay 400 wide.
    listHolder_->setFixedWidth(kListWidth);
  } else {
    listHolder_->setMinimumWidth(0);
    listHolder_->setMaximumWidth(QWIDGETSIZE_MAX);
  }
  divider_->setVisible(wide_);
  detailHolder_->setVisible(wide_);
  // The divider has no frame and shows its filled background, so its colour is the palette's
  // Window role. It is read from the theme again on each rebuild.
  QPalette p = divider_->palette();
  p.setColor(QPalette::Window, AppTheme::of(this).colors.border);
  divider_->setPalette(p);
}

QWidget* PluginGroupPage::listPane() {
  return inputs_.group == PluginGroup::external ? externalList() : builtInList();
}

// Picks one of three bodies: a note row when there is no assistant store, even if a settings
// function was given; the group's own settings body; or the unavailable text.
QWidget* PluginGroupPage::modelEntry() {
  const bool model = inputs_.group == PluginGroup::model;
  if (!inputs_.assistant) {
    auto* list = new SettingsListView;
    auto* row = new SettingsRow(pluginScreenText(this, PGT::NoAssistant));
    row->setObjectName(QStringLiteral("plugin-no-assistant"));
    list->addChild(new SettingsSection(QString(), {row}));
    return list;
  }
  const std::function<QWidget*()>& slot = model ? inputs_.modelSettings : inputs_.whisperSettings;
  // Calling an empty std::function would throw, so it is tested first. A missing function and one
  // that returns null both lead to the unavailable text below.
  if (QWidget* body = slot ? slot() : nullptr) {
    body->setObjectName(model ? QStringLiteral("plugin-model-settings")
                              : QStringLiteral("plugin-whisper-settings"));
    return body;
  }
  auto* state = new ContentState(uiTextOf(UiText::Unavailable), false);
  state->setObjectName(QStringLiteral("settings-unavailable"));
  return state;
}

QWidget* PluginGroupPage::builtInList() {
  // Holds pointers to the manager's snapshots, not copies, so it must not be kept beyond this
  // call: a refresh may replace them.
  QList<const PluginSnapshot*> kept;
  // An empty snapshot list means the first refresh has not landed. The hint then counts 0 and a
  // progress bar shows, unlike a loaded list with no member of this group, which gets the "none
  // yet" row.
  const bool loaded = inputs_.manager && !inputs_.manager->snapshots().isEmpty();
  if (loaded)
    for (const PluginSnapshot& s : inputs_.manager->snapshots())
      if (pluginGroupOf(s.definition) == inputs_.group) kept << &s;
  auto* list = new SettingsListView;
  list->setObjectName(QStringLiteral("plugin-list"));
  list->addChild(groupHint(pluginScreenText(this, PGT::ShipsWithApp)
                               .replace(QStringLiteral("{count}"), QString::number(kept.size())),
                           QStringLiteral("plugin-builtin-hint")));
  if (!loaded) {
    auto* progress = new AppProgressBar;
    progress->setObjectName(QStringLiteral("plugin-builtin-loading"));
    progress->setAccessibleName(uiText(this, UiText::Loading));
    list->addChild(groupCentred(progress, QStringLiteral("plugin-builtin-loading-box")));
    return list;
  }
  if (kept.isEmpty()) {
    auto* row = new SettingsRow(pluginScreenText(this, PGT::NoneYet)
                                    .replace(QStringLiteral("{label}"),
                                             pluginGroupLabel(inputs_.group)));
    row->setObjectName(QStringLiteral("plugin-none"));
    list->addChild(new SettingsSection(QString(), {row}));
    return list;
  }
  // Sections follow the first appearance of their category. Plugins in the order source, metadata,
  // source give two sections, source then metadata, with both source plugins in the first.
  QList<PluginCategory> order;
  for (const PluginSnapshot* s : kept)
    if (!order.contains(s->definition.category)) order << s->definition.category;
  // Indexed by the enum's value, so order and length must match PluginCategory; a category added
  // there needs its name here, or the lookup reads past the end. These go into object names, not
  // into shown text.
  static const char* const categoryNames[] = {"source", "metadata", "mediaProcessing", "speech",
                                              "model"};
  for (PluginCategory category : order) {
    QList<QWidget*> rows;
    for (const PluginSnapshot* s : kept)
      if (s->definition.category == category) rows << pluginRow(*s);
    auto* section = new SettingsSection(pluginCategoryLabel(category), rows);
    section->setObjectName(QStringLiteral("plugin-builtin-") +
                           QString::fromLatin1(categoryNames[int(category)]));
    list->addChild(section);
  }
  return list;
}

QWidget* PluginGroupPage::externalList() {
  // Stands in when there is no setup. It has to live as long as the reference bound to it below.
  const std::vector<ExternalService> none;
  const std::vector<ExternalService>& services =
      inputs_.setup ? inputs_.setup->registry().services() : none;
  if (services.empty()) {
    auto* button = new AppButton(pluginScreenText(this, PGT::SetUpExternal), AppButtonVariant::Primary);
    button->setIcon(AppIcon::Plus);
    button->setObjectName(QStringLiteral("external-configure-empty"));
    button->setAccessibleName(pluginScreenText(this, PGT::SetUpExternal));
    connect(button, &QAbstractButton::clicked, this, &PluginGroupPage::openConfiguration);
    return groupCentred(button, QStringLiteral("external-empty"));
  }
  auto* list = new SettingsListView;
  list->setObjectName(QStringLiteral("plugin-list"));
  list->addChild(groupHint(pluginScreenText(this, PGT::ExternalHint), QStringLiteral("external-hint")));
  QList<QWidget*> rows;
  for (const ExternalService& s : services) rows << serviceRow(s);
  auto* section = new SettingsSection(QString(), rows);
  section->setObjectName(QStringLiteral("external-services"));
  list->addChild(section);
  return list;
}

QWidget* PluginGroupPage::pluginRow(const PluginSnapshot& snapshot) {
  const PluginDefinition& d = snapshot.definition;
  QStringList parts{d.summary()};
  if (d.instanceBased) parts << pluginInstanceCount(this, int(snapshot.instances.size()));
  // The reason goes last, after the summary and the instance count. It appears for an unsupported
  // platform as well as for an unusable state.
  if (!snapshot.platformSupported || !pluginStateUsable(snapshot.state))
    parts << unavailableReason(snapshot);
  SettingsRow::Options o;
  o.description = pluginJoinParts(parts);
  o.icon = pluginIcon(d);
  o.trailing = new PluginStatusBadges(snapshot);
  o.chevron = !wide_;
  o.emphasised = wide_ && selection_ == d.id;
  QPointer<PluginGroupPage> self(this);
  const QString id = d.id;
  // Decides at the time of the tap by wide_, not by the layout the row was built in. The id is
  // captured by value and the snapshot looked up again, since the one given here may be gone after
  // a refresh; if the plugin is gone too, the tap does nothing.
  o.onTap = [self, id] {
    if (!self) return;
    if (self->wide_) {
      self->select(id);
    } else if (self->inputs_.manager) {
      if (const PluginSnapshot* s = self->inputs_.manager->snapshot(id)) self->openPlugin(*s);
    }
  };
  auto* row = new SettingsRow(d.name(), o);
  row->setObjectName(QStringLiteral("plugin-row-") + d.id);
  return row;
}

QWidget* PluginGroupPage::serviceRow(const ExternalService& service) {
  const QString server = !service.serverTitle.isEmpty() ? service.serverTitle : service.serverName;
  const QString name = service.displayName();
  QStringList parts;
  // The server's name is left out when it equals the row's title. A service titled "Notes" on a
  // server titled "Notes" shows just its tool count.
  if (!server.isEmpty() && server != name) parts << server;
  parts << pluginToolCount(this, int(service.tools.size()));
  SettingsRow::Options o;
  o.description = pluginJoinParts(parts);
  o.trailing = externalServiceBadges(this, service.available);
  o.chevron = !wide_;
  o.emphasised = wide_ && selection_ == kExternalPrefix + service.id;
  QPointer<PluginGroupPage> self(this);
  const QString id = service.id;
  o.onTap = [self, id] {
    if (!self) return;
    if (self->wide_) {
      self->select(kExternalPrefix + id);
    } else if (self->inputs_.setup) {
      if (const std::optional<ExternalService> s = self->inputs_.setup->registry().get(id))
        self->openService(*s);
    }
  };
  auto* row = new SettingsRow(name, o);
  row->setObjectName(QStringLiteral("external-service-") + service.id);
  return row;
}

// Names the detail that selection_ calls for, or the placeholder when the selected member is gone
// or belongs to another group. The result serves both as the object name and as the identity
// rebuild() compares. Selection "ext:7" gives "external-detail-7" while service 7 is registered.
QString PluginGroupPage::detailKey() const {
  if (selection_.startsWith(kExternalPrefix) && inputs_.group == PluginGroup::external &&
      inputs_.setup && inputs_.setup->registry().get(selection_.mid(kExternalPrefix.size())))
    return QStringLiteral("external-detail-") + selection_.mid(kExternalPrefix.size());
  if (inputs_.manager)
    if (const PluginSnapshot* s = inputs_.manager->snapshot(selection_);
        s && pluginGroupOf(s->definition) == inputs_.group)
      return QStringLiteral("plugin-detail-") + selection_;
  return QStringLiteral("plugin-detail-empty");
}

// Takes the kind of view from the key but the id from selection_, so the key must be the current
// result of detailKey(). The placeholder's key shares the plugin prefix and is therefore excluded
// explicitly.
QWidget* PluginGroupPage::detailPane(const QString& key) {
  QWidget* pane = nullptr;
  if (key.startsWith(QLatin1String("external-detail-"))) {
    QPointer<PluginGroupPage> self(this);
    pane = new ExternalServiceDetailView(inputs_.setup, selection_.mid(kExternalPrefix.size()),
                                         [self] {
                                           // When the service view calls back, the selection is
                                           // cleared, which replaces that view with the
                                           // placeholder.
                                           if (self) self->select(QString());
                                         });
  } else if (key.startsWith(QLatin1String("plugin-detail-")) &&
             key != QLatin1String("plugin-detail-empty")) {
    pane = new PluginDetailView(inputs_.manager, selection_, inputs_.editorOpener);
  } else {
    auto* text = new AppText(pluginScreenText(this, PGT::SelectItem), AppTextRole::Muted);
    text->setAlignment(Qt::AlignCenter);
    pane = groupCentred(text, QString());
  }
  pane->setObjectName(key);
  return pane;
}

void PluginGroupPage::select(const QString& id) {
  selection_ = id;
  publishContext();
  rebuild();
}

void PluginGroupPage::openPlugin(const PluginSnapshot& snapshot) {
  AppNavigator* navigator = AppNavigator::of(this);
  if (!navigator) return;
  const QString id = snapshot.definition.id;
  PageContextData context{QStringLiteral("plugin_detail")};
  context.entity = OrderedJson{{"plugin_id", id.toStdString()}};
  auto* detail = new PluginDetailView(inputs_.manager, id, inputs_.editorOpener);
  detail->setObjectName(QStringLiteral("plugin-detail-") + id);
  auto* page = new AppPage(snapshot.definition.name(), detail, context);
  page->setObjectName(QStringLiteral("plugin-detail-page-") + id);
  page->backButton()->setObjectName(QStringLiteral("page-back"));
  navigator->push(page, QStringLiteral("AppPage"));
  broadcastTheme(page);
}

void PluginGroupPage::openService(const ExternalService& service) {
  AppNavigator* navigator = AppNavigator::of(this);
  if (!navigator) return;
  PageContextData context{QStringLiteral("external_service_detail")};
  context.entity = OrderedJson{{"service_id", service.id.toStdString()}};
  // The callback has to be passed to the detail view before the page around it exists. Both share
  // this holder, which is filled once the page is made.
  auto pushed = std::make_shared<QPointer<AppPage>>();
  QPointer<AppNavigator> stack(navigator);
  auto* detail = new ExternalServiceDetailView(inputs_.setup, service.id, [pushed, stack] {
    // Pops only while this page is still on top; otherwise a page opened over it would be closed
    // in its place.
    if (*pushed && stack && stack->top() && stack->top()->page == pushed->data()) stack->maybePop();
  });
  detail->setObjectName(QStringLiteral("external-detail-") + service.id);
  auto* page = new AppPage(service.displayName(), detail, context);
  *pushed = page;
  page->setObjectName(QStringLiteral("external-detail-page-") + service.id);
  page->backButton()->setObjectName(QStringLiteral("page-back"));
  navigator->push(page, QStringLiteral("AppPage"));
  broadcastTheme(page);
}

void PluginGroupPage::openConfiguration() {
  AppNavigator* navigator = AppNavigator::of(this);
  // Reached from the header button and from the button of the empty list. Without a setup there is
  // nothing to configure, so the click has no effect.
  if (!navigator || !inputs_.setup) return;
  auto* page = new ExternalServiceConfigPage(inputs_.setup);
  // Whatever the page returns, this one rebuilds once it is closed.
  connect(page, &QObject::destroyed, this, &PluginGroupPage::rebuild);
  navigator->push(page, QStringLiteral("ExternalServiceConfigPage"));
  broadcastTheme(page);
}

}  // namespace cdl::assistant
