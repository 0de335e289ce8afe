// The choice and licence rules of the photo service.
#include <algorithm>
#include <string>

#include "common/Regex.hpp"
#include "common/Text.hpp"
#include "pois/PhotoService.hpp"

namespace aislewing::pois {
namespace {

constexpr double LandscapeFactor = 1.15;
constexpr double PleasantMin = 1.25;
constexpr double PleasantMax = 2.0;
constexpr double LandscapeBonus = 100;
constexpr double PleasantBonus = 20;
constexpr double FeaturedBonus = 40;
constexpr double QualityBonus = 30;
constexpr double OwnBonus = 15;
// Width earns at most 4000 / 400 = 10 points, less than any of the bonuses.
constexpr std::int32_t SizeCreditWidth = 4000;
constexpr double SizeCreditStep = 400;

// "nc" or "nd" as a word of its own, delimited by white space, "-" or the ends; matched against
// lower-case text.
const Regex& NonCommercialOrNoDerivatives() {
  static const Regex pattern("(^|[\\s-])(nc|nd)([\\s-]|$)");
  return pattern;
}

// Points into the caller's vectors, which must outlive the list and stay unchanged while it is
// used.
struct Scored {
  const PhotoCandidate* Candidate;
  double Value;
};

// Own candidates go in before those of the search, and the stable sort keeps that order between
// equal scores. A null search means that only the own ones take part.
std::vector<Scored> ScoredList(const std::vector<PhotoCandidate>& own,
                               const std::vector<PhotoCandidate>* search) {
  std::vector<Scored> list;
  for (const auto& candidate : own) {
    if (PhotoService::Usable(candidate)) {
      list.push_back({&candidate, PhotoService::Score(candidate, true)});
    }
  }
  if (search != nullptr) {
    for (const auto& candidate : *search) {
      if (PhotoService::Usable(candidate)) {
        list.push_back({&candidate, PhotoService::Score(candidate, false)});
      }
    }
  }
  return list;
}

void OrderByScore(std::vector<Scored>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const Scored& a, const Scored& b) { return a.Value > b.Value; });
}

}  // namespace

// Refusals come first, then the code alone decides if there is one, and the name only if there is
// none. "cc-by-sa-4.0" passes and "cc-by-nc-4.0" is refused. An unrecognised code is refused even
// beside a name like "CC BY 4.0", and so is a candidate with neither code nor name.
bool PhotoService::FreeLicence(const PhotoCandidate& candidate) {
  if (candidate.Restrictions &&
      Text::ToUpperInvariant(Text::SanitizeUtf8(*candidate.Restrictions)).find("PERSONALITY") !=
          std::string::npos) {
    return false;
  }
  const std::optional<std::string> code =
      candidate.LicenceCode
          ? std::optional(Text::ToLowerInvariant(Text::SanitizeUtf8(*candidate.LicenceCode)))
          : std::nullopt;
  const std::string name =
      candidate.Licence ? Text::ToLowerInvariant(Text::SanitizeUtf8(*candidate.Licence)) : "";
  if (code && (code->find("-nc") != std::string::npos || code->find("-nd") != std::string::npos)) {
    return false;
  }
  // The name is tested even when the code looks acceptable, so either of the two can veto.
  if (NonCommercialOrNoDerivatives().IsMatch(name)) return false;
  if (!code) {
    return name.starts_with("public domain") || name.starts_with("cc0") ||
           name.starts_with("cc by");
  }
  return *code == "cc0" || code->starts_with("pd") || code->starts_with("cc-by-");
}

// These are hard conditions; Score merely ranks what passes them. The prefix test at the end keeps
// addresses outside the expected file host from being chosen.
bool PhotoService::Usable(const PhotoCandidate& candidate) {
  return candidate.Mime == AcceptedMime && candidate.Width >= MinWidth &&
         candidate.Height >= MinHeight && FreeLicence(candidate) &&
         candidate.Url.starts_with(FileHostPrefix);
}

// With the factor 1.15, 1200 by 1000 is landscape, while 1100 by 1000 and a square are not.
bool PhotoService::IsLandscape(const PhotoCandidate& candidate) {
  return static_cast<double>(candidate.Width) >=
         static_cast<double>(candidate.Height) * LandscapeFactor;
}

