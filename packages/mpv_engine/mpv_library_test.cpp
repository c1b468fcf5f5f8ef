#include "packages/mpv_engine/mpv_library.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <set>
#include <string>
#include <vector>

#include "core/util/lazy_library.h"

namespace cdl::media {
namespace {

// Each library libmpv needs is opened alone before it (one open of libmpv would put libmpv
// first in the link map, ahead of all it brings): the loader's lock is then never held for
// the whole load, which would keep every thread of the process from starting meanwhile. The
// same when those libraries were listed ahead (a player window lists them while Qt starts, and
// Qt's own loads, such as the one below, come in between).
void expectEachNeededLibraryOpenedAlone(bool listedAhead) {
  const std::string soname = "libmpv.so." + std::to_string(MPV_CLIENT_API_VERSION >> 16);
  if (void* loaded = dlopen(soname.c_str(), RTLD_LAZY | RTLD_NOLOAD)) {
    dlclose(loaded);
    GTEST_SKIP() << "libmpv is loaded already";
  }
  if (listedAhead) {
    listMpvLibraryStepsAhead();
    // Also needed by libmpv: opened between the listing and the load, and kept.
    static_cast<void>(dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL));
  }
  const std::vector<std::string> before = loadedLibraryFileNames();
  const std::set<std::string> old(before.begin(), before.end());
  ASSERT_TRUE(loadMpvLibrary());
  std::vector<std::string> added;
  for (const std::string& name : loadedLibraryFileNames())
    if (!old.count(name)) added.push_back(name);
  ASSERT_GT(added.size(), 10u);
  EXPECT_EQ(added.back(), soname);
  EXPECT_NE(mpvLibrarySymbol("mpv_create"), nullptr);
}

TEST(MpvLibrary, OpensTheLibrariesItNeedsFirstEachOnItsOwn) {
  expectEachNeededLibraryOpenedAlone(false);
}

TEST(MpvLibrary, OpensThemSoWhenTheyWereListedAhead) { expectEachNeededLibraryOpenedAlone(true); }

}  // namespace
}  // namespace cdl::media
