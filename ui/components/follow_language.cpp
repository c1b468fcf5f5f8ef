/*
 * Runs a callback when the locale name resolved for a widget differs from the last one handled,
 * using an event filter that is a child of the widget and so is deleted with it.
 */
#include "ui/components/follow_language.h"

#include <QEvent>
#include <QLabel>
#include <QPointer>

#include "l10n/app_localizations.h"

namespace cdl {

namespace {

// Watches one widget's language changes; the locale name tells a real switch from a repeat.
class LanguageFollower : public QObject {
 public:
  LanguageFollower(QWidget* widget, std::function<void()> apply)
      : QObject(widget),
        widget_(widget),
        apply_(std::move(apply)),
        applied_(AppLocalizations::of(widget).localeName()) {
    widget->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::LanguageChange && watched == widget_) {
      const QString now = AppLocalizations::of(widget_).localeName();
      if (now != applied_) {
        // Stored before the callback runs, so a LanguageChange raised from inside it compares
        // equal and does not start it again.
        applied_ = now;
        apply_();
      }
    }
    // The event is not consumed, so the widget's own LanguageChange handling still runs.
    return false;
  }

 private:
  QPointer<QWidget> widget_;
  std::function<void()> apply_;
  QString applied_;
};

}  // namespace

void followLanguage(QWidget* widget, std::function<void()> apply) {
  if (!widget || !apply) return;
  new LanguageFollower(widget, std::move(apply));
}

void followText(QLabel* label, LocalizedText text) {
  if (!label || !text) return;
  auto show = [label, text] {
    const QString shown = text(label);
    label->setText(shown);
    label->setAccessibleName(shown);
  };
  // followLanguage reacts to later changes only, so the first text is set here.
  show();
  followLanguage(label, show);
}

}  // namespace cdl
