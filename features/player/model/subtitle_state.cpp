/*
 * Looks up subtitle options and works out which selection a toggle or a cycle step leads to.
 * Nothing here changes the state: the targets are returned for the caller to apply. option() and
 * selected() return pointers into the options list, so they are valid only as long as that list is
 * neither changed nor destroyed.
 */
#include "features/player/model/subtitle_state.h"

#include <cmath>

namespace cdl::player {

const SubtitleOption* SubtitleState::option(const QString& key) const {
  for (const auto& candidate : options) {
    if (candidate.key == key) return &candidate;
  }
  return nullptr;
}

// Null covers three cases: switched off, left at the default, and a chosen key that is no longer
// in the list.
const SubtitleOption* SubtitleState::selected() const {
  const auto* chosen = std::get_if<SubtitleChosen>(&selection);
  return chosen ? option(chosen->key) : nullptr;
}

namespace {
template <typename Pred>
QList<SubtitleOption> filtered(const QList<SubtitleOption>& options, Pred pred) {
  QList<SubtitleOption> out;
  for (const auto& option : options) {
    if (pred(option)) out << option;
  }
  return out;
}
}  // namespace

QList<SubtitleOption> SubtitleState::embedded() const {
  return filtered(options, [](const SubtitleOption& o) { return o.isEmbedded(); });
}
QList<SubtitleOption> SubtitleState::external() const {
  return filtered(options, [](const SubtitleOption& o) { return o.isExternal(); });
}
QList<SubtitleOption> SubtitleState::recognized() const {
  return filtered(options, [](const SubtitleOption& o) { return o.isRecognized(); });
}

bool SubtitleState::isSelected(const SubtitleOption& candidate) const {
  const auto* current = selected();
  return current && current->key == candidate.key;
}

std::optional<SubtitleSelection> SubtitleState::toggleTarget() const {
  // The default selection counts as switched on, so toggling from it turns subtitles off.
  if (!std::holds_alternative<SubtitleOff>(selection)) return SubtitleSelection{SubtitleOff{}};
  // The remembered key is used only while its option is still listed; otherwise the first option
  // takes over.
  if (lastChosen && option(*lastChosen)) return SubtitleSelection{SubtitleChosen{*lastChosen}};
  if (options.isEmpty()) return std::nullopt;
  return SubtitleSelection{SubtitleChosen{options.first().key}};
}

std::optional<SubtitleSelection> SubtitleState::cycleTarget(int step) const {
  if (options.isEmpty()) return std::nullopt;
  // The ring has one place more than the list: 0 is off, and option i sits at i + 1.
  const int ring = static_cast<int>(options.size()) + 1;
  std::optional<int> place;
  if (std::holds_alternative<SubtitleOff>(selection)) {
    place = 0;
  } else if (const auto* chosen = std::get_if<SubtitleChosen>(&selection)) {
    for (int i = 0; i < options.size(); ++i) {
      if (options[i].key == chosen->key) place = i + 1;
    }
  }
  // The default selection and a chosen key that has left the list have no place in the ring, so
  // forward starts at the first option and backward goes to off.
  if (!place) {
    if (step > 0) return SubtitleSelection{SubtitleChosen{options.first().key}};
    return SubtitleSelection{SubtitleOff{}};
  }
  // The remainder of a negative number is not positive in C++, hence the second one. With three
  // options the ring is 4, and -1 from off gives -1, then 3, the last option.
  const int target = (((*place + step) % ring) + ring) % ring;
  if (target == 0) return SubtitleSelection{SubtitleOff{}};
  return SubtitleSelection{SubtitleChosen{options[target - 1].key}};
}

QString formatSubtitleScale(double scale) {
  return QString::number(static_cast<long long>(std::round(scale * 100))) + QStringLiteral("%");
}

}  // namespace cdl::player
