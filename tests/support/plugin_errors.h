#pragma once

#include <gtest/gtest.h>

#include <QCoroTask>
#include <QString>
#include <exception>
#include <optional>
#include <utility>

#include "core/capabilities/plugin_exception.h"
#include "tests/support/test_support.h"

namespace cdl::test {

// The PluginException that fn throws; a test failure when it throws something else or nothing.
template <typename F>
PluginException pluginError(F&& fn) {
  try {
    fn();
  } catch (const PluginException& e) {
    return e;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not a PluginException: " << e.what();
    return PluginException(ErrorCode::unknown, "none");
  }
  ADD_FAILURE() << "no PluginException";
  return PluginException(ErrorCode::unknown, "none");
}

// What a PluginException said, or nullopt when fn throws none.
struct PluginFailureInfo {
  QString code;
  QString message;
  bool retryable = false;
};

template <typename F>
std::optional<PluginFailureInfo> pluginFailureOf(F&& f) {
  try {
    f();
  } catch (const PluginException& e) {
    return PluginFailureInfo{e.code(), e.message(), e.retryable()};
  }
  return std::nullopt;
}

// The PluginException that the task ends with.
template <typename T>
PluginException pluginError(QCoro::Task<T>&& task) {
  return pluginError([&task] { run(std::move(task)); });
}

// The code and message of the PluginException that fn throws, for comparing with EXPECT_EQ:
// {"other", what()} for another exception, empty when it throws nothing.
template <typename F>
std::pair<QString, QString> pluginFailure(F&& fn) {
  try {
    fn();
  } catch (const PluginException& e) {
    return {e.code(), e.message()};
  } catch (const std::exception& e) {
    return {QStringLiteral("other"), QString::fromUtf8(e.what())};
  }
  return {};
}

}  // namespace cdl::test
