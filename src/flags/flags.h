#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// Command-line flags: "-name value", "-name=value", one or two hyphens.
// Parsing stops at the first argument that is not a flag, or after "--".
namespace quenlatch::flags {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Define a flag; the returned pointer stays valid for the set's life and
  // holds the default until Parse sets it.
  int64_t* Int(const std::string& name, int64_t def, std::string usage);
  std::string* String(const std::string& name, std::string def, std::string usage);
  // A switch: "-name" alone turns it on; "-name=false" (or 0, f, true, 1,
  // t, in any case) sets it. It never takes the next argument as its value.
  bool* Bool(const std::string& name, bool def, std::string usage);

  // Parses the arguments. On a bad flag, writes the message and the usage
  // to standard error and exits with status 2; on -h or -help writes the
  // usage and exits with status 0.
  void Parse(const std::vector<std::string>& args);

  // What Parse does, without exiting: the text it would write to standard
  // error goes to *diagnostics, and the exit status it would use comes back.
  std::optional<int> TryParse(const std::vector<std::string>& args, std::string* diagnostics);

  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }

  // "Usage of <name>:" and the flags in lexical order with their defaults.
  std::string Usage() const;

 private:
  struct Flag {
    std::string usage;
    std::string defText;  // the default as text
    std::variant<std::unique_ptr<int64_t>, std::unique_ptr<std::string>, std::unique_ptr<bool>> value;
  };

  std::string name_;
  std::map<std::string, Flag> flags_;  // ordered by name, as the listing is
  std::vector<std::string> args_;
};

// Integer parsing as flags do it: decimal, 0x, 0o or a leading 0 (octal),
// 0b; an optional sign; underscores between digits when a base is implied;
// 64 bits. Fails with "parse error" or "value out of range".
std::variant<int64_t, std::string> ParseInt(std::string_view s);

// s in double quotes, with escapes for what is not printable.
std::string Quote(std::string_view s);

}  // namespace quenlatch::flags
