/*
 * Decides which tokens a rebuild describes and turns them into sorted rows. build_listings merges
 * the Gate pairs and then the MEXC symbols into one candidate per base asset, has each candidate
 * described against a shared context, and sorts what remains. Candidates hold views into the
 * source records, so those records must stay alive and unchanged until the rows are built.
 */
#include "core/scanner/candidates.hpp"

#include <algorithm>

#include "core/scanner/score.hpp"

namespace tolvane_core::scanner {

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Only the name is folded to lower case, so the word must be given in lower case already. Bytes
// outside A to Z are compared as they are.
bool contains_ascii_lowercased(std::string_view name, std::string_view word) {
  if (name.size() < word.size()) return false;
  for (std::size_t at = 0; at + word.size() <= name.size(); ++at) {
    bool match = true;
    for (std::size_t i = 0; i < word.size() && match; ++i) {
      char c = name[at + i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      match = c == word[i];
    }
    if (match) return true;
  }
  return false;
}

// Earliest known listing time wins.
void note_listing_time(ListingCandidate& candidate, std::int64_t at) {
  // A token first noted at 1000 and then at 900 ends with 900; the reverse order gives the same
  // result.
  candidate.listed_at = candidate.listed_at ? std::min(*candidate.listed_at, at) : at;
}

}  // namespace

bool is_leveraged_token(std::string_view base, std::string_view name) {
  // The base is tested from its end as characters; an ASCII byte in UTF-8 is
  // always a whole character, so comparing the last two bytes is the same
  // test.
  if (base.size() < 2) return false;
  const char last = base.back();
  if (last != 'L' && last != 'S') return false;
  if (!is_ascii_digit(base[base.size() - 2])) return false;
  // The name can clear a base that merely looks leveraged: "ABC3S" named "Abc Services" is kept,
  // while the same base with no name is excluded.
  return name.empty() || contains_ascii_lowercased(name, "long") || contains_ascii_lowercased(name, "short");
}

// A base missing from the currency index is not excluded on that account; only a known currency
// with a non-empty category is.
bool GatePair::is_excluded(const TextMap<GateCurrency>& gate_currencies) const {
  if (is_leveraged_token(base, base_name)) return true;
  const auto currency = gate_currencies.find(base);
  return currency != gate_currencies.end() && !currency->second.category.empty();
}

bool MexcSymbol::is_excluded() const {
  // The plate list may be absent, which says nothing against the symbol. The label is matched
  // exactly, including its capitals.
  if (conceptPlates && std::ranges::find(*conceptPlates, std::string_view("Tokenized Stocks")) != conceptPlates->end()) {
    return true;
  }
  return is_leveraged_token(baseAsset, fullName ? std::string_view(*fullName) : std::string_view());
}

bool keep_mexc_candidate(const TextSet& spot_bases, const MexcSymbol& symbol) {
  return !spot_bases.contains(symbol.baseAsset) && !symbol.is_excluded();
}

CandidateMap collect_candidates(const ListingSources& sources, const MexcDates& mexc_dates) {
  CandidateMap candidates;
  // Each record yields at most one candidate, so the sum is an upper bound and the map does not
  // rehash while filling.
  candidates.reserve(sources.gate_pairs.size() + sources.mexc_symbols.size());

  for (const GatePair& pair : sources.gate_pairs) {
    if (sources.spot_bases.contains(pair.base)) continue;
    if (pair.is_excluded(sources.gate_currencies)) continue;
    auto [it, created] = candidates.try_emplace(pair.base);
    // The first record of a base sets its name. As Gate pairs are read first, a token on both
    // exchanges keeps its Gate name, and MEXC adds only a time or the old flag.
    if (created) it->second = ListingCandidate{.symbol = pair.base, .name = pair.base_name};
    note_listing_time(it->second, pair.buy_start);
  }

  for (const MexcSymbol& symbol : sources.mexc_symbols) {
    if (!keep_mexc_candidate(sources.spot_bases, symbol)) continue;
    // Until its first candles have been learned, a MEXC symbol contributes
    // nothing: not even a name, or a Gate token's row would change with it.
    const auto dated = mexc_dates.find(symbol.symbol);
    if (dated == mexc_dates.end()) continue;
    auto [it, created] = candidates.try_emplace(symbol.baseAsset);
    if (created) {
      it->second = ListingCandidate{.symbol = symbol.baseAsset,
                                    .name = symbol.fullName ? std::string_view(*symbol.fullName) : std::string_view()};
    }
    // An entry holding a time dates the token; an entry without one marks it as old on MEXC and
    // leaves any Gate time untouched.
    if (dated->second) {
      note_listing_time(it->second, *dated->second);
    } else {
      it->second.old_on_mexc = true;
    }
  }
  return candidates;
}

std::vector<NewListing> listings_from_candidates(CandidateMap&& candidates, std::int64_t now,
                                                 const ListingSources& sources) {
  // Takes the map over, so the caller's is spent after the call. The rows follow hash order, which
  // is why they need sorting afterwards.
  const CandidateMap consumed = std::move(candidates);
  // Built once and shared by all candidates, not once per row.
  const ListingContext context(sources);
  std::vector<NewListing> rows;
  for (const auto& [symbol, candidate] : consumed) {
    if (std::optional<NewListing> row = build_listing(candidate, now, context)) rows.push_back(std::move(*row));
  }
  return rows;
}

void sort_listings(std::vector<NewListing>& rows) {
  // With equal scores, a volume of 9 goes before a volume of 5. Rows equal in both keep the order
  // they came in.
  std::ranges::stable_sort(rows, [](const NewListing& a, const NewListing& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.volume_usd > b.volume_usd;
  });
}

std::vector<NewListing> build_listings(const ListingSources& sources, const MexcDates& mexc_dates,
                                       std::int64_t now) {
  std::vector<NewListing> rows = listings_from_candidates(collect_candidates(sources, mexc_dates), now, sources);
  sort_listings(rows);
  return rows;
}

}  // namespace tolvane_core::scanner
