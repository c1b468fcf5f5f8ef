/*
 * Maps each kind of feedback to its icon and, for success and warning, to an accent colour taken
 * from the theme.
 */
#include "ui/components/feedback.h"

namespace cdl {

AppIcon feedbackIcon(FeedbackKind kind) {
  switch (kind) {
    case FeedbackKind::Info:
      return AppIcon::Info;
    case FeedbackKind::Success:
      return AppIcon::CircleCheck;
    case FeedbackKind::Warning:
      return AppIcon::TriangleAlert;
    case FeedbackKind::Error:
      return AppIcon::CircleX;
  }
  // Reached only by a value outside the enumerators, which then gets the info icon.
  return AppIcon::Info;
}

std::optional<QColor> feedbackAccent(const AppTheme& theme, FeedbackKind kind) {
  const AppSemanticColors colors = AppSemanticColors::fromTheme(theme);
  if (kind == FeedbackKind::Success) return colors.success;
  if (kind == FeedbackKind::Warning) return colors.warning;
  return std::nullopt;
}

}  // namespace cdl
