#pragma once

#include <string>

namespace inspect {

// printf into a std::string.
[[gnu::format(printf, 1, 2)]] std::string Printf(const char* format, ...);

}  // namespace inspect
