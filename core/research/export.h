#pragma once
// Files the user takes away: the search results with their ratings, the history and the
// tracked people, as CSV for spreadsheets and as JSON. Plain functions over the stores' data,
// so each store's export action is one call.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/runtime/json.h"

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

// The cell as written in a record: text starting with = + - @ TAB or CR gets a leading ',
// then the cell is quoted when it holds a comma, quote, CR or LF (quotes doubled).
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
// model's reason) if any, and the spam signals that fired for it (lists by post URI).
std::string resultsCsv(const Json& posts, const Json& scores, const Json& signals,
                       const std::string& blueskyAppUrl);
std::string resultsJson(const Json& posts, const Json& scores, const Json& signals,
                        const std::string& query, const std::string& blueskyAppUrl,
                        std::chrono::system_clock::time_point now);
// History: the CSV has one row per run with its group's keywords; the JSON the whole groups.
std::string historyCsv(const std::vector<Json>& groups);
std::string historyJson(const std::vector<Json>& groups, std::chrono::system_clock::time_point now);
// Tracked people in the store's order.
std::string peopleCsv(const std::vector<Json>& people, const std::string& blueskyAppUrl);
std::string peopleJson(const std::vector<Json>& people, std::chrono::system_clock::time_point now);

// The whole files, as the stores' export actions give them to the page.
ExportFile exportResultsFile(ExportFormat format, const Json& posts, const Json& scores,
                             const Json& signals, const std::string& query,
                             const std::string& blueskyAppUrl,
                             std::chrono::system_clock::time_point now);
ExportFile exportHistoryFile(ExportFormat format, const std::vector<Json>& groups,
                             std::chrono::system_clock::time_point now);
ExportFile exportPeopleFile(ExportFormat format, const std::vector<Json>& people,
                            const std::string& blueskyAppUrl,
                            std::chrono::system_clock::time_point now);

}  // namespace tarnel
