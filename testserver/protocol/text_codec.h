#pragma once
// Character set conversions between the engine's UTF-8 and the wire: UCS-2LE/UTF-16LE for
// the N types and CP1252 for the single-byte types in the server collation.

#include <cstddef>
#include <cstdint>
#include <string>

namespace tds {

/// Writes src as UTF-16LE to dst, which must have room for 2 * n bytes. Invalid UTF-8
/// becomes U+FFFD; characters beyond the BMP become surrogate pairs. Returns the number of
/// 16-bit units written.
std::size_t utf8ToUtf16Le(const char *src, std::size_t n, std::uint8_t *dst);

/// Appends `units` UTF-16LE code units from src to out as UTF-8. Unpaired surrogates
/// become U+FFFD.
void appendUtf16LeAsUtf8(const std::uint8_t *src, std::size_t units, std::string &out);

/// Writes src as CP1252 to dst, which must have room for n bytes; characters CP1252 lacks
/// become '?'. Returns the number of bytes written.
std::size_t utf8ToCp1252(const char *src, std::size_t n, std::uint8_t *dst);

/// Appends CP1252 bytes to out as UTF-8.
void appendCp1252AsUtf8(const std::uint8_t *src, std::size_t n, std::string &out);

/// Number of UTF-16 units that keep the first `units` of a UTF-16LE string whole: a cut
/// that would split a surrogate pair is moved one unit earlier.
std::size_t utf16SafeCut(const std::uint8_t *src, std::size_t units);

} // namespace tds
