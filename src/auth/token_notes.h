// Where the stored refresh token may be sent: the notes beside it in the token folder naming the
// service that issued it (".refresh_token.endpoint") and the user it was issued for
// (".refresh_token.owner"), and when two base URLs name one service. They sit in files of their
// own so that the token file keeps its format. When the notes are written, and what a missing
// one means for a read, is the token store's (auth/token_store.cpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillfern::auth::detail {

enum class IssuerNote {
  Absent,   // a store from before issuers were noted: the token goes anywhere
  Pending,  // a sign-in is storing its token: it goes nowhere
  Noted,
};

struct Issuer {
  IssuerNote note = IssuerNote::Absent;
  std::string url;
};

Issuer read_issuer();
void forget_issuer();
// An empty note: whatever token the places hold now goes to no service until the note names one.
void write_issuer_pending();
// Notes base_url without its trailing "/"; a note that cannot be written is removed.
void write_issuer(std::string_view base_url);

// The noted owner, none when there is no note (or an empty or unreadable one).
std::optional<std::string> read_owner();
void forget_owner();
// Notes the owner; none (or empty) removes the note, as does a note that cannot be written.
void write_owner(const std::optional<std::string>& owner);

}  // namespace quillfern::auth::detail
