// The type widths the daemon is built for on each target. The 32-bit ARM
// builds need their compile flags for a 64-bit time_t; if they go missing,
// this fails.
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <sys/types.h>
#include <type_traits>

#include <gtest/gtest.h>

namespace {

struct widths {
    const char *target;
    unsigned time_bits;
    unsigned clock_bits;
    unsigned long_bits;
    unsigned off_bits;
    bool char_signed;
};

constexpr widths expected =
#if defined(__arm__) && defined(__ARM_PCS_VFP)
    {"armhf", 64, 32, 32, 64, false};
#elif defined(__arm__)
    {"armv6", 64, 32, 32, 64, false};
#elif defined(__aarch64__)
    {"arm64", 64, 64, 64, 64, false};
#elif defined(__x86_64__)
    {"x86-64", 64, 64, 64, 64, true};
#else
#error "no expected type widths for this target"
#endif

template <typename T> constexpr unsigned bits() {
    return sizeof(T) * CHAR_BIT;
}

TEST(Platform, TypeWidthsMatchTarget) {
    SCOPED_TRACE(expected.target);
    EXPECT_EQ(bits<time_t>(), expected.time_bits);
    EXPECT_EQ(bits<clock_t>(), expected.clock_bits);
    EXPECT_EQ(bits<long>(), expected.long_bits);
    EXPECT_EQ(bits<off_t>(), expected.off_bits);
    EXPECT_EQ(std::is_signed_v<char>, expected.char_signed);
    // The debounce subtracts process-clock stamps and the request window
    // compares wall-clock times: both need signed types.
    EXPECT_TRUE(std::is_signed_v<time_t>);
    EXPECT_TRUE(std::is_signed_v<clock_t>);
    EXPECT_EQ(CLOCKS_PER_SEC, 1000000);
}

// The C library's time functions, not just the type, must be the 64-bit ones.
TEST(Platform, WallClockRunsPast2038) {
    const time_t past = static_cast<time_t>(std::int64_t{INT32_MAX} + 1); // 2038-01-19 03:14:08 UTC
    tm cal{};
    ASSERT_NE(gmtime_r(&past, &cal), nullptr);
    EXPECT_EQ(cal.tm_year + 1900, 2038);
    EXPECT_EQ(cal.tm_mon, 0);
    EXPECT_EQ(cal.tm_mday, 19);
    EXPECT_EQ(cal.tm_hour, 3);
    EXPECT_EQ(cal.tm_min, 14);
    EXPECT_EQ(cal.tm_sec, 8);
    EXPECT_EQ(timegm(&cal), past);
    EXPECT_EQ(difftime(past + 100, past), 100.0);

    char text[32];
    ASSERT_NE(ctime_r(&past, text), nullptr);
    EXPECT_NE(std::strstr(text, "2038"), nullptr) << text;
}

} // namespace
