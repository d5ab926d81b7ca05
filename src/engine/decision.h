#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quenlatch::engine {

// A scan's verdict, from its score.
enum class Rating { kSafe, kWarning, kBlocked };

// The scores from which a package is warned of, and refused.
inline constexpr int64_t kWarningScore = 30;
inline constexpr int64_t kBlockingScore = 70;

// kSafe below kWarningScore, kWarning below kBlockingScore, else kBlocked.
Rating Classify(int64_t score);

// The word reports, logs and answers use: "SAFE", "WARNING", "BLOCKED".
const std::string& RatingWord(Rating r);

// The rating a word names exactly; nothing for any other text.
std::optional<Rating> ParseRating(std::string_view word);

}  // namespace quenlatch::engine
