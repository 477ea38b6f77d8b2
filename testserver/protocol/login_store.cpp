/*
 * Holds the accepted user/password pairs. load builds the store from a text file, check tests a
 * pair against every entry, and the destructor wipes the stored passwords. Each parsed line is
 * wiped after its fields are copied out, and malformed lines are reported by line number only.
 */
#include "protocol/login_store.h"

#include "protocol/login_messages.h"

#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace tds {

namespace {

/// Compares without an early exit; the time depends only on the longer length.
bool constantTimeEqual(std::string_view a, std::string_view b)
{
    // The shorter string is padded with zeros, and a size mismatch sets diff up front, so "ab" and
    // "ab\0" still differ.
    const std::size_t n = a.size() > b.size() ? a.size() : b.size();
    unsigned diff = a.size() == b.size() ? 0u : 1u;
    for (std::size_t k = 0; k < n; ++k) {
        const unsigned char x = k < a.size() ? static_cast<unsigned char>(a[k]) : 0;
        const unsigned char y = k < b.size() ? static_cast<unsigned char>(b[k]) : 0;
        diff |= static_cast<unsigned>(x ^ y);
    }
    return diff == 0;
}

} // namespace

LoginStore::~LoginStore()
{
    for (Entry &e : entries_) {
        wipe(e.password);
    }
}

LoginStore LoginStore::load(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read the logins file " + path);
    }
    LoginStore store;
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        // Strips the CR of CRLF files so that it does not end up in the password.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) {
            // Only the line number: the line may well hold a password.
            std::fprintf(stderr, "%s:%d: not a user:password line, skipped\n", path.c_str(),
                         lineNo);
            wipe(line);
            continue;
        }
        // Only the first colon splits, so "bob:a:b" gives the password "a:b" and "bob:" gives an
        // empty one; repeated users are all kept.
        store.entries_.push_back(Entry{line.substr(0, colon), line.substr(colon + 1)});
        wipe(line);
    }
    return store;
}

bool LoginStore::check(std::string_view user, std::string_view password) const
{
    bool found = false;
    for (const Entry &e : entries_) {
        // Bitwise & and |= keep both comparisons running for every entry, and a match on any one
        // of several duplicate users is accepted without stopping the loop.
        const bool userMatches = constantTimeEqual(e.user, user);
        const bool passwordMatches = constantTimeEqual(e.password, password);
        found |= userMatches & passwordMatches;
    }
    return found;
}

} // namespace tds
