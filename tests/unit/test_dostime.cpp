// DOS date and time to seconds since 1970, and the freshen/update test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include "archive/archive.h"
#include "cli/cli.h"
#include "host/msdos.h"
#include "listing/listing.h"

namespace {

// Checks the conversion of packed DOS date and time fields to seconds since 1970, and the
// comparison of a file's age with a member's. The fields hold local time, so results depend on TZ:
// the fixture saves the variable, starts every test in UTC and restores it afterwards. Tests that
// need another zone switch with zone(), which changes the environment and the C library's idea of
// it together. Expected values are fixed numbers, results of timegm, or differences between two
// conversions.
class DosTime : public ::testing::Test {
protected:
    std::string saved;
    bool had = false;

    void SetUp() override
    {
        const char *tz = std::getenv("TZ");
        had = tz != nullptr;
        // Copied into a string, because the setenv in zone() may invalidate what getenv returned.
        if (had)
            saved = tz;
        zone("UTC0");
    }
    void TearDown() override
    {
        if (had)
            setenv("TZ", saved.c_str(), 1);
        else
            unsetenv("TZ");
        // Changing the environment is not enough: the C library has to read TZ again. gtest runs
        // TearDown after a failed ASSERT too, so later tests get the old zone back.
        tzset();
    }
    static void zone(const char *tz)
    {
        setenv("TZ", tz, 1);
        tzset();
    }
};

// Years since 1980 take the top 7 bits, the month 4 and the day 5: 15 March 1995 is 15 << 9 | 3 <<
// 5 | 15 = 0x1E6F. Nothing is masked, so y must stay within 1980 to 2107; months 0 and 13 to 15
// still fit their field.
unsigned dos_date(int y, int m, int d) { return static_cast<unsigned>(((y - 1980) << 9) | (m << 5) | d); }

TEST_F(DosTime, KnownMoments)
{
    // 0x6000 is 12 << 11, noon, and 0x0021 below is 1 January 1980, the earliest valid date.
    EXPECT_EQ(dos_to_unix_time(0x1E6F, 0x6000), 795268800L);
    EXPECT_EQ(dos_to_unix_time(0x0021, 0), 315532800L);
    // 23:59:58 on 31 December 2107, the last moment the fields can hold.
    EXPECT_EQ(dos_to_unix_time(dos_date(2107, 12, 31), (23 << 11) | (59 << 5) | 29), 4354819198L);
    // Seconds are stored halved.
    EXPECT_EQ(dos_to_unix_time(0x0021, 1), 315532802L);
}

TEST_F(DosTime, AgreesWithTimegmOverTheRange)
{
    // Steps of three years still meet leap years as well as 2100, and day 28 exists in every
    // month. timegm works in UTC, which matches the zone set by SetUp.
    for (int y = 1980; y <= 2107; y += 3) {
        for (int m = 1; m <= 12; ++m) {
            struct tm tmv{};
            tmv.tm_year = y - 1900;
            tmv.tm_mon = m - 1;
            tmv.tm_mday = 28;
            tmv.tm_hour = 13;
            tmv.tm_min = 7;
            tmv.tm_sec = 42;
            long want = static_cast<long>(timegm(&tmv));
            ASSERT_EQ(dos_to_unix_time(dos_date(y, m, 28), (13 << 11) | (7 << 5) | 21), want)
                << y << "-" << m;
        }
    }
}

TEST_F(DosTime, LeapYears)
{
    EXPECT_EQ(dos_to_unix_time(dos_date(2000, 3, 1), 0) - dos_to_unix_time(dos_date(2000, 2, 29), 0), 86400);
    // 2100 is divisible by 100 but not by 400, so it has no 29 February. It is the one year in the
    // DOS range where testing for a multiple of 4 alone goes wrong.
    EXPECT_EQ(dos_to_unix_time(dos_date(2100, 3, 1), 0) - dos_to_unix_time(dos_date(2100, 2, 28), 0), 86400);
    EXPECT_EQ(dos_to_unix_time(dos_date(2101, 1, 1), 0) - dos_to_unix_time(dos_date(2100, 1, 1), 0), 365L * 86400);
    EXPECT_EQ(dos_to_unix_time(dos_date(2105, 1, 1), 0) - dos_to_unix_time(dos_date(2104, 1, 1), 0), 366L * 86400);
}

TEST_F(DosTime, MonthsOutsideTheCalendarAreClamped)
{
    EXPECT_EQ(dos_to_unix_time(dos_date(1995, 0, 5), 0), dos_to_unix_time(dos_date(1995, 1, 5), 0));
    for (int m = 13; m <= 15; ++m)
        EXPECT_EQ(dos_to_unix_time(dos_date(1995, m, 5), 0), dos_to_unix_time(dos_date(1995, 12, 5), 0));
}

TEST_F(DosTime, LocalZoneAndDaylightSaving)
{
    long utc = dos_to_unix_time(0x1E6F, 0x6000);    // 15 March 1995, 12:00
    // TZ offsets count westward, hence the minus for a zone to the east. Noon there is 11:00 UTC.
    zone("XST-1");      // one hour east of UTC, no daylight-saving time
    EXPECT_EQ(dos_to_unix_time(0x1E6F, 0x6000), utc - 3600);
    // Daylight time runs from the first Sunday of April to the last Sunday of October, so noon on
    // 15 March is 17:00 UTC.
    zone("EST5EDT,M4.1.0,M10.5.0");     // five hours west; March is standard time
    EXPECT_EQ(dos_to_unix_time(0x1E6F, 0x6000), utc + 5 * 3600);
    // 15 July 1995 12:00 local daylight time is 16:00 UTC.
    long july_utc;
    zone("UTC0");
    july_utc = dos_to_unix_time(dos_date(1995, 7, 15), 12 << 11);
    zone("EST5EDT,M4.1.0,M10.5.0");
    EXPECT_EQ(dos_to_unix_time(dos_date(1995, 7, 15), 12 << 11), july_utc + 4 * 3600);
}

TEST_F(DosTime, OneMomentAskedAgainFollowsTheZone)
{
    // Members mostly share a few times: the same fields asked again after
    // the zone changed, to one of the same standard offset, get its answer.
    const unsigned july = dos_date(1995, 7, 15);
    const unsigned noon = 12u << 11;
    zone("EST5");
    const long standard = dos_to_unix_time(july, noon);
    EXPECT_EQ(dos_to_unix_time(july, noon), standard);
    zone("EST5EDT,M4.1.0,M10.5.0");
    // Noon is 17:00 UTC under EST5 but 16:00 with daylight time. An answer remembered by the
    // fields and the standard offset alone would be an hour too late here, and an hour too early
    // after the switch back.
    EXPECT_EQ(dos_to_unix_time(july, noon), standard - 3600);
    EXPECT_EQ(dos_to_unix_time(july, noon), standard - 3600);
    zone("EST5");
    EXPECT_EQ(dos_to_unix_time(july, noon), standard);
}

TEST_F(DosTime, CheckForNewer)
{
    // mkdtemp writes the chosen name over the Xs, so this has to be a writable array.
    char dir[] = "/tmp/qelvo-time-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/f";
    const unsigned mod_date = 0x1E6F;
    const unsigned mod_time = 0x6000;
    // No file exists yet, which is the -1 case.
    EXPECT_EQ(check_for_newer(path.c_str(), mod_date, mod_time), -1);

    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    // 1 means as new as the member or newer, 0 older. Member times go in steps of two seconds, so
    // 795268799 counts as 795268800 and is equal, while 795268798 is even and stays older.
    struct { long mtime; int expected; } cases[] = {
        {795268800L, 1},        // the member's exact time
        {795268800L - 1, 1},    // odd: rounds up to the member's time
        {795268800L - 2, 0},    // two seconds older
        {795268800L + 100, 1},
        {0, 0},
    };
    for (auto &c : cases) {
        struct utimbuf ub{c.mtime, c.mtime};
        ASSERT_EQ(utime(path.c_str(), &ub), 0);
        EXPECT_EQ(check_for_newer(path.c_str(), mod_date, mod_time), c.expected) << c.mtime;
    }
    // rmdir takes only an empty directory, so the file goes first.
    unlink(path.c_str());
    rmdir(dir);
}

} // namespace
