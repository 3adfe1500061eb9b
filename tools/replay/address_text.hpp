// Text forms of the addresses a scenario writes, as people write them.
// Both parsers accept exactly the usual notation ("192.168.1.10",
// "00:11:22:33:44:55", hex digits in either case): no sign, no blank, no
// leading zero in an IPv4 part (which some readers take as octal).
// Addresses are numeric in host order here (192.168.1.10 is 0xC0A8010A).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "frames/frame_builder.hpp"

namespace vok::tools {

// Frames come from the shared frame builder.
using namespace vok::frames;

std::optional<uint32_t> parse_ipv4(std::string_view text);
std::optional<Mac> parse_mac(std::string_view text);
std::string format_ipv4(uint32_t addr);
std::string format_mac(const Mac &mac);

} // namespace vok::tools
