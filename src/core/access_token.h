#pragma once
// The access token that guards the API when it listens beyond loopback. It
// lives in a file of its own, readable by its owner only: the service creates
// it with a fresh random secret when it is missing, and the client commands
// read the same file to authenticate.

#include <string>
#include <string_view>

#include "core/result.h"

namespace auralith {

// A generated token: 32 random bytes (256 bits) written as 64 hex digits.
inline constexpr size_t kGeneratedTokenBytes = 32;
// A token read from a file must have at least this many characters: 128
// random bits as base64.
inline constexpr size_t kMinTokenLength = 22;

// Reads the token from `path`: the file's first line, surrounding white space
// removed; it must be at least kMinTokenLength visible ASCII characters.
Result<std::string> read_token_file(const std::string& path);

// The service's side: reads the token, or creates the file (mode 0600, never
// replacing anything) with a new random one when there is none. An existing
// file that other users may read or write is refused, since whoever reads it
// can listen to the microphone.
Result<std::string> load_or_create_token_file(const std::string& path);

// Compares a presented token with the expected one in time that depends only
// on their lengths, so answers leak nothing about how much of a guess was right.
bool tokens_equal(std::string_view presented, std::string_view expected);

}  // namespace auralith
