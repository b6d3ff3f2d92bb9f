// The refresh-token store: what each call (read, store, delete, and the checks before a token is
// sent) does with the token's places, and the order of its writes. Its parts live beside it: the
// token file and the outdated marker in auth/token_folder.cpp; the notes of issuer and owner, and
// when two addresses name one service, in auth/token_notes.cpp; the keyring entries (the folder's
// own, those under other spellings of its path, their repair and the move between them) in
// auth/keyring_entries.cpp; the credential store in use in auth/credential_backend.cpp.
//
// The token's places, their states, and what every call does in each:
//
// Places, all in the token folder (0700; files 0600, written through a temporary file and a
// rename):
//   F  ".refresh_token": the token, protected for the user (a plain token written before
//      protection was used is still read). Holds no token when missing, unreadable, over 1 MiB,
//      not UTF-8, or blank after trimming.
//   K  the keyring entry of this token folder (service "quillfern-proxy-client", account
//      "refresh_token", folder: the token folder's canonical path), when the keyring answers.
//      Holds no token when missing, empty or unreadable. Each data folder (each profile) has an
//      entry of its own, whatever spelling of its path reached it; the entry without a folder that
//      earlier versions shared between profiles is never read while the folder is known (the file
//      of such a store holds its token), and a sign-out removes it.
//   K' entries of this token folder under other spellings of its path (a version that named the
//      entry by the path as spelled wrote one for each way it reached the folder, e.g. through a
//      linked HOME and directly). Never read as K: whenever one is found, which entry the last
//      store wrote is unknown.
//   M  ".refresh_token.keyring-outdated": present when K missed a store or a sign-out. Absent,
//      K holds what F holds (or newer, when F could not be written) and reading prefers it;
//      present, K is never read until a read repairs it.
//   E  ".refresh_token.endpoint": the base URL (no trailing "/") of the service that issued the
//      token. Absent (a store from before issuers were noted): the token goes to any address.
//      Empty: a sign-in is storing its token, which goes to no address until E names its issuer.
//   O  ".refresh_token.owner": the user (the e-mail the service gave) the token was issued for.
//      Absent (a store from before owners were noted, or a sign-in that named nobody): the token
//      is sent whoever the settings name; present, only while the settings name that user.
//
//  state              | read                          | store(token)                  | delete
//  -------------------+-------------------------------+-------------------------------+-------------------
//  keyring answers,   | K when it holds a token,      | M written; F := token         | M written;
//  M absent           | else F. No repair.            | (failed: F removed: its older | F removed;
//                     |                               | token is spent); K := token   | K removed;
//                     |                               | (failed: K removed); M        | M removed (K not
//                     |                               | removed once K reads back as  | removed: M
//                     |                               | set or removed                | stays)
//  keyring answers,   | F. Repair: K := what F holds  | as above                      | as above
//  M present          | (K removed when F holds none);|                               |
//                     | M removed once that worked,   |                               |
//                     | kept (with a warning) if not  |                               |
//  keyring does not   | F. No repair; M stays.        | M written; F := token (failed:| M written;
//  answer             |                               | F removed); K untouched       | F removed;
//                     |                               |                               | K untouched
//  (every K write or removal above is followed by the removal of every K'; M is removed only
//  once those are gone too.)
//
// Beside the table:
// - M goes first because F and K differ from the moment F is written until K's write reads back:
//   a kill in between leaves M, so the next start takes F, never the older (spent) token in K.
// - Every call that reads or changes a place holds Session::StoreHold. Inside a renewal exchange
//   whose session has ended (auth/session.h), a read finds nothing (reading nothing) and a store
//   writes nothing, in every form.
// - store(token, issuer, owner), a sign-in: E := empty, O := owner (none: O removed), the store
//   above, then E := issuer (failed: E removed, since unknown is better than wrong). A kill
//   anywhere in between leaves a token that goes nowhere, or one whose E and O name the new
//   session. store(token), a rotation, leaves E and O as they are. delete removes E and O last,
//   once no token is left.
// - get_refresh_token_for(base): E empty, E naming another service than base (scheme and host
//   without case, the scheme's default port as none, trailing "/" aside), or O naming another
//   user than the one the settings name (Session::name_user) gives none with a warning and
//   reads nothing, so makes no repair; otherwise it is a read.
// - note_refresh_token_issuer_if_unknown(base): E absent and a read finding a token: E := base.
// - When the user's data folder is unknown there is no F, E, O or M: a store keeps the token in
//   the entry without a folder alone (when the keyring answers) and a read finds only that.
// - A read with the keyring answering and M absent first looks for K' (a search that fails reads
//   F, as a failed read of K does). Finding some, it moves the folder's token to K. Every store
//   writes F first whatever the spelling, so a token in F is the newest: M written, then K := F's
//   token and K' removed, M removed (a kill in between leaves M and F in force). F without a
//   token (its last write failed) leaves the entries to speak, none known to be newer than
//   another: the first of K, K' holding a token is written into F, and from there on as before.
//   Should F refuse that write, the token is kept by the keyring alone and M is not written
//   (present with F empty, it would mean signed out): K is set before K' goes, so one of them
//   holds the token at every moment.
// - No call fails: each failure is logged. delete answers false when F could not be removed or
//   M could not be written; a store whose M could not be written only warns.

