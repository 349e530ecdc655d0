/*
 * Converts IPv4 addresses and endpoints between text, a host-order number and sockaddr_in. Both
 * parsers consume a string_view from the left through TakeNumber, which removes the digits it
 * accepted, so whatever is left over shows trailing text. The formatters and byte-order
 * conversions keep no state and report no errors.
 */
#include "platform/net/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>

namespace zrl::net {
namespace {

// One decimal number of 1..max_digits digits at the start of text, not above max_value.
std::optional<std::uint32_t> TakeNumber(std::string_view& text, std::size_t max_digits, std::uint32_t max_value)
{
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
        ++digits;
    // The digit limit is checked before conversion, so at most five digits reach from_chars and
    // the value fits 32 bits; its result needs no check. On failure text stays as it was.
    if (digits == 0 || digits > max_digits)
        return std::nullopt;
    std::uint32_t value = 0;
    std::from_chars(text.data(), text.data() + digits, value);
    if (value > max_value)
        return std::nullopt;
    text.remove_prefix(digits);
    return value;
}

} // namespace

std::optional<std::uint32_t> ParseIpv4(std::string_view text)
{
    std::uint32_t address = 0;
    for (int octet = 0; octet < 4; ++octet)
    {
        if (octet > 0)
        {
            if (text.empty() || text.front() != '.')
                return std::nullopt;
            text.remove_prefix(1);
        }
        const auto value = TakeNumber(text, 3, 255);
        if (!value)
            return std::nullopt;
        address = (address << 8) | *value;
    }
    if (!text.empty())
        return std::nullopt;
    return address;
}

std::string FormatIpv4(std::uint32_t address)
{
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8)
    {
        if (shift != 24)
            text += '.';
        text += std::to_string((address >> shift) & 0xFFu);
    }
    return text;
}

std::optional<Endpoint> ParseEndpoint(std::string_view text)
{
    // With a second colon the last one splits, and ParseIpv4 then rejects the colon left in the
    // address part.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    const auto address = ParseIpv4(text.substr(0, colon));
    std::string_view port_text = text.substr(colon + 1);
    const auto port = TakeNumber(port_text, 5, 65535);
    // TakeNumber has removed the port's digits, so a rest such as the x of 80x fails here.
    if (!address || !port || !port_text.empty())
        return std::nullopt;
    return Endpoint{*address, static_cast<std::uint16_t>(*port)};
}

std::string FormatEndpoint(const Endpoint& endpoint)
{
    return FormatIpv4(endpoint.address) + ":" + std::to_string(endpoint.port);
}

std::uint32_t ToNetworkOrder(std::uint32_t address) noexcept
{
    return htonl(address);
}

std::uint32_t FromNetworkOrder(std::uint32_t network_order) noexcept
{
    return ntohl(network_order);
}

sockaddr_in ToSockaddr(const Endpoint& endpoint) noexcept
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint.port);
    address.sin_addr.s_addr = htonl(endpoint.address);
    return address;
}

Endpoint FromSockaddr(const sockaddr_in& address) noexcept
{
    return Endpoint{ntohl(address.sin_addr.s_addr), ntohs(address.sin_port)};
}

} // namespace zrl::net
