#pragma once

#include <string>

namespace vemo {

// A new 14-digit record identifier (orders, administrator accounts): month and day in local time, the
// last five digits of the Unix milliseconds, and a random number from 10000 to 99999. Not checked for
// uniqueness: a collision makes the insert fail.
std::string newRecordId();

}  // namespace vemo
