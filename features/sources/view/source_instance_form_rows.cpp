/*
 * Turns controller state into the texts that depend on the kind of source and into the row widgets
 * that make up the form's sections. A row builder reads the current value once, while it builds
 * the row, and sends edits and taps back to the controller or to a callback from its caller.
 * Nothing here refreshes a finished row, so a change made elsewhere shows only when the rows are
 * built anew. The input builders switch themselves off while the controller is busy, whereas
 * actionRow() leaves that choice to its caller.
 */
#include "features/sources/view/source_instance_form.h"

#include <QApplication>
#include <QEvent>
#include <QLineEdit>

#include "features/sources/view/source_presentation.h"
#include "l10n/source_form_texts.h"
#include "ui/components/app_icons.h"
#include "ui/components/app_switch.h"
#include "ui/components/settings_section.h"
#include "ui/input/secret_input.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/settings_list_view.h"

// The form's texts that follow its kind, and the rows every section is made of.
namespace cdl {

namespace {

using SFT = SourceFormText;
using Field = SourceFormController::Field;

// These code points lie in Unicode's Private Use Area, so the picture they give depends wholly on
// the icon font that draws them.
constexpr char32_t kFormCheckGlyph = 0xE06C;
constexpr char32_t kFormChevronDown = 0xE06D;
constexpr char32_t kFormChevronRight = 0xE06F;

// A trailing glyph of a form row in a colour of the theme it is shown in: IconView alone paints
// white, which vanishes on the light theme's card.
class SourceFormGlyph : public IconView, public ThemeAware {
 public:
  // No colour is set here: the theme depends on where the glyph ends up in the widget tree, which
  // is not known yet.
  SourceFormGlyph(char32_t glyph, bool accent) : IconView(AppIcon(glyph), 18), accent_(accent) {}
  void applyTheme(const AppTheme& theme) override {
    setColor(accent_ ? theme.colors.primary : theme.colors.mutedForeground);
  }

 protected:
  // Polish arrives before the first show and ParentChange when the glyph moves to another parent,
  // the two moments when the theme that applies can differ. The base class must still get the
  // event afterwards.
  bool event(QEvent* e) override {
    if (e->type() == QEvent::Polish || e->type() == QEvent::ParentChange)
      applyTheme(AppTheme::of(this));
    return IconView::event(e);
  }

