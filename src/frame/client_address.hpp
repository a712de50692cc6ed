#pragma once

// The caller's address. Forwarding headers are believed only from a TRUSTED_PROXIES peer, for anyone else
// could otherwise pick the address the blacklist and the limits see.
//
// Two readings, because they serve different records:
// - `clientIPOf` (blacklist filter, administrator login and its lock-out log) reads X-Forwarded-For,
//   X-Real-IP and CF-Connecting-IP, the headers the deployment's nginx sets, trimmed of ASCII blanks.
// - `ipRemoteHost` (the address a member's registration and login store, and the same-address
//   registration limit) reads the header list those stored records have always been built from, trimmed
//   of any white space.
// Without a believed header both give the connection's address as the server reports it.
// Behind the deployment's nginx both give the same address for the same caller, since nginx sets
// X-Forwarded-For, which comes first in both lists.

#include <string>

#include "platform/http.hpp"

namespace vemo {

// True when the connection comes from a peer listed in TRUSTED_PROXIES, whose forwarding headers are
// believed. Anyone else could otherwise pick the address the blacklist and the limits see.
bool fromTrustedProxy(const Request& req);

// The caller's address as the blacklist and the administrator login see it.
std::string clientIPOf(const Request& req);

// The client address registration and login record: the first usable forwarding header, believed only
// from a trusted proxy, else the connection's address with its port; cut at the first comma and trimmed.
std::string ipRemoteHost(const Request& req);

}  // namespace vemo
