/*
 * Makes a throwaway NATS trust chain in memory: an operator key signs two account JWTs, and the
 * fleet account signs one JWT per user. The constructor builds everything, after which
 * server_config and creds merely format the stored strings. Keys pass through with_crc into their
 * text form, and JWTs through jwt, which signs with the issuer's key. Each NatsOperator has fresh
 * keys, so credentials from one do not fit a server configured from another.
 */
#include "support/nats_operator.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace vyr::test {
namespace {

using Bytes = std::vector<unsigned char>;

// nkeys: a key is base32 (no padding) of a type prefix, the 32 key bytes and a CRC-16 (XMODEM,
// little-endian); a seed carries the seed prefix and the public type in its first two bytes.
constexpr unsigned char kPrefixSeed = 18 << 3;
// The shift by 3 puts the value in the top five bits, which form the first base32 letter: 14 gives
// O, 0 gives A, 20 gives U, and the seed's 18 gives S.
constexpr unsigned char kPrefixOperator = 14 << 3;
constexpr unsigned char kPrefixAccount = 0;
constexpr unsigned char kPrefixUser = 20 << 3;

// Works from the highest bit down, starting at 0. For the single byte 0x01 the register starts as
// 0x0100, reaches 0x8000 after seven shifts, and the eighth shifts that bit out and leaves 0x1021.
std::uint16_t crc16(const Bytes& data) {
    std::uint16_t crc = 0;
    for (const unsigned char byte : data) {
        crc ^= static_cast<std::uint16_t>(byte << 8);
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : static_cast<std::uint16_t>(crc << 1);
    }
    return crc;
}

std::string base32(const Bytes& data) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (const unsigned char byte : data) {
        // Bits already written stay in the upper part of the buffer and finally fall off its top;
        // the mask with 31 keeps them out of the result. No more than 12 bits are pending at a
        // time.
        buffer = (buffer << 8) | byte;
        bits += 8;
        while (bits >= 5) {
            out += alphabet[(buffer >> (bits - 5)) & 31];
            bits -= 5;
        }
    }
    // Left-over bits are filled up with zeros on the right. The byte 0xFF gives 11111, then 111
    // filled to 11100, so the text is "74".
    if (bits > 0) out += alphabet[(buffer << (5 - bits)) & 31];
    return out;
}

std::string base64url(std::string_view data) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (const char c : data) {
        // The cast matters where char is signed: a byte above 127 would otherwise be widened with
        // ones and spoil the bits before it. Signatures contain such bytes.
        buffer = (buffer << 8) | static_cast<unsigned char>(c);
        bits += 8;
        while (bits >= 6) {
            out += alphabet[(buffer >> (bits - 6)) & 63];
            bits -= 6;
        }
    }
    // No "=" padding follows, as JWT parts require: the single byte "f" becomes "Zg".
    if (bits > 0) out += alphabet[(buffer << (6 - bits)) & 63];
    return out;
}

// The checksum covers the prefix as well as the key and goes in low byte first. A public key is 1
// + 32 + 2 = 35 bytes, or 56 letters; a seed is 36 bytes, or 58 letters.
std::string with_crc(Bytes data) {
    const std::uint16_t crc = crc16(data);
    data.push_back(static_cast<unsigned char>(crc & 0xff));
    data.push_back(static_cast<unsigned char>(crc >> 8));
    return base32(data);
}

struct KeyPair {
    std::shared_ptr<EVP_PKEY> key;
    std::string public_key;  // encoded
    std::string seed;        // encoded
};

KeyPair new_key(unsigned char prefix) {
    EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (raw == nullptr) throw std::runtime_error("cannot make an ed25519 key");
    KeyPair pair{std::shared_ptr<EVP_PKEY>(raw, EVP_PKEY_free), {}, {}};
    Bytes private_bytes(32);
    Bytes public_bytes(32);
    std::size_t length = 32;
    EVP_PKEY_get_raw_private_key(raw, private_bytes.data(), &length);
    // The call above takes the buffer size in `length` and writes the size used back, so it is set
    // again for the second call.
    length = 32;
    EVP_PKEY_get_raw_public_key(raw, public_bytes.data(), &length);
    // Packs five bits of seed prefix, the eight bits of the type and three zero bits into two
    // bytes. For a user, 160 >> 5 is 5 and 144 | 5 is 149, with 0 as the second byte, so the seed
    // text starts with "SU".
    Bytes seed{static_cast<unsigned char>(kPrefixSeed | (prefix >> 5)), static_cast<unsigned char>((prefix & 31) << 3)};
    seed.insert(seed.end(), private_bytes.begin(), private_bytes.end());
    Bytes pub{prefix};
    pub.insert(pub.end(), public_bytes.begin(), public_bytes.end());
    pair.seed = with_crc(seed);
    pair.public_key = with_crc(pub);
    return pair;
}

std::string sign(const KeyPair& signer, const std::string& text) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::string signature(64, '\0');
    std::size_t length = signature.size();
    // No digest is named because Ed25519 does its own hashing; OpenSSL then needs the whole text
    // in one EVP_DigestSign call.
    if (EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, signer.key.get()) != 1 ||
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1) {
        throw std::runtime_error("cannot sign a JWT");
    }
    return signature;
}

