#pragma once

// The -store flag of the commands that keep or read reports.
namespace quenlatch::cli {

inline constexpr const char* kStoreHelp =
    "where verdicts and reports are kept: file, or redis://[user:password@]host:port[/db]";

}  // namespace quenlatch::cli
