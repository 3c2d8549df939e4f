#pragma once
// Natural order of file and folder names: "Chapter 2" before "Chapter 10".
#include <string>
#include <string_view>
#include <vector>

namespace korvel::scanner {

// Names split into runs of decimal digits and runs of other characters; the
// first differing pair of runs decides, numerically when both are ASCII
// numbers that fit in 64 bits, byte-wise otherwise. Equal numbers written
// differently ("007", "7") make the names neither less nor greater, so this is
// not a strict weak ordering and must not be handed to a sort as such.
bool Less(std::string_view a, std::string_view b);

// Sorts names in natural order. Names that Less cannot tell apart (numbers
// written differently, or oversized numbers) are put in a fixed order, so the
// result depends only on the set of names, never on their input order.
void SortStrings(std::vector<std::string>& names);

}  // namespace korvel::scanner
