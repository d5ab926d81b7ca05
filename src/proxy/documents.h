#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/server.h"
#include "http/url.h"

// Package documents for clients that download whatever tarball URL they
// are given: a document names its tarballs on the public registry over
// https://, which a client behind this proxy could only reach through a
// tunnel the proxy cannot read (and refuses). The proxy that run and wrap
// start hands documents on with those URLs turned towards itself.
namespace quenlatch::proxy {

// Whether the request asks for a package document: a GET for one package
// name ("/name", "/@scope/name", "/@scope%2fname").
bool IsDocumentRequest(const http::Request& r);

// The document with every "tarball" value that starts with one of the
// prefixes made to start with `to` instead.
std::string RewriteTarballURLs(std::string_view doc, const std::vector<std::string>& from,
                               const std::string& to);

// Fetches the document from the upstream and answers it with its tarball
// URLs on the host the client addressed ("http://<host>/"). Answers other
// than a 2xx pass as they came. False, with nothing answered, for a 2xx
// that is not a 200 in JSON, whose body starts as an archive, or that holds
// a tar header further on: npm may unpack it, so the caller must judge it.
bool ServeDocument(http::ResponseWriter& w, http::Request& r, const http::URL& upstream);

}  // namespace quenlatch::proxy
