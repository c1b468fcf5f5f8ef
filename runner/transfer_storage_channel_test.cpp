#include "runner/transfer_storage_channel.h"

#include <QDir>
#include <QStorageInfo>
#include <gtest/gtest.h>

#include "capabilities/assistant/external/external_file_transfers.h"
#include "tests/support/test_support.h"

using namespace cdl;

namespace {

// The transfers' space query over the runner's channel: the temporary directory's free bytes,
// and none where nobody answers.
TEST(TransferStorageChannel, AnswersTheFreeBytesOfTheTemporaryDirectory) {
  platform::BinaryMessenger messenger;
  EXPECT_EQ(test::run(assistant::transferStorageSpace(&messenger)), std::nullopt);
  {
    runner::TransferStorageChannel channel(&messenger);
    const std::optional<qint64> free = test::run(assistant::transferStorageSpace(&messenger));
    ASSERT_TRUE(free.has_value());
    const qint64 expected = QStorageInfo(QDir::tempPath()).bytesAvailable();
    EXPECT_GT(*free, 0);
    // Other programs write meanwhile: the same volume within 1 GiB.
    EXPECT_LT(std::llabs(*free - expected), 1LL << 30);
  }
  EXPECT_EQ(test::run(assistant::transferStorageSpace(&messenger)), std::nullopt);
}

}  // namespace
