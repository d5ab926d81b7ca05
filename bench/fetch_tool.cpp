// Fetches a list of URLs, CONCURRENCY at a time over kept-alive
// connections, and prints the seconds the whole set took: a client whose own
// cost (no process per request, no new connection per request) stays out of
// the figure it measures.
//
//   fetch_tool BASE CONCURRENCY < paths
//
// Each line of standard input is a path appended to BASE. Answers other
// than 200 and 403 are counted and reported on standard error; the exit
// status is 1 when there were any.
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fetch_tool BASE CONCURRENCY < paths\n");
    return 2;
  }
  const std::string base = argv[1];
  const int concurrency = std::max(1, std::atoi(argv[2]));
  std::vector<std::string> urls;
  for (std::string line; std::getline(std::cin, line);)
    if (!line.empty()) urls.push_back(base + line);

  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::atomic<size_t> next{0};
  std::atomic<int> unexpected{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int i = 0; i < concurrency; ++i) {
    workers.emplace_back([&] {
      CURL* h = curl_easy_init();  // one handle per worker keeps its connection
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
      for (size_t at = next++; at < urls.size(); at = next++) {
        curl_easy_setopt(h, CURLOPT_URL, urls[at].c_str());
        long code = 0;
        if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
        if (code != 200 && code != 403) ++unexpected;
      }
      curl_easy_cleanup(h);
    });
  }
  for (std::thread& t : workers) t.join();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  curl_global_cleanup();
  std::printf("%.4f\n", took.count());
  if (unexpected > 0) {
    std::fprintf(stderr, "fetch_tool: %d answers other than 200 or 403\n", unexpected.load());
    return 1;
  }
  return 0;
}