#include "auth/token_store.h"

#include "auth/credential_backend.h"
#include "auth/keyring_entries.h"
#include "auth/session.h"
#include "auth/token_folder.h"
#include "auth/token_notes.h"
#include "base/log.h"
#include "base/result.h"

namespace quillfern::auth {

using namespace detail;

namespace {

constexpr std::string_view kTarget = "quillfern_proxy_client_lib::auth";

// The refresh token of a session that has ended belongs to nobody; the one the stores hold now
// is the next session's, which a renewal of the ended one must neither read nor send.
bool exchange_outlived_its_session(const Session::StoreHold& hold) {
  if (hold.session_current()) return false;
  log::info(kTarget, "Not reading the refresh token: the renewal's session has ended");
  return true;
}

// A rotation's writes, under the caller's hold.
void store_token(std::string_view token) {
  log::info(kTarget, "Attempting to store refresh token (length: {} chars)", token.size());

  // From the file's write until the keyring's reads back, the two differ: noted first, so that a
  // kill in between never lets the keyring's older (spent) token win at the next start.
  const Status marked = mark_keyring_outdated();

  const auto path = refresh_token_file_path();
  const Status written = write_token_to_file(token);
  if (written) {
    log::info(kTarget, "Refresh token stored to file fallback: {}", path->string());
  } else {
    log::warn(kTarget, "Failed to store refresh token to file fallback: {}", written.error());
    // The file still holds an older token, spent once this one is in use: it goes.
    if (path) {
      std::error_code ec;
      std::filesystem::remove(*path, ec);
    }
  }

  const auto& keyring = detail::credential_backend();
  const std::string folder = keyring_folder();
  Status current = fail("the keyring does not answer");
  if (keyring.available()) {
    current = keyring.set(kKeyringService, kKeyringAccount, folder, token);
    if (current) {
      log::info(kTarget, "Refresh token also stored in keyring");
    } else {
      log::warn(kTarget, "Failed to store refresh token in keyring: {}", current.error());
      // The entry still holds an older token, which reading would prefer to the newer file: it goes.
      current = keyring.remove(kKeyringService, kKeyringAccount, folder);
      if (!current) log::warn(kTarget, "Failed to remove the outdated refresh token from keyring: {}", current.error());
    }
    if (current) {
      current = remove_other_spellings(keyring, folder);
      if (!current) log::warn(kTarget, "Failed to remove the outdated refresh token from keyring: {}", current.error());
    }
  }
  if (current) {
    clear_keyring_outdated();
  } else if (!marked) {
    // Without a Secret Service the file alone keeps the token; only a marker that cannot be
    // written is worth a line.
    log::warn(kTarget, "Failed to note that the keyring's refresh token is outdated: {}", marked.error());
  }
}

}  // namespace

std::optional<std::string> get_refresh_token() {
  const Session::StoreHold hold;
  if (exchange_outlived_its_session(hold)) return std::nullopt;
  const auto& keyring = detail::credential_backend();
  const bool outdated = keyring_marked_outdated();
  const bool answers = keyring.available();
  if (answers && !outdated) {
    // A search that fails is a keyring that fails this read, as a failed get is: the file answers
    // (and a keyring that hangs costs one time-out, not two).
    const auto others = other_spellings(keyring, keyring_folder());
    if (others && !others->empty()) return read_and_merge_spellings(keyring, *others);
    if (others) {
      auto stored = keyring.get(kKeyringService, kKeyringAccount, keyring_folder());
      // An empty entry is no token: the file may hold a usable one.
      if (stored && stored->has_value() && !(*stored)->empty()) {
        log::debug(kTarget, "Retrieved refresh token from keyring");
        return **stored;
      }
    }
  }
  auto token = token_from_file();
  if (answers && outdated) bring_keyring_up_to_date(keyring, token);
  if (token) {
    log::info(kTarget, "Retrieved refresh token from file fallback");
    log::info(kTarget, "Retrieved refresh token from file fallback (keyring unavailable)");
    return token;
  }
  log::warn(kTarget, "No refresh token found in keyring or file fallback");
  return std::nullopt;
}

bool has_stored_refresh_token() {
  const bool stored = get_refresh_token().has_value();
  log::info(kTarget, "Refresh token stored: {}", stored ? "true" : "false");
  return stored;
}

std::optional<std::string> refresh_token_issuer() {
  const Session::StoreHold hold;
  Issuer issuer = read_issuer();
  if (issuer.note != IssuerNote::Noted) return std::nullopt;
  return std::move(issuer.url);
}

std::optional<std::string> refresh_token_owner() {
  const Session::StoreHold hold;
  return read_owner();
}

std::optional<std::string> get_refresh_token_for(std::string_view base_url) {
  const Session::StoreHold hold;
  if (exchange_outlived_its_session(hold)) return std::nullopt;
  const Issuer issuer = read_issuer();
  if (issuer.note == IssuerNote::Pending) {
    log::warn(kTarget, "The sign-in that stored the refresh token did not finish noting its issuer; not sending it");
    return std::nullopt;
  }
  if (issuer.note == IssuerNote::Noted && !same_service_address(issuer.url, base_url)) {
    log::warn(kTarget, "The stored refresh token was issued by another service address; not sending it");
    return std::nullopt;
  }
  if (const auto owner = read_owner()) {
    const auto named = session().named_user();
    if (named && *named != owner) {
      log::warn(kTarget, "The stored refresh token was issued for another user than the settings name; not sending it");
      return std::nullopt;
    }
  }
  return get_refresh_token();
}

void note_refresh_token_issuer_if_unknown(std::string_view base_url) {
  const Session::StoreHold hold;
  if (read_issuer().note != IssuerNote::Absent) return;
  if (!get_refresh_token()) return;
  write_issuer(base_url);
}

void store_refresh_token(std::string_view token, std::string_view issuer, const std::optional<std::string>& owner) {
  const Session::StoreHold hold;
  if (!hold.session_current()) {
    log::info(kTarget, "Dropped a refresh token of a session that has ended");
    return;
  }
  // The places still hold the older session's token, and then this one before its notes are
  // complete: until the issuer is noted last, neither goes to any service.
  write_issuer_pending();
  write_owner(owner);
  store_token(token);
  write_issuer(issuer);
}

void store_refresh_token(std::string_view token, std::string_view issuer) {
  store_refresh_token(token, issuer, std::nullopt);
}

void store_refresh_token(std::string_view token) {
  const Session::StoreHold hold;
  if (!hold.session_current()) {
    log::info(kTarget, "Dropped a refresh token of a session that has ended");
    return;
  }
  store_token(token);
}

bool delete_refresh_token() {
  const Session::StoreHold hold;
  // As for a store: from the file's removal until the keyring's, the two differ.
  const Status marked = mark_keyring_outdated();
  bool done = true;
  if (const auto path = refresh_token_file_path()) {
    std::error_code ec;
    std::filesystem::remove(*path, ec);
    if (ec) {
      log::warn(kTarget, "Failed to delete refresh token file {}: {}", path->string(), ec.message());
      done = false;
    }
  }
  // The entry goes now, or the removal is noted and carried out when the keyring next answers;
  // until then the entry is never read.
  const auto& keyring = detail::credential_backend();
  const std::string folder = keyring_folder();
  Status removed = fail("the keyring does not answer");
  if (keyring.available()) {
    removed = keyring.remove(kKeyringService, kKeyringAccount, folder);
    if (removed) removed = remove_other_spellings(keyring, folder);
    if (!removed) log::warn(kTarget, "Failed to delete refresh token from keyring: {}", removed.error());
    // The entry that earlier versions kept for every data folder may still hold this folder's
    // token; it is never read while the folder is known, and a sign-out leaves no token behind.
    if (!folder.empty()) {
      if (const Status legacy = keyring.remove(kKeyringService, kKeyringAccount, ""); !legacy)
        log::warn(kTarget, "Failed to delete the refresh token of an earlier version from keyring: {}", legacy.error());
    }
  }
  if (removed) {
    clear_keyring_outdated();
  } else if (!marked) {
    log::warn(kTarget, "Failed to note the sign-out for the keyring: {}", marked.error());
    done = false;
  }
  // Once no token is left, its notes go.
  forget_issuer();
  forget_owner();
  if (done) log::info(kTarget, "Signed out, refresh token deleted");
  return done;
}

}  // namespace quillfern::auth
