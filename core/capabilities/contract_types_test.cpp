/*
 * Checks the one-shot rules of streams, the listener set of the cancellation token and the strict
 * parsing of resource references. The stream tests share a probe that counts callback runs, and
 * callbacks that wait on a real timer, so overlapping calls and failures after a wait can be
 * observed. The token tests record calls in a vector or counter, which shows order as well as
 * number. The reference tests go through both the JSON object and the text entry point.
 */
#include "core/capabilities/contract_types.h"

#include <gtest/gtest.h>

#include <QCoroTimer>
#include <QTimer>

#include "tests/support/plugin_errors.h"
#include "tests/support/test_support.h"

namespace cdl {
namespace {

using test::run;

// Counts calls and waits one event-loop turn, so a second call made meanwhile sees the flags.
struct Probe {
  int releases = 0;
  int retries = 0;
  bool failRelease = false;
  // A fresh stream for each probe, so tests can recognise the replacement by pointer and see that
  // nobody released it.
  std::shared_ptr<PlayableStream> replacement = PlayableStream::create(QUrl("file:///b.mkv"));
};

QCoro::Task<void> slowRelease(Probe* probe) {
  ++probe->releases;
  QTimer timer;
  timer.setSingleShot(true);
  timer.start(5);
  co_await timer;
  // Thrown after the wait, so the error comes out of a release that had really been suspended,
  // with the stream's flag already set.
  if (probe->failRelease) throw PluginException(ErrorCode::conflict, "Still in use.", true);
}

QCoro::Task<std::shared_ptr<PlayableStream>> slowRetry(Probe* probe,
                                                       std::shared_ptr<PlayableStream> old) {
  ++probe->retries;
  // The old stream is always released before the new one is asked for.
  EXPECT_TRUE(old->released());
  // Holds for a retry because the counter went up in the awaited release; a stream built with
  // retry but without release would fail here.
  EXPECT_EQ(probe->releases, 1);
  std::shared_ptr<PlayableStream> replacement = probe->replacement;
  co_return replacement;
}

std::shared_ptr<PlayableStream> makeStream(Probe* probe, bool withRetry, bool withRelease) {
  // The retry callback needs the stream, which does not exist until create() returns, so it
  // captures this slot and the slot is filled afterwards. The pointer inside is weak because a
  // shared one would form a cycle: the stream owns the callback, which would own the stream.
  auto holder = std::make_shared<std::weak_ptr<PlayableStream>>();
  PlayableStream::RetryCallback retry;
  if (withRetry) retry = [probe, holder] { return slowRetry(probe, holder->lock()); };
  PlayableStream::ReleaseCallback release;
  if (withRelease) release = [probe] { return slowRelease(probe); };
  auto stream = PlayableStream::create(QUrl("http://127.0.0.1:1/a.mkv"), retry, release);
  *holder = stream;
  return stream;
}

QCoro::Task<void> releaseBothConcurrently(std::shared_ptr<PlayableStream> stream) {
  // A QCoro task starts running when it is called, so the flag is set and the timer is pending
  // before the next line runs.
  auto first = stream->release();
  auto second = stream->release();  // made while the first still waits
  // Awaited first on purpose: it has to finish without depending on the first call, which may
  // still be waiting on its timer.
  co_await second;
  co_await first;
}

TEST(PlayableStreamTest, ReleaseRunsTheCallbackOnce) {
  Probe probe;
  auto stream = makeStream(&probe, false, true);
  run(stream->release());
  run(stream->release());
  EXPECT_EQ(probe.releases, 1);
  EXPECT_TRUE(stream->released());

  Probe concurrent;
  auto other = makeStream(&concurrent, false, true);
  run(releaseBothConcurrently(other));
  EXPECT_EQ(concurrent.releases, 1);
}

TEST(PlayableStreamTest, FailingReleasePropagatesAndIsNotRunAgain) {
  Probe probe;
  probe.failRelease = true;
  auto stream = makeStream(&probe, false, true);
  EXPECT_THROW(run(stream->release()), PluginException);
  EXPECT_TRUE(stream->released());
  // The second call returns at the flag check, so the earlier error is not reported again.
  EXPECT_NO_THROW(run(stream->release()));
  EXPECT_EQ(probe.releases, 1);
}

TEST(PlayableStreamTest, RetryRules) {
  struct Case {
    const char* name;
    bool withRetry;
    bool releaseFirst;
    bool retryFirst;
    bool expectReplacement;
    bool expectReleasedAfter;
  };
  // The columns after the name follow the order of the struct's fields: withRetry, releaseFirst,
  // retryFirst, expectReplacement, expectReleasedAfter.
  const Case cases[] = {
      {"first retry gives the replacement", true, false, false, true, true},
      {"released stream is not retried", true, true, false, false, true},
      {"second retry gives null", true, false, true, false, true},
      {"no retry callback leaves the stream open", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Probe probe;
    auto stream = makeStream(&probe, c.withRetry, true);
    if (c.releaseFirst) run(stream->release());
    if (c.retryFirst) {
      ASSERT_EQ(run(stream->retry()), probe.replacement);
    }
    // Taken after the preparatory retry, so only the call under test is measured. In the "second
    // retry" case the counter is 1 before and 1 after, a difference of 0.
    const int retriesBefore = probe.retries;
    auto result = run(stream->retry());
    EXPECT_EQ(result != nullptr, c.expectReplacement);
    if (c.expectReplacement) {
      EXPECT_EQ(result, probe.replacement);
    }
    EXPECT_EQ(probe.retries - retriesBefore, c.expectReplacement ? 1 : 0);
    EXPECT_EQ(stream->released(), c.expectReleasedAfter);
    // Never 2: in the "released stream" and "second retry" cases the preparation already used up
    // the single release, and the call under test adds none.
    EXPECT_EQ(probe.releases, c.expectReleasedAfter ? 1 : 0);
    EXPECT_FALSE(probe.replacement->released());
  }
}

TEST(PlayableStreamTest, RetryFailsWhenReleaseFailsAndStaysRetried) {
  Probe probe;
  probe.failRelease = true;
  auto stream = makeStream(&probe, true, true);
  EXPECT_THROW(run(stream->retry()), PluginException);
  EXPECT_TRUE(stream->retried());
  EXPECT_TRUE(stream->released());
  // The release error leaves retry() before it reaches the retry callback, so no replacement was
  // created that somebody would have to release.
  EXPECT_EQ(probe.retries, 0);
  EXPECT_EQ(run(stream->retry()), nullptr);
}

TEST(SourceWriteCancellationTest, CancelCallsEachListenerOnceInOrder) {
  SourceWriteCancellation token;
  std::vector<int> calls;
  int key = 0;
  token.listen([&] { calls.push_back(1); });
  token.listen([&] { calls.push_back(2); }, &key);
  token.listen([&] { calls.push_back(22); }, &key);  // same callback again: held once
  auto unregister = token.listen([&] { calls.push_back(3); });
  // A listener registered during cancel is not part of the copy, but runs at once (cancelled).
  token.listen([&] { token.listen([&] { calls.push_back(5); }); });
  unregister();
  unregister();  // harmless twice
  EXPECT_NO_THROW(token.check());
  token.cancel();
  token.cancel();
  // 22 is missing because its key was already held by the second listener, 3 because it was
  // unregistered. 5 comes from the nested listen(), which found the token cancelled and ran its
  // listener on the spot.
  EXPECT_EQ(calls, (std::vector<int>{1, 2, 5}));
  EXPECT_TRUE(token.cancelled());
}

TEST(SourceWriteCancellationTest, AfterCancel) {
  SourceWriteCancellation token;
  token.cancel();
  int called = 0;
  // The token keeps nothing here, so the returned callback does nothing and the later cancel() has
  // no listener to call.
  auto unregister = token.listen([&] { ++called; });
  EXPECT_EQ(called, 1);
  unregister();
  token.cancel();
  EXPECT_EQ(called, 1);
  const PluginException cancelled = test::pluginError([&] { token.check(); });
  EXPECT_EQ(cancelled.code(), "cancelled");
  EXPECT_EQ(cancelled.message(), "Transfer cancelled.");
  EXPECT_FALSE(cancelled.retryable());
}

TEST(SourceWriteCancellationTest, UnregisterOutlivesTokenAndFailingListenerStopsNoOther) {
  SourceWriteCancellation::Unregister unregister;
  {
    auto token = std::make_shared<SourceWriteCancellation>();
    unregister = token->listen([] {});
  }
  // The token and its state are gone by now; the callback finds its weak pointer expired and
  // returns.
  EXPECT_NO_THROW(unregister());

  SourceWriteCancellation token;
  bool second = false;
  token.listen([] { throw std::runtime_error("boom"); });
  token.listen([&] { second = true; });
  // The first listener throws, yet cancel() itself must not throw, or the test would end before
  // the check below.
  token.cancel();
  EXPECT_TRUE(second);
}

TEST(ResourceRefTest, JsonForm) {
  const ResourceRef ref{"smb-1", "/films/Ä b.mkv"};
  const Json json = ref.toJson();
  EXPECT_EQ(json, (Json{{"instance", "smb-1"}, {"id", "/films/Ä b.mkv"}}));
  EXPECT_EQ(json.size(), 2u);
  const auto back = ResourceRef::fromJson(json);
  EXPECT_EQ(back.instance, ref.instance);
  EXPECT_EQ(back.id, ref.id);
  const auto fromText = ResourceRef::fromJsonText(R"({"id":"","instance":"x"})");
  EXPECT_EQ(fromText.instance, "x");
  EXPECT_EQ(fromText.id, "");
}

TEST(ResourceRefTest, BadInputsGiveInvalidInput) {
  // Between them the texts reach each rejection: text that does not parse, JSON that is not an
  // object, a missing key, and a number, null or object where a string is needed.
  const char* texts[] = {
      "",
      "not json",
      "[]",
      "\"a\"",
      "null",
      R"({"instance":"a"})",
      R"({"id":"a"})",
      R"({"instance":1,"id":"a"})",
      R"({"instance":"a","id":null})",
      R"({"instance":"a","id":{"x":1}})",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const PluginException e =
        test::pluginError([&] { ResourceRef::fromJsonText(QString::fromUtf8(text)); });
    EXPECT_EQ(e.code(), "invalidInput");
    EXPECT_TRUE(e.message().startsWith("Invalid resource reference"));
    EXPECT_FALSE(e.retryable());
  }
}

}  // namespace
}  // namespace cdl
