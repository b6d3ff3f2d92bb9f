// The transfer loop of one download and its steps: open the partial file this run writes (the
// one the download left, proven by content, or a new one claimed under a free name), send the
// request and judge its answer before a byte is written, write and hash the body with step
// syncs beside it, and at the end sync, check and move the file onto the first free name. What
// the partial file is and how it is proven lives in partial_file.*, what an answer means for the
// kept bytes in http_range.*, the names in naming.* and drive_names.*.
#include "download/downloader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "api/api_client.h"
#include "base/content_hash.h"
#include "base/file_io.h"
#include "base/log.h"
#include "base/numbered_name.h"
#include "base/text.h"
#include "download/drive_names.h"
#include "download/http_range.h"
#include "download/step_sync.h"
#include "http/status.h"

namespace quillfern {
namespace {

constexpr std::string_view kTarget = "quillfern_proxy_client_lib::download::downloader";
constexpr int kMaxRedirects = 10;

// A failure no retry mends: the partial file can never complete, so it goes.
bool hopeless_write(int error) { return error == EFBIG || error == EPERM; }

std::string name_not_held(const std::string& name, int error) {
  return "Failed to open file: the drive cannot hold the name " + text::debug_quote(name) + ": " + system_text(error);
}

// The claim of the partial file open at `fd` beside `destination` (it holds no bytes yet, and its
// identity ties the record to it), durable before a byte is written into it.
Status record_claim(const RunInput& in, const std::filesystem::path& destination, int fd) {
  if (!in.on_claiming) return {};
  PartRecord claim = claim_record();
  note_identity(claim, fd);
  return in.on_claiming(destination, claim);
}

// The failure of a run whose file cannot be reached by its name: a folder that is no longer
// there is a drive that went away.
std::string unreachable(const std::filesystem::path& file, const RunInput& in, std::string_view otherwise) {
  const auto folder = file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
  if (auto available = folder_available(folder, in.queued_place); !available) return available.error();
  return "Failed to finalize download: " + file.string() + std::string(otherwise);
}

}  // namespace

Result<Downloader> Downloader::create(std::shared_ptr<ApiClient> api, DownloaderOptions options) {
  http::ClientOptions client_options;
  client_options.timeout = std::chrono::seconds(300);
  client_options.max_redirects = kMaxRedirects;
  auto client = http::Client::create(client_options);
  if (!client) return fail("Failed to create HTTP client");
  return Downloader(std::move(client).value(), std::move(api), options);
}

// The run's partial file: the descriptor, the name and what is known of it.
struct Downloader::Part {
  Fd file;
  std::optional<PartClaim> claim;
  std::filesystem::path path;
  Naming naming;
  std::uint64_t offset = 0;
  PartRecord record;
  ContentHash hasher;    // of the bytes of the file so far
  bool stopped = false;  // the check of the kept bytes was stopped by a pause
};

// Claims a new partial file beside the destination: created exclusively, so that a name the file
// system already holds, in whatever spelling it compares names, is never written into; and with
// it what the final move will need at the destination (on drives without a non-replacing rename
// or hard links: a claim and an empty placeholder), so that a drive without room for them fails
// now rather than after the body. A name taken (a twin's, another program's, a file of the user's
// at the destination) moves the run on to the next free name; a name the drive refuses to the one
// it can hold.
Status Downloader::claim_new_part(Part& part, const RunInput& in) const {
  const auto folder = part.naming.destination.parent_path();
  if (ends_in_dot_or_space(part.naming.wanted.filename().string()) && refuses_windows_names(folder))
    part.naming.make_drive_safe();
  for (bool initial = true;; initial = false) {
    const auto path = part_path(part.naming.destination);
    part.claim.emplace(path, in.owner);
    if (!part.claim->held()) {
      if (initial) return fail("Failed to open file: " + path.string() + " is being written by another download");
    } else if (files::name_state(part.naming.destination) != files::NameState::TooLong &&
               files::name_state(path) != files::NameState::Taken) {
      // A name the file system refuses as too long could never take the file at the end; a
      // partial name something holds already is passed over before anything is recorded of it.
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0666);
      const int err = errno;
      if (fd >= 0) {
        // The claim names the file just made by its identity, durable before a byte goes in, so
        // that a start after a crash or a power cut knows this file, and no other made later at
        // the name, as this download's. Left open: a program ended between the create and the
        // claim's commit leaves an empty file that nothing ties to the download; it stays, as
        // any file not proven the download's, and the next run takes the next free name.
        if (auto recorded = record_claim(in, part.naming.destination, fd); !recorded) {
          ::close(fd);
          ::unlink(path.c_str());
          return recorded;
        }
        // The destination is asked only now, once the drive took the partial name: a name the
        // drive refuses is told by the create above, with the system's answer.
        auto reserved = files::reserve_new(part.naming.destination, download_placement(in.owner, options_.sync));
        if (reserved && *reserved == files::Reserved::Held) {
          part.file.reset(fd);
          part.path = path;
          part.record = claim_record();
          note_identity(part.record, fd);
          return {};
        }
        // The destination taken (by a file, in whatever spelling the drive compares names), or no
        // room for what its move needs: the partial file made just now goes.
        ::close(fd);
        ::unlink(path.c_str());
        if (!reserved) return fail("Failed to open file: " + reserved.error());
      } else if (err != EEXIST) {
        if (err == ENOENT && !folder_available(folder)) return fail(folder_missing(folder));
        const std::string name = part.naming.destination.filename().string();
        if (name_refused(err) && has_drive_unsafe_part(name)) {
          if (!part.naming.make_drive_safe()) return fail(name_not_held(name, err));
          log::info(kTarget, "The drive at {} cannot hold the name {}, saving as {}", folder.string(),
                    part.naming.wanted.filename().string(), part.naming.destination.filename().string());
          part.claim.reset();
          continue;
        }
        // Some drives refuse a name with nothing a drive-safe form would change (FAT32's FUSE
        // driver refuses every name beyond ASCII): where the folder takes a plain name, the
        // name is what it refuses.
        if (name_refused(err) && takes_plain_names(folder)) return fail(name_not_held(name, err));
        struct stat at {};
        if (::lstat(path.c_str(), &at) == 0 && !S_ISREG(at.st_mode)) return fail(not_regular(path));
        return fail("Failed to open file: " + system_text(err));
      }
    }
    if (part.claim->held()) {
      // A name given up keeps nothing of the download's there (a placeholder an earlier run held
      // for it); a file of anyone else's stays.
      if (auto released = files::release_new(part.naming.destination, download_placement(in.owner, options_.sync));
          !released)
        log::warn(kTarget, "{}", released.error());
    }
    part.claim.reset();
    auto next = part.naming.next();
    if (!next) return fail("Failed to open file: no free name for " + part.naming.wanted.string());
    part.naming.destination = *next;
  }
}

