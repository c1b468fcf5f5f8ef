#pragma once

#include <QString>

class QWidget;

namespace cdl {

// Texts of the platform sign-in and registration pages. Each has an English, a Simplified and
// a Traditional Chinese form (platform_account_texts.cpp).
enum class PlatformAccountText {
  SignInTitle,
  AccountEmail,
  Password,
  RegisterAccount,
  SignIn,
  InvalidEmail,
  SignInFailed,
  ServiceUnreachable,
  RequestFailed,
  EmailStepDescription,
  CodeStepPrefix,  // "Enter the 6-digit code sent to "
  CodeStepSuffix,  // " and set a password. The code expires in 30 minutes."
  SendCode,
  VerificationCode,
  NewPassword,
  ConfirmPassword,
  ChangeEmail,
  ResendCode,
  ResendInPrefix,  // "Resend in "
  ResendInSuffix,  // "s"
  CreateAccount,
  IncorrectCode,
  ExpiredCode,
  ShortPassword,
  PasswordsDiffer,
  CodeSent,
};

QString platformAccountText(PlatformAccountText id, const QString& localeName);
QString platformAccountText(const QWidget* context, PlatformAccountText id);

}  // namespace cdl
