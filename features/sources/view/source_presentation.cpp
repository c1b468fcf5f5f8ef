/*
 * Turns a source's status, authorization and configuration into the localized texts of its row.
 * For the status, summary() asks needsAttention() and borrows the wording of credential() when the
 * credentials are the trouble. The names build on each other: titleName() falls back to
 * displayName(), which starts with typeLabel(), which falls back to kindLabel(). Nothing is stored
 * here; the context widget goes along with each text lookup.
 */
#include "features/sources/view/source_presentation.h"

#include "l10n/source_page_texts.h"

namespace cdl {

namespace SourcePresentation {

bool needsAttention(SourceApplicationStatus status, SourceAuthorization authorization) {
  // Tested first, so a disabled source raises no attention even when its credentials have expired.
  if (status == SourceApplicationStatus::disabled) return false;
  if (status == SourceApplicationStatus::failed) return true;
  return authorization == SourceAuthorization::missing ||
         authorization == SourceAuthorization::expiring ||
         authorization == SourceAuthorization::expired ||
         authorization == SourceAuthorization::rejected;
}

QString summary(const QWidget* context, SourceApplicationStatus status,
                SourceAuthorization authorization) {
  using T = SourcePageText;
  if (status == SourceApplicationStatus::disabled) return sourcePageText(context, T::Disabled);
  const bool attention = needsAttention(status, authorization);
  // A failed status hides the credential state: failed with an expired token reads as a failed
  // connection.
  if (attention && status == SourceApplicationStatus::failed)
    return sourcePageText(context, T::ConnectionFailed);
  if (attention) return credential(context, authorization);
  // Credential trouble has returned by now, so a ready source with an expiring token shows the
  // token text instead of this one.
  if (status == SourceApplicationStatus::ready) return sourcePageText(context, T::Ready);
  return sourcePageText(context, T::AwaitingVerification);
}

QString credential(const QWidget* context, SourceAuthorization authorization) {
  using T = SourcePageText;
  switch (authorization) {
    case SourceAuthorization::notRequired:
      return sourcePageText(context, T::NoCredentialsRequired);
    case SourceAuthorization::missing:
      return sourcePageText(context, T::SignInRequired);
    case SourceAuthorization::configured:
      return sourcePageText(context, T::CredentialsSaved);
    case SourceAuthorization::expiring:
      return sourcePageText(context, T::TokenExpiring);
    case SourceAuthorization::expired:
      return sourcePageText(context, T::TokenExpired);
    case SourceAuthorization::rejected:
      return sourcePageText(context, T::AuthenticationFailed);
    case SourceAuthorization::verified:
      return sourcePageText(context, T::ConnectionVerified);
  }
  // Reached only by a value outside the enumerators above, which gives an empty text.
  return {};
}

QString kindLabel(const QWidget* context, SourceKind kind) {
  // Other kinds are named by their brands, the same in every language.
  if (kind == SourceKind::local) return sourcePageText(context, SourcePageText::KindLocalFolder);
  return source_kind::label(kind);
}

QString typeLabel(const QWidget* context, const SourceConfig& config) {
  // A preset that byId() finds takes precedence over the kind; otherwise the kind names the type.
  if (const auto preset = source_preset::byId(config.presetId))
    return sourcePageText(context, *preset == SourcePreset::jianguoyun
                                       ? SourcePageText::PresetJianguoyun
                                       : SourcePageText::PresetCloud123);
  return kindLabel(context, config.kind);
}

QString displayName(const QWidget* context, const SourceConfig& config) {
  const QString trimmed = config.name.trimmed();
  return typeLabel(context, config) + QStringLiteral(" · ") +
         (trimmed.isEmpty() ? config.address : trimmed);
}

QString titleName(const QWidget* context, const SourceConfig& config) {
  // A name of spaces only counts as no name, here as in displayName().
  const QString trimmed = config.name.trimmed();
  return trimmed.isEmpty() ? displayName(context, config) : trimmed;
}

}  // namespace SourcePresentation

}  // namespace cdl
