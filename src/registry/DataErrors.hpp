#pragma once

#include "common/Gzip.hpp"

namespace aislewing::registry {

/// A reference-data file ended before its layout did.
class EndOfDataError : public InvalidDataError {
 public:
  EndOfDataError() : InvalidDataError("Unexpected end of data.") {}
};

/// A number stored in a reference-data file is beyond what its field allows (a count, length or
/// index of 2^31 or more).
class ArithmeticOverflowError : public InvalidDataError {
 public:
  ArithmeticOverflowError() : InvalidDataError("Arithmetic operation resulted in an overflow.") {}
};

}  // namespace aislewing::registry
