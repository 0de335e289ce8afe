/*
 * Turns error kinds, errors and results into log text. A result prints its answer or its error,
 * and the error's operator uses the one for the kind, so a failure reads the same alone or inside
 * a result.
 */
#include "pois/PacedResult.hpp"

namespace aislewing::pois {

std::ostream& operator<<(std::ostream& os, PacedErrorKind kind) {
  switch (kind) {
    case PacedErrorKind::Answered:
      return os << "Answered";
    case PacedErrorKind::Paused:
      return os << "Paused";
    case PacedErrorKind::Timeout:
      return os << "Timeout";
    case PacedErrorKind::Cancelled:
      return os << "Cancelled";
    case PacedErrorKind::TooLarge:
      return os << "TooLarge";
    case PacedErrorKind::Network:
      return os << "Network";
    case PacedErrorKind::InvalidRequest:
      return os << "InvalidRequest";
  }
  // A value outside the enumerators falls through the switch and prints as Network.
  return os << "Network";
}

std::ostream& operator<<(std::ostream& os, const PacedError& error) {
  return os << "PacedError { Kind = " << error.Kind << ", Status = " << error.Status
            << ", Message = " << error.Message << " }";
}

std::ostream& operator<<(std::ostream& os, const PacedResult& result) {
  if (result.Ok()) return os << result.Response();
  return os << result.Error();
}

}  // namespace aislewing::pois
