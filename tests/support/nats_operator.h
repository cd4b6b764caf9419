#pragma once
// A NATS operator made afresh for a test, as the `nsc` tool makes one: the operator's key, one
// account with JetStream, one user per name, their JWTs signed with ed25519 nkeys. A server run
// from `server_config()` trusts the account alone (operator mode, JWTs preloaded), and a client
// logs in with a user's credentials file: the user's JWT and nkey seed.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace vyr::test {

class NatsOperator {
public:
    explicit NatsOperator(const std::vector<std::string>& users);

    /// A server configuration (listen, JetStream, operator, account resolver) for NatsServer.
    std::string server_config() const;
    /// The text of the user's credentials file.
    std::string creds(const std::string& user) const;
    /// A credentials file with the user's JWT and another key's seed: the server refuses its login.
    std::string creds_with_wrong_seed(const std::string& user) const;

private:
    struct User {
        std::string jwt;
        std::string seed;
    };
    std::string operator_jwt_;
    std::string account_public_;
    std::string account_jwt_;
    std::string system_public_;
    std::string system_jwt_;
    std::map<std::string, User> users_;
    std::string stray_seed_;
};

/// Writes the text to the file (made anew); throws when it cannot.
void write_text_file(const std::filesystem::path& path, const std::string& text);

}  // namespace vyr::test
