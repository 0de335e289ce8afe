/*
 * Holds back changes of a three-state signal until they have lasted for a delay.
 */
#include "flight/Debounced.hpp"

namespace aislewing::flight {

void Debounced::Update(std::optional<bool> value, double nowSeconds) {
  if (!started_) {
    started_ = true;
    value_ = value;
    candidate_ = value;
    candidateSince_ = nowSeconds;
    return;
  }
  if (value == value_) {
    // Dropping the pending change here makes a later one start its delay anew.
    candidate_ = value;
    return;
  }
  if (value != candidate_) {
    candidate_ = value;
    candidateSince_ = nowSeconds;
  }
  // Unknown doesn't compare equal to true, so it uses the off delay.
  const double delay = value == true ? onDelaySeconds_ : offDelaySeconds_;
  if (nowSeconds - candidateSince_ >= delay) value_ = value;
}

void Debounced::Clear() {
  started_ = false;
  candidate_.reset();
  candidateSince_ = 0;
  value_.reset();
}

}  // namespace aislewing::flight
