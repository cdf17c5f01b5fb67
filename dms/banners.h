// Which records of an archive are banners: the one rule that the check
// counts by and banner stripping acts on.
#pragma once

#include <cstdint>

#include "dms/format.h"

// Follows an archive's records in order. Banner records (0xFFFF) count as
// head banners before any kept track and as tail banners after one; every
// track-0 record but the last one before the first ordinary track is a
// track banner; records 100 to 65534 are dropped without being counted.
class BannerTally {
 public:
  // What stripping does with a record.
  enum class Action {
    kAppend,   // keep it, behind what is kept so far
    kReplace,  // keep it in place of the track 0 kept so far, the only record kept yet
    kDrop,
  };

  // Takes the next record's number; says what becomes of the record.
  Action take(std::uint16_t number) {
    Action action = Action::kDrop;
    if (number == kTrackZero) {
      ++zero_count_;
      if (phase_ == Phase::kNothingKept) {
        action = Action::kAppend;
        phase_ = Phase::kZeroKept;
      } else if (phase_ == Phase::kZeroKept) {
        action = Action::kReplace;
      }
    } else if (number <= kLastOrdinaryTrack) {
      action = Action::kAppend;
      phase_ = Phase::kTrackKept;
    } else if (number == kBannerTrack) {
      ++(phase_ == Phase::kNothingKept ? head_ : tail_);
    }
    return action;
  }

  int head() const { return head_; }
  int tail() const { return tail_; }
  // The track-0 records beyond the one kept.
  int track() const { return zero_count_ > 0 ? zero_count_ - 1 : 0; }
  // True when stripping would change the archive.
  bool any() const { return head_ > 0 || tail_ > 0 || zero_count_ > 1; }

 private:
  // Only moves forward.
  enum class Phase { kNothingKept, kZeroKept, kTrackKept };

  Phase phase_ = Phase::kNothingKept;
  int head_ = 0;
  int tail_ = 0;
  int zero_count_ = 0;
};