// Opens the partial file for this run: the one this download left, continued from its durable
// length when its content proves it the download's and the bytes can be kept; the own file
// removed and made anew when they cannot; a new one when there is none, or when the file at the
// name is not proven the download's (it is left as it is, and the run takes the next free name).
Status Downloader::open_run_part(Part& part, const RunInput& in, std::uint64_t start_offset,
                                 const PauseSignal& pause) const {
  part.offset = start_offset;
  part.record = in.left.value_or(PartRecord{});
  if (in.left) {
    if (auto continued = continue_left_part(part, in, pause); !continued || part.stopped) return continued;
  } else if (part.offset > 0) {
    log::info(kTarget, "Partial file {} was not written by this download, starting from byte 0",
              part_path(part.naming.destination).string());
    part.offset = 0;
  }
  if (part.offset > 0) return keep_placement(part, in);
  part.hasher = ContentHash{};
  // The own file, proven, whose bytes cannot be kept is removed and made anew under the same
  // name (claimed first, as any new one): some drives' drivers neither cut nor rewrite a file an
  // earlier mount wrote, and removing it is what a retry asks for anyway.
  if (part.file.open()) {
    // By name, so only while the name still holds the file that was proven.
    struct stat proven {}, at_name {};
    const bool same = ::fstat(part.file.get(), &proven) == 0 && ::lstat(part.path.c_str(), &at_name) == 0 &&
                      proven.st_dev == at_name.st_dev && proven.st_ino == at_name.st_ino;
    part.file.reset();
    if (same && ::unlink(part.path.c_str()) != 0) return fail("Failed to open file: " + system_text(errno));
  }
  return claim_new_part(part, in);
}

// The partial file this download left, continued, keeps what the final move needs at its
// destination: held still, or taken anew where it was let go. A destination taken meanwhile is
// left to the final move, which takes the next free name.
Status Downloader::keep_placement(const Part& part, const RunInput& in) const {
  auto reserved = files::reserve_new(part.naming.destination, download_placement(in.owner, options_.sync));
  if (!reserved) return fail("Failed to open file: " + reserved.error());
  if (*reserved == files::Reserved::Taken)
    log::info(kTarget, "{} is taken, the download will be saved under the next free name",
              part.naming.destination.string());
  return {};
}

