#pragma once
// An export route's answer: the ExportFile as compact JSON,
// {"filename", "content", "notes"} in that order, written and answered from
// wiping storage (the content holds the client's token); or the error.

#include "base/result.hpp"
#include "export/client_export.hpp"
#include "http/response.hpp"

namespace vlq {

http::Response write_export_response(Result<ExportFile> result);

}  // namespace vlq
