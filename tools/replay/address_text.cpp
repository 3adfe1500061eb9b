/*
 * Converts IPv4 and MAC addresses between text and numbers. The parsers consume the whole text or
 * return nothing, so callers get no partial address; the formatters write a form that the matching
 * parser reads back.
 */
#include "replay/address_text.hpp"

#include <charconv>
#include <cstdio>

namespace vok::tools {

std::optional<uint32_t> parse_ipv4(std::string_view text)
{
    uint32_t addr = 0;
    for (int part = 0; part < 4; part++) {
        if (part > 0) {
            if (text.empty() || text.front() != '.')
                return std::nullopt;
            text.remove_prefix(1);
        }
        size_t digits = 0;
        while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
            digits++;
        // No sign, no blank, no leading zero (which some readers take as octal).
        if (digits == 0 || digits > 3 || (digits > 1 && text[0] == '0'))
            return std::nullopt;
        // At most three digits are left here, so the conversion cannot overflow and its result
        // needs no check.
        unsigned value = 0;
        std::from_chars(text.data(), text.data() + digits, value);
        if (value > 255)
            return std::nullopt;
        addr = (addr << 8) | value;
        text.remove_prefix(digits);
    }
    return text.empty() ? std::optional<uint32_t>(addr) : std::nullopt;
}

std::optional<Mac> parse_mac(std::string_view text)
{
    // Six pairs and five colons make 17, which keeps every index below within the text.
    if (text.size() != 17)
        return std::nullopt;
    Mac mac{};
    for (size_t i = 0; i < 6; i++) {
        if (i > 0 && text[3 * i - 1] != ':')
            return std::nullopt;
        unsigned value = 0;
        auto [end, ec] = std::from_chars(text.data() + 3 * i, text.data() + 3 * i + 2, value, 16);
        // Both characters must be hex digits: "1:" stops after one and is refused.
        if (ec != std::errc() || end != text.data() + 3 * i + 2)
            return std::nullopt;
        mac[i] = static_cast<uint8_t>(value);
    }
    return mac;
}

std::string format_ipv4(uint32_t addr)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", addr >> 24, (addr >> 16) & 0xFF,
                  (addr >> 8) & 0xFF, addr & 0xFF);
    return buf;
}

std::string format_mac(const Mac &mac)
{
    char buf[18];
    std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
                  mac[4], mac[5]);
    return buf;
}

} // namespace vok::tools