// The partial file the last run of this download left: opened and proven the download's by its
// content (the check answers a pause between two reads and tells in.on_checked how far it got).
// Its proven bytes are kept from part.offset on when they are exactly those the record counts and
// the answer that began them had a validator; else part.offset becomes 0 and the file stays open
// to be made anew. A file that is gone, or not proven the download's, is let go (part.offset 0, no
// file open) for a new one.
Status Downloader::continue_left_part(Part& part, const RunInput& in, const PauseSignal& pause) const {
  part.path = part_path(part.naming.destination);
  part.claim.emplace(part.path, in.owner);
  if (!part.claim->held())
    return fail("Failed to open file: " + part.path.string() + " is being written by another download");
  auto fd = ::quillfern::open_part(part.path, false);
  if (!fd) {
    struct stat st {};
    if (::lstat(part.path.c_str(), &st) == 0) return std::move(fd).take_error();
    if (part.offset > 0) log::info(kTarget, "Partial file {} is missing, starting from byte 0", part.path.string());
    part.offset = 0;
    part.claim.reset();
    return {};
  }
  part.file.reset(*fd);
  struct stat st {};
  if (::fstat(part.file.get(), &st) != 0) return fail("Failed to open file: " + system_text(errno));
  const CheckHooks hooks{in.on_checked, [&pause] { return pause && pause->get(); }};
  switch (prove_own(part.file.get(), st, part.record, part.naming.destination, download_owner(in.owner), part.hasher,
                    hooks)) {
    case Proof::Stopped:
      part.stopped = true;
      return {};
    case Proof::NotOwn:
    case Proof::Unreachable:
      log::info(kTarget, "Partial file {} is not the one this download left, leaving it as it is", part.path.string());
      part.file.reset();
      part.claim.reset();
      part.offset = 0;
      return {};
    case Proof::Short:
      // Its own file lost bytes it had on disk: begun again in its place, never left beside a
      // second name.
      log::info(kTarget, "Partial file {} holds fewer than the {} bytes recorded, starting from byte 0",
                part.path.string(), part.record.size);
      part.offset = 0;
      return {};
    case Proof::Own:
      break;
  }
  if (part.offset == 0) return {};
  if (part.offset != part.record.size) {
    log::info(kTarget, "Partial file {} holds {} proven bytes, not the {} counted, starting from byte 0",
              part.path.string(), part.record.size, part.offset);
    part.offset = 0;
  } else if (!has_validator(part.record) && !records_whole_file(part.record)) {
    // Nothing would tell the rest of a changed file from the rest of this one. (Bytes that are
    // the whole file need no rest.)
    log::info(kTarget, "The answer that began {} carried no validator, starting from byte 0", part.path.string());
    part.offset = 0;
  } else {
    // Whatever lies behind the durable length was never known to be on disk (a zero tail after a
    // power cut, bytes written after the last sync, bytes another program appended).
    if (static_cast<std::uint64_t>(st.st_size) > part.offset) {
      if (::ftruncate(part.file.get(), static_cast<off_t>(part.offset)) != 0)
        return fail("Failed to write to file: " + system_text(errno));
      log::info(kTarget, "Partial file {} cut from {} to its durable {} bytes", part.path.string(), st.st_size,
                part.offset);
    }
    if (::lseek(part.file.get(), static_cast<off_t>(part.offset), SEEK_SET) < 0)
      return fail("Failed to seek in file: " + system_text(errno));
    // Bytes written from here on are the download's though the last run stopped cleanly: the
    // record says so, durably, before the first of them (a power cut may keep them and lose a
    // later record).
    if (part.record.ended) {
      part.record.ended.reset();
      if (in.on_claiming)
        if (auto recorded = in.on_claiming(part.naming.destination, part.record); !recorded) return recorded;
    }
  }
  return {};
}

