#pragma once

#include <QString>

#include "l10n/sync_space_texts.h"
#include "ui/components/app_button.h"
#include "ui/components/app_text.h"

namespace cdl {

// Pieces the sync space pages and dialogs share.

// A wrapped plain-text label (platform and device names never render as markup), named for tests
// and screen readers.
AppText* syncSpaceLabel(const QString& text, AppTextRole role, const QString& key);
// The same, selectable with the mouse and the keyboard.
AppText* syncSpaceSelectable(const QString& text, AppTextRole role, const QString& key);
// A long text without blanks (a key, a link) that wraps anywhere, read-only and selectable in
// a fixed-width font; its accessible name is `name`, not the text.
QWidget* syncSpaceLongText(const QString& text, const QString& name, const QString& key,
                           int lines = 3);
// A button with its key as object name and its label as accessible name.
AppButton* syncSpaceButton(const QString& label, AppButtonVariant variant, const QString& key);
// The one failure text of these pages ("sync-space-failure").
QWidget* syncSpaceFailure(const QWidget* context, SyncSpaceText text = SyncSpaceText::Failure);

}  // namespace cdl
