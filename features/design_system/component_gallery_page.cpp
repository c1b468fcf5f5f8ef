/*
 * Lays out sample controls on one settings page, in two sections, so that their looks can be
 * compared under the current theme and language. The constructor creates the widgets without a
 * parent and passes them through column() and the sections into the page's list. Nothing here
 * stores or triggers anything: the buttons have no handlers, and the switch and the check box
 * return to their first state.
 */
#include "features/design_system/component_gallery_page.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QProgressBar>
#include <QVBoxLayout>

#include "l10n/ui_texts.h"
#include "ui/components/app_alert.h"
#include "ui/components/app_button.h"
#include "ui/components/app_switch.h"
#include "ui/components/app_text.h"
#include "ui/components/settings_section.h"
#include "ui/theme/settings_list_view.h"

namespace cdl {

namespace {

// Stacks the parts from top to bottom, where a null entry stands for a gap of 16: {a, nullptr, b}
// puts 16 pixels between a and b. The layout's own spacing is 0, so neighbours without a null
// entry touch.
QWidget* column(QList<QWidget*> parts) {
  auto* box = new QWidget;
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  for (QWidget* part : parts) {
    if (!part) {
      layout->addSpacing(16);
      continue;
    }
    layout->addWidget(part);
  }
  return box;
}

}  // namespace

ComponentGalleryPage::ComponentGalleryPage(QWidget* parent)
    : AppPage(uiTextOf(UiText::Appearance), new SettingsListView,
              PageContextData{QStringLiteral("component_gallery")}, {}, true, parent) {
  setObjectName(QStringLiteral("ComponentGalleryPage"));
  auto t = [this](UiText id) { return uiText(this, id); };
  auto* buttons = new QWidget;
  auto* flow = new FlowLayout(buttons, 8, 8);
  const QList<std::tuple<UiText, AppButtonVariant, bool, QString>> kinds{
      {UiText::Save, AppButtonVariant::Primary, true, "gallery-save"},
      {UiText::Cancel, AppButtonVariant::Outline, true, "gallery-cancel"},
      {UiText::Manage, AppButtonVariant::Ghost, true, "gallery-manage"},
      {UiText::Delete, AppButtonVariant::Destructive, true, "gallery-delete"},
      {UiText::Loading, AppButtonVariant::Primary, false, "gallery-loading"}};
  for (const auto& [text, variant, enabled, name] : kinds) {
    auto* b = new AppButton(t(text), variant);
    b->setObjectName(name);
    b->setEnabled(enabled);  // every action is empty; "Loading…" has none at all
    flow->addWidget(b);
  }
  auto* nameLabel = new AppText(t(UiText::NameOptional), AppTextRole::Small);
  auto* name = new QLineEdit;
  name->setObjectName(QStringLiteral("gallery-name"));
  name->setPlaceholderText(t(UiText::NameOptional));
  name->setAccessibleName(t(UiText::NameOptional));
  // Ties the label to the field, so a mnemonic in the label would move the focus there.
  nameLabel->setBuddy(name);
  auto* disabled = new QLineEdit;
  disabled->setObjectName(QStringLiteral("gallery-disabled"));
  disabled->setPlaceholderText(t(UiText::Disabled));
  disabled->setAccessibleName(t(UiText::Disabled));
  disabled->setEnabled(false);
  // A fixed gap of 8 between the label and its field; a null entry in column() would give 16.
  auto* nameSpacer = new QWidget;
  nameSpacer->setFixedHeight(8);
  auto* appearance = new SettingsSection(
      t(UiText::Appearance),
      {column({buttons, nullptr, nameLabel, nameSpacer, name, nullptr, disabled})});

  // The switch and the check box stay as shown: toggling them changes nothing.
  auto* sw = new AppSwitch(true);
  sw->setObjectName(QStringLiteral("gallery-switch"));
  sw->setAccessibleName(t(UiText::Sources));
  // By the time this runs the switch has already flipped, so it is set back to on. The blocker
  // silences the toggled signal of that second change, which would otherwise call this handler
  // again.
  connect(sw, &QAbstractButton::toggled, sw, [sw] {
    QSignalBlocker b(sw);
    sw->setChecked(true);
  });
  SettingsRow::Options so;
  so.trailing = sw;
  auto* switchRow = new SettingsRow(t(UiText::Sources), so);
  auto* check = new QCheckBox(t(UiText::Advanced));
  check->setObjectName(QStringLiteral("gallery-check"));
  check->setAccessibleName(t(UiText::Advanced));
  // Works like the switch above, but returns to unchecked, the state in which a check box starts.
  connect(check, &QCheckBox::toggled, check, [check] {
    QSignalBlocker b(check);
    check->setChecked(false);
  });
  auto* progress = new QProgressBar;
  progress->setObjectName(QStringLiteral("gallery-progress"));
  progress->setRange(0, 100);
  progress->setValue(60);
  progress->setTextVisible(false);
  // The bar shows no text, so this name carries the value for screen readers. It is written out by
  // hand and has to change together with setValue() above.
  progress->setAccessibleName(QStringLiteral("60%"));
  auto* info = new AppAlert(t(UiText::ChooseScanScope), t(UiText::ChooseScanScopeDescription),
                            nullptr, FeedbackKind::Info);
  info->setObjectName(QStringLiteral("gallery-info"));
  auto* error = new AppAlert(t(UiText::ConnectionFailed), t(UiText::ConnectionFailedDescription),
                             nullptr, FeedbackKind::Error);
  error->setObjectName(QStringLiteral("gallery-error"));
  auto* sources = new SettingsSection(
      t(UiText::Sources),
      {switchRow, column({check, nullptr, progress, nullptr, info, nullptr, error})});
  // The cast relies on the constructor having passed a SettingsListView to AppPage as the body;
  // another body type there would break it.
  auto* list = static_cast<SettingsListView*>(body());
  list->addChild(appearance);
  list->addChild(sources);
}

}  // namespace cdl
