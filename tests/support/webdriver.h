#pragma once

#include <memory>
#include <string>

#include "json/value.h"
#include "support/run.h"

namespace quenlatch::testing {

// Headless Chromium driven through chromedriver's WebDriver protocol, in a
// profile directory of its own; everything ends when the object goes.
class Browser {
 public:
  // Whether chromium and chromedriver are both installed.
  static bool Available();

  // Starts chromedriver and a browser session; ok() says whether it worked.
  explicit Browser(const std::string& profileDir);
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  bool ok() const { return !session_.empty(); }
  const std::string& error() const { return error_; }

  bool Open(const std::string& url);
  // Runs the script's body (a function body: "return ...") in the page;
  // arguments are a JSON array text.
  json::Value Run(const std::string& script, const std::string& args = "[]");
  // Polls the script until it returns true, for at most the time given.
  bool WaitFor(const std::string& script, int timeoutSeconds = 15);
  // A PNG of the page written to path.
  bool Screenshot(const std::string& path);

 private:
  json::Value call(const std::string& method, const std::string& path, const std::string& body);

  int port_ = 0;
  std::unique_ptr<Child> driver_;
  std::string session_;
  std::string error_;
};

}  // namespace quenlatch::testing
