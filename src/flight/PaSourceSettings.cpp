/*
 * Prints the source flags as one brace-enclosed record, passing each value through PrintField so
 * that its text follows the shared record format.
 */
#include "flight/PaSourceSettings.hpp"

#include <ostream>

#include "common/RecordPrint.hpp"

namespace aislewing::flight {

std::ostream& operator<<(std::ostream& os, const PaSourceSettings& value) {
  os << "PaSourceSettings { Aislewing = ";
  PrintField(os, value.Aislewing);
  os << ", SayIntentions = ";
  PrintField(os, value.SayIntentions);
  os << ", Cabby = ";
  PrintField(os, value.Cabby);
  return os << " }";
}

}  // namespace aislewing::flight
