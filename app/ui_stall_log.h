#pragma once

namespace cdl {

// The environment variable that asks for the log below (any non-empty value).
inline constexpr char kUiStallLogVariable[] = "CDL_LOG_UI_STALL";

// When asked by kUiStallLogVariable: measures the longest time the UI thread stays away from its
// event loop, from the loop's first pass until the application quits, and logs it then on
// "cinderlux.startup" as "longest UI-thread stall: <ms> ms" (for the benchmarks that time this
// program); each new longest gap of 10 ms or more is logged as it ends, as "UI-thread stall grew
// to <ms> ms". Nothing otherwise. Call once, on the UI thread, before the loop runs.
void startUiStallLogIfAsked();

}  // namespace cdl
