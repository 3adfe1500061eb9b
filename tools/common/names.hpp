// Names that the user gives the tool and that end up in a file system path,
// a socket address or a command's input.  Each check answers with an empty
// string for a name it accepts, or with the rule the name breaks, worded
// for the user ("is 1 to 15 bytes ...").  Callers refuse the name with that
// text; nothing is ever quoted or escaped into shape instead.
#pragma once

#include <string>
#include <string_view>

namespace vok::tools {

// The kernel's interface-name limit, less the terminating NUL.
inline constexpr size_t kInterfaceNameMax = 15;
inline constexpr size_t kInstanceNameMax = 32;

// An interface name as Linux takes it: 1 to 15 bytes, not "." or "..", no
// '/', ':', whitespace, control character or NUL.  Besides, only letters,
// digits and "._-@+" are taken, so that the name can be written into an
// nft rule or a file name as it stands.
inline std::string interface_name_problem(std::string_view name)
{
    const char *rule = "an interface name is 1 to 15 bytes of letters, digits and \"._-@+\", "
                       "not \".\" or \"..\"";
    if (name.empty() || name.size() > kInterfaceNameMax || name == "." || name == "..")
        return rule;
    for (unsigned char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-' || c == '@' ||
                           c == '+';
        if (!plain)
            return rule;
    }
    return {};
}

// The name of a vok run instance (its nft table and its status socket):
// 1 to 32 letters, digits, '-' or '_', starting with a letter or digit.
inline std::string instance_name_problem(std::string_view name)
{
    const char *rule = "an instance name is 1 to 32 letters, digits, '-' or '_', "
                       "starting with a letter or digit";
    if (name.empty() || name.size() > kInstanceNameMax)
        return rule;
    for (size_t i = 0; i < name.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && (i == 0 || (c != '-' && c != '_')))
            return rule;
    }
    return {};
}

// Renders a name for a message: printable ASCII as it is, anything else as
// \xNN, so that a refused name cannot break the message's line.
inline std::string printable_name(std::string_view name)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : name) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

} // namespace vok::tools
