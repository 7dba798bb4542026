#pragma once

#include <ctime>
#include <string>
#include <vector>

namespace parvex::e2e {

// The bucket text of time `t`: local time rounded to the nearest ten
// minutes, as "YYYY.MM.DD.HH.MM". Computed here, not by the program's code.
std::string bucket_of(std::time_t t);

// The buckets of every second from `from` to now: the slot keys records sent
// in that time can have.
std::vector<std::string> buckets_since(std::time_t from);

}  // namespace parvex::e2e
