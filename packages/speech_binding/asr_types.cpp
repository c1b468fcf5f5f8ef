/*
 * Translates between the speech library's integers and this binding's enums, turns enum values
 * into text and writes the JSON a job is created from. States and errors read from the library
 * pass through the two switches here before other code sees them. The text functions index tables
 * by enum value, so tables and enums must change together.
 */
#include "packages/speech_binding/asr_types.h"

#include <nlohmann/json.hpp>

namespace cdl {

bool isFinal(AsrJobState state) {
  return state == AsrJobState::succeeded || state == AsrJobState::failed ||
         state == AsrJobState::cancelled;
}

QString asrJobStateText(AsrJobState state) {
  // Same order as AsrJobState: cancelling has value 3 and reads names[3].
  static const char* const names[] = {"queued",    "waiting", "running",  "cancelling",
                                      "succeeded", "failed",  "cancelled"};
  return QString("AsrJobState.") + names[int(state)];
}

// The cancelling state is never returned, since AsrJob sets it itself; 0, 3 and unknown values
// read as queued.
AsrJobState asrJobStateFromLibrary(int32_t state) {
  switch (state) {
    case 1:
      return AsrJobState::waiting;
    case 2:
      return AsrJobState::running;
    case 4:
      return AsrJobState::succeeded;
    case 5:
      return AsrJobState::failed;
    case 6:
      return AsrJobState::cancelled;
    default:
      return AsrJobState::queued;
  }
}

bool isRetryable(AsrErrorCode code) {
  return code == AsrErrorCode::inputUnavailable || code == AsrErrorCode::nativeFailure ||
         code == AsrErrorCode::cancelled || code == AsrErrorCode::noMemory;
}

QString asrErrorCodeName(AsrErrorCode code) {
  static const char* const names[] = {
      "invalidArgument", "inputUnavailable", "inputUnsupported", "modelUnavailable", "language",
      "nativeFailure",   "cancelled",        "noMemory",         "badState",         "unavailable"};
  return names[int(code)];
}

QString asrErrorCodeText(AsrErrorCode code) { return "AsrErrorCode." + asrErrorCodeName(code); }

// A cast would not do, as the numberings differ: the library's 9 is cancelled, whose enum value is
// 6. Zero also gives nativeFailure.
AsrErrorCode asrErrorFromLibrary(int32_t code) {
  switch (code) {
    case 1:
      return AsrErrorCode::invalidArgument;
    case 2:
      return AsrErrorCode::inputUnavailable;
    case 3:
      return AsrErrorCode::inputUnsupported;
    case 4:
      return AsrErrorCode::modelUnavailable;
    case 5:
      return AsrErrorCode::language;
    case 9:
      return AsrErrorCode::cancelled;
    case 11:
      return AsrErrorCode::badState;
    case 12:
      return AsrErrorCode::noMemory;
    case 13:
      return AsrErrorCode::unavailable;
    default:
      return AsrErrorCode::nativeFailure;
  }
}

std::string AsrRequest::toJson() const {
  // The ordered type keeps the keys in insertion order, which the exact text comparison in the
  // tests relies on.
  nlohmann::ordered_json j;
  j["input"] = input.toStdString();
  j["language"] = language.toStdString();
  j["threads"] = threads;
  j["window_ms"] = windowMs;
  j["overlap_ms"] = overlapMs;
  j["silence_dbfs"] = silenceDbfs;
  j["translate"] = false;
  return j.dump();
}

AsrException::AsrException(AsrErrorCode code)
    : code_(code), text_(("AsrException(" + asrErrorCodeName(code) + ")").toStdString()) {}

}  // namespace cdl