 private:
  bool accent_;
};

}  // namespace

// ---- texts

QString SourceInstanceForm::kindName(SourceKind kind) const {
  return SourcePresentation::kindLabel(this, kind);
}

// Besides serving as the address field's hint, this stands in for a missing address in nameHint(),
// so a change here also alters the suggested name.
QString SourceInstanceForm::addressHint() const {
  switch (controller_->kind()) {
    case SourceKind::smb:
    case SourceKind::ftp:
    case SourceKind::sftp:
      return QStringLiteral("192.168.1.10");
    case SourceKind::s3:
      return QStringLiteral("s3.amazonaws.com");
    default:
      return sourceFormText(this, SFT::AddressHintServer);
  }
}

QString SourceInstanceForm::pathHint() const {
  switch (controller_->kind()) {
    case SourceKind::smb:
      return sourceFormText(this, SFT::PathHintSmb);
    case SourceKind::s3:
      return sourceFormText(this, SFT::PathHintS3);
    case SourceKind::webdav:
    case SourceKind::ftp:
    case SourceKind::sftp:
      return sourceFormText(this, SFT::PathHintFiles);
    default:
      return sourceFormText(this, SFT::PathHintServer);
  }
}

// Kinds without a special rule, such as SFTP, get an empty string, which leaves the row's
// description empty.
QString SourceInstanceForm::usernameHelp() const {
  switch (controller_->kind()) {
    case SourceKind::smb:
      return sourceFormText(this, SFT::UsernameHelpSmb);
    case SourceKind::webdav:
    case SourceKind::ftp:
      return sourceFormText(this, SFT::UsernameHelpAnonymous);
    case SourceKind::s3:
      return sourceFormText(this, SFT::UsernameHelpS3);
    default:
      return {};
  }
}

QString SourceInstanceForm::nameHint() const {
  if (controller_->selectedServer() && !controller_->selectedServer()->name.isEmpty())
    return controller_->selectedServer()->name;
  if (controller_->selectedDevice() && !controller_->selectedDevice()->name.isEmpty())
    return controller_->selectedDevice()->name;
  const QString address = controller_->text(Field::address).trimmed();
  QString where = address;
  // A folder not chosen yet: no network address stands in for it.
  if (where.isEmpty())
    where = controller_->kind() == SourceKind::local ? sourceFormText(this, SFT::ChosenFolderHint)
                                                     : addressHint();
  return kindName(controller_->kind()) + QStringLiteral(" · ") + where;
}

// ---- rows

QWidget* SourceInstanceForm::field(const QString& label, Field which, const QString& hint,
                                   const QString& help, bool number) {
  auto* input = new SettingsTextInput(hint);
  // The object name is the translated label, so finding the input by name needs the text in the
  // current language.
  input->setObjectName(label);
  input->setAccessibleName(label);
  input->setText(controller_->text(which));
  input->setEnabled(!controller_->busy());
  // This guides on-screen keyboards. No validator is installed here, so the controller receives
  // the text as it was typed.
  if (number) input->setInputMethodHints(Qt::ImhDigitsOnly);
  QPointer<SourceFormController> c(controller_);
  // textEdited fires for the user's typing but not for setText(), so filling the input in code
  // does not echo back into the controller.
  connect(input, &QLineEdit::textEdited, this, [c, which](const QString& text) {
    if (c) c->setText(which, text);
  });
  // The form watches the address input's events through its own eventFilter(), and keeps guarded
  // pointers to this input and the name input because both die with their rows.
  if (which == Field::address) {
    addressInput_ = input;
    input->installEventFilter(this);
  }
  if (which == Field::name) nameInput_ = input;
  SettingsRow::Options options;
  options.description = help;
  options.trailing = input;
  options.stacked = true;
  auto* row = new SettingsRow(label, options);
  // The input takes the row's width under its label.
  if (row->layout()) row->layout()->setAlignment(input, Qt::Alignment());
  return row;
}

// Unlike field(), this copies no text into the input: the SecretController is handed to it, and
// typing goes straight to that controller instead of through a form field.
QWidget* SourceInstanceForm::secretField(const QString& label, SecretController* secret,
                                         const QString& help) {
  auto* input = new SecretInput(secret, label, !controller_->busy());
  input->setObjectName(label);
  input->setAccessibleName(label);
  input->field()->setAccessibleName(label);
  connect(input->field(), &QLineEdit::textEdited, secret, &SecretController::setText);
  SettingsRow::Options options;
  options.description = help;
  options.trailing = input;
  options.stacked = true;
  auto* row = new SettingsRow(label, options);
  if (row->layout()) row->layout()->setAlignment(input, Qt::Alignment());
  return row;
}

QWidget* SourceInstanceForm::switchRow(const QString& label, const QString& key, bool value,
                                       std::function<void(bool)> onChanged) {
  auto* toggle = new AppSwitch(value);
  toggle->setObjectName(key);
  toggle->setAccessibleName(label);
  const bool enabled = !controller_->busy();
  toggle->setEnabled(enabled);
  connect(toggle, &QAbstractButton::clicked, this,
          [onChanged](bool checked) { onChanged(checked); });
  SettingsRow::Options options;
  options.trailing = toggle;
  // The value is the one the row was built with, so a tap on a row built as on asks for off. The
  // switch itself reports its own new state instead.
  if (enabled) options.onTap = [onChanged, value] { onChanged(!value); };
  auto* row = new SettingsRow(label, options);
  row->setObjectName(key + QStringLiteral("-row"));
  row->setEnabled(enabled);
  return row;
}

QWidget* SourceInstanceForm::pickRow(const QString& name, const QString& key, bool chosen,
                                     std::function<void()> onPick) {
  SettingsRow::Options options;
  if (chosen) {
    auto* check = new SourceFormGlyph(kFormCheckGlyph, true);
    check->setObjectName(key + QStringLiteral("-check"));
    options.trailing = check;
  }
  const bool enabled = !controller_->busy();
  // While busy the row gets no tap handler at all, besides being disabled below.
  if (enabled) options.onTap = std::move(onPick);
  auto* row = new SettingsRow(name, options);
  row->setObjectName(key);
  row->setAccessibleName(name);
  row->setEnabled(enabled);
  return row;
}

// The caller decides on enabled because not every action stops while the controller is busy:
// plexSections() keeps its reopen row usable during a sign-in.
QWidget* SourceInstanceForm::actionRow(const QString& label, const QString& key, char32_t icon,
                                       bool enabled, std::function<void()> onTap,
                                       const QString& description) {
  SettingsRow::Options options;
  options.icon = icon;
  options.description = description;
  options.emphasised = true;
  if (enabled) options.onTap = std::move(onTap);
  auto* row = new SettingsRow(label, options);
  row->setObjectName(key);
  row->setAccessibleName(label);
  row->setEnabled(enabled);
  return row;
}

QWidget* SourceInstanceForm::advancedToggle() {
  const bool open = controller_->advanced();
  SettingsRow::Options options;
  auto* chevron = new SourceFormGlyph(open ? kFormChevronDown : kFormChevronRight, false);
  chevron->setObjectName(QStringLiteral("advanced-chevron"));
  options.trailing = chevron;
  QPointer<SourceInstanceForm> self(this);
  // The open state lives in the controller, and this copy only tells whether the tap is about to
  // open the section, since closing it needs no change of focus.
  options.onTap = [self, open] {
    if (!self) return;
    // Losing the focus normalises a typed address before the section opens.
    if (!open)
      if (QWidget* focused = QApplication::focusWidget()) focused->clearFocus();
    self->controller_->toggleAdvanced();
  };
  auto* row = new SettingsRow(sourceFormText(this, SFT::Advanced), options);
  row->setObjectName(QStringLiteral("advanced-") + source_kind::name(controller_->kind()));
  row->setAccessibleName(sourceFormText(this, SFT::Advanced));
  return row;
}

}  // namespace cdl
