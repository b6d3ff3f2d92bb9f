// The records of http.h that need no transfer: method names, header look-ups, and a response's
// status text and body as UTF-8 text.
#include <unicode/ucnv.h>

#include "base/text.h"
#include "http/http.h"
#include "http/status.h"

namespace quillfern::http {
namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  // Only A-Z change, whatever the locale; bytes of 0x80 and above pass through untouched.
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The charset parameter of a content type, lower case, or empty.
std::string charset_of(const Headers& headers) {
  const auto type = header_value(headers, "content-type");
  if (!type) return {};
  const std::string lower = ascii_lower(*type);
  const auto pos = lower.find("charset=");
  if (pos == std::string::npos) return {};
  // 8 is the length of "charset=". For `text/html; charset="ISO-8859-1"; a=b` this leaves
  // `"iso-8859-1"; a=b`, the cut at the semicolon drops the tail, and the quotes go last, giving
  // `iso-8859-1`.
  std::string cs = lower.substr(pos + 8);
  cs = cs.substr(0, cs.find_first_of("; \t"));
  if (cs.size() >= 2 && cs.front() == '"' && cs.back() == '"') cs = cs.substr(1, cs.size() - 2);
  return cs;
}

std::optional<std::string> convert_to_utf8(std::string_view body, const std::string& charset) {
  UErrorCode status = U_ZERO_ERROR;
  // A first pass with no output buffer only measures the result, so ICU reports an overflow as the
  // normal outcome. Any other error, such as an unknown charset name, gives none.
  const int32_t need = ucnv_convert("UTF-8", charset.c_str(), nullptr, 0, body.data(),
                                    static_cast<int32_t>(body.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  std::string out(static_cast<std::size_t>(need), '\0');
  // ICU calls return at once when handed a failed status, so the overflow must be cleared before
  // the real conversion.
  status = U_ZERO_ERROR;
  ucnv_convert("UTF-8", charset.c_str(), out.data(), need, body.data(), static_cast<int32_t>(body.size()), &status);
  // The buffer has no room for a terminating NUL; ICU reports that as a warning, which U_FAILURE
  // does not count.
  if (U_FAILURE(status)) return std::nullopt;
  return out;
}

}  // namespace

std::string_view method_name(Method m) {
  switch (m) {
    case Method::Get: return "GET";
    case Method::Head: return "HEAD";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Patch: return "PATCH";
    case Method::Delete: return "DELETE";
  }
  return "GET";
}

bool header_name_equals(std::string_view a, std::string_view b) {
  // Comparing sizes first spares the two lower-case copies for most names.
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

std::optional<std::string> header_value(const Headers& headers, std::string_view name) {
  for (const auto& h : headers)
    if (header_name_equals(h.name, name)) return h.value;
  return std::nullopt;
}

std::vector<std::string> header_values(const Headers& headers, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& h : headers)
    if (header_name_equals(h.name, name)) out.push_back(h.value);
  return out;
}

std::string Response::status_text() const { return http::status_text(status); }

Result<std::string> Response::text() const {
  // A broken body fails here even if some bytes arrived, so callers never take a partial text for
  // a whole one.
  if (body_error) return fail(body_error->message);
  const std::string cs = charset_of(headers);
  if (cs.empty() || cs == "utf-8" || cs == "utf8") return text::lossy_utf8(body);
  // A charset ICU cannot convert is no error: the bytes are then read as UTF-8, with invalid
  // sequences replaced.
  if (auto converted = convert_to_utf8(body, cs)) return *converted;
  return text::lossy_utf8(body);
}

std::string Response::text_or_empty() const {
  auto t = text();
  return t ? std::move(t).value() : std::string();
}

Result<Response> Outcome::into_result() && {
  // Only the message survives; a caller that needs the failure kind must read it before this call.
  // On success the response is moved out of the Outcome.
  if (!ok()) return fail(failure_->message);
  return std::move(*response_);
}

}  // namespace quillfern::http
