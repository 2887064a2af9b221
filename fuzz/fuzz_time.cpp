// Time texts of data files and setups, and the text escaping of flag declarations.
#include "fuzz/fuzz_support.h"

#include "toval/time_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString input = Fuzz::text(data, size);
    boost::posix_time::ptime time;
    boost::posix_time::time_duration offset;
    parseTimeText(input, time, offset);
    if (!time.is_special()) {
        (void)timeToText(time);
        (void)formatTimeWithOffset(time, offset, QStringLiteral("%Y-%m-%d %H:%M:%s%z"));
    }
    (void)formatTime(boost::posix_time::ptime(boost::gregorian::date(2024, 3, 5)), input);
    // Both escapings must round-trip exactly.
    if (unescapeQuotedText(escapeText(input)) != input ||
        unescapeText(escapeTextNoQuotes(input)) != input) {
        __builtin_trap();
    }
    return 0;
}
