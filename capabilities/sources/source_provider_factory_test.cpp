#include "capabilities/sources/source_provider_factory.h"

#include <gtest/gtest.h>

#include "core/capabilities/metadata_registry.h"
#include "tests/support/test_support.h"

namespace cdl {
namespace {

TEST(SourceProviderFactory, MediaServersAndDlnaGetTheirPlugins) {
  const struct {
    SourceKind kind;
    bool library;  // search, attachments and metadata besides browsing
  } cases[] = {{SourceKind::plex, true},
               {SourceKind::jellyfin, true},
               {SourceKind::emby, true},
               {SourceKind::dlna, false}};
  for (const auto& c : cases) {
    SourceConfig config;
    config.id = "m";
    config.kind = c.kind;
    config.address = "http://127.0.0.1:9";
    SourceObject object = createSourceProvider(config, "tok");
    ASSERT_TRUE(object) << source_kind::name(c.kind).toStdString();
    EXPECT_EQ(dynamic_cast<SearchCapability*>(object.get()) != nullptr, c.library);
    EXPECT_EQ(dynamic_cast<SourceAttachmentCapability*>(object.get()) != nullptr, c.library);
    EXPECT_EQ(dynamic_cast<MetadataCapability*>(object.get()) != nullptr, c.library);
    test::run(object->dispose());
  }
}

}  // namespace
}  // namespace cdl
