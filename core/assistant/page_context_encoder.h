#pragma once

#include <QString>
#include <optional>
#include <stdexcept>

#include "core/util/json.h"

namespace cdl::assistant {

// What a page may tell an outside model about itself: at most 120 values and 4000 characters
// of text in all, five levels deep, 20 items per list or map, 200 characters per text, with
// addresses ("scheme://…") hidden and file paths cut to their last segment.
// Throws std::invalid_argument("Page context must contain JSON values only") for a value that
// is no JSON value.
OrderedJson encodePageContext(const QString& pageType, const std::optional<QString>& title,
                              const OrderedJson& entity, const OrderedJson& state);

}  // namespace cdl::assistant
