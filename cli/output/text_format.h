#pragma once
// How the command line writes numbers for people: counts with thousands
// separators, sizes and rates in binary units, durations, addresses.
#include <cstdint>
#include <string>

/// 1048576 -> "1,048,576".
std::string GroupedCount(uint64_t value);
/// "N bytes" below 1 KiB, else "12.3 KiB" / "1.0 MiB" (one decimal).
std::string SizeText(uint64_t bytes);
/// "498 KiB/s" (whole units from 100 on, one decimal below), "812 B/s"; the
/// next unit from 1,000 on ("1.0 MiB/s", never "1010 KiB/s").
std::string RateText(uint64_t bytesPerSecond);
/// "12 ms" below a second, "2.1 s" below a minute, else "3 min 05 s".
std::string DurationText(uint64_t ms);
/// "0x9D000000".
std::string Hex32(uint32_t value);
/// "0x8E3A".
std::string Hex16(uint16_t value);
/// "04D8:003C".
std::string UsbIdsText(uint32_t vendorId, uint32_t productId);
/// "1 resend", "3 resends": `count` and the noun, plural unless 1.
std::string CountOf(uint64_t count, const std::string& noun);
