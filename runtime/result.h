// What became of one named file: every handler returns one of these, and the
// command line alone turns them into the exit status.
#pragma once

enum class Result {
  kOk,             // intact, and its description was found
  kNoDescription,  // intact, without a description
  kDamaged,        // a check failed: a CRC, a short read, not an archive of its kind
  kUntestable,     // cannot be verified: an encrypted member, a method no reader decodes
  kUnreadable,     // missing, not a regular file, cannot be opened or read
  kLocked,         // another process held its lock past the wait's bound: try again later
  kUnsupported,    // no reader or extractor takes its name
  kFailed,         // anything else: a failed write, an extractor that cannot be run
};

// The word a report prints for a result.
constexpr const char *result_name(Result result) {
  switch (result) {
    case Result::kOk: return "ok";
    case Result::kNoDescription: return "no-description";
    case Result::kDamaged: return "damaged";
    case Result::kUntestable: return "untestable";
    case Result::kUnreadable: return "unreadable";
    case Result::kLocked: return "locked";
    case Result::kUnsupported: return "unsupported";
    case Result::kFailed: return "failed";
  }
  return "failed";
}

// True when the result makes a run's exit status 1: a script must decide
// about an archive that could not be verified, too.
constexpr bool is_failure(Result result) {
  return result != Result::kOk && result != Result::kNoDescription && result != Result::kUnsupported;
}

// The verdict of a whole-archive test that went on past a failed check: of
// two results, the one that says more against the archive. Damage outranks
// everything, then a failure of dizscan's own (the archive could not be
// judged), then a member that could not be verified; ok and no-description
// rank lowest, and of those the first stands.
constexpr Result worse(Result a, Result b) {
  const auto rank = [](Result r) {
    switch (r) {
      case Result::kDamaged: return 3;
      case Result::kFailed: return 2;
      case Result::kUntestable: return 1;
      default: return 0;
    }
  };
  return rank(b) > rank(a) ? b : a;
}
