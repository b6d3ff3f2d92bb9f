// Reading an answer's body as a JSON record and sending one as a request body.
#pragma once

#include <string>

#include "base/result.h"
#include "http/http.h"
#include "json/json.h"

namespace quillfern::http {

// The body read as T by the record rules. A body that broke off fails with its own error text;
// a body that is not such a record fails with "error decoding response body".
template <class T>
Result<T> decode_json(const Response& response) {
  if (response.body_error) return fail(response.body_error->message);
  return json::from_http_body<T>(response.body);
}

// Puts the JSON text in the request body with the content type application/json.
inline Request& json_body(Request& request, std::string json_text) {
  request.header("Content-Type", "application/json");
  request.body = std::move(json_text);
  return request;
}

}  // namespace quillfern::http
