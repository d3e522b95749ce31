/*
 * Finds the known name a mistyped word was probably meant to be: a single candidate that the word
 * begins, or else the nearest by EditDistance, with an empty result when the choice is unclear.
 */
#include "cli/options/suggest.h"

#include <algorithm>
#include <cctype>

namespace {
/// Optimal string alignment distance: insertions, deletions, substitutions
/// and swaps of neighbours, each one edit, case ignored.
size_t EditDistance(const std::string& a, const std::string& b) {
  const auto same = [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  };
  // d[i][j] is the distance between the first i characters of a and the first j of b.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = same(a[i - 1], b[j - 1]) ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // A swap of neighbours costs one edit: "sreial" is 1 from "serial", not 2.
      if (i > 1 && j > 1 && same(a[i - 1], b[j - 2]) && same(a[i - 2], b[j - 1]))
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}
}  // namespace

std::string ClosestMatch(const std::string& word, const std::vector<std::string>& candidates) {
  if (word.empty()) return {};
  std::vector<std::string> starting;
  for (const std::string& candidate : candidates)
    if (candidate.size() > word.size() && candidate.compare(0, word.size(), word) == 0) starting.push_back(candidate);
  if (starting.size() == 1) return starting.front();

  // Words of up to five letters allow one edit, nine letters allow three.
  const size_t limit = std::max<size_t>(1, word.size() / 3);
  std::string best;
  size_t bestDistance = limit + 1;
  bool tie = false;
  for (const std::string& candidate : candidates) {
    const size_t distance = EditDistance(word, candidate);
    if (distance < bestDistance) {
      best = candidate;
      bestDistance = distance;
      tie = false;
    } else if (distance == bestDistance) {
      // The same candidate listed twice is no tie.
      tie = tie || candidate != best;
    }
  }
  return bestDistance <= limit && !tie ? best : std::string();
}
