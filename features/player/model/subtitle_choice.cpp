/*
 * Reduces a picked subtitle option to a form that can be saved, writes and reads that form as
 * JSON, and finds the matching embedded option again in a new list. subtitleChoiceOf and
 * subtitleChoiceJson lead out to text, and decodeSubtitleChoice leads back by way of the "kind"
 * member. Rules are written but do not decode: their kind ends as none. Embedded picks match by
 * id, name and exact language, while rules match by the language base, which makes differently
 * written tags comparable.
 */
#include "features/player/model/subtitle_choice.h"

#include <QHash>

namespace cdl::player {

// The prefix of each key builder keeps the three sources apart in one key space: track 3 becomes
// "embedded:3" and cannot collide with a file or a recognized subtitle.
QString SubtitleOption::embeddedKey(int trackId) {
  return QStringLiteral("embedded:") + QString::number(trackId);
}

QString SubtitleOption::externalKey(const QUrl& file) {
  return QStringLiteral("file:") + file.toString(QUrl::FullyEncoded);
}

QString SubtitleOption::recognizedKey(const QString& bindingId) {
  return QStringLiteral("recognized:") + bindingId;
}

std::optional<SubtitleOption> EmbeddedChoice::match(const QList<SubtitleOption>& embedded) const {
  for (const auto& option : embedded) {
    // Both sides are optionals, so a choice without an id matches here only an option that has
    // none either. The name is checked too, because an id alone may belong to a different track in
    // another list.
    if (option.playerId == playerId && option.name == name) return option;
  }
  std::optional<SubtitleOption> found;
  int count = 0;
  for (const auto& option : embedded) {
    // Languages are compared as written, without reducing them to a base, so "chi" and "zh" differ
    // here. Two missing languages count as equal.
    if (option.name == name && option.language == language) {
      if (count++ == 0) found = option;
    }
  }
  // With two tracks of the same name and language the pick would be a guess, so the result is none
  // rather than the first one.
  return count == 1 ? found : std::nullopt;
}

namespace {

std::optional<QString> ruleLanguage(const OrderedJson& rule) {
  auto it = rule.find("language");
  if (it == rule.end() || !it->is_string()) return std::nullopt;
  return fromStd(it->get<std::string>());
}

bool presentAndNotNull(const OrderedJson& rule, const char* key) {
  auto it = rule.find(key);
  return it != rule.end() && !it->is_null();
}

}  // namespace

std::optional<SubtitleOption> SubtitleRuleChoice::match(
    const QList<SubtitleOption>& embedded) const {
  if (!rule.is_object()) return std::nullopt;
  // Only a real JSON true rejects the rule; a missing, null or non-boolean member lets it go on.
  if (auto it = rule.find("bilingual"); it != rule.end() && it->is_boolean() && it->get<bool>()) {
    return std::nullopt;
  }
  if (presentAndNotNull(rule, "saved_subtitle_uid")) return std::nullopt;
  // A missing or null origin counts as embedded; any other value than the text "embedded" rejects
  // the rule.
  if (auto it = rule.find("origin");
      it != rule.end() && !it->is_null() && !(it->is_string() && *it == "embedded")) {
    return std::nullopt;
  }
  const auto base = subtitleLanguageBase(ruleLanguage(rule));
  // This return must come before the loop: an option without a language also has no base, and two
  // empty optionals compare equal, so the first untagged track would match.
  if (!base) return std::nullopt;
  for (const auto& option : embedded) {
    // A rule for "zh-Hans" finds an option tagged "chi", since both reduce to "zh". With several
    // such tracks the list order decides.
    if (subtitleLanguageBase(option.language) == base) return option;
  }
  return std::nullopt;
}

bool SubtitleRuleChoice::disables() const {
  if (!rule.is_object()) return false;
  auto it = rule.find("enabled");
  // A missing, null or non-boolean "enabled" leaves the rule active.
  return it != rule.end() && it->is_boolean() && !it->get<bool>();
}

bool SubtitleRuleChoice::namesLanguage() const {
  return rule.is_object() && presentAndNotNull(rule, "language");
}

SubtitleChoice subtitleChoiceOf(const SubtitleOption& option) {
  if (const auto* external = std::get_if<ExternalSubtitle>(&option.source)) {
    return ExternalChoice{external->file};
  }
  if (const auto* recognized = std::get_if<RecognizedSubtitleSource>(&option.source)) {
    return RecognizedChoice{recognized->subtitle.bindingId};
  }
  // The source variant has three alternatives and two are handled above, so this one is embedded.
  return EmbeddedChoice{option.playerId, option.name, option.language};
}

OrderedJson subtitleChoiceJson(const SubtitleChoice& choice) {
  OrderedJson json = OrderedJson::object();
  if (std::holds_alternative<OffChoice>(choice)) {
    json["kind"] = "off";
  } else if (const auto* embedded = std::get_if<EmbeddedChoice>(&choice)) {
    json["kind"] = "embedded";
    // A missing id is written as an explicit null, which decodeSubtitleChoice reads the same way
    // as an absent member.
    json["player_id"] = embedded->playerId ? OrderedJson(*embedded->playerId) : OrderedJson();
    json["name"] = toStd(embedded->name);
    json["language"] = embedded->language ? OrderedJson(toStd(*embedded->language)) : OrderedJson();
  } else if (const auto* external = std::get_if<ExternalChoice>(&choice)) {
    json["kind"] = "external";
    // The encoded form escapes characters such as spaces, which suits the strict parsing used when
    // this text is read back.
    json["file"] = toStd(external->file.toString(QUrl::FullyEncoded));
  } else if (const auto* recognized = std::get_if<RecognizedChoice>(&choice)) {
    json["kind"] = "recognized";
    json["binding_id"] = toStd(recognized->bindingId);
  } else {
    const auto& rule = std::get<SubtitleRuleChoice>(choice).rule;
    json["kind"] = "rule";
    // The rule's members go directly beside "kind" instead of into a nested object; a rule that is
    // no object leaves "kind" alone.
    if (rule.is_object()) {
      for (auto it = rule.begin(); it != rule.end(); ++it) json[it.key()] = it.value();
    }
  }
  return json;
}

QString encodeSubtitleChoice(const SubtitleChoice& choice) {
  return dumpJson(subtitleChoiceJson(choice));
}

std::optional<SubtitleChoice> decodeSubtitleChoice(const QString& text) {
  // Standard exceptions from parsing or reading values are swallowed, and control then reaches the
  // same final none as an unknown kind.
  try {
    const Json json = parseJson(text);
    if (!json.is_object()) return std::nullopt;
    auto kind = json.find("kind");
    if (kind == json.end() || !kind->is_string()) return std::nullopt;
    const std::string k = kind->get<std::string>();
    if (k == "off") return OffChoice{};
    if (k == "embedded") {
      EmbeddedChoice choice;
      if (auto id = json.find("player_id"); id != json.end() && !id->is_null()) {
        // A number with a fraction part, even 3.0, is not an integer to the JSON library and makes
        // the whole choice unusable.
        if (!id->is_number_integer()) return std::nullopt;
        const auto value = id->get<int64_t>();
        // The range is checked before the narrowing cast, so 2147483648 is refused instead of
        // becoming a negative id.
        if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
        choice.playerId = static_cast<int>(value);
      }
      if (auto name = json.find("name"); name != json.end() && !name->is_null()) {
        if (!name->is_string()) return std::nullopt;
        choice.name = fromStd(name->get<std::string>());
      }
      if (auto language = json.find("language"); language != json.end() && !language->is_null()) {
        if (!language->is_string()) return std::nullopt;
        choice.language = fromStd(language->get<std::string>());
      }
      return choice;
    }
    if (k == "external") {
      auto file = json.find("file");
      if (file == json.end() || !file->is_string()) return std::nullopt;
      const QUrl url(fromStd(file->get<std::string>()), QUrl::StrictMode);
      if (!url.isValid() || url.isEmpty()) return std::nullopt;
      return ExternalChoice{url};
    }
    if (k == "recognized") {
      auto binding = json.find("binding_id");
      if (binding == json.end() || !binding->is_string()) return std::nullopt;
      return RecognizedChoice{fromStd(binding->get<std::string>())};
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::optional<QString> subtitleLanguageBase(const std::optional<QString>& tag) {
  if (!tag) return std::nullopt;
  // Built once, on the first call, and only read afterwards. Several codes may share one base, as
  // "chi", "zho" and "cmn" do.
  static const QHash<QString, QString> bases = [] {
    const std::pair<const char*, const char*> rows[] = {
        {"chi", "zh"}, {"zho", "zh"}, {"cmn", "zh"}, {"yue", "zh"}, {"chs", "zh"}, {"cht", "zh"},
        {"eng", "en"}, {"jpn", "ja"}, {"kor", "ko"}, {"fre", "fr"}, {"fra", "fr"}, {"ger", "de"},
        {"deu", "de"}, {"spa", "es"}, {"por", "pt"}, {"ita", "it"}, {"rus", "ru"}, {"ara", "ar"},
        {"hin", "hi"}, {"tha", "th"}, {"vie", "vi"}, {"ind", "id"}, {"may", "ms"}, {"msa", "ms"},
        {"dut", "nl"}, {"nld", "nl"}, {"pol", "pl"}, {"tur", "tr"}, {"ukr", "uk"}, {"swe", "sv"},
        {"nor", "no"}, {"nob", "no"}, {"dan", "da"}, {"fin", "fi"}, {"gre", "el"}, {"ell", "el"},
        {"heb", "he"}, {"cze", "cs"}, {"ces", "cs"}, {"hun", "hu"}, {"rum", "ro"}, {"ron", "ro"},
        {"per", "fa"}, {"fas", "fa"}};
    QHash<QString, QString> table;
    for (const auto& [code, base] : rows) table.insert(QString::fromLatin1(code), base);
    return table;
  }();
  const QString lowered = tag->trimmed().toLower();
  // The cut falls at the first separator of either kind: "pt_BR" and "pt-BR" both give 2 and so
  // "pt". Without a separator the whole tag is kept.
  const qsizetype cut = [&] {
    for (qsizetype i = 0; i < lowered.size(); ++i) {
      if (lowered[i] == u'-' || lowered[i] == u'_') return i;
    }
    return lowered.size();
  }();
  const QString piece = lowered.left(cut);
  // A tag that starts with a separator, such as "-Hans", also leaves an empty piece and has no
  // base.
  if (piece.isEmpty() || piece == QStringLiteral("und")) return std::nullopt;
  // A code outside the table stands for itself, so "en" stays "en" and meets "eng" there.
  return bases.value(piece, piece);
}

}  // namespace cdl::player
