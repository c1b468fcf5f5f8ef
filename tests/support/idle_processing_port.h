/*
 * Implements the media processing port with fixed, empty answers, so that tools can be built on it
 * without a real service behind them. It reports itself available, while its queries give default
 * values, empty lists or nullopt and its actions give an empty JSON object. It keeps no state: a
 * submitted task never shows up in the task lists or lookups.
 */
#pragma once

// Header only, for the assistant's tests: the support library does not see the assistant layer.

#include "capabilities/assistant/tools/media_processing/media_processing_tools.h"

namespace cdl::assistant {

// A processing service that is there and does nothing: only the pack's presence is looked at.
class IdleProcessingPort : public MediaProcessingToolPort {
 public:
  // Must stay true, since this is how the port presents itself as present.
  bool available() override { return true; }
  QCoro::Task<ProcessingCapabilities> capabilities() override {
    co_return ProcessingCapabilities{};
  }
  QCoro::Task<ProbedMedia> probe(ResourceRef) override { co_return ProbedMedia{}; }
  QList<OrderedJson> presets(const ProcessingCapabilities&, const ProbedMedia*) override {
    return {};
  }
  QCoro::Task<OrderedJson> submit(QString, QString, int, ResourceRef, ProcessingRequest,
                                  QString) override {
    co_return OrderedJson::object();
  }
  std::optional<OrderedJson> task(const QString&) override { return std::nullopt; }
  QList<OrderedJson> tasks() override { return {}; }
  QCoro::Task<OrderedJson> cancel(QString) override { co_return OrderedJson::object(); }
  QCoro::Task<OrderedJson> retry(QString) override { co_return OrderedJson::object(); }
  std::optional<ProcessingTaskOutput> taskOutput(const QString&) override { return std::nullopt; }
  QCoro::Task<OrderedJson> subtitleText(QString, int) override { co_return OrderedJson::object(); }
  // The callback is dropped, so no change is ever reported. The returned function is a real no-op
  // because calling an empty std::function would throw.
  std::function<void()> subscribe(std::function<void(const QString&)>) override {
    return [] {};
  }
  QCoro::Task<OrderedJson> skipStart(QList<std::pair<ResourceRef, QString>>) override {
    co_return OrderedJson::object();
  }
  std::optional<OrderedJson> skipTask(const QString&) override { return std::nullopt; }
  QCoro::Task<std::optional<OrderedJson>> skipCancel(QString) override { co_return std::nullopt; }
  QCoro::Task<QList<OrderedJson>> skipSegments(ResourceRef) override {
    co_return QList<OrderedJson>{};
  }
  // The co_return is what makes this a coroutine; an empty body would return no task.
  QCoro::Task<void> skipCorrect(ResourceRef, QString, qint64, qint64) override { co_return; }
};

}  // namespace cdl::assistant
