// Answers a request of one of the shell's custom schemes. Main thread.
#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <utility>
#include <vector>

#include "shell/assets.hpp"

namespace drevanto::shell {

struct SchemeReply {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type
  Bytes body;
};

// Finishes `request` with `reply`; the body moves into the response's stream.
void answer_scheme_request(WebKitURISchemeRequest* request, SchemeReply reply);

}  // namespace drevanto::shell