// Moves the complete, synced partial file onto the first free name: its destination, else the
// next numbered one. Never over a file that is there (the never-replacing move of base/), so a
// name taken meanwhile by the user or by another download keeps its file.
Status Downloader::place(Part& part, const RunInput& in) const {
  const files::NewPlaceOptions options = download_placement(in.owner, options_.sync);
  // The destination the partial file is beside, which the row keeps until it is told the end.
  const std::filesystem::path beside = part.naming.destination;
  for (;;) {
    // A name longer than the file system keeps (a destination stored before names were made to
    // fit) is passed over like a taken one.
    if (files::name_state(part.naming.destination) != files::NameState::TooLong) {
      // The record of the whole synced file, with the name this move takes, is stored before the
      // move (durably where the store can: a power cut must not keep the move and lose this): a
      // program ended between the move and the row's write leaves a row whose next run finds the
      // file whole under that name (already_placed) instead of fetching it again under another.
      part.record.placed_as = part.naming.destination.filename().string();
      if (in.on_claiming) {
        if (auto recorded = in.on_claiming(beside, part.record); !recorded)
          return fail("Failed to finalize download: " + recorded.error());
      } else if (in.on_recorded) {
        in.on_recorded(part.record);
      }
      auto placed = files::move_new_placement(part.path, part.naming.destination, options);
      if (!placed) return fail("Failed to finalize download: " + placed.error());
      if (placed->placed == files::Placed::Placed) {
        // The file is under its name, as far as the drive answered: fetching it again would only
        // make a second copy.
        if (placed->folder_unsynced)
          log::warn(kTarget, "{} is in place, but its folder could not be synced: {}",
                    part.naming.destination.string(), *placed->folder_unsynced);
        return {};
      }
    }
    // Taken (the user saved a file there, perhaps over the placeholder this download held): what
    // the download still holds at that name goes, the user's file stays.
    if (auto released = files::release_new(part.naming.destination, options); !released)
      log::warn(kTarget, "{}", released.error());
    auto next = part.naming.next();
    if (!next) return fail("Failed to finalize download: no free name for " + part.naming.wanted.string());
    log::info(kTarget, "{} is taken, saving as {}", part.naming.destination.string(), next->string());
    part.naming.destination = *next;
  }
}

// One run's transfer into its open partial file: at most two requests (a resume, and once more
// from byte 0 when the server's file is no longer the one the kept bytes came from), the body
// written and hashed with step syncs beside it, and what the run leaves whichever way it ends.
class Downloader::Transfer {
 public:
  Transfer(const Downloader& downloader, Part& part, const RunInput& in, RunOutput& out, std::uint64_t known_total,
           const PauseSignal& pause, const ProgressReporter& report, std::optional<std::uint64_t> largest)
      : downloader_(downloader),
        part_(part),
        in_(in),
        out_(out),
        known_total_(known_total),
        pause_(pause),
        report_(report),
        largest_(largest),
        syncer_(downloader.options_.sync, part.file.get(), in.on_recorded, part.offset),
        offset_(part.offset),
        n_(part.offset),
        requested_(part.offset),
        requested_at_(clock_.now()) {}

  Result<DownloadOutcome> run(const std::string& url);

 private:
  http::Request request_for(const std::string& url);
  bool accept_head(const http::Response& head);
  bool take_piece(std::string_view piece);
  Result<DownloadOutcome> ending();
  bool pause_requested() const { return pause_ && pause_->get(); }
  // The record of the first n bytes, stored: called once an answer is accepted and when a pause
  // has synced what was written.
  void store_record_at(std::uint64_t written);
  int sync_written(std::uint64_t written);
  // From the first answer on the file at the name is this download's: whatever way the run ends,
  // the record says what it left there.
  Result<DownloadOutcome> leave(Result<DownloadOutcome> result);
  bool remove_empty();
  // A failure no retry mends: the file is removed, and with it the record.
  Result<DownloadOutcome> give_up(std::string text);
  // Begins the file again from byte 0, its claim stored first (the kept bytes' record no longer
  // describes a file that is cut); false with own_error_ set when that fails.
  bool begin_again();

  const Downloader& downloader_;
  Part& part_;
  const RunInput& in_;
  RunOutput& out_;
  const std::uint64_t known_total_;
  const PauseSignal& pause_;
  const ProgressReporter& report_;
  const std::optional<std::uint64_t> largest_;
  StepSyncer syncer_;
  Clock& clock_ = system_clock();
  std::uint64_t offset_;  // where this attempt's request starts
  std::uint64_t n_;       // bytes of the file written so far, from its first byte
  // The length of the last step sync asked for, and when it was asked.
  std::uint64_t requested_;
  std::chrono::steady_clock::time_point requested_at_;
  std::uint64_t total_ = 0;                    // what progress reports as the total
  std::optional<std::uint64_t> complete_size_;  // the size the answer promised, when it said
  int status_ = 0;
  bool cannot_hold_ = false;  // the drive cannot take the file: no retry changes that
  int write_error_ = 0;
  bool paused_ = false;
  bool restart_ = false;
  std::optional<std::string> own_error_;
  std::optional<http::Outcome> answer_;
};

