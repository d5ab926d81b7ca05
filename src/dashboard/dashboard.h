#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/server.h"
#include "observe/decisions.h"
#include "store/store.h"

// The read-only operator's page at /ui/: recent decisions, a package's
// report with where its rules fired, the allow-list, the known-malicious
// list's age and the store's state. Its script and style are files of
// their own under /ui/ so that a Content-Security-Policy of
// default-src 'self' holds; the page builds everything as text nodes.
namespace quenlatch::dashboard {

// What the page shows, wherever the server keeps it.
struct Sources {
  store::Store* store = nullptr;                      // reports, findings, shared lists, state
  std::shared_ptr<observe::DecisionStore> decisions;  // null: none recorded
  std::function<std::vector<std::string>()> allow;    // this process's allow-list entries, if any
  std::function<int64_t()> feedUpdated;               // seconds since 1970; 0 when there is no list
};

// Whether the path is the page's or below it.
bool IsDashboardPath(std::string_view path);
// Whether the path is one of the page's own files, served to anyone so that
// it can ask for the token; its data is not.
bool IsAssetPath(std::string_view path);

// Serves the page, its files and its data (GET and HEAD only).
void Serve(const Sources& src, http::ResponseWriter& w, http::Request& r);

// The page's files: path under /ui/, content type and content.
struct Asset {
  std::string_view path;
  std::string_view type;
  std::string_view body;
};
const std::vector<Asset>& Assets();

}  // namespace quenlatch::dashboard
