#include "core/util/lazy_library.h"

#include <gtest/gtest.h>

#include <link.h>

#include <QFile>
#include <QTemporaryDir>
#include <string>

namespace cdl {
namespace {

std::string loadedLibraryPath(const char* part) {
  std::pair<const char*, std::string> search{part, {}};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* s = static_cast<std::pair<const char*, std::string>*>(data);
        const std::string name = info->dlpi_name ? info->dlpi_name : "";
        if (s->second.empty() && name.find(s->first) != std::string::npos) s->second = name;
        return 0;
      },
      &search);
  return search.second;
}

// The steps read a library's file before the loader does, and trust none of it: a file that
// is no library, or one cut short (which the loader itself could not open), gives no steps and
// is read within its bounds; so does a name that is nowhere.
TEST(LazyLibrarySteps, NoneForWhatIsNoLibraryNorForWhatIsLoaded) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string corePath = loadedLibraryPath("libQt6Core.so");
  QFile real(QString::fromStdString(corePath));
  ASSERT_TRUE(real.open(QIODevice::ReadOnly));
  const QByteArray bytes = real.readAll();
  ASSERT_GT(bytes.size(), 65536);
  const std::pair<const char*, QByteArray> files[] = {
      {"text.so", QByteArray("not a library\n")},
      {"header.so", bytes.left(64)},
      {"headers.so", bytes.left(4096)},
      {"half.so", bytes.left(bytes.size() / 2)},
  };
  for (const auto& [name, content] : files) {
    SCOPED_TRACE(name);
    QFile file(dir.filePath(QString::fromLatin1(name)));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.close();
    EXPECT_TRUE(lazyLibraryStepsFor(file.fileName().toLocal8Bit().constData()).empty());
  }
  EXPECT_TRUE(lazyLibraryStepsFor("libcdl-no-such-library.so.1").empty());
  EXPECT_EQ(openLazyLibraryInSteps("libcdl-no-such-library.so.1"), nullptr);
  // Loaded already, with all it needs: nothing to open first, and it opens.
  EXPECT_TRUE(lazyLibraryStepsFor(corePath.c_str()).empty());
  void* core = openLazyLibraryInSteps("libQt6Core.so.6");
  EXPECT_NE(core, nullptr);
  EXPECT_NE(lazyLibrarySymbol(core, "qVersion"), nullptr);
}

}  // namespace
}  // namespace cdl
