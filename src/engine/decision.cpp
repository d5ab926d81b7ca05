/*
 * Maps a score to one of three ratings, and each rating to and from the word used for it; both
 * word functions use the same three static strings, so ParseRating accepts exactly what RatingWord
 * gives.
 */
#include "engine/decision.h"

namespace quenlatch::engine {

Rating Classify(int64_t score) {
  if (score >= kBlockingScore) return Rating::kBlocked;
  if (score >= kWarningScore) return Rating::kWarning;
  return Rating::kSafe;
}

const std::string& RatingWord(Rating r) {
  static const std::string safe = "SAFE", warning = "WARNING", blocked = "BLOCKED";
  switch (r) {
    case Rating::kSafe:
      return safe;
    case Rating::kWarning:
      return warning;
    case Rating::kBlocked:
      // kBlocked breaks out to the shared return, so any value that is not kSafe or kWarning also
      // reads as BLOCKED.
      break;
  }
  return blocked;
}

std::optional<Rating> ParseRating(std::string_view word) {
  for (Rating r : {Rating::kSafe, Rating::kWarning, Rating::kBlocked}) {
    if (word == RatingWord(r)) return r;
  }
  return std::nullopt;
}

}  // namespace quenlatch::engine
