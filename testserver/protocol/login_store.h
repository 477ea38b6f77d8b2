#pragma once
// The accepted logins, read from a file of `user:password` lines.

#include <string>
#include <string_view>
#include <vector>

namespace tds {

class LoginStore
{
public:
    LoginStore() = default;
    ~LoginStore();
    LoginStore(LoginStore &&) = default;
    LoginStore &operator=(LoginStore &&) = default;
    LoginStore(const LoginStore &) = delete;
    LoginStore &operator=(const LoginStore &) = delete;

    /// Reads the file: the first colon of a line splits user from password; blank lines
    /// and lines starting with '#' are skipped. Throws std::runtime_error naming the file
    /// (never a password) when it cannot be read.
    static LoginStore load(const std::string &path);

    /// Whether user and password match an entry. Every entry is compared in full, in
    /// time that does not depend on where the strings differ.
    bool check(std::string_view user, std::string_view password) const;

    std::size_t size() const { return entries_.size(); }

private:
    struct Entry
    {
        std::string user;
        std::string password;
    };
    std::vector<Entry> entries_;
};

} // namespace tds
