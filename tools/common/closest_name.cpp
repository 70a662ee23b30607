/*
 * Finds the likeliest intended name for a mistyped one by comparing lower-case copies with an
 * edit-distance table. ClosestName keeps the nearest candidate and then decides whether it is near
 * enough to suggest.
 */
#include "closest_name.h"

#include <algorithm>
#include <cctype>

namespace tools {

namespace {

std::string Lower(std::string s)
{
    for (char& c : s) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

} // namespace

std::size_t EditDistance(const std::string& a, const std::string& b)
{
    // Optimal string alignment distance: a swap of two neighbours is one edit.
    const std::size_t n = a.size();
    const std::size_t m = b.size();
    // d[i][j] is the distance between the first i characters of a and the first j of b.
    std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1));
    for (std::size_t i = 0; i <= n; ++i) {
        d[i][0] = i;
    }
    for (std::size_t j = 0; j <= m; ++j) {
        d[0][j] = j;
    }
    for (std::size_t i = 1; i <= n; ++i) {
        for (std::size_t j = 1; j <= m; ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[n][m];
}

std::string ClosestName(const std::string& typed, const std::vector<std::string>& known)
{
    const std::string t = Lower(typed);
    std::string best;
    std::size_t bestDistance = 0;
    for (const auto& k : known) {
        const std::size_t d = EditDistance(t, Lower(k));
        // Only an exact match is skipped; a name that differs just in case has distance 0 and is
        // still suggested.
        if (d == 0 && k == typed) {
            continue; // not a typo
        }
        // The strict comparison lets the earlier name win a tie.
        if (best.empty() || d < bestDistance) {
            best = k;
            bestDistance = d;
        }
    }
    // For a 4-character text, one edit passes (2 < 4) but two do not (4 >= 4).
    if (best.empty() || bestDistance > 2 || 2 * bestDistance >= typed.size()) {
        return {};
    }
    return best;
}

} // namespace tools
