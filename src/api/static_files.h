// Static files served from a directory, read from disk on every request.
//
// StaticFiles answers a request path, cleaned, below its root directory;
// no request path can name anything outside it (the path is cleaned as a
// rooted path before it is joined to the root, and a NUL byte names
// nothing). Symbolic links inside the root are followed like any file.
//
// Answers:
//   regular file       200 with the file; Content-Type from the extension or
//                      the first bytes; Last-Modified; If-Modified-Since
//                      (304), If-Unmodified-Since (412) and single byte
//                      ranges (206, Content-Range; 416 when unsatisfiable;
//                      several ranges get the whole file)
//   directory w/o "/"  301 to the path with "/" added
//   file with "/"      301 to the path without it
//   ".../index.html"   301 to the same path without "index.html"
//   directory          its index.html, else an HTML listing sorted by name
//   nothing there      404 "404 page not found"
//   not readable       403 "403 Forbidden" (also for devices, FIFOs, ...)
//   other failure      500 "500 Internal Server Error"
// Redirect targets are absolute paths and keep the query.
//
// Thread-safe; holds no state besides the root.
#pragma once

#include <string>
#include <string_view>

#include "api/http_types.h"

namespace vantrel {

class StaticFiles {
 public:
  // `root` is used as given; a relative root is relative to the working
  // directory at request time. An empty root means ".".
  explicit StaticFiles(std::string root);

  void Serve(const HttpRequest& req, HttpResponse* resp) const;
  HttpHandler AsHandler() const;  // copies the root

 private:
  std::string root_;
};

// Answers with the one file at `file_path`, whatever the request path,
// as StaticFiles answers for a regular file. A request path ending in
// "/index.html" is first redirected (301) to the path without "index.html";
// a request path holding a ".." segment gets 400. Thread-safe.
void ServeFile(const HttpRequest& req, HttpResponse* resp, const std::string& file_path);

// The content type for a file name's extension (letter case ignored), or
// "" when the extension is not in the built-in table.
std::string_view ContentTypeByExtension(std::string_view file_name);

}  // namespace vantrel
