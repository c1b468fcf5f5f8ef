#pragma once

#include <QString>

namespace cdl::assistant {

// User texts of the assistant's services, in the current text language.
enum class AssistantText {
  invalidConfig,
};

QString assistantText(AssistantText text);

}  // namespace cdl::assistant