Result<DownloadOutcome> Downloader::Transfer::run(const std::string& url) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    n_ = offset_;
    requested_ = offset_;
    requested_at_ = clock_.now();
    syncer_.restart_at(offset_);
    total_ = 0;
    complete_size_.reset();
    status_ = 0;
    restart_ = false;
    answer_.emplace(downloader_.client_.send(request_for(url)));
    // No step sync outlives its attempt: a restart cuts the file, and every end below reads
    // what the disk holds.
    if (const int err = syncer_.wait(); err != 0 && !own_error_) own_error_ = "Failed to write to file: " + system_text(err);
    if (!restart_) break;
    if (!begin_again()) return leave(fail(*own_error_));
    offset_ = 0;
    part_.record = claim_record();
    note_identity(part_.record, part_.file.get());
  }
  return ending();
}

http::Request Downloader::Transfer::request_for(const std::string& url) {
  http::Request request(http::Method::Get, url);
  if (offset_ > 0) {
    request.header("Range", "bytes=" + std::to_string(offset_) + "-");
    // A server whose file changed answers with the whole new file instead of the rest.
    if (!part_.record.validator.empty()) request.header("If-Range", part_.record.validator);
  }
  request.stall_timeouts = http::StallTimeouts{downloader_.options_.connect_timeout, downloader_.options_.stall_limit};
  request.on_head = [this](const http::Response& head) { return accept_head(head); };
  request.on_body = [this](std::string_view piece) { return take_piece(piece); };
  request.should_stop = [this] {
    if (!pause_requested()) return false;
    paused_ = true;
    return true;
  };
  return request;
}

bool Downloader::Transfer::accept_head(const http::Response& head) {
  status_ = head.status;
  if (!head.success()) return false;
  PartRecord& record = part_.record;
  const AnswerPlan plan = judge_answer(head, offset_, record);
  switch (plan.kind) {
    case AnswerPlan::Kind::Refused:
      own_error_ = plan.error;
      return false;
    case AnswerPlan::Kind::Changed:
      log::info(kTarget, "The file behind {} changed since byte {} was written, starting from byte 0",
                part_.path.string(), offset_);
      restart_ = true;
      return false;
    case AnswerPlan::Kind::Rest:
      complete_size_ = plan.complete_size;
      if (record.total == 0 && plan.complete_size) record.total = *plan.complete_size;
      break;
    case AnswerPlan::Kind::Whole:
      complete_size_ = plan.complete_size;
      if (offset_ > 0) {
        // The whole file instead of its rest: writing it behind the kept bytes would double them.
        log::info(kTarget, "Server sent the whole file to a range request, starting {} from byte 0", part_.path.string());
        if (!begin_again()) return false;
      }
      record.validator = validator_of(head);
      record.etag = kept_header(head, "etag");
      record.last_modified = kept_header(head, "last-modified");
      record.total = complete_size_.value_or(0);
      break;
  }
  const std::uint64_t stated_whole = plan.length ? *plan.length + n_ : 0;
  total_ = known_total_ > 0 ? known_total_ : stated_whole;
  // A file the drive cannot hold fails before its first byte, not gigabytes later.
  const std::uint64_t whole_size = complete_size_.value_or(stated_whole);
  if (largest_ && whole_size > *largest_) {
    own_error_ = "The file is too large for the drive: " + std::to_string(whole_size) +
                 " bytes, and the largest file " + part_.path.parent_path().string() + " can hold is " +
                 std::to_string(*largest_) + " bytes";
    cannot_hold_ = true;
    return false;
  }
  // Nor one it has no room left for: the rest fails now, not at its last byte.
  const auto folder = part_.path.parent_path().empty() ? std::filesystem::path(".") : part_.path.parent_path();
  if (const auto room = room_on(folder); room && whole_size > n_) {
    const std::uint64_t needed = room->taken_by(whole_size) - room->taken_by(n_);
    if (needed > room->free) {
      own_error_ = "Not enough free space on the drive: the download needs " + std::to_string(needed) +
                   " more bytes, and " + folder.string() + " has " + std::to_string(room->free) + " bytes free";
      cannot_hold_ = true;
      return false;
    }
  }
  store_record_at(n_);
  if (pause_requested()) {
    paused_ = true;
    return false;
  }
  return true;
}

