// The refresh token between runs: an entry of the system credential store (service
// "quillfern-proxy-client", account "refresh_token", one per data folder) and a protected
// fallback file ".refresh_token" in the token folder. Reading prefers the credential store; storing writes
// the file first, so it always holds the newest token. No call reports a failure: each is
// logged (never with the token itself).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillfern::auth {

inline constexpr std::string_view kKeyringService = "quillfern-proxy-client";
inline constexpr std::string_view kKeyringAccount = "refresh_token";

// The stored refresh token, or none.
std::optional<std::string> get_refresh_token();

// Whether get_refresh_token finds a token (with its log lines), logged as "Refresh token stored: {}".
bool has_stored_refresh_token();

// Keeps the token in the fallback file and then in the credential store. Called inside a
// renewal exchange whose session has ended meanwhile (auth/session.h), it stores nothing:
// that token belongs to nobody now.
void store_refresh_token(std::string_view token);
// The same for the token a sign-in got from the service at base_url for the user `owner` (the
// e-mail the service gave; none: bound to no user): base_url is noted as the token's issuer and
// owner as its owner; a rotation (the one-argument form) keeps both as noted before.
void store_refresh_token(std::string_view token, std::string_view base_url, const std::optional<std::string>& owner);
// The same, bound to no user.
void store_refresh_token(std::string_view token, std::string_view base_url);

// The stored refresh token for sending to the service at base_url: none (with a warning) when the
// token was issued by another service (same_service_address), when a sign-in was cut before it
// noted the issuer, or when it was issued for another user than the one the settings name
// (Session::name_user). A token stored before issuers were noted goes anywhere, one stored
// before owners were noted goes whoever the settings name.
std::optional<std::string> get_refresh_token_for(std::string_view base_url);
// The noted issuer (without trailing "/"), none when unknown.
std::optional<std::string> refresh_token_issuer();
// The noted owner, none when unknown.
std::optional<std::string> refresh_token_owner();

// Whether two base URLs name one service: scheme and host compared without case, the scheme's
// default port (http 80, https 443) the same as none, trailing "/" aside.
bool same_service_address(std::string_view a, std::string_view b);
// For a token stored before issuers were noted: notes base_url, the address it was used with.
void note_refresh_token_issuer_if_unknown(std::string_view base_url);

// Removes the token (and its noted issuer) from both places. False (with a warning for each failure) when something
// could not be removed; nothing stored is no failure.
bool delete_refresh_token();

// The fallback file's path, or none when the user's data folder is unknown.
std::optional<std::filesystem::path> refresh_token_file_path();

}  // namespace quillfern::auth
