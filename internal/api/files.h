// The file server behind the route table: what no API route matches is
// looked up in the embedded page tree (internal/web).
//
// A folder path serves the folder's index.html, or a listing of its entries
// when it has none; a folder named without its trailing "/" and a request
// for an index.html itself are redirected to the folder. Files carry their
// MIME type, an ETag and "Cache-Control: no-cache": a browser keeps them
// but asks again each time, so a newer daemon's pages show at once while an
// unchanged file costs a 304. Any thread.
#pragma once

#include "internal/api/http.h"

namespace vellicor::api {

Response ServeFiles(const Request& r);

}  // namespace vellicor::api