bool Downloader::Transfer::take_piece(std::string_view piece) {
  if (!write_all(part_.file.get(), piece)) {
    write_error_ = errno;
    own_error_ = "Failed to write to file: " + system_text(errno);
    return false;
  }
  part_.hasher.update(piece);
  n_ += piece.size();
  const auto& options = downloader_.options_;
  if (n_ - requested_ >= options.sync_bytes || clock_.now() - requested_at_ >= options.sync_interval) {
    if (const int err = syncer_.error(); err != 0) {
      own_error_ = "Failed to write to file: " + system_text(err);
      return false;
    }
    PartRecord at_n = part_.record;
    at_n.hash = part_.hasher.hex();
    if (syncer_.start(n_, std::move(at_n))) {
      requested_ = n_;
      requested_at_ = clock_.now();
    }
  }
  if (report_) report_(n_, total_);
  if (pause_requested()) {
    paused_ = true;
    return false;
  }
  return true;
}

// How the attempts ended: a failure (the file kept for a retry, or removed when no retry can
// mend it), a pause at a durable length, or a complete body handed to the final steps.
Result<DownloadOutcome> Downloader::Transfer::ending() {
  if (cannot_hold_ || hopeless_write(write_error_)) return give_up(*own_error_);
  if (own_error_) return leave(fail(*own_error_));
  if (status_ != 0 && !(status_ >= 200 && status_ <= 299))
    return leave(fail("Server returned error: " + http::status_text(status_)));
  if (paused_) {
    // The count a pause stores is one the disk holds.
    if (n_ != syncer_.durable())
      if (const int err = sync_written(n_); err != 0) return leave(fail("Failed to write to file: " + system_text(err)));
    log::info(kTarget, "Download paused at {} bytes", n_);
    return leave(DownloadOutcome::paused(n_));
  }
  const http::Outcome& sent = *answer_;
  if (!sent) return leave(fail("Failed to start download: " + sent.error()));
  if (sent->body_error) return leave(fail("Download stream error: " + sent->body_error->message));
  if (complete_size_ && n_ != *complete_size_)
    return leave(fail("Download stream error: the body ended at byte " + std::to_string(n_) + " of " +
                      std::to_string(*complete_size_)));
  part_.offset = n_;
  return downloader_.complete(part_, in_, out_);
}

void Downloader::Transfer::store_record_at(std::uint64_t written) {
  PartRecord& record = part_.record;
  refresh_record(record, part_.file.get());
  record.size = written;
  record.hash = part_.hasher.hex();
  if (in_.on_recorded) in_.on_recorded(record);
}

// Syncs what was written, here and now, and stores the record with that length; the errno on
// failure. Only while no step sync is under way.
int Downloader::Transfer::sync_written(std::uint64_t written) {
  if (const int err = sync_data(downloader_.options_.sync, part_.file.get()); err != 0) return err;
  syncer_.restart_at(written);
  store_record_at(written);
  return 0;
}

Result<DownloadOutcome> Downloader::Transfer::leave(Result<DownloadOutcome> result) {
  if (n_ == 0 && remove_empty()) return result;
  if (!refresh_record(part_.record, part_.file.get())) {
    // The file cannot be asked (its drive gone from under it): the record the row holds already,
    // that of the last step sync, still says what the disk has.
    if (auto stored = syncer_.stored()) part_.record = std::move(*stored);
  } else if (part_.record.size == n_) {
    part_.record.hash = part_.hasher.hex();
    // The file holds exactly what this run wrote: whatever a later look finds beyond it is not
    // the download's.
    part_.record.ended = true;
  }
  out_.record = part_.record;
  out_.opened_here = true;
  return result;
}

// A run that ends before its first byte (a refused link, a failed connection, a pause) leaves
// nothing: an empty file proves nothing of whose it is once the run that made it let it go (a
// browser saving "<name>.part" makes one alike), so the run removes it itself, while its
// descriptor still tells that the name holds the file it made, and with it what it held for the
// final move. True when it went, and with it the record.
bool Downloader::Transfer::remove_empty() {
  struct stat written {}, at_name {};
  if (::fstat(part_.file.get(), &written) != 0 || written.st_size != 0 || ::lstat(part_.path.c_str(), &at_name) != 0 ||
      at_name.st_dev != written.st_dev || at_name.st_ino != written.st_ino || ::unlink(part_.path.c_str()) != 0)
    return false;
  part_.file.reset();
  out_.record.reset();
  out_.opened_here = false;
  if (auto released = files::release_new(part_.naming.destination, download_placement(in_.owner, downloader_.options_.sync));
      !released)
    log::warn(kTarget, "{}", released.error());
  return true;
}

