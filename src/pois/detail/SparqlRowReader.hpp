#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace aislewing::pois::detail {

/// Reads the rows of a SPARQL JSON answer (results.bindings, each binding's variables with their
/// "value") straight from the parser's events, without building the answer's tree first: an answer
/// of tens of megabytes is read in one pass and holds only the rows afterwards.
///
/// The answer must be strict JSON as the bridge reads everywhere; of repeated members the last
/// counts, a binding that is not an object gives an empty row, and a variable without a string
/// "value" gives an empty text.
///
/// Threading: stateless; any number of threads may read at once.
class SparqlRowReader {
 public:
  /// Variable name to value text; an unbound variable is absent.
  using Row = std::map<std::string, std::string, std::less<>>;

  /// Most rows kept of one answer; the rest are read past. No query of the bridge asks for
  /// nearly as many, so only a broken or hostile answer reaches it.
  static constexpr std::size_t MaxRows = 100'000;
  /// Most variable values kept of one answer, over all rows: with MaxRows it bounds what an
  /// answer of the largest accepted size can hold in memory whatever the shape of its rows.
  static constexpr std::size_t MaxValues = 500'000;

  /// The rows read and whether a cap cut the answer short.
  struct Result {
    std::vector<Row> Rows;
    bool Capped = false;
  };

  /// Throws PoiSourceError (Kind Network, status 0) when the answer is not valid JSON or lacks
  /// an array at results.bindings.
  static Result ReadCapped(std::string_view body, std::size_t maxRows = MaxRows,
                           std::size_t maxValues = MaxValues);
  static std::vector<Row> Read(std::string_view body) { return ReadCapped(body).Rows; }
};

}  // namespace aislewing::pois::detail
