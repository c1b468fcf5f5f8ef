#pragma once

#include <QList>
#include <QString>
#include <optional>
#include <variant>

#include "features/player/model/subtitle_choice.h"
#include "packages/playback/player_backend.h"

namespace cdl::player {

// What the player asked the engine to show.
struct SubtitleDefault {
  bool operator==(const SubtitleDefault&) const = default;
};
struct SubtitleOff {
  bool operator==(const SubtitleOff&) const = default;
};
struct SubtitleChosen {
  QString key;
  bool operator==(const SubtitleChosen&) const = default;
};
using SubtitleSelection = std::variant<SubtitleDefault, SubtitleOff, SubtitleChosen>;

struct SubtitleState {
  QList<SubtitleOption> options;
  SubtitleSelection selection = SubtitleDefault{};
  std::optional<QString> lastChosen;  // survives switching off
  playback::Micros delay{0};

  const SubtitleOption* selected() const;
  const SubtitleOption* option(const QString& key) const;
  QList<SubtitleOption> embedded() const;
  QList<SubtitleOption> external() const;
  QList<SubtitleOption> recognized() const;
  bool isSelected(const SubtitleOption& option) const;
  // What "toggle subtitles" applies; none without options when switched off.
  std::optional<SubtitleSelection> toggleTarget() const;
  // What "next" (1) and "previous" (-1) subtitle apply; none without options.
  std::optional<SubtitleSelection> cycleTarget(int step) const;
};

// 1.25 gives "125%" (halves away from zero).
QString formatSubtitleScale(double scale);

}  // namespace cdl::player