std::string sha256_base32(const std::string& text) {
    Bytes digest(32);
    unsigned int length = 32;
    EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return base32(digest);
}

// A JWT as NATS reads one: the claims' jti is a hash of the claims without it.
std::string jwt(const KeyPair& issuer, const std::string& subject, const std::string& name, nlohmann::json nats) {
    nlohmann::json claims{{"jti", ""},
                          {"iat", std::chrono::duration_cast<std::chrono::seconds>(
                                      std::chrono::system_clock::now().time_since_epoch()).count()},
                          {"iss", issuer.public_key},
                          {"name", name},
                          {"sub", subject},
                          {"nats", std::move(nats)}};
    // The claims are dumped twice, first for this hash and then with the jti in place for signing.
    // A new claim has to be set before this line to be covered by the hash.
    claims["jti"] = sha256_base32(claims.dump());
    const std::string signed_part =
        base64url(R"({"typ":"JWT","alg":"ed25519-nkey"})") + "." + base64url(claims.dump());
    // The signature is over the encoded text, so the very string that was signed is the one sent
    // out.
    return signed_part + "." + base64url(sign(issuer, signed_part));
}

nlohmann::json account_limits(bool jetstream) {
    // In NATS limits -1 means unlimited. Without the storage, stream and consumer entries an
    // account has no JetStream, which is how the system account is made.
    nlohmann::json limits{{"subs", -1}, {"data", -1}, {"payload", -1}, {"imports", -1}, {"exports", -1},
                          {"wildcards", true}, {"conn", -1}, {"leaf", -1}};
    if (jetstream) {
        limits["mem_storage"] = -1;
        limits["disk_storage"] = -1;
        limits["streams"] = -1;
        limits["consumer"] = -1;
    }
    return limits;
}

std::string creds_text(const std::string& jwt_text, const std::string& seed) {
    // The markers follow the NATS creds format, in which BEGIN lines open with five dashes and END
    // lines with six. Clients find the JWT and the seed by them.
    return "-----BEGIN NATS USER JWT-----\n" + jwt_text + "\n------END NATS USER JWT------\n\n"
           "************************* IMPORTANT *************************\n"
           "NKEY Seed printed below can be used to sign and prove identity.\n"
           "NKEYs are sensitive and should be treated as secrets.\n\n"
           "-----BEGIN USER NKEY SEED-----\n" + seed + "\n------END USER NKEY SEED------\n\n"
           "*************************************************************\n";
}

}  // namespace

NatsOperator::NatsOperator(const std::vector<std::string>& users) {
    // The operator signs its own JWT and then both accounts. These key pairs are locals, so no
    // further user can be signed once the constructor returns.
    const KeyPair op = new_key(kPrefixOperator);
    const KeyPair account = new_key(kPrefixAccount);
    const KeyPair system = new_key(kPrefixAccount);
    operator_jwt_ = jwt(op, op.public_key, "vyr-test", {{"type", "operator"}, {"version", 2}});
    account_public_ = account.public_key;
    account_jwt_ = jwt(op, account.public_key, "fleet", {{"limits", account_limits(true)}, {"type", "account"}, {"version", 2}});
    system_public_ = system.public_key;
    system_jwt_ = jwt(op, system.public_key, "SYS", {{"limits", account_limits(false)}, {"type", "account"}, {"version", 2}});
    for (const auto& name : users) {
        const KeyPair user = new_key(kPrefixUser);
        const nlohmann::json claims{{"pub", nlohmann::json::object()}, {"sub", nlohmann::json::object()},
                                    {"subs", -1}, {"data", -1}, {"payload", -1}, {"type", "user"}, {"version", 2}};
        // A name given twice keeps the later key and JWT.
        users_[name] = User{jwt(account, user.public_key, name, claims), user.seed};
    }
    // A well-formed user seed that belongs to no issued JWT, kept for creds_with_wrong_seed.
    stray_seed_ = new_key(kPrefixUser).seed;
}

// The server gets its accounts from the preload and asks no outside resolver, so both account JWTs
// must be listed under their own public keys, including the one system_account names.
std::string NatsOperator::server_config() const {
    return "listen: 127.0.0.1:4222\n"
           "jetstream { store_dir: x }\n"
           "operator: " + operator_jwt_ + "\n"
           "system_account: " + system_public_ + "\n"
           "resolver: MEMORY\n"
           "resolver_preload: {\n"
           "  " + account_public_ + ": " + account_jwt_ + "\n"
           "  " + system_public_ + ": " + system_jwt_ + "\n"
           "}\n";
}

std::string NatsOperator::creds(const std::string& user) const {
    // An unknown user makes at() throw std::out_of_range.
    const User& u = users_.at(user);
    return creds_text(u.jwt, u.seed);
}

std::string NatsOperator::creds_with_wrong_seed(const std::string& user) const {
    // The JWT is genuine but the seed is not its partner, so what a client signs with it does not
    // match the public key in the JWT.
    return creds_text(users_.at(user).jwt, stray_seed_);
}

void write_text_file(const std::filesystem::path& path, const std::string& text) {
    // Binary mode keeps line breaks as written on Windows too. The flush below brings out a write
    // error while it can still be thrown, and a failed open is reported there as well.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace vyr::test
