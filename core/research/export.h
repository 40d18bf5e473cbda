#pragma once
// Files the user takes away: the search results with their ratings, the history and the
// tracked people, as CSV for spreadsheets and as JSON. Plain functions over the stores' data,
// so each store's export action is one call.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/runtime/json.h"
#include "core/runtime/task.h"

namespace asio {
class thread_pool;
}

namespace tarnel {

// One CSV cell. Text is the outside world's (a post, a name): a spreadsheet must never run
// it as a formula. A number is one we wrote ourselves and stays a plain number.
struct CsvCell {
  std::string value;
  bool number = false;

  CsvCell() = default;
  CsvCell(std::string text) : value(std::move(text)) {}
  CsvCell(const char* text) : value(text) {}
  CsvCell(std::string written, bool isNumber) : value(std::move(written)), number(isNumber) {}
  static CsvCell integer(std::int64_t n) { return {std::to_string(n), true}; }
};

// The cell as written in a record: text starting with TAB or CR, or with = + - @ after any
// spaces, tabs, no-break spaces or byte-order marks, gets a leading ', then the cell is quoted when
// it holds a comma, quote, CR or LF (quotes doubled).
std::string csvField(const CsvCell& cell);
// RFC 4180: comma-separated, every record (the header too) ended by CRLF. No BOM.
std::string csvTable(const std::vector<std::string>& header,
                     const std::vector<std::vector<CsvCell>>& rows);

// Marks the CSV files as UTF-8 for spreadsheets that would read them in a legacy code page.
inline constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

enum class ExportFormat { Csv, Json };
// "csv" or "json"; anything else is an Error naming both.
ExportFormat exportFormat(const std::string& name);

// What the page saves: a file name, its media type and its whole text.
struct ExportFile {
  std::string fileName;
  std::string mediaType;
  std::string text;
  Json toJson() const;
};

// Keywords as a file-name part: ASCII letters and digits, lower-cased, other runs as one
// dash, at most 40 characters; "search" when nothing is left.
std::string exportSlug(std::string_view keywords);
// "tarnel-<kind>[-<slug>]-<YYYYMMDDTHHMMSSZ>.<csv|json>"; the slug may be empty.
std::string exportFileName(std::string_view kind, std::string_view slug,
                           std::chrono::system_clock::time_point now, ExportFormat format);

// Search results: one row or entry per post in the store's order, with its rating (and the
// model's reason) if any, the spam signals that fired for it (lists by post URI), and the
// query and filters of the search they came from (in the CSV on every row).
std::string resultsCsv(const Json& posts, const Json& scores, const Json& signals,
                       const std::string& query, const Json& filters,
                       const std::string& blueskyAppUrl);
std::string resultsJson(const Json& posts, const Json& scores, const Json& signals,
                        const std::string& query, const Json& filters,
                        const std::string& blueskyAppUrl,
                        std::chrono::system_clock::time_point now);
// History: the CSV has one row per run with its group's keywords and the run's filters; the
// JSON the whole groups.
std::string historyCsv(const std::vector<Json>& groups);
std::string historyJson(const std::vector<Json>& groups, std::chrono::system_clock::time_point now);
// Tracked people in the store's order.
std::string peopleCsv(const std::vector<Json>& people, const std::string& blueskyAppUrl);
std::string peopleJson(const std::vector<Json>& people, std::chrono::system_clock::time_point now);

// The whole files, as the stores' export actions give them to the page.
ExportFile exportResultsFile(ExportFormat format, const Json& posts, const Json& scores,
                             const Json& signals, const std::string& query, const Json& filters,
                             const std::string& blueskyAppUrl,
                             std::chrono::system_clock::time_point now);
ExportFile exportHistoryFile(ExportFormat format, const std::vector<Json>& groups,
                             std::chrono::system_clock::time_point now);
ExportFile exportPeopleFile(ExportFormat format, const std::vector<Json>& people,
                            const std::string& blueskyAppUrl,
                            std::chrono::system_clock::time_point now);

// One piece of an export on its way to the page: a file of a few megabytes goes in parts, so
// that no bridge message grows with the user's data. The page asks for the next part with the
// id until `last`.
struct ExportPart {
  std::string id;
  std::string fileName;
  std::string mediaType;
  std::string text;
  bool last = true;
  Json toJson() const;
};

// Builds a store's export away from the core loop and hands it out in parts. One per store;
// lives on the loop like the store.
class ExportDesk {
 public:
  static constexpr std::size_t kPartBytes = 64 * 1024;
  // Files built but not fetched to the end (a page that went away) are let go beyond this.
  static constexpr std::size_t kKeptFiles = 2;

  ExportDesk();
  ~ExportDesk();

  // Runs `build` on a thread of its own and gives the file's first part.
  Task<ExportPart> build(std::function<ExportFile()> build);
  // The next part of a file being fetched; the file is let go with its last part.
  ExportPart read(const std::string& id);

 private:
  struct Kept {
    std::string id;
    ExportFile file;
    std::size_t offset = 0;
  };
  ExportPart next(std::size_t index);

  std::unique_ptr<asio::thread_pool> worker_;
  std::vector<Kept> kept_;  // oldest first
  std::uint64_t lastId_ = 0;
};

// A copy of a store's list, taken a slice per turn of the loop so that 10,000 records never
// hold it up; taken again from the start when `version()` moves (the list changed meanwhile).
// Ends as cancelled when the caller's work is cancelled.
Task<std::vector<Json>> copyInSlices(const std::vector<Json>& records,
                                     std::function<std::uint64_t()> version);

}  // namespace tarnel