bool Downloader::Transfer::begin_again() {
  if (auto recorded = record_claim(in_, part_.naming.destination, part_.file.get()); !recorded) {
    own_error_ = recorded.error();
    return false;
  }
  if (::ftruncate(part_.file.get(), 0) != 0 || ::lseek(part_.file.get(), 0, SEEK_SET) < 0) {
    own_error_ = "Failed to write to file: " + system_text(errno);
    return false;
  }
  n_ = 0;
  requested_ = 0;
  part_.hasher = ContentHash{};
  syncer_.restart_at(0);
  return true;
}

Result<DownloadOutcome> Downloader::Transfer::give_up(std::string text) {
  ::unlink(part_.path.c_str());
  out_.record.reset();
  // What the final move would have needed goes with the file it was held for.
  if (auto released = files::release_new(part_.naming.destination, download_placement(in_.owner, downloader_.options_.sync));
      !released)
    log::warn(kTarget, "{}", released.error());
  return fail(std::move(text));
}

Result<DownloadOutcome> Downloader::download_file(const std::string& url, const std::filesystem::path& destination,
                                                  std::uint64_t start_offset, std::uint64_t known_total,
                                                  const PauseSignal& pause, const ProgressReporter& report,
                                                  const RunInput& in, RunOutput& out) const {
  out.record = in.left;
  out.destination = destination;
  // A stop asked for before the transfer began (a cancel while the URL was fetched) leaves the
  // partial file as it is: neither created nor cut.
  if (pause && pause->get()) {
    log::info(kTarget, "Download paused at {} bytes", start_offset);
    return DownloadOutcome::paused(start_offset);
  }
  const auto folder = destination.parent_path().empty() ? std::filesystem::path(".") : destination.parent_path();
  if (auto available = folder_available(folder, in.queued_place); !available) return std::move(available).take_error();
  if (auto placed = already_placed(destination, in, start_offset, pause, out)) return *placed;
  Part p;
  p.naming = Naming{destination, in.wanted.empty() ? destination : in.wanted};
  if (auto opened = open_run_part(p, in, start_offset, pause); !opened) {
    out.destination = p.naming.destination;
    return std::move(opened).take_error();
  }
  out.destination = p.naming.destination;
  // A pause while the kept bytes were checked leaves the file and the record as they were.
  if (p.stopped) {
    log::info(kTarget, "Download paused at {} bytes", start_offset);
    return DownloadOutcome::paused(start_offset);
  }
  // Kept bytes that are the whole file (a pause that came with the last chunk) leave nothing to
  // ask the server for: a range from the file's end would only be refused.
  if (p.offset > 0 && records_whole_file(p.record) && p.offset == p.record.size) {
    log::info(kTarget, "Partial file {} holds the whole file ({} bytes)", p.path.string(), p.offset);
    return complete(p, in, out);
  }
  return Transfer(*this, p, in, out, known_total, pause, report, largest_file(folder)).run(url);
}

