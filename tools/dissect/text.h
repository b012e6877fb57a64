#pragma once

#include <string>

namespace dissect {

// printf into a std::string.
[[gnu::format(printf, 1, 2)]] std::string Printf(const char* format, ...);

}  // namespace dissect
