// The clock of SysUtils (host local time or a clock set by the caller) and the
// conversions between TDateTime and calendar dates and times of day.
#include <SysUtils.hpp>

#include <cmath>
#include <ctime>
#include <mutex>

namespace {

// Days from 1 January 0001 to 30 December 1899, the day TDateTime counts from.
constexpr int kDateDelta = 693594;
constexpr double kMillisecondsPerDay = 86400000.0;

std::mutex clockLock;
// The static is built on first use, so a clock can be set even while other files' globals are
// still being initialised. Callers hold clockLock while they touch the returned reference.
TClockFunction& ClockFunction() {
    static TClockFunction clock;
    return clock;
}

// The month must already be 1 to 12, as it indexes the table unchecked.
int DaysInMonth(Word year, Word month) {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

TDateTime HostNow() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    tm local;
    localtime_r(&now.tv_sec, &local);
    // A leap second can give tm_sec 60, which EncodeTime would reject with an exception, so it is
    // held at 59.
    return EncodeDate(static_cast<Word>(local.tm_year + 1900), static_cast<Word>(local.tm_mon + 1),
                      static_cast<Word>(local.tm_mday)) +
           EncodeTime(static_cast<Word>(local.tm_hour), static_cast<Word>(local.tm_min),
                      static_cast<Word>(std::min(local.tm_sec, 59)), static_cast<Word>(now.tv_nsec / 1000000));
}

} // namespace

bool IsLeapYear(Word year) {
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

void SetClock(TClockFunction clock) {
    std::lock_guard<std::mutex> guard(clockLock);
    ClockFunction() = std::move(clock);
}

TDateTime Now() {
    TClockFunction clock;
    {
        std::lock_guard<std::mutex> guard(clockLock);
        // The clock is copied under the lock and called after its release, so a clock that itself
        // calls Now or SetClock does not deadlock.
        clock = ClockFunction();
    }
    return clock ? clock() : HostNow();
}

TDateTime Date() {
    return std::floor(Now());
}

TDateTime Time() {
    // Now is read once, so both terms belong to the same instant.
    TDateTime now = Now();
    return now - std::floor(now);
}

TDateTime EncodeDate(Word year, Word month, Word day) {
    // The month test must precede DaysInMonth, which relies on it.
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month))
        throw EConvertError("Invalid argument to date encode");
    int days = day;
    for (Word m = 1; m < month; ++m)
        days += DaysInMonth(year, m);
    int y = year - 1;
    // Adds the whole years before this one with their leap days. For 1 January 1900, 1 + 693135 +
    // 474 - 18 + 4 = 693596, and less kDateDelta that is 2.
    days += y * 365 + y / 4 - y / 100 + y / 400;
    return days - kDateDelta;
}

TDateTime EncodeTime(Word hour, Word minute, Word second, Word millisecond) {
    if (hour > 23 || minute > 59 || second > 59 || millisecond > 999)
        throw EConvertError("Invalid argument to time encode");
    return (((hour * 60.0 + minute) * 60.0 + second) * 1000.0 + millisecond) / kMillisecondsPerDay;
}

void DecodeDate(TDateTime date, Word& year, Word& month, Word& day) {
    long days = static_cast<long>(std::floor(date)) + kDateDelta - 1;
    year = 1;
    // 400-, 100-, 4- and 1-year cycles of the Gregorian calendar, from day 0 of year 1.
    long cycles = days / 146097;
    days -= cycles * 146097;
    year += static_cast<Word>(cycles * 400);
    // The last day of a 400-year cycle would divide to 4 centuries, so the cap keeps it in the
    // fourth; the cap on years does the same for 31 December of a leap year.
    long centuries = std::min(days / 36524, 3L);
    days -= centuries * 36524;
    year += static_cast<Word>(centuries * 100);
    long quads = days / 1461;
    days -= quads * 1461;
    year += static_cast<Word>(quads * 4);
    long years = std::min(days / 365, 3L);
    days -= years * 365;
    year += static_cast<Word>(years);
    month = 1;
    while (days >= DaysInMonth(year, month)) {
        days -= DaysInMonth(year, month);
        ++month;
    }
    day = static_cast<Word>(days + 1);
}

void DecodeTime(TDateTime time, Word& hour, Word& minute, Word& second, Word& millisecond) {
    double fraction = time - std::floor(time);
    auto total = static_cast<long long>(std::llround(fraction * kMillisecondsPerDay));
    // A fraction just below 1 can round up to a full day; it becomes 23:59:59.999, since hour 24
    // is invalid and the date is decoded separately.
    if (total >= static_cast<long long>(kMillisecondsPerDay))
        total = static_cast<long long>(kMillisecondsPerDay) - 1;
    millisecond = static_cast<Word>(total % 1000);
    total /= 1000;
    second = static_cast<Word>(total % 60);
    total /= 60;
    minute = static_cast<Word>(total % 60);
    hour = static_cast<Word>(total / 60);
}
