#pragma once

#include <QList>
#include <QString>
#include <QUrl>
#include <optional>
#include <variant>

#include "capabilities/subtitles/library_recognized_subtitles.h"
#include "core/util/json.h"

namespace cdl::player {

// Where a subtitle option comes from.
struct EmbeddedSubtitle {
  bool operator==(const EmbeddedSubtitle&) const = default;
};
struct ExternalSubtitle {
  QUrl file;
  bool operator==(const ExternalSubtitle&) const = default;
};
struct RecognizedSubtitleSource {
  RecognizedSubtitle subtitle;
  bool operator==(const RecognizedSubtitleSource&) const = default;
};
using SubtitleSource = std::variant<EmbeddedSubtitle, ExternalSubtitle, RecognizedSubtitleSource>;

// One entry of the player's subtitle list; `key` is unique within one playback.
struct SubtitleOption {
  QString key;
  SubtitleSource source;
  QString name;
  std::optional<QString> language;
  std::optional<int> playerId;
  bool pending = false;
  std::optional<bool> isDefault;
  std::optional<bool> forced;

  bool isEmbedded() const { return std::holds_alternative<EmbeddedSubtitle>(source); }
  bool isExternal() const { return std::holds_alternative<ExternalSubtitle>(source); }
  bool isRecognized() const { return std::holds_alternative<RecognizedSubtitleSource>(source); }

  static QString embeddedKey(int trackId);
  // "file:" followed by the URI's text form.
  static QString externalKey(const QUrl& file);
  static QString recognizedKey(const QString& bindingId);

  bool operator==(const SubtitleOption&) const = default;
};

// The saved form of a subtitle pick.
struct OffChoice {
  bool operator==(const OffChoice&) const = default;
};
struct EmbeddedChoice {
  std::optional<int> playerId;
  QString name;
  std::optional<QString> language;

  // By id and name; else by name and language when exactly one option has them.
  std::optional<SubtitleOption> match(const QList<SubtitleOption>& embedded) const;
  bool operator==(const EmbeddedChoice&) const = default;
};
struct ExternalChoice {
  QUrl file;
  bool operator==(const ExternalChoice&) const = default;
};
struct RecognizedChoice {
  QString bindingId;
  bool operator==(const RecognizedChoice&) const = default;
};
// A rule of the sync space, kept as the space gave it.
struct SubtitleRuleChoice {
  OrderedJson rule;

  // The first embedded option of the rule's language; none for bilingual rules, rules naming a
  // saved subtitle, rules of another origin and rules without a usable language. A "language"
  // member that is neither text nor null counts as no language.
  std::optional<SubtitleOption> match(const QList<SubtitleOption>& embedded) const;
  // "enabled" is the JSON value false.
  bool disables() const;
  // "language" is present and not null.
  bool namesLanguage() const;
  bool operator==(const SubtitleRuleChoice&) const = default;
};

using SubtitleChoice =
    std::variant<OffChoice, EmbeddedChoice, ExternalChoice, RecognizedChoice, SubtitleRuleChoice>;

SubtitleChoice subtitleChoiceOf(const SubtitleOption& option);
OrderedJson subtitleChoiceJson(const SubtitleChoice& choice);
// Compact JSON of subtitleChoiceJson, non-ASCII kept as it is.
QString encodeSubtitleChoice(const SubtitleChoice& choice);
// Never throws; anything unusable (rules included) is none.
std::optional<SubtitleChoice> decodeSubtitleChoice(const QString& text);

// The comparable base of a language tag: "chi", "zh-Hans", "ZH" all give "zh"; none for an empty
// tag or "und".
std::optional<QString> subtitleLanguageBase(const std::optional<QString>& tag);

}  // namespace cdl::player
