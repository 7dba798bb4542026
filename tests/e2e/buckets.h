#pragma once

#include <chrono>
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

// Returns once the bucket of now is also the bucket `span` from now,
// waiting for the next bucket when this one ends sooner: for a test that
// stores a slot before the records bound for it are sent.
void wait_for_steady_bucket(std::chrono::seconds span);

}  // namespace parvex::e2e