// A run of a download whose whole file is already under its name completes at once, fetching
// nothing and making no second copy: its last run placed the file, and then the row was paused
// from a list read before it completed, or the program ended between the move and the row's
// write. The record that run stored before the move proves the file by its content; the check
// shows itself and yields to a pause as the check of kept bytes does. None: the run goes on.
std::optional<DownloadOutcome> Downloader::already_placed(const std::filesystem::path& destination,
                                                          const RunInput& in, std::uint64_t start_offset,
                                                          const PauseSignal& pause, RunOutput& out) const {
  if (!in.left || !records_whole_file(*in.left)) return std::nullopt;
  // A partial file still at its name has not been moved: the run goes on with it.
  struct stat st {};
  if (::lstat(part_path(destination).c_str(), &st) == 0 || errno != ENOENT) return std::nullopt;
  // The name the move was taking when the record was stored; the destination in records of before.
  const auto& as = in.left->placed_as;
  const std::filesystem::path placed =
      as && !as->empty() && std::filesystem::path(*as).filename() == *as ? destination.parent_path() / *as : destination;
  const CheckHooks hooks{in.on_checked, [&pause] { return pause && pause->get(); }};
  switch (holds_recorded_bytes(placed, *in.left, hooks)) {
    case Proof::NotOwn:
    case Proof::Short:
    case Proof::Unreachable:
      return std::nullopt;
    case Proof::Stopped:
      log::info(kTarget, "Download paused at {} bytes", start_offset);
      return DownloadOutcome::paused(start_offset);
    case Proof::Own:
      break;
  }
  // A claim the move left when the program ended inside it goes; the placed file holds bytes, so
  // the release keeps it. So does what an earlier name of the move held, where it was given up.
  for (const auto& name : {placed, destination})
    if (auto released = files::release_new(name, download_placement(in.owner, options_.sync)); !released)
      log::warn(kTarget, "{}", released.error());
  out.destination = placed;
  log::info(kTarget, "{} already holds the whole download", placed.string());
  log::info(kTarget, "Download completed: {} ({} bytes)", placed.string(), in.left->size);
  return DownloadOutcome::completed();
}

// The end of a complete body: synced, still the file at the partial name, then moved onto the
// first free name and its folder synced, before anyone is told the download is complete.
Result<DownloadOutcome> Downloader::complete(Part& p, const RunInput& in, RunOutput& out) const {
  // As the transfer leaves a failure: the record of the file as it is, its hash that of all the
  // bytes written when it holds just those, so that a Retry proves it.
  const auto leave = [&](auto result) {
    refresh_record(p.record, p.file.get());
    if (p.record.size == p.offset) p.record.hash = p.hasher.hex();
    out.record = p.record;
    out.opened_here = true;
    return result;
  };
  // The bytes reach the disk before the name does: a power cut after the move must not leave an
  // empty or short file under the destination's name.
  if (const int err = files::sync_descriptor(p.file.get(), files::SyncDepth::Full, options_.sync); err != 0)
    return leave(fail("Failed to write to file: " + system_text(err)));
  // The move goes by name: the name must still be the file this descriptor wrote. Something
  // else put there (a link, another file) is never moved onto the destination.
  struct stat written {}, at_name {};
  if (::fstat(p.file.get(), &written) != 0) return leave(fail("Failed to finalize download: " + system_text(errno)));
  refresh_record(p.record, p.file.get());
  // The whole body is on the disk now: its record proves the file by content wherever it is
  // found again.
  PartRecord whole = p.record;
  whole.size = p.offset;
  whole.total = p.offset;
  whole.hash = p.hasher.hex();
  whole.ended = true;
  if (::lstat(p.path.c_str(), &at_name) != 0) {
    // The name cannot be reached (its drive ejected under the open file, or gone): the file is
    // still this download's, and a Retry once the drive is back proves it by the record.
    out.record = whole;
    out.opened_here = false;
    return fail(unreachable(p.path, in, " is no longer the file that was written"));
  }
  if (at_name.st_dev != written.st_dev || at_name.st_ino != written.st_ino) {
    out.record.reset();
    return fail("Failed to finalize download: " + p.path.string() + " is no longer the file that was written");
  }
  if (const int err = p.file.close(); err != 0) return leave(fail("Failed to write to file: " + system_text(err)));
  // The move stores this record, with the name it takes, before it moves (place).
  p.record = whole;
  // A swap between the check above and the move cannot be refused beforehand (no call moves
  // only a given inode); it is caught afterwards and the download is not reported complete.
  auto placed = place(p, in);
  out.destination = p.naming.destination;
  out.record = p.record;
  if (!placed) return std::move(placed).take_error();
  const auto& destination = p.naming.destination;
  // Placed, as far as the drive answered: a name that cannot be reached now keeps the record of
  // the whole file, by which the next run finds it there.
  if (::lstat(destination.c_str(), &at_name) != 0) return fail(unreachable(destination, in, " is not the file that was written"));
  if (at_name.st_dev != written.st_dev || at_name.st_ino != written.st_ino) {
    out.record.reset();
    return fail("Failed to finalize download: " + destination.string() + " is not the file that was written");
  }
  log::info(kTarget, "Download completed: {} ({} bytes)", destination.string(), p.offset);
  return DownloadOutcome::completed();
}

files::NewPlaceOptions download_placement(std::string_view download_id, files::SyncHook sync) {
  return files::NewPlaceOptions(download_owner(download_id), std::move(sync));
}

}  // namespace quillfern
