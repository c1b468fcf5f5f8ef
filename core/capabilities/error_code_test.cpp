/*
 * Pins the string form of each error code and checks the conversions against it in both
 * directions. The expected strings live in a table of their own, separate from the one the
 * conversions use, so renaming a code there makes a test fail here. Further tests cover text that
 * names no code and the way an exception carries its code as a string.
 */
#include "core/capabilities/error_code.h"

#include <gtest/gtest.h>

#include <QSet>
#include <utility>
#include <vector>

#include "core/capabilities/plugin_exception.h"

namespace cdl {
namespace {

// The stored and sent forms: rows and channel messages of older runs hold these exact strings.
const std::vector<std::pair<ErrorCode, QString>>& storedForms() {
  // Built on the first call and shared afterwards, which makes it fine to return a reference and
  // to loop over it twice.
  static const std::vector<std::pair<ErrorCode, QString>> forms{
      {ErrorCode::cancelled, "cancelled"},
      {ErrorCode::timeout, "timeout"},
      {ErrorCode::notFound, "notFound"},
      {ErrorCode::invalidInput, "invalidInput"},
      {ErrorCode::permissionDenied, "permissionDenied"},
      {ErrorCode::authRequired, "authRequired"},
      {ErrorCode::networkUnavailable, "networkUnavailable"},
      {ErrorCode::remoteUnavailable, "remoteUnavailable"},
      {ErrorCode::quotaExceeded, "quotaExceeded"},
      {ErrorCode::disabled, "disabled"},
      {ErrorCode::unsupported, "unsupported"},
      {ErrorCode::conflict, "conflict"},
      {ErrorCode::resumeConflict, "resumeConflict"},
      {ErrorCode::lengthMismatch, "lengthMismatch"},
      {ErrorCode::writeFailed, "writeFailed"},
      {ErrorCode::sourceNotWritable, "sourceNotWritable"},
      {ErrorCode::serviceIdentityMismatch, "serviceIdentityMismatch"},
      {ErrorCode::invalidArtwork, "invalidArtwork"},
      {ErrorCode::invalidMetadata, "invalidMetadata"},
      {ErrorCode::identityConflict, "identityConflict"},
      {ErrorCode::rateLimited, "rateLimited"},
      {ErrorCode::busy, "busy"},
      {ErrorCode::providerError, "providerError"},
      {ErrorCode::remoteCoreUnavailable, "remoteCoreUnavailable"},
      {ErrorCode::remoteConnectionFailed, "remoteConnectionFailed"},
      {ErrorCode::localIdentityUnavailable, "localIdentityUnavailable"},
      {ErrorCode::unknown, "unknown"},
  };
  return forms;
}

TEST(ErrorCode, EveryCodeRoundTripsThroughItsStoredForm) {
  for (const auto& [code, text] : storedForms()) {
    EXPECT_EQ(toString(code), text);
    EXPECT_EQ(errorCodeFromString(text), code) << text.toStdString();
  }
  // Every enumerator has a pinned form above, so a new code cannot ship without one.
  QSet<int> pinned;
  for (const auto& entry : storedForms()) pinned.insert(static_cast<int>(entry.first));
  // Walks the numeric values from 0 to unknown, which works only while the enumerators have no
  // explicit values and unknown stays last. With 27 codes that is 0 to 26; a code added after
  // unknown would escape this check.
  for (int i = 0; i <= static_cast<int>(ErrorCode::unknown); ++i) {
    EXPECT_TRUE(pinned.contains(i)) << "code " << i << " has no stored form in the table";
  }
}

TEST(ErrorCode, TextOutsideTheVocabularyIsUnknown) {
  // Near misses of real names: other case, a trailing space or newline, an underscore. They show
  // that the lookup neither trims nor folds case.
  for (const QString& text :
       {QString("Busy"), QString(), QString("NotFound"), QString("cancelled "),
        QString("invalid_input"), QString("timeout\n")}) {
    EXPECT_EQ(errorCodeFromString(text), ErrorCode::unknown) << text.toStdString();
  }
}

TEST(ErrorCode, PluginExceptionKeepsTheStringForm) {
  const PluginException e(ErrorCode::quotaExceeded, QStringLiteral("Too large."), true);
  EXPECT_EQ(e.errorCode(), ErrorCode::quotaExceeded);
  EXPECT_EQ(e.code(), QStringLiteral("quotaExceeded"));
  EXPECT_EQ(e.message(), QStringLiteral("Too large."));
  EXPECT_TRUE(e.retryable());
  // what() joins the string form and the message with a colon and a space, so a log line shows
  // both.
  EXPECT_STREQ(e.what(), "quotaExceeded: Too large.");
}

}  // namespace
}  // namespace cdl
