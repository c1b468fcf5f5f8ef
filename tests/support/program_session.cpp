#include "tests/support/program_session.h"

#include <QRegularExpression>

#include "tests/support/test_support.h"

namespace cdl::test {

ProgramSession::ProgramSession(QString display, const AccessibilityBus& bus)
    : display_(std::move(display)), bus_(bus), app_(display_) {
  app_.useAccessibility(bus);
}

std::string ProgramSession::start() {
  if (!app_.start()) return "the program did not start\n" + log();
  tree_ = accessibleApplication(bus_, app_.processId());
  if (tree_.isNull()) return "no accessible application\n" + log();
  return {};
}

Accessible ProgramSession::find(const AccessibleQuery& query) {
  Accessible found = findAccessible(tree_, query);
  if (found.isNull() && (tree_.role() == QLatin1String("invalid") ||
                         tree_.states().contains(QStringLiteral("defunct"))))
    tree_ = accessibleApplication(bus_, app_.processId(), 5000);
  return found;
}

Accessible ProgramSession::waitFor(const AccessibleQuery& query, const QStringList& roles,
                                   int timeoutMs) {
  Accessible found;
  waitUntil(
      [&] {
        if (!running()) return true;
        for (const Accessible& node : findAccessibles(tree_, query)) {
          if (!node.extents().isValid()) continue;
          bool fits = roles.isEmpty();
          for (const QString& role : roles) fits = fits || node.role().contains(role);
          if (fits) {
            found = node;
            return true;
          }
        }
        // A replaced tree is looked up again; no second search of a live one.
        if (tree_.role() == QLatin1String("invalid") ||
            tree_.states().contains(QStringLiteral("defunct")))
          tree_ = accessibleApplication(bus_, app_.processId(), 5000);
        return false;
      },
      timeoutMs);
  return found;
}

bool ProgramSession::click(const AccessibleQuery& query, const QStringList& roles) {
  const Accessible target = waitFor(query, roles);
  return !target.isNull() && clickAccessibleWhenStill(display_, target);
}

QImage ProgramSession::shot(const QString& name) {
  const QImage image = grabProgramWindow(window());
  saveProgramShot(image, name);
  return image;
}

int playerClockSeconds(const Accessible& player, const QString& duration) {
  const QRegularExpression clock(
      QStringLiteral("^(\\d+):(\\d\\d) / 0?%1$").arg(QRegularExpression::escape(duration)));
  const auto labels = findAccessibles(
      player, {.role = "label", .name = duration, .nameContains = true, .showingOnly = false});
  for (const Accessible& label : labels) {
    const auto match = clock.match(label.name());
    if (match.hasMatch()) return match.captured(1).toInt() * 60 + match.captured(2).toInt();
  }
  return -1;
}

}  // namespace cdl::test
