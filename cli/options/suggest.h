#pragma once
#include <string>
#include <vector>

/// The candidate that `word` most likely misspells, for a "did you mean"
/// hint: one that `word` is the start of (when only one is), else the nearest
/// by edit distance (a swap of two neighbours counting as one edit) when it
/// is within a third of the word's length, at least 1. Empty when none is
/// near enough or two are equally near.
std::string ClosestMatch(const std::string& word, const std::vector<std::string>& candidates);
