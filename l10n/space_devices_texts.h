#pragma once

#include <QString>

class QWidget;

namespace cdl {

// Texts of the sharing page's devices and watch groups sections and of the watch group dialog,
// in English, Simplified and Traditional Chinese (space_devices_texts.cpp); the group names and
// "Cancel" they share with the page's frame are AccountSyncText's.
enum class SpaceDevicesText {
  GroupName,
  ThisDevice,
  ThisDevicesGroup,
  Revoked,
  ConnectDevice,
  GroupsIntro,
  RevokeAccess,
  RevokeMessage,
  Save,
  WatchIndependently,
  ChangeGroupNote,
};

QString spaceDevicesText(SpaceDevicesText id, const QString& localeName);
// The text in the language of the root view above context.
QString spaceDevicesText(const QWidget* context, SpaceDevicesText id);

}  // namespace cdl
