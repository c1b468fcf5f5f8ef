#pragma once

#include <QColor>
#include <optional>

#include "ui/components/app_icons.h"
#include "ui/tokens/app_semantic_colors.h"

namespace cdl {

AppIcon feedbackIcon(FeedbackKind kind);
// The semantic success colour for success, the warning colour for warning, none otherwise.
std::optional<QColor> feedbackAccent(const AppTheme& theme, FeedbackKind kind);

}  // namespace cdl
