// Helpers shared by the unit tests.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

// A death test pattern that matches exactly this text on standard error.
inline std::string exactly(std::string_view text) {
    std::string re = "^";
    for (const char c : text) {
        if (strchr("\\^$.|?*+()[]{}", c)) re += '\\';
        re += c;
    }
    return re + "$";
}
