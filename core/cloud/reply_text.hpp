#pragma once
// How the cloud requests turn a reply into the texts of their results and errors.
#include "core/platform/http_text.hpp"

namespace hub::cloud {

using platform::http::reply_body_text;

}  // namespace hub::cloud