// An own 6000 by 4000 quality photo of relevance 0 gets 100 for landscape, 20 for its ratio of
// 1.5, 30 for quality, 15 as own and 10 for width, 175 in all. A portrait can gain at most 40 + 15
// + 10 = 65, so shape outweighs the other credits.
double PhotoService::Score(const PhotoCandidate& candidate, bool own) {
  double s = IsLandscape(candidate) ? LandscapeBonus : 0;
  const double ratio =
      static_cast<double>(candidate.Width) / static_cast<double>(std::max(candidate.Height, 1));
  if (ratio >= PleasantMin && ratio <= PleasantMax) s += PleasantBonus;
  // The two marks don't add up: a featured photo gets 40 whether or not it is also marked for
  // quality.
  if (candidate.Featured) {
    s += FeaturedBonus;
  } else if (candidate.Quality) {
    s += QualityBonus;
  }
  if (own) s += OwnBonus;
  // Relevance is a position, so a later search hit loses a point per place.
  return static_cast<double>(std::min(candidate.Width, SizeCreditWidth)) / SizeCreditStep + s -
         static_cast<double>(candidate.Relevance);
}

std::optional<PhotoCandidate> PhotoService::Best(const std::vector<PhotoCandidate>& own,
                                                 const std::vector<PhotoCandidate>* search) {
  auto list = ScoredList(own, search);
  OrderByScore(list);
  if (list.empty()) return std::nullopt;
  // Returned as a copy, since the scored entry merely points into the inputs.
  return *list.front().Candidate;
}

// Takes up to n landscape photos with distinct file names, best first. If there are none it falls
// back to the single best candidate of any shape, so the result is empty only when nothing is
// usable.
std::vector<PhotoCandidate> PhotoService::PickSeveral(const std::vector<PhotoCandidate>& own,
                                                      const std::vector<PhotoCandidate>* search,
                                                      std::int32_t n) {
  auto list = ScoredList(own, search);
  std::erase_if(list, [](const Scored& scored) { return !IsLandscape(*scored.Candidate); });
  OrderByScore(list);
  std::vector<PhotoCandidate> picked;
  for (const auto& scored : list) {
    if (static_cast<std::int32_t>(picked.size()) >= n) break;
    // A file can be among both the own and the search candidates; as the list is sorted, its
    // better-scored entry is the one kept.
    const bool seen = std::any_of(picked.begin(), picked.end(), [&](const PhotoCandidate& p) {
      return p.File == scored.Candidate->File;
    });
    if (!seen) picked.push_back(*scored.Candidate);
  }
  if (!picked.empty()) return picked;
  if (auto best = Best(own, search)) return {std::move(*best)};
  return {};
}

// Width and Height stay those of the full-size file even when the address is that of a smaller
// rendition.
PhotoRecord PhotoService::ToRecord(const PhotoCandidate& candidate, std::int32_t width) {
  return PhotoRecord{candidate.File,
                     ThumbUrl(candidate.Url, candidate.Width, width),
                     candidate.Width,
                     candidate.Height,
                     candidate.Author,
                     candidate.Licence       ? *candidate.Licence
                     : candidate.LicenceCode ? *candidate.LicenceCode
                                             : std::string(),
                     candidate.SourceUrl};
}

// For the path "a/ab/X.jpg" after the prefix, a full width of 3000 and a width of 500, the result
// is the prefix plus "thumb/a/ab/X.jpg/500px-X.jpg". SizeText later reads the width back from that
// last segment.
std::string PhotoService::ThumbUrl(std::string_view address, std::int32_t fullWidth,
                                   std::int32_t width) {
  // No rendition is asked for at or above the file's own width, and an address of another form is
  // returned unchanged.
  if (width >= fullWidth || !address.starts_with(RenditionPrefix)) return std::string(address);
  const std::string_view rest = address.substr(RenditionPrefix.size());
  const auto slash = rest.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
  return std::string(RenditionPrefix) + "thumb/" + std::string(rest) + "/" +
         std::to_string(width) + "px-" + std::string(name);
}

}  // namespace aislewing::pois
