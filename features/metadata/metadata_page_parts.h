/*
 * Holds what the editor page's store-reading side and its widget-building side share. A View is
 * the snapshot the build functions read to make widgets, and an Action carries the arguments of
 * one change, with just the members its type needs filled in. The two widget builders set an
 * object name, by which the tests find a control, and an accessible name equal to the visible
 * text.
 */
#pragma once

#include <QList>
#include <QSet>
#include <QString>
#include <optional>

#include "capabilities/metadata/metadata_service.h"
#include "features/metadata/metadata_page.h"
#include "l10n/metadata_page_texts.h"
#include "ui/components/app_button.h"
#include "ui/components/app_text.h"

namespace cdl {

// The page's own texts and the controls both its files build.
using MP = MetadataPageText;

inline QString pageText(const QWidget* context, MP id) { return metadataPageText(context, id); }

inline AppButton* metadataButton(const QString& text, const QString& key,
                                 AppButtonVariant variant = AppButtonVariant::Outline) {
  auto* button = new AppButton(text, variant);
  button->setObjectName(key);
  button->setAccessibleName(text);
  return button;
}

inline AppText* metadataLine(const QString& text, AppTextRole role, const QString& key) {
  auto* line = new AppText(text, role);
  line->setObjectName(key);
  line->setWordWrap(true);
  line->setAccessibleName(text);
  return line;
}

// A field's value as one line of text; none when absent.
inline std::optional<QString> metadataFieldText(const OrderedJson& fields,
                                                const std::string& field) {
  if (!fields.is_object() || !fields.contains(field)) return std::nullopt;
  const OrderedJson& value = fields.at(field);
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return QString::fromStdString(value.get<std::string>());
  // Integers are tested before general numbers because the JSON library counts them as numbers
  // too. 1999 gives "1999", while 7.25 falls to the next test and keeps at most 12 significant
  // digits.
  if (value.is_number_integer()) return QString::number(value.get<int64_t>());
  if (value.is_number()) return QString::number(value.get<double>(), 'g', 12);
  if (value.is_boolean())
    return value.get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
  // An array or object counts as present and comes back as its JSON text, so callers that need a
  // real string check the type themselves.
  return QString::fromStdString(value.dump());
}

inline QString metadataKindName(MediaKind kind) { return media_kind::name(kind); }

// One data-changing action of the page with its arguments.
struct MetadataPage::Action {
  enum class Type {
    importSidecars,
    refresh,
    search,
    children,
    confirm,
    chooseLocal,
    overrideField,
    restoreField,
    selectArtwork,
    unlockArtwork,
    clearCache,
    reset,
  };
  // A caller that sets no type gets an import, so set it before passing the action to run.
  Type type = Type::importSidecars;
  QString jobId;
  MetadataRef ref;
  int index = 0;
  QString field;
  QString text;
  int64_t revision = 0;
  ArtworkDescriptor artwork;
  MediaKind kind = MediaKind::movie;
  QString yearText;
  QString providerText;
};

// What one build shows, read from the metadata store.
struct MetadataPage::View {
  QString locale;
  OrderedJson fields = OrderedJson::object();
  OrderedJson provenance = OrderedJson::object();
  QSet<QString> locked;
  std::optional<MetadataJob> job;
  std::optional<MetadataRef> association;
  MediaNameEvidence evidence;
  std::optional<ArtworkDescriptor> poster, backdrop;
  QList<ArtworkDescriptor> artwork;
  bool posterLocked = false;
  bool anyArtworkLocked = false;
  QList<MetadataRecord> candidates;
};

}  // namespace cdl
