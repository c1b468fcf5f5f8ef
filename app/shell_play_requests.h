#pragma once

namespace cdl {

class AppShell;

// The environment variable that turns on play requests from standard input: each line is the
// path of a local file, which the shell plays as the user's request would. For tests of the
// running program only; without the variable nothing reads standard input.
inline constexpr char kShellPlayRequestsVariable[] = "CDL_TEST_PLAY_REQUESTS";

// Listens for play requests on standard input for as long as the shell lives, when the variable
// is set.
void listenForShellPlayRequests(AppShell* shell);

}  // namespace cdl
