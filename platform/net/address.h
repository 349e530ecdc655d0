// IPv4 addresses and endpoints. An address is held as one 32-bit number with the first octet
// most significant (a.b.c.d = a*2^24 + b*2^16 + c*2^8 + d), the form in which the event set-up
// command carries it; ToNetworkOrder gives the byte order of sockaddr_in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr_in;

namespace zrl::net {

inline constexpr std::uint32_t kAnyAddress = 0;               // 0.0.0.0
inline constexpr std::uint32_t kLoopbackAddress = 0x7F000001; // 127.0.0.1

struct Endpoint
{
    std::uint32_t address = 0;
    std::uint16_t port = 0;

    friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// Strict dotted quad: four decimal numbers 0..255 of one to three digits, separated by dots,
// nothing before or after. Leading zeros are decimal ("010" is ten). Anything else: nullopt.
std::optional<std::uint32_t> ParseIpv4(std::string_view text);
std::string FormatIpv4(std::uint32_t address);

// "a.b.c.d:port"; port 0..65535.
std::optional<Endpoint> ParseEndpoint(std::string_view text);
std::string FormatEndpoint(const Endpoint& endpoint);

std::uint32_t ToNetworkOrder(std::uint32_t address) noexcept;
std::uint32_t FromNetworkOrder(std::uint32_t network_order) noexcept;

sockaddr_in ToSockaddr(const Endpoint& endpoint) noexcept;
Endpoint FromSockaddr(const sockaddr_in& address) noexcept;

} // namespace zrl::net
